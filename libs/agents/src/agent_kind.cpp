/*
 * Maps each agent kind to its id, its display name and its program, which is the id again;
 * agent_from_id accepts exactly those two ids, case included.
 */
#include "stavel/agents/agent_kind.hpp"

namespace stavel::agents {

std::string_view agent_id(AgentKind kind) { return kind == AgentKind::Claude ? "claude" : "codex"; }
std::string_view agent_display_name(AgentKind kind) { return kind == AgentKind::Claude ? "Claude Code" : "Codex"; }
std::string_view agent_program(AgentKind kind) { return agent_id(kind); }

std::optional<AgentKind> agent_from_id(std::string_view id) {
  if (id == "claude") return AgentKind::Claude;
  if (id == "codex") return AgentKind::Codex;
  return std::nullopt;
}

}  // namespace stavel::agents
