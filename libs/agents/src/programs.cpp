/*
 * Finds the agent programs on this machine and reports whether each can be used. The search path
 * is put together from the login shell's PATH, which is asked for once and shared, the caller's
 * own path and some usual install folders. check_agent picks the program from the user's choice or
 * that path, runs it for its version and then for its login state, and answers with a status that
 * agent_status_json turns into JSON. Its probes run in an exact environment, built as a snapshot,
 * adjusted, and turned into changes against this process's own variables.
 */
#include "stavel/agents/programs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cstdlib>
#include <re2/re2.h>
#include <set>
#include <vector>

#include "stavel/agents/failures.hpp"
#include "stavel/agents/js.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/oneshot.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/text.hpp"

extern char** environ;

namespace stavel::agents {

namespace {
constexpr std::string_view kMarker = "__STAVEL_STUDIO_PATH__";

// The child's environment exactly as given: every other variable removed.
std::vector<base::EnvChange> exact_environment(const EnvMap& env) {
  std::vector<base::EnvChange> out;
  // Goes through the live environment, so a variable that environment_snapshot left out, for
  // instance for not being UTF-8, is removed from the child as well.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!env.count(name)) out.push_back({std::move(name), std::nullopt});
  }
  for (const auto& [name, value] : env) out.push_back({name, value});
  return out;
}
// Runs the program once with the given arguments. Nothing comes back if it could not start or was
// stopped, for example at the time limit; a failing exit still returns its output, which
// says_logged_out depends on.
Task<std::optional<base::ChildOutput>> run_probe(base::ChildSpec spec, std::vector<std::string> args,
                                                 std::chrono::milliseconds limit) {
  spec.args = std::move(args);
  auto ex = co_await asio::this_coro::executor;
  auto child = base::Child::spawn(ex, spec);
  if (!child) co_return std::nullopt;
  auto got = co_await base::collect_output(*child, limit, nullptr);
  if (!got || got->stopped != base::StopReason::None) co_return std::nullopt;
  co_return std::move(*got);
}

// True only when the program says it is not logged in. The status command
// is run only when the program's help lists it: an older release could take
// the words for a prompt. `claude auth status` answers {"loggedIn": false},
// `codex login status` "Not logged in", both with a failing exit.
Task<bool> says_logged_out(AgentKind kind, base::ChildSpec spec, std::chrono::milliseconds limit) {
  const bool claude = kind == AgentKind::Claude;
  std::vector<std::string> help_args{"--help"};
  auto help = co_await run_probe(spec, std::move(help_args), limit);
  // The command has to stand first on an indented help line, as in "  login   Log in"; the same
  // word inside a sentence does not count.
  static const RE2 claude_command(R"((?m)^\s+auth\s)"), codex_command(R"((?m)^\s+login\s)");
  if (!help || !RE2::PartialMatch(help->out, claude ? claude_command : codex_command)) co_return false;
  std::vector<std::string> status_args{claude ? "auth" : "login", "status"};
  auto got = co_await run_probe(spec, std::move(status_args), limit);
  // A successful exit means logged in, and a run without an exit code tells nothing. Each doubtful
  // case here answers false, so a probe that fails never reports a logged-out user.
  if (!got || got->status.success() || !got->status.code) co_return false;
  if (!claude) co_return says_not_logged_in(got->out + "\n" + got->err);
  // Output that was cut short could be half a JSON text, so it is not judged.
  if (got->out_cut) co_return false;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends as false.
  const Json answer = Json::parse(got->out, nullptr, false);
  const auto logged = answer.is_object() ? answer.find("loggedIn") : answer.end();
  co_return answer.is_object() && logged != answer.end() && logged->is_boolean() && !logged->get<bool>();
}
}  // namespace

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::Ready: return "ready";
    case AgentState::Missing: return "missing";
    case AgentState::Broken: return "broken";
  }
  // Reached only by a value outside the enum; the switch covers each named state.
  return "broken";
}

Json agent_status_json(const AgentStatus& s) {
  Json j = Json::object();
  j["id"] = agent_id(s.id);
  j["state"] = agent_state_name(s.state);
  // Optional fields are left out when unset rather than written as null, so a reader has to test
  // for the key.
  if (s.path) j["path"] = *s.path;
  if (s.version) j["version"] = *s.version;
  if (s.chosen) j["chosen"] = *s.chosen;
  if (s.model) j["model"] = *s.model;
  j["message"] = s.message;
  return j;
}

