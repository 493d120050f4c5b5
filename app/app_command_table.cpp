/*
 * Joins the command tables of the shell, the session, the score and stems workspaces and the
 * self-check into one vector, built on the first call, so that later calls return a span over the
 * same storage.
 */
#include "app_command_table.hpp"

#include <vector>

#include "commands/command_table.hpp"
#include "smoke/smoke_commands.hpp"
#include "stavel/shell/commands.hpp"

namespace stavel::app {

std::span<const shell::CommandEntry> app_command_table() {
  // Assembled once; the dispatcher only reads it.
  static const std::vector<shell::CommandEntry> table = [] {
    std::vector<shell::CommandEntry> all;
    for (auto part : {shell::command_table(), commands::session_command_table(), commands::score_command_table(),
                      commands::stems_command_table(), smoke::smoke_command_table()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

}  // namespace stavel::app
