#include "support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs.hpp"

namespace stavel::commands {

Result<Json> json_text_result(const std::optional<std::string>& text) {
  if (!text) return fail(kInvalidUtf8Path);
  return Json::parse(*text);
}

Result<Json> opened_result(const Opened& opened) { return json_text_result(opened_to_json(opened)); }

Task<Result<Json>> open_path_result(std::shared_ptr<Studio> studio, std::string path, bool file) {
  std::optional<Opened> opened;
  if (file) {
    opened = co_await open_file_path(studio, std::move(path));
  } else {
    const std::optional<std::string> no_file;
    opened = co_await open_folder_path(studio, std::move(path), no_file);
  }
  co_return opened_result(*opened);
}

IoResult<Unit> write_whole_file(const std::string& path, std::string_view bytes) {
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat before;
  const bool existed = stat(target.c_str(), &before) == 0;
  // Replacing the file would get round its permissions: a file we may not
  // write fails as writing it in place would.
  if (existed && access(target.c_str(), W_OK) != 0) return fail(IoError::from_errno(errno));
  auto written = write_file_atomic(target, bytes);
  if (!written) return written;
  struct stat after;
  if (existed && stat(target.c_str(), &after) == 0 && (after.st_mode & 07777) != (before.st_mode & 07777))
    chmod(target.c_str(), before.st_mode & 07777);
  return written;
}

std::optional<std::string> open_folder_of(Studio& studio) {
  return studio.path_state.with([](PathState& s) { return s.open_folder; });
}

}  // namespace stavel::commands