// Takes SHELL if it is set, not empty and valid UTF-8, then the shell in the user's passwd entry,
// then /bin/sh.
std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && base::is_valid_utf8(shell)) return shell;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

// Any failure gives an empty text, which build_search_path treats as no entries.
Task<std::string> probe_login_shell_path(std::string shell, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  base::ChildSpec spec;
  spec.program = shell;
  std::string marker(kMarker);
  // The shell runs as both login and interactive, so PATH settings from either kind of startup
  // file count. Those files may print text of their own, so the value is put between two markers:
  // "hello", marker, "/usr/bin", marker gives "/usr/bin".
  spec.args = {"-ilc", "printf '%s%s%s' " + marker + " \"$PATH\" " + marker};
  spec.stdin_mode = base::Stdio::Null;
  spec.stdout_mode = base::Stdio::Pipe;
  spec.stderr_mode = base::Stdio::Null;
  // Its own group, so that what the profile starts goes with it.
  spec.new_process_group = true;
  auto child = base::Child::spawn(ex, spec);
  if (!child) co_return std::string();
  auto output = co_await base::collect_output(*child, limit, nullptr);
  if (!output) co_return std::string();
  const std::string text = base::lossy_utf8(output->out);
  // The lazy group ends at the first closing marker, and (?s) lets it run across line breaks.
  static const RE2 pattern("(?s)" + marker + "(.*?)" + marker);
  std::string path;
  if (!RE2::PartialMatch(text, pattern, &path)) co_return std::string();
  co_return path;
}

// Starts the shell probe on the first call and hands the same result to each later one. An empty
// result is kept too, so a failed probe is not repeated while the process runs.
Task<std::string> cached_login_shell_path() {
  static std::mutex mutex;
  static std::shared_ptr<base::SharedResult<std::string>> once;
  std::shared_ptr<base::SharedResult<std::string>> result;
  {
    // The lock covers only the check and the start. The wait comes after it is released, so
    // callers that arrive during the probe can pick up the same result and wait alongside.
    std::lock_guard lock(mutex);
    if (!once) {
      auto ex = co_await asio::this_coro::executor;
      auto job = [](std::string shell) -> Task<std::optional<std::string>> {
        co_return co_await probe_login_shell_path(std::move(shell));
      };
      once = base::SharedResult<std::string>::start(ex, job(login_shell()));
    }
    result = once;
  }
  auto value = co_await result->wait();
  // A probe that gave no value counts as an empty path.
  co_return value ? *value : std::string();
}

// Joins the login path, the child's path and the usual folders in that order. The first mention of
// a folder decides its place, so the login shell's choice of program wins: "/a:/b" and "/b:bin:/c"
// give "/a:/b:/c", followed by the usual folders.
std::string build_search_path(std::string_view login_path, std::string_view child_path, std::string_view home) {
  std::vector<std::string> extra;
  // Without a home these stay relative, and take then drops them.
  for (const char* sub : {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin"})
    extra.push_back(home.empty() ? std::string(sub) : std::string(home) + "/" + sub);
  extra.push_back("/usr/bin");
  extra.push_back("/usr/local/bin");
  std::set<std::string> taken;
  std::string out;
  auto take = [&](std::string_view entry) {
    // A relative entry would be looked up from the open folder.
    if (entry.empty() || !entry.starts_with('/') || !taken.insert(std::string(entry)).second) return;
    if (!out.empty()) out += ':';
    out.append(entry);
  };
  auto split = [&](std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t colon = list.find(':', start);
      // The last entry ends at the list's size; start then passes the size and the loop stops. An
      // empty list yields one empty entry, which take ignores.
      if (colon == std::string_view::npos) colon = list.size();
      take(list.substr(start, colon - start));
      start = colon + 1;
    }
  };
  split(login_path);
  split(child_path);
  for (const auto& e : extra) take(e);
  return out;
}

Task<std::string> agent_search_path(std::string child_path) {
  const std::string login = co_await cached_login_shell_path();
  const char* home = std::getenv("HOME");
  // A HOME that is unset or not valid UTF-8 counts as no home.
  std::string h = home && base::is_valid_utf8(home) ? home : "";
  co_return build_search_path(login, child_path, h);
}

EnvMap environment_snapshot() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // Entries that are not valid UTF-8 are skipped; passed through exact_environment, that also
    // takes them away from the child.
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    out[std::string(name)] = std::string(value);
  }
  return out;
}

