// Finding and probing agent programs, with stand-in shells and agents.
#include "stavel/agents/programs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/processes.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::agents {
namespace {

std::string script(const testing::TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), mode);
  return path;
}

int children_of_this_process() { return testing::live_children_of(getpid()); }

TEST(SearchPath, OrderDuplicatesAndRelativeEntries) {
  // The first argument leads, then the second, the folders under HOME and the system folders. The
  // second "/a", the repeated "/b" and the empty entry between the colons are dropped, so the
  // first occurrence decides the position.
  EXPECT_EQ(build_search_path("/a:/b::/a", "/b:/c", "/home/u"),
            "/a:/b:/c:/home/u/.local/bin:/home/u/.claude/local:/home/u/.npm-global/bin:/home/u/.bun/bin:"
            "/home/u/.volta/bin:/usr/bin:/usr/local/bin");
  // Without HOME the install folders would be relative: they are left out, as is every relative entry.
  EXPECT_EQ(build_search_path("bin:/x", ".:/usr/bin", ""), "/x:/usr/bin:/usr/local/bin");
}

// The only test here that reads the login shell's path: it is probed once
// per process and kept.
TEST(SearchPath, LoginShellPathProbedOnce) {
  testing::TempDir bin, shells;
  base::Runtime rt(2);
  const std::string shell =
      script(shells, "shell", "echo 'Good morning'\nPATH=" + bin.path() + ":/usr/bin /bin/sh -c \"$2\"\necho\n");
  setenv("SHELL", shell.c_str(), 1);
  // "/usr/bin" already came from the login shell, so of the argument only "/child" is added behind
  // it.
  EXPECT_TRUE(rt.block_on(agent_search_path("/usr/bin:/child")).starts_with(bin.path() + ":/usr/bin:/child:/"));
  // The same file now prints no path at all; getting the old folders again shows that the shell
  // was not asked a second time.
  script(shells, "shell", "echo 'changed'\n");
  EXPECT_TRUE(rt.block_on(agent_search_path("")).starts_with(bin.path() + ":/usr/bin:"));
  unsetenv("SHELL");
}

