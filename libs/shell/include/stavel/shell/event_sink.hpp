// The one place native events go to reach the page: at most one sink, replaced
// by each subscription, and events dropped while there is none.
#pragma once

#include <functional>
#include <string_view>
#include <optional>

#include "stavel/base/guarded.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"

namespace stavel::shell {

// Hands one message, as compact JSON text, to the page; a failure is the
// channel's error text.
using EventSink = std::function<Result<Unit>(std::string_view json_text)>;

class EventSinkSlot {
 public:
  // Drops the previous sink (and with it the older channel).
  void install(EventSink sink) {
    slot_.with([&](std::optional<EventSink>& s) { s = std::move(sink); });
  }
  // Hands the text to the sink under the slot's lock; no sink, no delivery.
  Result<Unit> emit_text(std::string_view json_text) {
    return slot_.with([&](std::optional<EventSink>& s) -> Result<Unit> {
      if (!s) return Unit{};
      return (*s)(json_text);
    });
  }
  // The shell's own events; a failure goes to standard error.
  void emit(const Json& event) {
    auto sent = emit_text(base::compact_json(event));
    if (!sent) base::log::warning("studio channel: " + sent.error());
  }

 private:
  base::Guarded<std::optional<EventSink>> slot_;
};

inline Json command_event(std::string_view command) {
  Json event;
  event["type"] = "command";
  event["command"] = command;
  return event;
}

}  // namespace stavel::shell
