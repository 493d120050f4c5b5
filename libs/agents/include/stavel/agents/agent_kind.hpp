// The two outside coding agents, always in this order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace stavel::agents {

enum class AgentKind { Claude, Codex };

inline constexpr std::array<AgentKind, 2> kAgentKinds{AgentKind::Claude, AgentKind::Codex};

// "claude" or "codex": the agent's name in every JSON.
std::string_view agent_id(AgentKind kind);
std::string_view agent_display_name(AgentKind kind);
std::string_view agent_program(AgentKind kind);
// Exact, case-sensitive.
std::optional<AgentKind> agent_from_id(std::string_view id);

}  // namespace stavel::agents
