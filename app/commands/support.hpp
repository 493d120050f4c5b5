// Helpers the command bodies share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "stavel/engrave/files.hpp"
#include "stavel/base/io_error.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::commands {

// A writer's JSON text as a result; none means a path was not valid UTF-8.
Result<Json> json_text_result(const std::optional<std::string>& text);
Result<Json> opened_result(const engrave::Opened& opened);
// Opens a score (with its folder) or a folder, and gives the opened result.
Task<Result<Json>> open_path_result(std::shared_ptr<session::Studio> studio, std::string path, bool file);

// The folder no read or write of `path` may leave: the open folder (or the
// scores) when `path` is in it, else the file's own folder.
std::string confining_folder(session::Studio& studio, const std::string& path);
// Writes the whole file so that a failure never leaves it half written: a
// new file beside it takes its place in one step, keeping the old one's
// owner and attributes. A symbolic link is written through only while it
// stays inside `folder`.
base::IoResult<Unit> write_whole_file(const std::string& folder, const std::string& path, std::string_view bytes);

std::optional<std::string> open_folder_of(session::Studio& studio);

}  // namespace stavel::commands
