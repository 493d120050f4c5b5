/*
 * Turns engraver results into command answers and picks the folder that bounds a file access.
 * Opening a path awaits the session, then sends the outcome through the JSON writer's text, which
 * is parsed back into a value here. The folder helpers copy what they need out of the shared
 * `path_state` inside one `with` call and decide on the copies afterwards.
 */
#include "commands/support.hpp"

#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::commands {

Result<Json> json_text_result(const std::optional<std::string>& text) {
  if (!text) return fail(session::kInvalidUtf8Path);
  return Json::parse(*text);
}

Result<Json> opened_result(const engrave::Opened& opened) { return json_text_result(engrave::opened_to_json(opened)); }

Task<Result<Json>> open_path_result(std::shared_ptr<session::Studio> studio, std::string path, bool file) {
  std::optional<engrave::Opened> opened;
  if (file) {
    opened = co_await session::open_file_path(studio, std::move(path));
  } else {
    const std::optional<std::string> no_file;
    opened = co_await session::open_folder_path(studio, std::move(path), no_file);
  }
  co_return opened_result(*opened);
}

std::string confining_folder(session::Studio& studio, const std::string& path) {
  const auto [folder, root] =
      studio.path_state.with([](engrave::PathState& s) { return std::pair(s.open_folder, s.scores_root); });
  // The open folder is tried first, so a file inside both is confined to it and not to the scores
  // root.
  if (folder && base::path_is_inside(*folder, path)) return base::trim_trailing_slashes(*folder);
  if (root && base::path_is_inside(*root, path)) return base::trim_trailing_slashes(*root);
  return base::parent_or_root(path);
}

base::IoResult<Unit> write_whole_file(const std::string& folder, const std::string& path, std::string_view bytes) {
  return base::write_file_beneath(folder, path, bytes);
}

std::optional<std::string> open_folder_of(session::Studio& studio) {
  return studio.path_state.with([](engrave::PathState& s) { return s.open_folder; });
}

}  // namespace stavel::commands