// Works on its own copy of the environment. The names erased here are missing from the result, so
// exact_environment removes them from the child even when this process has them set.
EnvMap agent_environment(const std::string& search_path, EnvMap env) {
  env["PATH"] = search_path;
  env["NO_COLOR"] = "1";
  for (const char* name :
       {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ELECTRON_RUN_AS_NODE", "ELECTRON_NO_ATTACH_CONSOLE"})
    env.erase(name);
  return env;
}

bool is_executable_file(const std::string& path) {
  // Links are followed: agent programs are often installed as links.
  struct stat st {};
  // The test for a regular file is needed because folders usually carry the execute bit too and
  // would pass access.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A path the user chose is final: if it is not executable the answer is Missing, with no search
// for another copy. The choice is put into the status first, so it is reported whatever the
// outcome.
Task<AgentStatus> check_agent(AgentKind kind, AgentChoice choice, std::string search_path,
                              std::chrono::milliseconds probe_limit) {
  const std::string name(agent_display_name(kind));
  AgentStatus status;
  status.id = kind;
  status.chosen = choice.path;
  status.model = choice.model;
  std::optional<std::string> found;
  // A choice made only of blanks counts as no choice.
  const std::string candidate(js_trim(choice.path.value_or("")));
  if (!candidate.empty()) {
    // File checks can block, so they run through on_blocking. The lambda may hold references
    // because this coroutine's locals stay alive while it waits.
    const bool ok = co_await base::on_blocking([&candidate] { return is_executable_file(candidate); });
    if (!ok) {
      status.state = AgentState::Missing;
      status.message = name + " could not be found at " + candidate + ". Choose it again.";
      co_return status;
    }
    found = candidate;
  } else {
    const std::string program(agent_program(kind));
    found = co_await base::on_blocking([&search_path, &program]() -> std::optional<std::string> {
      std::size_t start = 0;
      while (start <= search_path.size()) {
        std::size_t colon = search_path.find(':', start);
        if (colon == std::string::npos) colon = search_path.size();
        const std::string folder = search_path.substr(start, colon - start);
        start = colon + 1;
        // An empty entry would turn into "/" plus the program's name and look in the root folder.
        if (folder.empty()) continue;
        const std::string path = folder + "/" + program;
        // The first match wins, so the order made by build_search_path decides which copy runs.
        if (is_executable_file(path)) return path;
      }
      return std::nullopt;
    });
    if (!found) {
      status.state = AgentState::Missing;
      status.message = name + " is not installed, or Stavel Studio cannot find it.";
      co_return status;
    }
  }
  status.path = found;
  auto ex = co_await asio::this_coro::executor;
  base::ChildSpec spec;
  spec.program = *found;
  spec.args = {"--version"};
  // The probe sees the search path and environment prepared for agents, so a program that needs a
  // helper from that path is tested with it there.
  spec.env = exact_environment(agent_environment(search_path, environment_snapshot()));
  // With no input to read, a program that asks a question gets end of file instead of waiting for
  // an answer.
  spec.stdin_mode = base::Stdio::Null;
  spec.new_process_group = true;
  auto child = base::Child::spawn(ex, spec);
  std::optional<base::ChildOutput> output;
  if (child) {
    auto got = co_await base::collect_output(*child, probe_limit, nullptr);
    if (got) output = std::move(*got);
  }
  // Not starting, being stopped and exiting with a failure all count as Broken. The path stays in
  // the status, so the user can see which copy was meant.
  if (!output || output->stopped != base::StopReason::None || !output->status.success()) {
    status.state = AgentState::Broken;
    status.message = name + " was found at " + *found + ", but it did not start.";
    co_return status;
  }
  // Takes the first number of two or three parts: "tool 2.1.34 (beta)" gives "2.1.34".
  static const RE2 version_pattern(R"((\d+\.\d+(?:\.\d+)?))");
  std::string version;
  status.state = AgentState::Ready;
  std::string named = name;
  // A program that prints no version is still Ready; its message then has only the name.
  if (RE2::PartialMatch(base::lossy_utf8(output->out), version_pattern, &version)) {
    status.version = version;
    named += " " + version;
  }
  status.message = named + " is ready.";
  // Still "ready": the program runs, and a turn shows its own words with the step.
  base::ChildSpec login_probe = spec;
  const bool logged_out = co_await says_logged_out(kind, std::move(login_probe), probe_limit);
  if (logged_out)
    status.message = named + " is installed, not logged in. To log in, run `" + std::string(login_command(kind)) +
                     "` in a terminal.";
  co_return status;
}

std::vector<base::EnvChange> exact_environment_changes(const EnvMap& env) { return exact_environment(env); }

}  // namespace stavel::agents
