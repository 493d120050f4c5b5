// The entry a failed agent leaves: its own error line, our next step.
#include "stavel/agents/failures.hpp"

#include <gtest/gtest.h>

namespace stavel::agents {
namespace {

TEST(AgentFailures, TheAgentsOwnErrorLine) {
  struct Case {
    std::string err;
    std::string lines;
  };
  std::string rust_backtrace = "\nStack backtrace:\n";
  for (int i = 0; i < 12; ++i) rust_backtrace += "  " + std::to_string(i) + ": <unknown>\n";
  const Case cases[] = {
      // Codex not logged in: the line before the backtrace, not six frames.
      {"WARNING: proceeding\nReading additional input from stdin...\nError: Not logged in. Run `codex login`.\n" +
           rust_backtrace,
       "Error: Not logged in. Run `codex login`."},
      // Without an "Error" line: the last six lines that are not a backtrace.
      {"a\nb\nc\nd\ne\nf\ng\n    at main (cli.js:1:2)\n      at src/x.rs:4\n", "b\nc\nd\ne\nf\ng"},
      {"Error: one\nnoise\nError: two\n", "Error: one\nError: two"},
      {"  \n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_error_lines(c.err), c.lines) << c.err;
}

TEST(AgentFailures, EndedUnexpectedly) {
  EXPECT_EQ(ended_unexpectedly(AgentKind::Codex, 1, "Error: Not logged in. Run `codex login`.\n  0: <unknown>\n"),
            "Codex ended unexpectedly (exit code 1).\nError: Not logged in. Run `codex login`.\nTo log in, run "
            "`codex login` in a terminal, then send your message again.");
  EXPECT_EQ(ended_unexpectedly(AgentKind::Claude, std::nullopt, "killed\n"), "Claude Code ended unexpectedly.\nkilled");
  EXPECT_EQ(ended_unexpectedly(AgentKind::Claude, 3, ""), "Claude Code ended unexpectedly (exit code 3).");
  EXPECT_TRUE(says_not_logged_in("Error: NOT LOGGED IN"));
  EXPECT_FALSE(says_not_logged_in("logged in as someone"));
}

}  // namespace
}  // namespace stavel::agents
