// Channels from the native side to the page: numbered by the page, each
// message carries its index so the page can put late arrivals back in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/shell/event_sink.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"

namespace stavel::shell {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The number of a channel id string: the prefix, an optional "+", decimal
// digits that fit 32 bits without sign.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

// The script that hands one message to the page's channel table.
std::string channel_script(std::uint32_t id, std::uint64_t index, std::string_view json_text);

// The web view a call came from: runs scripts in its page, from any thread,
// in the order they were handed over.
class PageLink {
 public:
  virtual ~PageLink() = default;
  virtual Result<Unit> run_script(std::string script) = 0;
};

class Channel {
 public:
  Channel(std::shared_ptr<PageLink> page, std::uint32_t id) : page_(std::move(page)), id_(id) {}
  std::uint32_t id() const { return id_; }
  // Sends one JSON message; indexes count from 0 in the order of the sends.
  Result<Unit> send(std::string_view json_text);

 private:
  std::shared_ptr<PageLink> page_;
  std::uint32_t id_;
  std::mutex mutex_;  // index and hand-over stay in one order
  std::uint64_t next_ = 0;
};

// The event sink over a channel.
EventSink channel_sink(std::shared_ptr<Channel> channel);

}  // namespace stavel::shell
