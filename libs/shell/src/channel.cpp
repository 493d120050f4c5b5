/*
 * Turns a textual channel id into a number and pushes JSON messages to the page as script calls.
 * Each message carries the channel id and a running index, and a sink built over a shared Channel
 * keeps that Channel alive for as long as the sink exists.
 */
#include "stavel/shell/channel.hpp"

#include <cstdio>
#include <limits>

namespace stavel::shell {

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the 64-bit value from wrapping: "4294967295" passes,
    // "4294967296" is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string channel_script(std::uint32_t id, std::uint64_t index, std::string_view json_text) {
  std::string script = "window.__stavelChannel(";
  script += std::to_string(id);
  script += ',';
  script += std::to_string(index);
  script += ',';
  script += json_text;
  script += ')';
  return script;
}

Result<Unit> Channel::send(std::string_view json_text) {
  // Held across the script call so that indexes go out in order.
  std::lock_guard lock(mutex_);
  auto sent = page_->run_script(channel_script(id_, next_, json_text));
  // A failed send keeps its index for the next message, so the numbering has no gap.
  if (sent) ++next_;
  return sent;
}

EventSink channel_sink(std::shared_ptr<Channel> channel) {
  return [channel = std::move(channel)](std::string_view json_text) { return channel->send(json_text); };
}

}  // namespace stavel::shell
