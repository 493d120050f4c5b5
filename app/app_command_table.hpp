// Every command the page can call, as the dispatcher reaches them; the
// checked-in common/commands.json lists the same for the page.
#pragma once

#include <span>

#include "stavel/shell/command.hpp"

namespace stavel::app {

// The shell's commands, the session's, the score workspace's and the
// self-check's, in one table.
std::span<const shell::CommandEntry> app_command_table();

}  // namespace stavel::app
