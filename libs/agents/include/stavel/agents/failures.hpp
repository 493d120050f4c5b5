// What a chat shows when an agent cannot do its turn: the agent's own error
// line and the next step the user can take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stavel/agents/agent_kind.hpp"

namespace stavel::agents {

// Codex retries a lost connection for ever; after this many of its
// reconnect notices the turn ends.
inline constexpr int kReconnectLimit = 6;

// The terminal command that logs the agent in, and the step as a chat says it.
std::string_view login_command(AgentKind kind);
std::string login_step(AgentKind kind);
bool says_not_logged_in(std::string_view text);

// From an agent's standard error: the lines that begin with "Error" when
// there are any, else the last lines that are not a backtrace; at most six.
std::string agent_error_lines(std::string_view stderr_text);

// The entry for an agent that ended without reporting its own end.
std::string ended_unexpectedly(AgentKind kind, std::optional<int> exit_code, std::string_view stderr_text);

// The entry that ends a turn whose agent cannot reach its service.
std::string gave_up_reconnecting(AgentKind kind, std::string_view last_notice);

}  // namespace stavel::agents
