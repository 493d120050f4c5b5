/*
 * Turns a compile outcome into JSON text written by hand, piece by piece, in a fixed field order.
 * Paths and other texts are treated differently: a path that cannot be written as a JSON string
 * makes the whole write fail, while other texts are repaired and kept. Optional parts are left out
 * when they have no value.
 */
#include "stavel/engrave/outcome.hpp"

#include "stavel/base/base64.hpp"
#include "stavel/base/text.hpp"

namespace stavel::engrave {

const char* compile_state_text(CompileState state) {
  switch (state) {
    case CompileState::Ok: return "ok";
    case CompileState::Failed: return "failed";
    case CompileState::NoRoot: return "no-root";
    case CompileState::NoLilypond: return "no-lilypond";
    case CompileState::Error: return "error";
  }
  return "error";
}

namespace {

// Texts that are not paths are always made valid before they get here; a
// stray invalid byte still never breaks the form.
void append_text(std::string& out, const std::string& text) { base::append_json_string(out, base::lossy_utf8(text)); }

// On false the text is left half written, so the caller must discard it.
bool append_paths(std::string& out, const std::vector<std::string>& paths) {
  out += '[';
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    if (!base::append_json_string(out, paths[i])) return false;
  }
  out += ']';
  return true;
}

void append_values(std::string& out, const std::vector<Json>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // Compact output; invalid UTF-8 inside a value is replaced, where the default handler would
    // throw.
    out += values[i].dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += ']';
}

}  // namespace

// Builds the object in a local string and appends it only at the end, so out is unchanged when a
// path makes it return false.
bool write_compile_outcome(const CompileOutcome& o, std::string& out) {
  std::string s = "{\"state\":\"";
  s += compile_state_text(o.state);
  s += "\",\"rootFile\":";
  if (!base::append_json_string(s, o.root_file)) return false;
  s += ",\"diagnostics\":[";
  for (std::size_t i = 0; i < o.diagnostics.size(); ++i) {
    const LyDiagnostic& d = o.diagnostics[i];
    if (i) s += ',';
    s += "{\"file\":";
    if (!base::append_json_string(s, d.file)) return false;
    s += ",\"line\":" + std::to_string(d.line);
    if (d.column) s += ",\"column\":" + std::to_string(*d.column);
    s += d.severity == Severity::Error ? ",\"severity\":\"error\",\"message\":"
                                       : ",\"severity\":\"warning\",\"message\":";
    append_text(s, d.message);
    s += '}';
  }
  s += ']';
  // Left out at zero, so a missing field means that the list holds every diagnostic.
  if (o.more_diagnostics != 0) s += ",\"moreDiagnostics\":" + std::to_string(o.more_diagnostics);
  s += ",\"errorCount\":" + std::to_string(o.error_count);
  s += ",\"warningCount\":" + std::to_string(o.warning_count);
  s += ",\"pages\":";
  if (!append_paths(s, o.pages)) return false;
  // These are the SVG texts themselves, not paths, so they cannot make the write fail.
  s += ",\"svg\":[";
  for (std::size_t i = 0; i < o.svg.size(); ++i) {
    if (i) s += ',';
    append_text(s, o.svg[i]);
  }
  s += "],\"midi\":";
  if (!append_paths(s, o.midi)) return false;
  if (o.midi_data) {
    s += ",\"midiData\":\"";
    // Base64 needs no JSON escaping, so it goes straight between the quotes.
    s += base::base64_encode(*o.midi_data);
    s += '"';
  }
  if (o.timing) {
    s += ",\"timing\":{\"events\":";
    append_values(s, o.timing->events);
    s += ",\"bars\":";
    append_values(s, o.timing->bars);
    // Events and bars are written even when empty; staves and lyrics appear only when they hold
    // something.
    if (!o.timing->staves.empty()) {
      s += ",\"staves\":";
      append_values(s, o.timing->staves);
    }
    if (!o.timing->lyrics.empty()) {
      s += ",\"lyrics\":";
      append_values(s, o.timing->lyrics);
    }
    s += '}';
  }
  s += ",\"durationMs\":" + std::to_string(o.duration_ms);
  if (o.message) {
    s += ",\"message\":";
    append_text(s, *o.message);
  }
  s += '}';
  out += s;
  return true;
}

}  // namespace stavel::engrave
