// Finding and probing the agent programs, the search path they are looked
// for and run under, and the environment of every agent child.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/agents/agent_kind.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/task.hpp"

namespace stavel::agents {

using EnvMap = std::map<std::string, std::string>;

enum class AgentState { Ready, Missing, Broken };
// "ready", "missing" or "broken", as the page reads it.
std::string_view agent_state_name(AgentState state);

struct AgentStatus {
  AgentKind id = AgentKind::Claude;
  AgentState state = AgentState::Missing;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> chosen;
  std::optional<std::string> model;
  std::string message;
  bool operator==(const AgentStatus&) const = default;
};
Json agent_status_json(const AgentStatus& status);

// The stored choice of one agent.
struct AgentChoice {
  std::optional<std::string> path;
  std::optional<std::string> model;
};

// The user's login shell: SHELL, else the password database's, else /bin/sh.
std::string login_shell();
// Runs the shell as an interactive login shell and reads its PATH between
// markers; whatever the profile prints around them is ignored. A shell that
// does not start, prints no markers or runs past the limit gives what was
// read so far, or the empty text.
Task<std::string> probe_login_shell_path(std::string shell, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The login shell's PATH, probed once per run and kept, even when empty.
Task<std::string> cached_login_shell_path();

// The login-shell path, the child search path and the usual install folders,
// each folder once, relative entries left out.
std::string build_search_path(std::string_view login_path, std::string_view child_path, std::string_view home);
// The same with the cached login-shell path and HOME.
Task<std::string> agent_search_path(std::string child_path);

EnvMap environment_snapshot();
EnvMap agent_environment(const std::string& search_path, EnvMap snapshot);

// The changes that give a child exactly this environment.
std::vector<base::EnvChange> exact_environment_changes(const EnvMap& env);

bool is_executable_file(const std::string& path);

// Finds and probes one agent program. `probe_limit` is how long its
// --version may take.
Task<AgentStatus> check_agent(AgentKind kind, AgentChoice choice, std::string search_path,
                              std::chrono::milliseconds probe_limit = std::chrono::seconds(20));

}  // namespace stavel::agents
