#include "commands/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "stavel/base/fs.hpp"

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

base::IoResult<Unit> write_whole_file(const std::string& path, std::string_view bytes) {
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat before;
  const bool existed = stat(target.c_str(), &before) == 0;
  // Replacing the file would get round its permissions: a file we may not
  // write fails as writing it in place would.
  if (existed && access(target.c_str(), W_OK) != 0) return fail(base::IoError::from_errno(errno));
  auto written = base::write_file_atomic(target, bytes);
  if (!written) return written;
  struct stat after;
  if (existed && stat(target.c_str(), &after) == 0 && (after.st_mode & 07777) != (before.st_mode & 07777))
    chmod(target.c_str(), before.st_mode & 07777);
  return written;
}

std::optional<std::string> open_folder_of(session::Studio& studio) {
  return studio.path_state.with([](engrave::PathState& s) { return s.open_folder; });
}

}  // namespace stavel::commands