TEST(Environment, ChildEnvironment) {
  setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  // The byte 0xff is not valid UTF-8, and such a variable is expected to be left out of the
  // child's environment.
  setenv("STAVEL_TEST_BAD", "\xff", 1);
  // The snapshot has to be taken while both variables are set, or the checks for their absence
  // would prove nothing.
  EnvMap env = agent_environment("/p:/q", environment_snapshot());
  unsetenv("CLAUDE_CODE_ENTRYPOINT");
  unsetenv("STAVEL_TEST_BAD");
  EXPECT_EQ(env["PATH"], "/p:/q");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_FALSE(env.count("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_FALSE(env.count("STAVEL_TEST_BAD"));
  EXPECT_TRUE(env.count("HOME") || !getenv("HOME"));
}

TEST(LoginShell, BannersAndHangs) {
  testing::TempDir dir;
  base::Runtime rt(2);
  struct Case {
    std::string body;
    std::string path;
  };
  // The shell gets "-ilc" and the script; these stand-ins run the script with a real sh.
  const std::vector<Case> cases{
      {"echo 'Welcome!'\nPATH=/one:/two /bin/sh -c \"$2\"\necho bye\n", "/one:/two"},
      {"echo 'no markers'\n", ""},
      {"exit 3\n", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the probe must start the program afresh every time.
    const std::string shell = script(dir, "shell", c.body);
    EXPECT_EQ(rt.block_on(probe_login_shell_path(shell)), c.path) << c.body;
  }
  // A shell that cannot be started gives the same empty answer as one that prints nothing useful.
  EXPECT_EQ(rt.block_on(probe_login_shell_path(dir / "no-such-shell")), "");
  // A profile that never ends: cut off at the limit, what was read is searched.
  const std::string hang = script(dir, "hang", "PATH=/got /bin/sh -c \"$2\"\nsleep 30 &\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output, so waiting for that output to end would take
  // 30 s even with the shell itself gone.
  EXPECT_EQ(rt.block_on(probe_login_shell_path(hang, std::chrono::milliseconds(5000))), "/got");
  // Well above the 5 s limit, for slow machines, but below the 30 s of the sleeps: waiting for
  // them would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(children_of_this_process(), 0);
}

TEST(CheckAgent, StatesAndMessages) {
  // "bin" holds a program under the name that is searched for, "dir" those chosen by path, and
  // "empty" nothing.
  testing::TempDir dir, bin, empty;
  base::Runtime rt(2);
  // Any call other than --version makes this script exit with 1, so further questions get no
  // useful answer.
  script(bin, "claude", "[ \"$1\" = --version ] && echo 'claude 1.0.117 (Claude Code)'\n");
  script(dir, "v2", "echo v2.3\n");
  script(dir, "plain", "echo hello\n");
  // It prints a version but exits with 1: the exit code outweighs the output.
  script(dir, "fails", "echo 9.9.9; exit 1\n");
  // The file exists but has no execute permission, which is to count as missing.
  script(dir, "noexec", "echo 1.0\n", 0644);
  dir.mkdir("folder");
  // An empty path stands for the folder with the searchable "claude".
  auto check = [&](AgentChoice choice, std::string path = "") {
    return rt.block_on(check_agent(AgentKind::Claude, std::move(choice), path.empty() ? bin.path() : path));
  };
  AgentStatus found = check({});
  EXPECT_EQ(agent_status_json(found).dump(),
            "{\"id\":\"claude\",\"state\":\"ready\",\"path\":\"" + bin.path() +
                "/claude\",\"version\":\"1.0.117\",\"message\":\"Claude Code 1.0.117 is ready.\"}");
  // The leading "v" of "v2.3" is not part of the version.
  EXPECT_EQ(check({dir / "v2", "opus"}).message, "Claude Code 2.3 is ready.");
  EXPECT_EQ(check({dir / "v2", "opus"}).model, "opus");
  AgentStatus plain = check({"  " + dir / "plain" + " "});
  EXPECT_EQ(plain.state, AgentState::Ready);
  // "hello" contains no version, which leaves the field unset but the agent usable.
  EXPECT_FALSE(plain.version);
  EXPECT_EQ(plain.message, "Claude Code is ready.");
  EXPECT_EQ(plain.path, dir / "plain");
  // The lookup ignores the spaces around the path, while "chosen" gives back the text exactly as
  // it was entered.
  EXPECT_EQ(plain.chosen, "  " + dir / "plain" + " ");
  EXPECT_EQ(check({dir / "fails"}).message, "Claude Code was found at " + dir / "fails" + ", but it did not start.");
  for (const std::string& p : {dir / "noexec", dir / "folder", dir / "missing"}) {
    AgentStatus s = check({p});
    EXPECT_EQ(s.state, AgentState::Missing);
    EXPECT_EQ(s.message, "Claude Code could not be found at " + p + ". Choose it again.");
    EXPECT_FALSE(s.path);
  }
  AgentStatus blank = check({"   "});
  EXPECT_EQ(blank.state, AgentState::Ready);  // white space alone searches
  EXPECT_EQ(blank.chosen, "   ");
  // "dir" is full of scripts, but none is called "codex", so the search must go by name.
  AgentStatus none = rt.block_on(check_agent(AgentKind::Codex, {}, empty.path() + ":" + dir.path()));
  EXPECT_EQ(agent_status_json(none).dump(),
            "{\"id\":\"codex\",\"state\":\"missing\",\"message\":\"Codex is not installed, or Stavel Studio cannot "
            "find it.\"}");
  EXPECT_EQ(children_of_this_process(), 0);
}

// Installed but not logged in, as today's programs answer their status
// commands; an older release without them, or a logged-in one, is ready.
TEST(CheckAgent, InstalledNotLoggedIn) {
  testing::TempDir dir;
  base::Runtime rt(2);
  struct Case {
    AgentKind kind;
    std::string body;
    std::string message;
  };
  // The scripts match on "$1 $2", which ends in a space when there is one argument; hence the star
  // after --help.
  const std::string claude_help = "--help*) printf 'Commands:\\n  auth      Manage authentication\\n';; ";
  const std::string codex_help = "--help*) printf 'Commands:\\n  login     Manage login\\n';; ";
  const Case cases[] = {
      {AgentKind::Claude,
       "case \"$1 $2\" in --version*) echo '2.1.358 (Claude Code)';; " + claude_help +
           "'auth status') printf '{\\n  \"loggedIn\": false,\\n  \"authMethod\": \"none\"\\n}\\n'; exit 1;; esac\n",
       "Claude Code 2.1.358 is installed, not logged in. To log in, run `claude auth login` in a terminal."},
      {AgentKind::Codex,
       "case \"$1 $2\" in --version*) echo 'codex-cli 0.177.4';; " + codex_help +
           "'login status') echo 'WARNING: x' >&2; echo 'Not logged in' >&2; exit 1;; esac\n",
       "Codex 0.177.4 is installed, not logged in. To log in, run `codex login` in a terminal."},
      {AgentKind::Claude,
       "case \"$1 $2\" in --version*) echo '2.1.358';; " + claude_help +
           "'auth status') echo '{\"loggedIn\": true}';; esac\n",
       "Claude Code 2.1.358 is ready."},
      // A release whose help lists no status command is never asked: the
      // words could start a turn.
      {AgentKind::Claude,
       "case \"$1 $2\" in --version*) echo '1.0.1';; --help*) echo 'Usage: claude [prompt]';; *) touch \"$0.asked\"; "
       "exit 1;; esac\n",
       "Claude Code 1.0.1 is ready."},
      {AgentKind::Codex, "case \"$1\" in --version) echo 0.1.0;; *) echo 'unknown command' >&2; exit 2;; esac\n",
       "Codex 0.1.0 is ready."},
  };
  // A file name of its own for each case, so that one case's ".asked" marker cannot be taken for
  // another's.
  int n = 0;
  for (const auto& c : cases) {
    const std::string agent = script(dir, "agent" + std::to_string(n++), c.body);
    // The search path must hold the system folders, as the script that leaves the marker needs to
    // find touch.
    AgentStatus s = rt.block_on(check_agent(c.kind, {agent}, "/usr/bin:/bin"));
    EXPECT_EQ(s.state, AgentState::Ready);
    EXPECT_EQ(s.message, c.message) << c.body;
    EXPECT_FALSE(std::filesystem::exists(agent + ".asked")) << c.body;
  }
  EXPECT_EQ(children_of_this_process(), 0);
}

TEST(CheckAgent, ProbeUnderTheAgentEnvironment) {
  testing::TempDir dir;
  base::Runtime rt(2);
  setenv("CLAUDECODE", "1", 1);
  // The version is printed only if all three conditions hold, so reading 3.1 below proves the
  // whole environment at once. The script uses nothing but shell builtins, as no program can be
  // found in /x or /y.
  const std::string agent = script(
      dir, "env-agent", "[ -z \"$CLAUDECODE\" ] && [ \"$NO_COLOR\" = 1 ] && [ \"$PATH\" = /x:/y ] && echo 3.1\n");
  AgentStatus s = rt.block_on(check_agent(AgentKind::Claude, {agent}, "/x:/y"));
  unsetenv("CLAUDECODE");
  EXPECT_EQ(s.version, "3.1");
}

// The real 20 s limit, against an agent that sleeps 25 s.
TEST(CheckAgentSlow, ProbeThatHangsIsBroken) {
  testing::TempDir dir;
  base::Runtime rt(2);
  const std::string agent = script(dir, "sleepy", "sleep 25\necho 1.0\n");
  const auto start = std::chrono::steady_clock::now();
  // With /usr/bin:/bin the script finds sleep; without it, it would go straight on to print a
  // version.
  AgentStatus s = rt.block_on(check_agent(AgentKind::Codex, {agent}, "/usr/bin:/bin"));
  EXPECT_EQ(s.state, AgentState::Broken);
  EXPECT_EQ(s.message, "Codex was found at " + agent + ", but it did not start.");
  // Lies between the 20 s limit and the 25 s sleep, so a probe that merely waited for the agent
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(24));
  EXPECT_EQ(children_of_this_process(), 0);
}

}  // namespace
}  // namespace stavel::agents
