/*
 * Turns what a failed agent program left behind into text for the user. Stderr is cut into trimmed
 * lines, stripped of backtraces and shortened to the last few. Those same kept lines then decide
 * whether the advice on logging in is added.
 */
#include "stavel/agents/failures.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "stavel/agents/js.hpp"

namespace stavel::agents {

namespace {

bool backtrace_line(const std::string& line) {
  // Rust's "Stack backtrace:", "  3: <unknown>", "      at src/x.rs:1"; Node's "    at f (x.js:1:2)".
  static const RE2 frame(R"(^(?:Stack backtrace:|\d+: |at ))");
  // The pattern is anchored at the start, so the caller has to trim the line first or an indented
  // frame would not match.
  return RE2::PartialMatch(line, frame);
}

std::string joined_last(const std::vector<std::string>& lines, std::size_t most) {
  // With more than `most` lines the earliest are dropped: 9 lines and a limit of 6 start at index
  // 3.
  const std::size_t first = lines.size() > most ? lines.size() - most : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) out += (i == first ? "" : "\n") + lines[i];
  return out;
}

}  // namespace

std::string_view login_command(AgentKind kind) {
  return kind == AgentKind::Claude ? "claude auth login" : "codex login";
}

std::string login_step(AgentKind kind) {
  return "To log in, run `" + std::string(login_command(kind)) + "` in a terminal, then send your message again.";
}

bool says_not_logged_in(std::string_view text) {
  // Lowercasing a copy lets "Not logged in" and "NOT LOGGED IN" both match.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("not logged in") != std::string::npos;
}

std::string agent_error_lines(std::string_view stderr_text) {
  std::vector<std::string> errors, others;
  std::size_t start = 0;
  while (start <= stderr_text.size()) {
    std::size_t nl = stderr_text.find('\n', start);
    // The last line has no newline, so its end is the text's size; start then lands one past the
    // size and the loop stops.
    if (nl == std::string_view::npos) nl = stderr_text.size();
    const std::string line(js_trim(stderr_text.substr(start, nl - start)));
    start = nl + 1;
    if (line.empty() || backtrace_line(line)) continue;
    (line.starts_with("Error") ? errors : others).push_back(line);
  }
  // Lines that begin with "Error" displace all the others, which are used only when there is no
  // such line.
  return joined_last(errors.empty() ? others : errors, 6);
}

std::string ended_unexpectedly(AgentKind kind, std::optional<int> exit_code, std::string_view stderr_text) {
  const std::string lines = agent_error_lines(stderr_text);
  std::string out = std::string(agent_display_name(kind)) + " ended unexpectedly" +
                    (exit_code ? " (exit code " + std::to_string(*exit_code) + ")" : std::string()) + ".";
  if (!lines.empty()) out += "\n" + lines;
  // Only the kept lines are searched, so the advice goes with words the user can see above it.
  if (says_not_logged_in(lines)) out += "\n" + login_step(kind);
  return out;
}

std::string gave_up_reconnecting(AgentKind kind, std::string_view last_notice) {
  return std::string(agent_display_name(kind)) + " cannot reach its service (" + std::string(last_notice) +
         "). Check the internet connection, then send your message again.";
}

}  // namespace stavel::agents
