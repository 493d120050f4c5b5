// The record every engraving request ends in, and its JSON form for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/json.hpp"

namespace stavel::engrave {

enum class CompileState : std::uint8_t { Ok, Failed, NoRoot, NoLilypond, Error };
const char* compile_state_text(CompileState state);

// At most this many diagnostics (and the first error, when it comes later)
// travel with an outcome; the counts still count them all.
inline constexpr std::size_t shown_diagnostics_limit = 500;

enum class Severity : std::uint8_t { Error, Warning };

struct LyDiagnostic {
  std::string file;
  std::uint32_t line = 0;
  std::optional<std::uint32_t> column;
  Severity severity = Severity::Error;
  std::string message;
  bool operator==(const LyDiagnostic&) const = default;
};

// LilyPond's playback side files, carried to the page without looking inside.
struct PlaybackTiming {
  std::vector<Json> events;
  std::vector<Json> bars;
  std::vector<Json> staves;
  std::vector<Json> lyrics;
  bool operator==(const PlaybackTiming&) const = default;
};

struct CompileOutcome {
  CompileState state = CompileState::Ok;
  std::string root_file;
  std::vector<LyDiagnostic> diagnostics;
  // Diagnostics of the run that `diagnostics` leaves out.
  std::uint64_t more_diagnostics = 0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::vector<std::string> pages;
  std::vector<std::string> svg;
  std::vector<std::string> midi;
  std::optional<std::string> midi_data;
  std::optional<PlaybackTiming> timing;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> message;
  // The message is a notice (LilyPond ran without the sandbox), not why the run failed.
  bool message_is_notice = false;
  bool operator==(const CompileOutcome&) const = default;
};

// Appends the compact JSON form; fails (appending nothing) when a path is not
// valid UTF-8.
bool write_compile_outcome(const CompileOutcome& outcome, std::string& out);

}  // namespace stavel::engrave
