// Chat turns: starting one, carrying its output into the chat, answering its
// permission questions; and the bodies of the chat commands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stavel/agents/command_line.hpp"
#include "stavel/agents/images.hpp"
#include "stavel/agents/protocol.hpp"
#include "stavel/agents/registry.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/runner.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::agents {

using AgentsRef = std::shared_ptr<AgentChats>;

inline constexpr std::size_t kMaxChats = 200;
extern const char* const kNoFolder;  // "Open a score or a folder first; …"

struct ChatMessage {
  std::string text;
  std::optional<std::string> chat_id;
  std::optional<AgentKind> agent;
  std::optional<std::string> file;
  std::optional<Selection> selection;
  Permission permission = Permission::Edit;
  std::vector<PastedImage> images;
};
// The page's message, read key by key and leniently.
Result<ChatMessage> read_chat_message(const Json& message);

// Answers the chat id once the child is started (or the chat told why not).
Task<Result<std::string>> start_chat_turn(AgentsRef agents, std::string folder, ChatMessage message);

// An agent's line may carry a whole file or an image; longer ones are dropped.
inline constexpr std::size_t kAgentLineLimit = std::size_t(16) << 20;
// What one turn may write in all before the rest is dropped.
inline constexpr std::size_t kAgentOutputLimit = std::size_t(1) << 30;

// The parts of a turn, for the turn starter and for tests.
Task<void> run_agent(std::unique_ptr<TurnSink> sink, AgentKind kind, FolderRoots roots,
                     std::shared_ptr<base::ChildRun> run, std::shared_ptr<TurnOver> turn_over);
Task<void> report_agent_not_started(std::unique_ptr<TurnSink> sink, AgentKind kind, std::string error,
                                    std::shared_ptr<TurnOver> turn_over);
Task<void> stdin_writer_task(asio::posix::stream_descriptor input, std::shared_ptr<InputQueue> queue);
Task<void> pump_agent_output(AgentsRef agents, std::string chat_id, std::shared_ptr<EventQueue> events,
                             std::shared_ptr<TurnControl> control, std::shared_ptr<TurnOver> turn_over);

// Chat records.
Task<std::optional<Chat>> find_chat_record(AgentsRef agents, std::string chat_id, std::string folder);
Task<void> update_chat(AgentsRef agents, std::string chat_id, ChatEntry entry);

// The command bodies; `folder` is the open folder, if any.
Task<Json> chat_list(AgentsRef agents, std::optional<std::string> folder);
Task<Json> chat_get(AgentsRef agents, std::optional<std::string> folder, Json chat_id);
Task<Result<Json>> chat_delete(AgentsRef agents, std::optional<std::string> folder, Json chat_id);
Task<Json> chat_image(AgentsRef agents, std::string file);
Json chat_stop(AgentChats& agents, const Json& chat_id);
Task<Result<Json>> chat_answer(AgentsRef agents, std::optional<std::string> folder, Json chat_id, Json ask_id,
                               Json decision);

}  // namespace stavel::agents
