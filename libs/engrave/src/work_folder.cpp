/*
 * Lists, sorts, clears and removes what a compile leaves in its work folder, and reads its logs
 * and texts back. The plain helpers do blocking file calls; the coroutines run them on the
 * blocking pool and wait there, so the awaiting executor is not held up. Listing and clearing hand
 * their errors to the caller, while removal and the text readers absorb them and end with nothing
 * or an empty string. Clearing spares the two source snapshot folders, whose names must agree with
 * what snapshot_folder_name picks.
 */
#include "stavel/engrave/work_folder.hpp"
#include "stavel/base/log.hpp"
#include "stavel/engrave/run_lilypond.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <re2/re2.h>

#include "collate.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/text.hpp"

namespace stavel::engrave {

namespace {

base::IoResult<std::vector<std::string>> read_names(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return fail(base::IoError::last());
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It is
  // zeroed before each call, as the work on a name in between may set it too.
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.push_back(base::lossy_utf8(name));
    errno = 0;
  }
  if (errno) return fail(base::IoError::last());
  return names;
}

// Removes a folder and everything in it; a missing folder is an ENOENT error.
base::IoResult<Unit> remove_tree(const std::string& path) {
  struct stat st;
  // remove_all reports no error for a missing path, so lstat comes first to give the ENOENT. It
  // does not follow links, so a link whose target is gone still counts as present.
  if (lstat(path.c_str(), &st) != 0) return fail(base::IoError::last());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(base::IoError::from_errno(ec.value()));
  return Unit{};
}

base::IoResult<Unit> clear_outputs(const std::string& folder) {
  const auto names = TRY(read_names(folder));
  for (const std::string& name : names) {
    // Both names are spared whichever of them this run uses, as the stem is not known here.
    if (name == kSourcesFolder || name == kSourcesFolderForSources) continue;
    const std::string path = base::join_path(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      // An entry may vanish between the listing and this call; that is what clearing wants, so it
      // is no error here or in the two removals below.
      if (errno == ENOENT) continue;
      return fail(base::IoError::last());
    }
    // From lstat, a link to a folder is not a folder: it goes to unlink, and what it points to
    // stays.
    if (S_ISDIR(st.st_mode)) {
      auto removed = remove_tree(path);
      if (!removed && !removed.error().not_found()) return fail(removed.error());
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(base::IoError::last());
    }
  }
  return Unit{};
}

}  // namespace

Task<base::IoResult<std::vector<std::string>>> list_folder_names(std::string folder) {
  // The reference is to the coroutine's own parameter, which lives in its frame until the awaited
  // work is done.
  co_return co_await base::blocking_io([&folder] { return read_names(folder); });
}

std::vector<std::string> matching_names(const std::vector<std::string>& names, const re2::RE2& pattern,
                                        std::string_view stem) {
  std::vector<std::string> kept;
  for (const std::string& name : names)
    if (re2::RE2::PartialMatch(name, pattern)) kept.push_back(name);
  // Stable, so names that output_order holds equal keep the order of the listing.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const std::string& a, const std::string& b) { return output_order(stem, pattern, a, b); });
  return kept;
}

std::string_view snapshot_folder_name(std::string_view stem) {
  // A score whose stem is itself kSourcesFolder gets the other name, so that its snapshot folder
  // and its outputs do not share one.
  return stem == kSourcesFolder ? kSourcesFolderForSources : kSourcesFolder;
}

std::vector<std::string> join_names(std::string_view folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(base::join_path(folder, name));
  return out;
}

std::string file_name_text(std::string_view path) {
  const auto name = base::file_name(path);
  return name ? base::lossy_utf8(*name) : std::string();
}

std::string file_stem_text(std::string_view path) {
  std::string name = file_name_text(path);
  const std::size_t dot = name.rfind('.');
  // Only the last suffix goes: "song.tar.ly" gives "song.tar". A name such as ".ly", whose only
  // dot comes first, is kept whole rather than made empty.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

Task<base::IoResult<Unit>> clear_work_outputs(std::string folder) {
  co_return co_await base::blocking_io([&folder] { return clear_outputs(folder); });
}

// Tries up to four times, 100 ms apart, since a process that is still ending may write into the
// folder while it is removed. A folder already gone counts as success; after the fourth failure it
// gives up without an error to the caller.
Task<void> remove_work_folder(std::optional<std::string> folder) {
  if (!folder) co_return;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    bool gone = false;
    try {
      auto removed = co_await base::on_blocking([&] { return remove_tree(*folder); });
      gone = removed.ok() || removed.error().not_found();
    } catch (...) {
      base::log::warning("removing a work folder failed: " + base::log::current_exception_text());
    }
    if (gone || attempt == 4) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

// A file's first `limit` bytes as text, handed to `on_cut` when the file had
// more; empty when it cannot be read.
Task<std::string> read_head_text_or_empty(std::string path, std::size_t limit, void (*on_cut)(std::string&)) {
  try {
    co_return co_await base::on_blocking([&] {
      auto head = base::read_file_head(path, limit);
      if (!head) return std::string();
      // A cut at the limit can fall inside a character, which makes the bytes invalid; the lossy
      // conversion then covers the broken end. Valid text is moved, not copied.
      std::string text = base::is_valid_utf8(head->bytes) ? std::move(head->bytes) : base::lossy_utf8(head->bytes);
      if (head->cut) on_cut(text);
      return text;
    });
  } catch (...) {
    co_return std::string();
  }
}

}  // namespace

Task<std::string> read_log_or_empty(std::string path) {
  // Cut where a line ends, so that no head line is read half, and say so as
  // a cut log of an ordinary run does.
  co_return co_await read_head_text_or_empty(std::move(path), kLogReadLimit, [](std::string& text) {
    const std::size_t last = text.rfind('\n');
    // A head without any line break is one unfinished line, so all of it goes.
    text.erase(last == std::string::npos ? 0 : last + 1);
    // The text is now empty or ends with a line break, so the first character of kLogCutLine is
    // left off.
    text += kLogCutLine.substr(1);
  });
}

Task<std::string> read_text_or_empty(std::string path) {
  co_return co_await read_head_text_or_empty(std::move(path), base::kReadLimit,
                                             [](std::string& text) { text += kLogCutLine; });
}

std::string canonical_or_absolute(std::string_view path) {
  const std::string absolute = base::absolutize(path);
  // Given a null buffer, realpath allocates the result, which is freed below. It fails for a path
  // that does not exist, and the absolute form then stands in.
  char* resolved = realpath(absolute.c_str(), nullptr);
  if (!resolved) return absolute;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Task<base::PathTextMap> canonical_text_map(base::PathTextMap texts) {
  // Resolving a path reads the disk, so the whole map is done in one trip to the blocking pool.
  co_return co_await base::on_blocking([&texts] {
    base::PathTextMap out;
    for (const auto& [path, text] : texts) out.emplace(canonical_or_absolute(path), text);
    return out;
  });
}

}  // namespace stavel::engrave
