// Whole turns against stand-in agent programs: shell scripts that record
// their argv, environment and standard input and print scripted lines.
#include "stavel/agents/turns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "stavel/agents/programs.hpp"
#include "stavel/base/runner.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/base/unique_fd.hpp"
#include "stavel/testing/memory.hpp"
#include "stavel/testing/processes.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::agents {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Lines split_nul(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

using testing::group_alive;

// A loopback port nobody listens on: bound, read and closed again.
int closed_port() {
  const base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0;
  return bound ? ntohs(address.sin_port) : 9;
}

// The stand-in for both agents. Each run records into turn<N>/ and then
// acts on its prompt (Claude Code: the first input line; Codex: the last
// argument).
const char* kAgent = R"sh(#!/bin/sh
n=$(ls "$RECORD" | wc -l)
out="$RECORD/turn$n"
mkdir "$out"
for a in "$@"; do printf '%s\0' "$a"; done > "$out/argv"
env > "$out/env"
echo $$ > "$out/pid"
trap 'echo TERM >> "$out/signals"; exit 143' TERM
if [ "$1" = exec ]; then
  for a in "$@"; do prompt="$a"; done
  cat > "$out/stdin"
  # As the real programs do when not logged in, or with a key but no network.
  if [ -e "$RECORD.logged-out" ]; then
    printf 'Reading additional input from stdin...\nError: Not logged in. Run `codex login` or set CODEX_API_KEY.\n\nStack backtrace:\n' >&2
    for i in 0 1 2 3 4 5 6 7 8 9; do echo "  $i: <unknown>" >&2; done
    exit 1
  fi
  case "$prompt" in *Offline*)
    echo '{"type":"thread.started","thread_id":"thread-off"}'
    for i in 2 3 4 5; do echo '{"type":"error","message":"Reconnecting... '$i'/5 (stream disconnected before completion)"}'; done
    echo '{"type":"item.completed","item":{"id":"item_0","type":"error","message":"Falling back from WebSockets to HTTPS transport. stream disconnected"}}'
    while :; do echo '{"type":"error","message":"Reconnecting... waiting for network (Connection failed: error sending request)"}'; sleep 0.05; done ;;
  esac
  echo '{"type":"thread.started","thread_id":"thread-1"}'
  echo '{"type":"item.completed","item":{"type":"agent_message","text":"codex says hi"}}'
  echo '{"type":"turn.completed"}'
  exit 0
fi
IFS= read -r prompt
printf '%s\n' "$prompt" > "$out/stdin"
if [ -e "$RECORD.logged-out" ]; then
  echo '{"type":"system","subtype":"init","session_id":"sess-failed"}'
  echo '{"type":"assistant","error":"authentication_failed","is_api_error_message":true,"message":{"model":"<synthetic>","content":[{"type":"text","text":"Not logged in · Please run /login"}]}}'
  echo '{"type":"result","subtype":"success","is_error":true,"api_error":"no_credential","result":"Not logged in · Please run /login","session_id":"sess-failed"}'
  cat > /dev/null
  exit 1
fi
echo '{"type":"system","subtype":"init","session_id":"sess-1"}'
case "$prompt" in
  *"Ask me"*)
    echo '{"type":"control_request","request_id":"ask-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"magick a b"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"magick:*"}],"behavior":"allow","destination":"localSettings"}],"tool_use_id":"tu1"}}'
    IFS= read -r answer
    printf '%s\n' "$answer" > "$out/answer" ;;
  *Sleep*)
    sleep 60 &
    echo $! > "$out/grandchild.part" && mv "$out/grandchild.part" "$out/grandchild"
    wait ;;
  *Stubborn*)
    trap '' TERM
    sleep 60 &
    echo $! > "$out/grandchild.part" && mv "$out/grandchild.part" "$out/grandchild"
    wait ;;
  *Crash*)
    for i in 1 2 3 4 5 6 7; do echo "err $i" >&2; done
    exit 2 ;;
esac
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"hello"}]}}'
echo '{"type":"result","subtype":"success","is_error":false}'
cat > /dev/null
)sh";

struct Fixture {
  testing::TempDir data, folder, record, scratch, bin;
  base::Runtime rt{4};
  std::shared_ptr<AgentChats> agents;
  std::string program;
  AgentState status_state = AgentState::Ready;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;

