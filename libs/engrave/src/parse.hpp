// LilyPond's log turned into diagnostics and the outcome of one run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/engrave/compile_request.hpp"
#include "stavel/engrave/outcome.hpp"

namespace stavel::engrave {

// One head line of the log: a severity, usually with a place, and a message.
struct LogLine {
  std::string severity;  // "fatal error", "programming error", "error" or "warning"
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  bool operator==(const LogLine&) const = default;
};

// Nothing when the line is not a head line. Numbers too large for 32 bits
// read as 4294967295.
std::optional<LogLine> parse_log_line(std::string_view line);

// The run's outcome: diagnostics at the user's sources (moved back out of a
// snapshot), counts, state and the fallback message. Never fails.
CompileOutcome parse_log(const RunRecord& record);

}  // namespace stavel::engrave
