// The one place native events go to reach the page: at most one sink, replaced
// by each subscription, and events dropped while there is none.
#pragma once

#include <functional>
#include <optional>

#include "guarded.hpp"
#include "json.hpp"

namespace stavel {

using EventSink = std::function<void(const Json& event)>;

class EventSinkSlot {
 public:
  // Drops the previous sink (and with it the older channel).
  void install(EventSink sink) {
    slot_.with([&](std::optional<EventSink>& s) { s = std::move(sink); });
  }
  // Hands the event to the sink under the slot's lock; no sink, no delivery.
  void emit(const Json& event) {
    slot_.with([&](std::optional<EventSink>& s) {
      if (s) (*s)(event);
    });
  }

 private:
  Guarded<std::optional<EventSink>> slot_;
};

inline Json command_event(std::string_view command) {
  Json event;
  event["type"] = "command";
  event["command"] = command;
  return event;
}

}  // namespace stavel
