/*
 * Answers questions about the chats with an agent at work, stops their agents and turns chat
 * events into JSON. The running map and the asks map have a mutex each, and the functions here
 * hold a lock just long enough to copy out what they need. Stopping an agent does not take its
 * entry out of the map; the chat counts as running until the turn itself has wound down.
 */
#include "stavel/agents/registry.hpp"

namespace stavel::agents {

namespace {
// A stop: SIGTERM once, then SIGKILL for what ignored it.
void stop_turn(const std::shared_ptr<TurnControl>& control) {
  // A control without a run has no child to signal, and its stop flag stays unset.
  if (!control->run) return;
  // exchange returns the old value, so of two stops at the same moment just one signals the child.
  if (control->stop_requested.exchange(true)) return;
  control->run->stop(base::kKillAfter);
}
}  // namespace

void TurnControl::close_input() {
  std::shared_ptr<InputQueue> queue;
  {
    // The pointer is moved out under the lock and closed after it; a second call finds null and
    // does nothing.
    std::lock_guard lock(stdin_mutex);
    queue = std::move(stdin);
  }
  if (queue) queue->close();
}

Json chat_event_json(const ChatEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        Json j = Json::object();
        if constexpr (std::is_same_v<E, chat_event::Entry>) {
          j["kind"] = "entry";
          j["chatId"] = e.chat_id;
          j["entry"] = entry_json(e.entry);
        } else if constexpr (std::is_same_v<E, chat_event::Ask>) {
          j["kind"] = "ask";
          j["chatId"] = e.chat_id;
          j["ask"] = ask_json(e.ask);
        } else if constexpr (std::is_same_v<E, chat_event::Running>) {
          j["kind"] = "running";
          j["chatId"] = e.chat_id;
          j["running"] = e.running;
        } else {
          j["kind"] = "answered";
          j["chatId"] = e.chat_id;
          j["askId"] = e.ask_id;
        }
        return j;
      },
      event);
}

bool is_chat_running(AgentChats& agents, const std::string& chat_id) {
  std::lock_guard lock(agents.running_mutex);
  return agents.running.count(chat_id) > 0;
}

std::vector<PendingAsk> pending_asks(AgentChats& agents, const std::string& chat_id) {
  std::lock_guard lock(agents.asks_mutex);
  auto it = agents.asks.find(chat_id);
  return it == agents.asks.end() ? std::vector<PendingAsk>{} : it->second;
}

void stop_running_agent(AgentChats& agents, const std::string& chat_id) {
  std::shared_ptr<TurnControl> control;
  {
    std::lock_guard lock(agents.running_mutex);
    auto it = agents.running.find(chat_id);
    if (it == agents.running.end()) return;
    // The copied pointer keeps the control alive if the turn ends before the stop.
    control = it->second.control;
  }
  stop_turn(control);
}

void stop_all_running_agents(AgentChats& agents) {
  std::vector<std::shared_ptr<TurnControl>> controls;
  {
    std::lock_guard lock(agents.running_mutex);
    for (auto& [id, entry] : agents.running) controls.push_back(entry.control);
  }
  for (auto& c : controls) stop_turn(c);
}

}  // namespace stavel::agents
