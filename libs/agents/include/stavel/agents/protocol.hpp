// What one agent turn produces, and the two line protocols that produce it:
// Claude Code's stream-json lines and Codex's event lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "stavel/agents/agent_kind.hpp"
#include "stavel/agents/chats.hpp"
#include "stavel/agents/registry.hpp"
#include "stavel/base/json.hpp"

namespace stavel::agents {

namespace agent_event {
struct SessionId {
  std::string id;
};
struct Entry {
  ChatEntry entry;
};
struct Ask {
  PendingAsk ask;
};
struct Done {
  bool ok = false;
};
}  // namespace agent_event
using AgentEvent = std::variant<agent_event::SessionId, agent_event::Entry, agent_event::Ask, agent_event::Done>;
using EventQueue = AsyncQueue<AgentEvent>;

// One turn's output context, owned by its run. The event queue closes when
// the sink goes.
class TurnSink {
 public:
  TurnSink(std::shared_ptr<EventQueue> events, std::shared_ptr<TurnControl> control)
      : events_(std::move(events)), control_(std::move(control)) {}
  TurnSink(const TurnSink&) = delete;
  TurnSink& operator=(const TurnSink&) = delete;
  ~TurnSink() {
    if (events_) events_->close();
  }

  void emit(AgentEvent event);
  // The end message, unless the agent reported its own end.
  void finish(std::optional<std::string> error);

  bool finished() const { return finished_; }
  bool asked(const std::string& tool_use_id) const { return asked_.count(tool_use_id) > 0; }
  TurnControl& control() { return *control_; }
  // Codex's reconnect notices so far in this turn.
  int reconnects = 0;

 private:
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<TurnControl> control_;
  std::set<std::string> asked_;
  bool finished_ = false;
};

// Puts a line on the agent's input; false when the turn's input is closed
// or nobody reads it.
bool queue_agent_input(TurnControl& control, std::string line);

// The chat folder, then its canonical form when that differs.
using FolderRoots = std::vector<std::string>;
FolderRoots folder_roots_of(const std::string& folder);

void handle_agent_line(TurnSink& sink, AgentKind kind, std::string_view line, const FolderRoots& roots);
void handle_claude_line(TurnSink& sink, std::string_view line, const FolderRoots& roots);
void handle_codex_line(TurnSink& sink, std::string_view line, const FolderRoots& roots);

const Json& object_or_empty(const Json* value);
std::string relative_to_roots(const FolderRoots& roots, const std::string& path);
std::optional<std::string> activity_line(const std::string& tool, const Json& input, const FolderRoots& roots);
struct ToolQuestion {
  std::string question;
  std::string subject;
};
ToolQuestion describe_tool_request(const std::string& tool, const Json& input);
struct Suggested {
  std::vector<std::string> rules;
  std::vector<std::string> folders;
};
// A rule or folder that begins with "-" is dropped: it becomes a command-line
// argument of later turns and must never read as an option.
Suggested read_permission_suggestions(const Json& suggestions);
std::string unwrap_shell_command(const std::string& command);
std::vector<std::string> file_change_entries(const Json& changes, const FolderRoots& roots);

// Compact, keys sorted, one line feed: how every line to Claude Code looks.
std::string claude_line(const Json& value);

}  // namespace stavel::agents
