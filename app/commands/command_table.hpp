// The page's commands as the dispatcher reaches them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <span>

#include "stavel/shell/command.hpp"
#include "commands/platform.hpp"

namespace stavel::session {
class Studio;
}

namespace stavel::commands {

// What the commands use of the desktop, registered once as a shared state.
struct CommandPlatform {
  std::shared_ptr<DialogProvider> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<EditedMark> window;  // the main window's edited mark
  bool self_check = false;             // the self-check runs: no question is shown
  std::shared_ptr<Revealer> revealer;
  std::optional<std::string> music_folder;  // where the song and stems panels start
  std::shared_ptr<Clipboard> clipboard;
};

// The states both tables look up, or the call answered with the failure.
bool studio_of(shell::Call& call, std::shared_ptr<session::Studio>& studio);
// The desktop is looked up after the call's own states and arguments.
bool platform_of(shell::Call& call, std::shared_ptr<CommandPlatform>& platform);

// The commands whose bodies are the live preview's and the engraving core's.
std::span<const shell::CommandEntry> session_command_table();
// The score workspace's commands.
std::span<const shell::CommandEntry> score_command_table();
// The Stems workspace's commands.
std::span<const shell::CommandEntry> stems_command_table();

}  // namespace stavel::commands
