// The agents state the Studio holds: the chats store, the running turns by
// chat id and each chat's pending permission questions.
//
// Lock order: the registry lock before the asks lock; neither is held across
// a wait, a signal or file work. The store's lock is never held together with
// either.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stavel/agents/chats.hpp"
#include "stavel/agents/programs.hpp"
#include "stavel/agents/queue.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/runner.hpp"
#include "stavel/base/task.hpp"

namespace stavel::agents {

using InputQueue = AsyncQueue<std::string>;
// Set once, by closing: the run has closed its turn.
using TurnOver = AsyncQueue<Unit>;

// Shared by a running turn's tasks and its registry entry.
struct TurnControl {
  // The agent's run, until it is set at the start; none when it did not start.
  std::shared_ptr<base::ChildRun> run;
  std::mutex stdin_mutex;
  std::shared_ptr<InputQueue> stdin;  // guarded by stdin_mutex
  std::atomic<bool> stop_requested{false};

  // Closes the input queue: the writer ends and the child's input closes.
  void close_input();
};

struct RunningAgent {
  std::shared_ptr<TurnControl> control;
  std::shared_ptr<TurnOver> turn_over;
};

namespace chat_event {
struct Entry {
  std::string chat_id;
  ChatEntry entry;
};
struct Ask {
  std::string chat_id;
  PendingAsk ask;
};
struct Running {
  std::string chat_id;
  bool running = false;
};
struct Answered {
  std::string chat_id;
  std::string ask_id;
};
}  // namespace chat_event
using ChatEvent = std::variant<chat_event::Entry, chat_event::Ask, chat_event::Running, chat_event::Answered>;
// The event member of the page's "chat" message.
Json chat_event_json(const ChatEvent& event);

// What the agents need of the Studio.
// What a turn tells the agent about compiling: the LilyPond found, and our
// sandboxed compile command when the sandbox can run here.
struct LilyPondForAgents {
  std::optional<std::string> path;
  std::optional<std::string> check_command;
};

struct AgentServices {
  std::function<void(ChatEvent)> publish;
  std::function<Task<AgentStatus>(AgentKind)> status;
  std::function<Task<LilyPondForAgents>()> lilypond;
  std::function<Task<EnvMap>()> environment;
  // The scratch folder the agents may write into; its text or the failure.
  std::function<Result<std::string>()> scratch_folder;
};

class AgentChats {
 public:
  AgentChats(asio::any_io_executor executor, std::string chats_file, AgentServices services)
      : executor(std::move(executor)), store(std::move(chats_file)), services(std::move(services)) {}

  const asio::any_io_executor executor;
  ChatStore store;
  const AgentServices services;

  std::mutex running_mutex;
  std::map<std::string, RunningAgent> running;
  std::mutex asks_mutex;
  std::map<std::string, std::vector<PendingAsk>> asks;
};

bool is_chat_running(AgentChats& agents, const std::string& chat_id);
std::vector<PendingAsk> pending_asks(AgentChats& agents, const std::string& chat_id);
// SIGTERM to every process of the turn, once, and SIGKILL 5 s later to what
// is left, whether the agent itself has ended or not; never waits.
void stop_running_agent(AgentChats& agents, const std::string& chat_id);
// The same stop for every running turn, for the application's exit.
void stop_all_running_agents(AgentChats& agents);

}  // namespace stavel::agents
