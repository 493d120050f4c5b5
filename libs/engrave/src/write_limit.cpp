/*
 * Measures the disk room a folder takes and calls back when it passes a limit. A WriteWatch has no
 * thread of its own: the timer calls check, check spawns measure, measure walks the folder on the
 * blocking pool, and measured arms the timer again. Between these steps only a weak pointer is
 * held, so dropping the last owner ends the round, as stop() does.
 */
#include "write_limit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <vector>

#include "stavel/base/blocking.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::engrave {

namespace {

constexpr std::uint64_t kLeastBytes = 4096;

}  // namespace

std::uint64_t written_bytes(const std::string& folder, std::uint64_t enough) {
  std::vector<std::string> folders{folder};
  std::uint64_t total = 0;
  // Walks with its own stack instead of recursion. With `enough` at 10000, three empty files add
  // 4096 each, and the walk ends at 12288; past `enough`, the total says only that there is more.
  while (!folders.empty() && total <= enough) {
    const std::string here = std::move(folders.back());
    folders.pop_back();
    DIR* dir = opendir(here.c_str());
    if (!dir) {
      // Gone while measured is fine; hidden from us is not.
      if (errno == ENOENT) continue;
      return enough + 1;
    }
    errno = 0;
    while (dirent* e = readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // st_blocks counts units of 512 bytes whatever the file system's block size is.
      total += std::max(std::uint64_t(st.st_blocks) * 512, kLeastBytes);
      if (S_ISDIR(st.st_mode)) folders.push_back(base::join_path(here, name));
      if (total > enough) break;
    }
    closedir(dir);
  }
  return total;
}

std::string write_limit_line(std::uint64_t limit) {
  // The shift rounds down to whole MiB: 3000000 bytes read as 2.
  return "\nfatal error: The score wrote more than " + std::to_string(limit >> 20) +
         " MiB of files, more than one compile may write, so it was stopped.\n";
}

std::shared_ptr<WriteWatch> WriteWatch::start(asio::any_io_executor ex, std::string folder, std::uint64_t limit,
                                              DelayTimer timer, std::function<void()> over) {
  std::shared_ptr<WriteWatch> watch(
      new WriteWatch(std::move(ex), std::move(folder), limit, std::move(timer), std::move(over)));
  std::lock_guard lock(watch->mutex_);
  // Armed after construction, as weak_from_this needs an owning shared_ptr. The lock keeps a quick
  // first round from reaching cancel_ while it is being set.
  watch->arm_locked();
  return watch;
}

WriteWatch::WriteWatch(asio::any_io_executor ex, std::string folder, std::uint64_t limit, DelayTimer timer,
                       std::function<void()> over)
    : ex_(std::move(ex)), folder_(std::move(folder)), limit_(limit), timer_(std::move(timer)), over_(std::move(over)) {}

WriteWatch::~WriteWatch() { stop(); }

void WriteWatch::stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taken out under the lock and called outside it, so a second stop() finds nothing left to
    // cancel.
    cancel = std::exchange(cancel_, nullptr);
  }
  if (cancel) cancel();
}

void WriteWatch::arm_locked() {
  std::weak_ptr<WriteWatch> weak = weak_from_this();
  cancel_ = timer_(kWriteCheckPeriod, [weak] { check(weak); });
}

void WriteWatch::check(std::weak_ptr<WriteWatch> weak) {
  auto self = weak.lock();
  if (!self) return;
  asio::co_spawn(self->ex_, measure(weak, self->folder_, self->limit_), asio::detached);
}

Task<void> WriteWatch::measure(std::weak_ptr<WriteWatch> weak, std::string folder, std::uint64_t limit) {
  // The walk owns its folder name, since the watch may be destroyed while it runs.
  std::function<std::uint64_t()> walk = [folder = std::move(folder), limit] { return written_bytes(folder, limit); };
  const std::uint64_t bytes = co_await base::on_blocking(std::move(walk));
  if (auto self = weak.lock()) self->measured(bytes);
}

void WriteWatch::measured(std::uint64_t bytes) {
  // Under the lock: stop() waits for a stop that is being asked for.
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (bytes > limit_) {
    // Set before over_ runs, so that whoever it wakes already sees exceeded(). As the mutex is
    // held, over_ must not call stop() itself: it would wait for its own lock.
    exceeded_ = true;
    over_();
  }
  // Armed only after a measurement has ended, so two walks of one watch never overlap, however
  // slow the disk.
  arm_locked();
}

}  // namespace stavel::engrave
