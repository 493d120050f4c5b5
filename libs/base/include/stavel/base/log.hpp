// The one way the program reports to standard error: a level and one line.
// The text is written as given, with no prefix: some lines are read by the
// tests and the self-check, and the trace lines say "trace:" themselves.
#pragma once

#include <string>
#include <string_view>

namespace stavel::base::log {

enum class Level { Trace, Info, Warning, Error };

// Lines below the threshold are dropped; it starts at Info.
void set_threshold(Level level);
bool enabled(Level level);

// One line, written whole, so that lines from different threads never mix.
void write(Level level, std::string_view line);

inline void trace(std::string_view line) { write(Level::Trace, line); }
inline void info(std::string_view line) { write(Level::Info, line); }
inline void warning(std::string_view line) { write(Level::Warning, line); }
inline void error(std::string_view line) { write(Level::Error, line); }

// What the exception being handled says; for use inside a catch block.
std::string current_exception_text();

}  // namespace stavel::base::log
