// The commands whose bodies live in the shell, and the table the dispatcher
// runs over. Commands of the session join the table when their bodies exist.
#pragma once

#include <span>

#include "stavel/shell/command.hpp"

namespace stavel::shell {

// What `subscribe` hands the waiting files to (the session's opening task).
struct OpenFilesTask {
  std::function<void(std::vector<std::string>)> spawn;
};

void subscribe_command(Call& call);

std::span<const CommandEntry> command_table();

}  // namespace stavel::shell