  Fixture() {
    program = bin.write("agent", kAgent);
    chmod(program.c_str(), 0755);
    setenv("RECORD", record.path().c_str(), 1);
    setenv("CLAUDECODE", "1", 1);
    AgentServices s;
    s.publish = [this](ChatEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(chat_event_json(e));
      changed.notify_all();
    };
    s.status = [this](AgentKind kind) -> Task<AgentStatus> {
      AgentStatus st;
      st.id = kind;
      st.state = status_state;
      st.path = program;
      st.message = status_state == AgentState::Ready ? "ready"
                                                     : "Claude Code is not installed, or Stavel Studio cannot find it.";
      co_return st;
    };
    s.lilypond = []() -> Task<LilyPondForAgents> {
      co_return LilyPondForAgents{"/usr/bin/lilypond", "/opt/stavel/bin/stavel-studio --check-score"};
    };
    s.environment = []() -> Task<EnvMap> { co_return agent_environment("/usr/bin:/bin", environment_snapshot()); };
    s.scratch_folder = [this]() -> Result<std::string> { return scratch.path(); };
    agents = std::make_shared<AgentChats>(rt.executor(), data / "chats.json", std::move(s));
  }
  ~Fixture() {
    stop_all_running_agents(*agents);
    wait_until(
        [&] {
          std::lock_guard l(agents->running_mutex);
          return agents->running.empty();
        },
        10s);
    EXPECT_TRUE(wait_until([] { return testing::live_children_of(getpid()) == 0; }, 10s)) << "a child was left behind";
    unsetenv("CLAUDECODE");
  }

