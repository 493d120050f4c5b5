// The self-check's test-only commands: what a page cannot do by itself (see
// the files as another program does, send a menu command, drop a file, write
// to the process's streams, end the run with a verdict). Outside the
// self-check each fails with "Only in the smoke test.".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "stavel/shell/command.hpp"
#include "stavel/base/result.hpp"
#include "smoke/smoke_folder.hpp"

namespace stavel::smoke {

inline constexpr const char* kOnlyInSmokeTest = "Only in the smoke test.";

// The path, normalised, when it lies in the project, the profile or the
// song's folder (after symbolic links); else why not. Reads the file system.
Result<std::string> smoke_confined_path(const SmokeFolder& folder, std::string_view path);

void smoke_folder_command(shell::Call& call);
void smoke_menu_command(shell::Call& call);
void smoke_drop_command(shell::Call& call);
void smoke_log_command(shell::Call& call);
void smoke_done_command(shell::Call& call);
void smoke_list_command(shell::Call& call);
void smoke_read_command(shell::Call& call);
void smoke_write_command(shell::Call& call);

std::span<const shell::CommandEntry> smoke_command_table();

}  // namespace stavel::smoke
