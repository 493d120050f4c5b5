/*
 * Connects the page to the event stream: the subscribe command installs a channel as the sink,
 * then releases the files that were held back until the page could listen.
 */
#include "stavel/shell/commands.hpp"

#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/opening.hpp"

namespace stavel::shell {

void subscribe_command(Call& call) {
  std::shared_ptr<EventSinkSlot> slot;
  std::uint32_t id = 0;
  if (!take(call, lookup_state<EventSinkSlot>(call, "studio"), slot) || !take(call, read_channel(call, "channel"), id))
    return;
  // The sink goes in before the waiting files are taken, so their messages
  // reach this channel.
  slot->install(channel_sink(std::make_shared<Channel>(call.page, id)));
  std::vector<std::string> waiting;
  // Taking the list also ends the waiting, even when it is empty: files arriving later are opened
  // at once.
  if (auto opening = call.states->try_get<Opening>()) waiting = take_waiting(*opening);
  if (!waiting.empty()) {
    if (auto task = call.states->try_get<OpenFilesTask>(); task && task->spawn) task->spawn(std::move(waiting));
  }
  // Answered last, so the sink is already in place when the page hears back.
  call.responder->ok(nullptr);
}

std::span<const CommandEntry> command_table() {
  static constexpr CommandEntry table[] = {
      {"subscribe", &subscribe_command},
  };
  return table;
}

}  // namespace stavel::shell