  template <class F>
  bool wait_until(F done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  bool saw(const Json& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::size_t count(const Json& event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  Json running(const std::string& id, bool on) { return {{"kind", "running"}, {"chatId", id}, {"running", on}}; }

  Result<std::string> send(Json message) {
    auto m = read_chat_message(message);
    if (!m) return fail(m.error());
    return rt.block_on(start_chat_turn(agents, folder.path(), std::move(*m)));
  }
  // Sends and waits for the turn to end.
  std::string turn(Json message, std::size_t nth_end = 1) {
    auto id = send(std::move(message));
    EXPECT_TRUE(id) << (id ? "" : id.error());
    if (!id) return "";
    EXPECT_TRUE(wait_until([&] { return count(running(*id, false)) >= nth_end; }));
    return *id;
  }
  Chat chat(const std::string& id) { return *rt.block_on(find_chat_record(agents, id, folder.path())); }
  Lines texts(const std::string& id) {
    Lines out;
    for (const auto& e : chat(id).entries) out.push_back(std::string(role_name(e.role)) + ": " + e.text);
    return out;
  }
  std::string turn_file(int n, const std::string& name) {
    return slurp(record / ("turn" + std::to_string(n) + "/" + name));
  }
};

TEST(AgentTurns, ClaudeFirstAndResumedTurn) {
  Fixture f;
  const std::string id = f.turn({{"text", "  Hello "},
                                 {"agent", "claude"},
                                 {"file", f.folder / "a.ly"},
                                 {"selection", {{"startLine", 2.0}, {"endLine", 3}, {"text", "c4"}}}});
  const Lines head{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  Lines edit = head;
  for (const char* a : {"--permission-mode", "acceptEdits", "--allowedTools", "Read", "Edit", "Write", "Glob", "Grep",
                        "Bash(/opt/stavel/bin/stavel-studio --check-score:*)"})
    edit.push_back(a);
  edit.push_back("Bash(mkdir -p " + f.scratch.path() + ":*)");
  for (std::string a :
       {std::string("--add-dir"), f.scratch.path(), std::string("--permission-prompt-tool"), std::string("stdio")})
    edit.push_back(a);
  EXPECT_EQ(split_nul(f.turn_file(0, "argv")), edit);
  PromptInput p;
  p.scratch = f.scratch.path();
  p.lilypond = "/usr/bin/lilypond";
  p.check_command = "/opt/stavel/bin/stavel-studio --check-score";
  p.folder = f.folder.path();
  p.file = f.folder / "a.ly";
  p.selection = Selection{2, 3, "c4"};
  p.text = "Hello";
  EXPECT_EQ(f.turn_file(0, "stdin"), claude_input_line(build_prompt(p)));
  const std::string env = f.turn_file(0, "env");
  EXPECT_NE(env.find("\nPATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(env.find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(env.find("PWD=" + f.folder.path() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
  EXPECT_EQ(f.texts(id), (Lines{"user: Hello", "agent: hello"}));
  EXPECT_EQ(f.chat(id).session_id, "sess-1");
  EXPECT_EQ(f.chat(id).title, "Hello");
  EXPECT_TRUE(f.saw(f.running(id, true)));

  f.turn({{"text", "Again"}, {"chatId", id}, {"agent", "codex"}, {"permission", "full"}}, 2);
  Lines full = head;
  for (const char* a : {"--permission-mode", "bypassPermissions", "--resume", "sess-1"}) full.push_back(a);
  EXPECT_EQ(split_nul(f.turn_file(1, "argv")), full);
  EXPECT_EQ(f.turn_file(1, "stdin"), claude_input_line("Again"));  // no framing once resumed
  EXPECT_EQ(f.texts(id), (Lines{"user: Hello", "agent: hello", "user: Again", "agent: hello"}));
}

TEST(AgentTurns, CodexTurns) {
  Fixture f;
  const std::string id = f.turn({{"text", "-v please"}, {"agent", "codex"}, {"permission", "read"}});
  const Lines first{
      "exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\"",
      "--"};
  Lines argv = split_nul(f.turn_file(0, "argv"));
  ASSERT_EQ(argv.size(), first.size() + 1);
  EXPECT_EQ(Lines(argv.begin(), argv.end() - 1), first);
  EXPECT_TRUE(argv.back().starts_with("<stavel-studio>\n"));
  EXPECT_TRUE(argv.back().ends_with("</stavel-studio>\n\n-v please"));
  EXPECT_NE(argv.back().find("This turn is read-only"), std::string::npos);
  // Codex compiles in its own sandbox, where ours may not start: it is told LilyPond.
  EXPECT_NE(argv.back().find("`/usr/bin/lilypond -dbackend=svg -o "), std::string::npos);
  EXPECT_EQ(f.turn_file(0, "stdin"), "");
  EXPECT_EQ(f.texts(id), (Lines{"user: -v please", "agent: codex says hi"}));
  EXPECT_EQ(f.chat(id).session_id, "thread-1");
  f.turn({{"text", "more"}, {"chatId", id}}, 2);
  EXPECT_EQ(split_nul(f.turn_file(1, "argv")),
            (Lines{"exec", "resume", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"", "-c",
                   "approval_policy=\"never\"", "--", "thread-1", "more"}));
}

TEST(AgentTurns, PermissionAnswers) {
  struct Case {
    std::string decision;
    std::string line;
    std::string entry;
  };
  const std::string allow =
      "{\"response\":{\"request_id\":\"ask-1\",\"response\":{\"behavior\":\"allow\",\"updatedInput\":{\"command\":"
      "\"magick a b\"}},\"subtype\":\"success\"},\"type\":\"control_response\"}\n";
  const std::string always =
      "{\"response\":{\"request_id\":\"ask-1\",\"response\":{\"behavior\":\"allow\",\"updatedInput\":{\"command\":"
      "\"magick a "
      "b\"},\"updatedPermissions\":[{\"behavior\":\"allow\",\"destination\":\"session\",\"rules\":[{\"ruleContent\":"
      "\"magick:*\",\"toolName\":\"Bash\"}],\"type\":\"addRules\"}]},\"subtype\":\"success\"},\"type\":\"control_"
      "response\"}\n";
  const std::string deny =
      "{\"response\":{\"request_id\":\"ask-1\",\"response\":{\"behavior\":\"deny\",\"message\":\"The user did not "
      "allow this in Stavel Studio.\"},\"subtype\":\"success\"},\"type\":\"control_response\"}\n";
  for (const Case& c : {Case{"allow", allow, "tool: Allowed: Ran magick a b"},
                        Case{"always", always, "tool: Allowed for this chat: Ran magick a b"},
                        Case{"deny", deny, "tool: Denied: Ran magick a b"}}) {
    Fixture f;
    auto id = f.send({{"text", "Ask me"}, {"agent", "claude"}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(f.wait_until([&] { return !pending_asks(*f.agents, *id).empty(); }));
    Json info = f.rt.block_on(chat_list(f.agents, f.folder.path()));
    EXPECT_EQ(info[0]["asking"], true);
    EXPECT_TRUE(f.saw({{"kind", "ask"},
                       {"chatId", *id},
                       {"ask",
                        {{"id", "ask-1"},
                         {"text", "Ran magick a b"},
                         {"question", "run this command"},
                         {"subject", "magick a b"},
                         {"always", true},
                         {"allows", {"Bash(magick:*)"}}}}}));
    auto bad = f.rt.block_on(chat_answer(f.agents, f.folder.path(), *id, "ask-1", "Allow"));
    EXPECT_EQ(bad ? "" : bad.error(), "Expected a chat, a question and an answer.");
    auto answered = f.rt.block_on(chat_answer(f.agents, f.folder.path(), *id, "ask-1", c.decision));
    ASSERT_TRUE(answered) << answered.error();
    auto again = f.rt.block_on(chat_answer(f.agents, f.folder.path(), *id, "ask-1", c.decision));
    EXPECT_EQ(again ? "" : again.error(), "The agent is no longer waiting for this answer.");
    ASSERT_TRUE(f.wait_until([&] { return f.count(f.running(*id, false)) == 1; }));
    EXPECT_EQ(f.turn_file(0, "answer"), c.line) << c.decision;
    EXPECT_EQ(f.texts(*id), (Lines{"user: Ask me", c.entry, "agent: hello"}));
    EXPECT_TRUE(f.saw({{"kind", "answered"}, {"chatId", *id}, {"askId", "ask-1"}}));
    EXPECT_EQ(f.chat(*id).allowed_tools, c.decision == "always" ? Lines{"Bash(magick:*)"} : Lines{});
    if (c.decision == "always") {
      f.turn({{"text", "next"}, {"chatId", *id}}, 2);
      Lines argv = split_nul(f.turn_file(1, "argv"));
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "Bash(magick:*)"), 1);
    }
  }
}

TEST(AgentTurns, StopEndsChildAndGrandchildWithOneSignal) {
  Fixture f;
  auto id = f.send({{"text", "Sleep"}, {"agent", "claude"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.wait_until([&] { return std::filesystem::exists(f.record / "turn0/grandchild"); }));
  const pid_t child = std::stoi(f.turn_file(0, "pid"));
  const pid_t grandchild = std::stoi(f.turn_file(0, "grandchild"));
  chat_stop(*f.agents, *id);
  chat_stop(*f.agents, *id);
  ASSERT_TRUE(f.wait_until([&] { return f.count(f.running(*id, false)) == 1; }));
  EXPECT_EQ(f.turn_file(0, "signals"), "TERM\n");
  EXPECT_EQ(f.texts(*id), (Lines{"user: Sleep", "error: Stopped."}));
  EXPECT_TRUE(f.wait_until([&] { return process_gone(child) && process_gone(grandchild); }, 5s));
  EXPECT_FALSE(group_alive(child));
  chat_stop(*f.agents, *id);  // not running: nothing
  EXPECT_EQ(chat_stop(*f.agents, 42), Json());
}

TEST(AgentTurns, ChildIgnoringTheStopIsKilled) {
  Fixture f;
  auto id = f.send({{"text", "Stubborn"}, {"agent", "claude"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.wait_until([&] { return std::filesystem::exists(f.record / "turn0/grandchild"); }));
  const pid_t grandchild = std::stoi(f.turn_file(0, "grandchild"));
  stop_running_agent(*f.agents, *id);
  ASSERT_TRUE(f.wait_until([&] { return f.count(f.running(*id, false)) == 1; }, 15s));
  EXPECT_EQ(f.texts(*id), (Lines{"user: Stubborn", "error: Stopped."}));
  EXPECT_TRUE(f.wait_until([&] { return process_gone(grandchild); }, 5s));
  EXPECT_FALSE(group_alive(std::stoi(f.turn_file(0, "pid"))));
}

// A Claude Code stand-in that misbehaves the way real programs do; its
// helpers run $NAP, a copy of sleep with a name of this test's own.
const char* kMisbehaving = R"(#!/bin/sh
IFS= read -r prompt
echo '{"type":"system","subtype":"init","session_id":"sess-1"}'
trap 'exit 143' TERM
case "$prompt" in
  *Helper*) "$NAP" 600 & ;;
  *TermChild*) sh -c 'trap "" TERM; exec "$NAP" 600' >/dev/null 2>&1 & echo > "$RECORD/started"; wait ;;
  *Escaped*) setsid "$NAP" 600 & echo > "$RECORD/started"; wait ;;
  *Long*) head -c 300000000 /dev/zero | tr '\0' x; echo ;;
  *Flood*) head -c 400000000 /dev/zero | tr '\0' e >&2; exit 3 ;;
esac
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"hello"}]}}'
echo '{"type":"result","subtype":"success","is_error":false}'
)";

