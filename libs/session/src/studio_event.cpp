/*
 * Turns a StudioEvent into one compact JSON text and sends it through a channel. studio_event_json
 * picks a writer by the event's type; each writer appends to a shared string and returns false if
 * a part cannot be written, which makes the whole event fail. send_studio_event wraps this as a
 * sink that logs failures, since a sink has no way to return them.
 */
#include "stavel/session/studio_event.hpp"
#include "stavel/base/log.hpp"

#include "stavel/base/text.hpp"

namespace stavel::session {
namespace {

// Joins several lambdas into one object whose call operator is chosen by the argument's type, as
// std::visit needs. All lambdas given to one visit must return the same type, here bool.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Replaces invalid UTF-8 first, so the result of the append is not checked. Used for texts where a
// changed character is better than a lost event.
void append_text(std::string& out, const std::string& text) { base::append_json_string(out, base::lossy_utf8(text)); }

// On false `out` is left with half an object; the caller must throw the text away.
bool append_compile_event(std::string& out, const engrave::CompileEvent& event) {
  if (const auto* started = std::get_if<engrave::CompileStarted>(&event)) {
    out += "{\"kind\":\"started\",\"rootFile\":";
    if (!base::append_json_string(out, started->root)) return false;
  } else {
    out += "{\"kind\":\"finished\",\"outcome\":";
    if (!engrave::write_compile_outcome(std::get<engrave::CompileOutcome>(event), out)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

Result<std::string> studio_event_json(const StudioEvent& event) {
  std::string out;
  out.reserve(128);
  const bool ok = std::visit(
      Overloaded{
          [&](const studio_event::Command& e) {
            out += "{\"type\":\"command\",\"command\":";
            append_text(out, e.command);
            out += '}';
            return true;
          },
          [&](const studio_event::Compile& e) {
            out += "{\"type\":\"compile\",\"event\":";
            if (!append_compile_event(out, e.event)) return false;
            out += '}';
            return true;
          },
          [&](const studio_event::FilesChanged& e) {
            out += "{\"type\":\"filesChanged\",\"changes\":[";
            for (std::size_t i = 0; i < e.changes.size(); ++i) {
              if (i) out += ',';
              out += "{\"file\":";
              // File paths are not repaired: a replaced character would name another file, so the
              // event is refused instead. A single change gives
              // {"type":"filesChanged","changes":[{"file":"/a/b.ly","exists":true}]}.
              if (!base::append_json_string(out, e.changes[i].file)) return false;
              out += e.changes[i].exists ? ",\"exists\":true}" : ",\"exists\":false}";
            }
            out += "]}";
            return true;
          },
          [&](const studio_event::RecentChanged&) {
            out += "{\"type\":\"recentChanged\"}";
            return true;
          },
          [&](const studio_event::OpenRecent& e) {
            out += "{\"type\":\"openRecent\",\"path\":";
            append_text(out, e.path);
            out += '}';
            return true;
          },
          [&](const studio_event::OpenedScore& e) {
            out += "{\"type\":\"opened\",\"opened\":";
            if (!engrave::opened_json(e.opened, out)) return false;
            out += '}';
            return true;
          },
          [&](const studio_event::Separation& e) {
            // By default dump throws on invalid UTF-8; the `replace` handler puts in a substitute
            // character instead. The -1 keeps the text on one line.
            out +=
                "{\"type\":\"separation\",\"event\":" + e.event.dump(-1, ' ', false, Json::error_handler_t::replace) +
                "}";
            return true;
          },
          [&](const studio_event::Chat& e) {
            out += "{\"type\":\"chat\",\"event\":" + e.event.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
            return true;
          },
          [&](const studio_event::Transcription& e) {
            out += "{\"type\":\"transcription\",\"event\":" +
                   e.event.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
            return true;
          },
      },
      event);
  // Any writer that returned false ends here, and the half-written text is dropped.
  if (!ok) return fail(kInvalidUtf8Path);
  return out;
}

// The sink owns the channel. An event that cannot be written or sent is logged and lost; it is not
// tried again.
StudioSink send_studio_event(ChannelSend channel) {
  return [channel = std::move(channel)](StudioEvent event) {
    auto json = studio_event_json(event);
    if (!json) {
      base::log::warning("studio channel: " + json.error());
      return;
    }
    auto sent = channel(*json);
    if (!sent) base::log::warning("studio channel: " + sent.error());
  };
}

}  // namespace stavel::session
