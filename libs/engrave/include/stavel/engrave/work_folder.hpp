// File-system work around a compile's private work folder: what a run
// produced, clearing a failed attempt's outputs, and removing the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/blocking_io.hpp"
#include "stavel/base/io_error.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/blocking.hpp"

namespace re2 {
class RE2;
}

namespace stavel::engrave {

inline constexpr std::string_view kSourcesFolder = "sources";
// A root named sources.ly would write its outputs to "sources" itself, which
// LilyPond then takes for an output folder; its copies go to ".sources".
inline constexpr std::string_view kSourcesFolderForSources = ".sources";
std::string_view snapshot_folder_name(std::string_view stem);

Task<base::IoResult<std::vector<std::string>>> list_folder_names(std::string folder);
std::vector<std::string> matching_names(const std::vector<std::string>& names, const re2::RE2& pattern,
                                        std::string_view stem);
std::vector<std::string> join_names(std::string_view folder, const std::vector<std::string>& names);
std::string file_stem_text(std::string_view path);
std::string file_name_text(std::string_view path);
Task<base::IoResult<Unit>> clear_work_outputs(std::string folder);
Task<void> remove_work_folder(std::optional<std::string> folder);
Task<std::string> read_text_or_empty(std::string path);
// The most of a LilyPond log that is read: a million warnings with their
// source lines take about 110 MB, and all of them are counted.
inline constexpr std::size_t kLogReadLimit = std::size_t(256) << 20;
// A log file's text, at most its first kLogReadLimit bytes up to the last
// line end among them and then kLogCutLine; empty when it cannot be read.
Task<std::string> read_log_or_empty(std::string path);
Task<base::PathTextMap> canonical_text_map(base::PathTextMap texts);

// The canonical form of an existing file, else the absolute form.
std::string canonical_or_absolute(std::string_view path);

}  // namespace stavel::engrave