TEST(AgentTurns, MisbehavingAgentsEndAndLeaveNothing) {
  base::become_child_subreaper();
  struct Case {
    std::string prompt;
    bool stop;   // stopped once its helper runs
    Lines last;  // the chat's entries after the user's
  };
  const Case cases[] = {
      {"Helper", false, {"agent: hello"}},
      {"TermChild", true, {"error: Stopped."}},
      {"Escaped", true, {"error: Stopped."}},
      {"Long", false, {"agent: hello", "error: Claude Code wrote a line too long to read; it was left out."}},
      {"Flood", false, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.bin.write("agent", kMisbehaving);
    const std::string nap = f.bin / "nap";
    std::filesystem::copy_file("/usr/bin/sleep", nap);
    chmod(nap.c_str(), 0755);
    setenv("NAP", nap.c_str(), 1);
    auto naps = [&] {
      return testing::count_live_processes([&](const testing::ProcStat& p) {
        std::ifstream cmd("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::string line;
        std::getline(cmd, line, '\0');
        return line == nap;
      });
    };
    testing::reset_peak_memory();
    const long before = testing::peak_memory_mb();
    const auto started = std::chrono::steady_clock::now();
    auto id = f.send({{"text", c.prompt}, {"agent", "claude"}});
    ASSERT_TRUE(id) << c.prompt;
    if (c.stop) {
      ASSERT_TRUE(f.wait_until([&] { return std::filesystem::exists(f.record / "started") && naps() == 1; }))
          << c.prompt;
      chat_stop(*f.agents, *id);
    }
    ASSERT_TRUE(f.wait_until([&] { return f.count(f.running(*id, false)) == 1; }, 60s)) << c.prompt << " did not end";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const long peak = testing::peak_memory_mb() - before;
    std::printf("%s: ended in %.1f s, peak memory +%ld MB\n", c.prompt.c_str(), took.count(), peak);
    Lines texts = f.texts(*id);
    ASSERT_FALSE(texts.empty());
    texts.erase(texts.begin());
    if (c.prompt == "Flood") {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].starts_with("error: Claude Code ended unexpectedly (exit code 3).\neeee")) << c.prompt;
      EXPECT_LE(texts[0].size(), 5000u);
    } else {
      EXPECT_EQ(texts, c.last) << c.prompt;
    }
    EXPECT_LT(peak, 100) << c.prompt;
    EXPECT_TRUE(f.wait_until([&] { return naps() == 0; }, 10s)) << c.prompt << " left a helper";
    unsetenv("NAP");
  }
}

