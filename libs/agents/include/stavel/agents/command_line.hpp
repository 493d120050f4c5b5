// One agent turn as a child process: its arguments, its prompt and the
// scratch folder the agent compiles into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stavel/agents/agent_kind.hpp"
#include "stavel/base/result.hpp"

namespace stavel::agents {

enum class Permission { Read, Edit, Full };
// "read", "edit" or "full"; anything else is edit.
Permission permission_from(std::string_view text);

struct TurnArgs {
  AgentKind kind = AgentKind::Claude;
  Permission permission = Permission::Edit;
  std::optional<std::string> session_id;
  std::string model;  // trimmed; empty for the default
  std::vector<std::string> images;
  // Our sandboxed compile command; only it is allowed without a question.
  std::optional<std::string> check_command;
  std::string scratch;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> allowed_dirs;
  std::string prompt;
};
// A stored session id is resumed only when it is a plain id (letters, digits,
// "-" and "_", not beginning with "-"); any other starts a new session.
std::vector<std::string> agent_arguments(const TurnArgs& args);
bool resumable_session(const std::optional<std::string>& session_id);

struct Selection {
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string text;
};

struct PromptInput {
  bool first_turn = true;
  std::optional<std::string> lilypond;
  std::optional<std::string> check_command;  // named instead of LilyPond when set
  std::string scratch;
  std::string folder;
  std::optional<std::string> file;  // only when inside the folder
  std::optional<Selection> selection;
  std::vector<std::string> images;
  bool read_only = false;
  std::string text;
};
std::string build_prompt(const PromptInput& input);
// The prompt as the one user-message line Claude Code reads.
std::string claude_input_line(const std::string& prompt);

// A private scratch folder, made once per run: $XDG_RUNTIME_DIR's
// stavel-studio-agent (mode 0700), else a fresh folder in the temporary
// folder. One that is a symbolic link or someone else's is refused.
Result<std::string> agent_scratch_folder();
// The check for one candidate folder: made with mode 0700 when missing.
Result<std::string> private_folder(const std::string& path);

}  // namespace stavel::agents