TEST(AgentTurns, EndedUnexpectedlyNotStartedNotReady) {
  Fixture f;
  const std::string crash = f.turn({{"text", "Crash"}, {"agent", "claude"}});
  EXPECT_EQ(f.texts(crash),
            (Lines{"user: Crash",
                   "error: Claude Code ended unexpectedly (exit code 2).\nerr 2\nerr 3\nerr 4\nerr 5\nerr 6\nerr 7"}));

  f.program = f.bin / "missing-agent";
  const std::string lost = f.turn({{"text", "Hi"}, {"agent", "codex"}});
  EXPECT_EQ(f.texts(lost), (Lines{"user: Hi", "error: Codex did not start: No such file or directory (os error 2)"}));

  f.status_state = AgentState::Missing;
  auto id = f.send({{"text", "Hi"}, {"agent", "claude"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(f.texts(*id), (Lines{"user: Hi",
                                 "error: Claude Code is not installed, or Stavel Studio cannot find it. Open Agent "
                                 "setup below to set it up."}));
  EXPECT_FALSE(f.saw(f.running(*id, true)));
  EXPECT_FALSE(is_chat_running(*f.agents, *id));
}

// Installed but not logged in: one entry with the agent's own words and the
// way to log in, no session kept; after logging in the next turn starts a
// fresh session with the opening instructions.
TEST(AgentTurns, NotLoggedInThenLoggedIn) {
  struct Case {
    const char* agent;
    std::string failed;
    std::string resumed_flag;
  };
  const Case cases[] = {
      {"claude",
       "error: Not logged in \u00b7 Please run /login\nTo log in, run `claude auth login` in a terminal, then send "
       "your "
       "message again.",
       "--resume"},
      {"codex",
       "error: Codex ended unexpectedly (exit code 1).\nError: Not logged in. Run `codex login` or set CODEX_API_KEY.\n"
       "To log in, run `codex login` in a terminal, then send your message again.",
       "resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    Fixture f;
    const auto logged_out = f.record.path() + ".logged-out";
    std::ofstream(logged_out).put('x');
    const std::string id = f.turn({{"text", "Hello"}, {"agent", c.agent}});
    EXPECT_EQ(f.texts(id), (Lines{"user: Hello", c.failed}));
    EXPECT_EQ(f.chat(id).session_id, std::nullopt);
    std::filesystem::remove(logged_out);
    f.turn({{"text", "Again"}, {"chatId", id}}, 2);
    const Lines argv = split_nul(f.turn_file(1, "argv"));
    EXPECT_EQ(std::count(argv.begin(), argv.end(), c.resumed_flag), 0);
    const std::string prompt = c.agent == std::string("claude") ? f.turn_file(1, "stdin") : argv.back();
    EXPECT_NE(prompt.find("<stavel-studio>"), std::string::npos);
    EXPECT_NE(prompt.find("You are working inside Stavel Studio"), std::string::npos);
    EXPECT_TRUE(f.chat(id).session_id.has_value());
  }
}

// Codex with a key but no network retries for ever: after a few notices the
// turn ends by itself with one entry, and the program is told to stop.
TEST(AgentTurns, CodexOfflineEndsTheTurn) {
  Fixture f;
  const std::string id = f.turn({{"text", "Offline"}, {"agent", "codex"}});
  EXPECT_EQ(f.texts(id),
            (Lines{"user: Offline",
                   "error: Codex cannot reach its service (Reconnecting... waiting for network (Connection failed: "
                   "error sending request)). Check the internet connection, then send your message again."}));
  EXPECT_EQ(f.turn_file(0, "signals"), "TERM\n");
  EXPECT_EQ(f.chat(id).session_id, std::nullopt);
}

// The real programs, installed but not logged in, on a machine without
// their services: STAVEL_REAL_AGENTS names a folder with `claude` and `codex`.
TEST(AgentTurnsReal, NotLoggedInAndOffline) {
  const char* real = std::getenv("STAVEL_REAL_AGENTS");
  if (!real || !*real) GTEST_SKIP() << "STAVEL_REAL_AGENTS names no folder with the real claude and codex";
  testing::TempDir home;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("CODEX_HOME", (home.path() + "/.codex").c_str(), 1);
  std::filesystem::create_directories(home.path() + "/.codex");
  for (const char* key : {"ANTHROPIC_API_KEY", "CODEX_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_BASE_URL"}) unsetenv(key);
  {
    base::Runtime rt(2);
    const AgentStatus claude =
        rt.block_on(check_agent(AgentKind::Claude, {std::string(real) + "/claude"}, "/usr/bin:/bin"));
    EXPECT_TRUE(
        claude.message.ends_with(" is installed, not logged in. To log in, run `claude auth login` in a terminal."))
        << claude.message;
    const AgentStatus codex =
        rt.block_on(check_agent(AgentKind::Codex, {std::string(real) + "/codex"}, "/usr/bin:/bin"));
    EXPECT_TRUE(codex.message.ends_with(" is installed, not logged in. To log in, run `codex login` in a terminal."))
        << codex.message;
  }
  {
    Fixture f;
    f.program = std::string(real) + "/claude";
    const std::string claude = f.turn({{"text", "Hello"}, {"agent", "claude"}});
    EXPECT_EQ(f.texts(claude), (Lines{"user: Hello",
                                      "error: Not logged in \u00b7 Please run /login\nTo log in, run `claude auth "
                                      "login` in a terminal, then send your message again."}));
    EXPECT_EQ(f.chat(claude).session_id, std::nullopt);

    // "Logging in": a key for a stand-in of the service. The next turn of
    // that chat starts a fresh session, with the opening instructions.
    {
      testing::TempDir service;
      const std::string commands = service.write("commands.txt", "");
      const std::string port_file = service.path() + "/port";
      const std::string start = "python3 '" + std::string(STAVEL_MESSAGES_SERVICE) + "' '" + commands + "' '" +
                                port_file + "' '" + service.path() + "/requests' & echo $! > '" + service.path() +
                                "/pid'";
      ASSERT_EQ(system(start.c_str()), 0);
      ASSERT_TRUE(f.wait_until([&] { return !slurp(port_file).empty(); }, 10s));
      setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + slurp(port_file)).c_str(), 1);
      setenv("ANTHROPIC_API_KEY", "sk-ant-stand-in", 1);
      f.turn({{"text", "Again"}, {"chatId", claude}}, 2);
      const std::string stop = "kill $(cat '" + service.path() + "/pid')";
      EXPECT_EQ(system(stop.c_str()), 0);
      unsetenv("ANTHROPIC_BASE_URL");
      unsetenv("ANTHROPIC_API_KEY");
      const Lines texts = f.texts(claude);
      ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
      EXPECT_EQ(texts[2], "user: Again");
      EXPECT_EQ(texts[3], "agent: Checked.");
      EXPECT_TRUE(f.chat(claude).session_id.has_value());
      EXPECT_NE(slurp(service.path() + "/requests").find("You are working inside Stavel Studio"), std::string::npos);
    }

    f.program = std::string(real) + "/codex";
    const std::string codex = f.turn({{"text", "Hello"}, {"agent", "codex"}});
    EXPECT_EQ(f.texts(codex), (Lines{"user: Hello",
                                     "error: Codex ended unexpectedly (exit code 1).\nError: Not logged in. Run `codex "
                                     "login` or set CODEX_API_KEY.\nTo log in, run `codex login` in a terminal, then "
                                     "send your message again."}));

    // A key but no network (its service at a closed local port, as the machine
    // may have a network; with its own address set Codex asks for no login):
    // Codex would retry until stopped.
    std::ofstream(home.path() + "/.codex/config.toml")
        << "openai_base_url = \"http://127.0.0.1:" << closed_port() << "/v1\"\n";
    setenv("CODEX_API_KEY", "sk-stand-in", 1);
    auto offline = f.send({{"text", "Hello"}, {"agent", "codex"}});
    ASSERT_TRUE(offline);
    EXPECT_TRUE(f.wait_until([&] { return f.count(f.running(*offline, false)) == 1; }, 120s));
    const Lines texts = f.texts(*offline);
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_TRUE(texts[1].starts_with("error: Codex cannot reach its service (Reconnecting")) << texts[1];
    EXPECT_EQ(f.chat(*offline).session_id, std::nullopt);
    unsetenv("CODEX_API_KEY");
  }
  unsetenv("CODEX_HOME");
  setenv("HOME", old_home.c_str(), 1);
}

// The store keeps 200 chats: a new one drops the least recently updated,
// equal times in stored order, and never itself.
TEST(AgentTurns, TwoHundredChatsAtMost) {
  Fixture f;
  f.agents->store.with([&](std::vector<Chat>& chats) {
    for (int i = 0; i < 200; ++i) {
      Chat c;
      c.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
      c.folder = f.folder.path();
      c.title = "old " + std::to_string(i);
      // Newest first in the file; chats 198 and 199 share the oldest time.
      c.created = c.updated = 1000 + std::max(0, 198 - i);
      chats.push_back(std::move(c));
    }
  });
  auto titles = [&] {
    return f.agents->store.with([](std::vector<Chat>& chats) {
      Lines out;
      for (const auto& c : chats) out.push_back(c.title);
      return out;
    });
  };
  f.turn({{"text", "first new"}, {"agent", "claude"}});
  Lines after = titles();
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(std::count(after.begin(), after.end(), "old 198"), 0);  // the first of the two oldest
  EXPECT_EQ(after.front(), "old 199");                              // kept in time order, oldest first
  EXPECT_EQ(after.back(), "first new");
  f.turn({{"text", "second new"}, {"agent", "claude"}});
  after = titles();
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(std::count(after.begin(), after.end(), "old 199"), 0);
  EXPECT_EQ(after.front(), "old 197");
  EXPECT_EQ(std::count(after.begin(), after.end(), "first new"), 1);
  EXPECT_EQ(after.back(), "second new");
}

TEST(AgentTurns, TwoSendsAtOnceStartOneChild) {
  Fixture f;
  const std::string id = f.turn({{"text", "first"}, {"agent", "claude"}});
  for (int round = 0; round < 5; ++round) {
    auto a = read_chat_message({{"text", "Sleep"}, {"chatId", id}});
    auto b = read_chat_message({{"text", "Sleep"}, {"chatId", id}});
    auto fa = f.rt.spawn(start_chat_turn(f.agents, f.folder.path(), std::move(*a)));
    auto fb = f.rt.spawn(start_chat_turn(f.agents, f.folder.path(), std::move(*b)));
    Result<std::string> ra = fa.get(), rb = fb.get();
    EXPECT_NE(ra.ok(), rb.ok());
    const Result<std::string>& refused = ra ? rb : ra;
    if (!refused) {
      EXPECT_EQ(refused.error(), "Claude Code is still working on the last message.");
    }
    stop_running_agent(*f.agents, id);
    ASSERT_TRUE(f.wait_until([&] { return f.count(f.running(id, false)) == static_cast<std::size_t>(round + 2); }));
  }
  EXPECT_EQ(f.count(f.running(id, true)), 6u);  // one child per round
}

TEST(AgentTurns, MessageChecks) {
  Fixture f;
  struct Case {
    Json message;
    std::string error;
  };
  const std::string png = "iVBORw0KGgo=";
  Json seven = Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back({{"mediaType", "image/png"}, {"data", png}});
  for (const Case& c :
       {Case{"text", "Expected the text of a message."}, Case{{{"text", 3}}, "Expected the text of a message."},
        Case{{{"text", " \n"}}, "Write a message first."},
        Case{{{"text", "x"}, {"images", seven}}, "A message can carry at most 6 images."},
        Case{{{"text", "x"}, {"images", {{{"mediaType", "image/svg+xml"}, {"data", png}}}}},
             "Only PNG, JPEG, GIF and WebP images can be sent to the agent."},
        Case{{{"text", "x"}, {"chatId", "0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d"}},
             "This chat belongs to another folder."},
        Case{{{"text", "x"}, {"agent", "Claude"}}, "Choose an agent first."}}) {
    auto r = f.send(c.message);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.message.dump();
  }
  // An image alone: the chat is titled "Image" and the agent is told where it is.
  const std::string id =
      f.turn({{"text", ""},
              {"agent", "claude"},
              {"images", {{{"mediaType", "image/png"}, {"data", png}}, {{"mediaType", "image/png"}}}}});
  const Chat chat = f.chat(id);
  EXPECT_EQ(chat.title, "Image");
  ASSERT_EQ(chat.entries[0].images.size(), 1u);
  const std::string image = chat.entries[0].images[0];
  EXPECT_TRUE(image.starts_with(f.data / "chat-images/" + id + "/"));
  EXPECT_EQ(f.rt.block_on(chat_image(f.agents, image)), png);
  Lines argv = split_nul(f.turn_file(0, "argv"));
  EXPECT_EQ(argv.back(), f.data / "chat-images/" + id);
  EXPECT_NE(f.turn_file(0, "stdin").find("The user pasted an image with this message"), std::string::npos);
  // Deleting it takes its images with it.
  EXPECT_EQ(f.rt.block_on(chat_delete(f.agents, f.folder.path(), id)).value(), Json());
  EXPECT_FALSE(std::filesystem::exists(f.data / "chat-images/" + id));
  EXPECT_EQ(f.rt.block_on(chat_list(f.agents, f.folder.path())), Json::array());
  auto no_folder = f.rt.block_on(chat_delete(f.agents, std::nullopt, id));
  EXPECT_EQ(no_folder ? "" : no_folder.error(), kNoFolder);
  EXPECT_EQ(f.rt.block_on(chat_delete(f.agents, std::nullopt, nullptr)).value(), Json());
}

TEST(AgentTurns, ListAndGetByFolder) {
  Fixture f;
  const std::string a = f.turn({{"text", "one"}, {"agent", "claude"}});
  const std::string b = f.turn({{"text", "two"}, {"agent", "codex"}});
  Json list = f.rt.block_on(chat_list(f.agents, f.folder.path()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // newest first
  EXPECT_EQ(f.rt.block_on(chat_list(f.agents, "/elsewhere")), Json::array());
  EXPECT_EQ(f.rt.block_on(chat_list(f.agents, std::nullopt)), Json::array());
  EXPECT_EQ(f.rt.block_on(chat_get(f.agents, "/elsewhere", a)), Json());
  EXPECT_EQ(f.rt.block_on(chat_get(f.agents, f.folder.path(), 42)), Json());
  Json open = f.rt.block_on(chat_get(f.agents, f.folder.path(), a));
  EXPECT_EQ(open["entries"].size(), 2u);
  EXPECT_EQ(open["running"], false);
  EXPECT_EQ(open["asks"], Json::array());
}

}  // namespace
}  // namespace stavel::agents
