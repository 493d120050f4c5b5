// Notices edits that other programs make to the files the editor has open and
// to the files of the current root score, and reports those whose text really
// changed. Folders are watched, not files, so that replacing a file by rename
// is seen too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "stavel/engrave/delay_timer.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

// One reported file.
struct FileChange {
  // The path under which the editor opened the file, else the tracked path.
  std::string file;
  // Whether the file could be read as UTF-8 text after the change.
  bool exists = false;
  bool operator==(const FileChange&) const = default;
};

// What the Studio installs: the changed files of one comparison, and whether
// any of them belongs to the watched score.
using FileChangeHandler = std::function<void(std::vector<FileChange> changes, bool affects_score)>;

class FolderNotifier;
struct FolderNotice;

// How a watcher waits out its quiet period, and whom it tells that a
// comparison has ended: the tests move the clock and wait on that.
struct WatcherTiming {
  DelayTimer timer;  // none: a steady timer on the watcher's strand
  // The tracked files a comparison looked at, reported or not.
  std::function<void(const std::vector<std::string>& compared)> compared;
};

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  // How long notifications for tracked files must stay quiet before a comparison.
  static constexpr std::chrono::milliseconds kQuietPeriod{150};

  // Notifications are handled on `executor`, which must outlive the watcher.
  // Without a working notifier (inotify refused) files are tracked but never reported.
  static std::shared_ptr<FileWatcher> create(asio::any_io_executor executor, FileChangeHandler on_change,
                                             WatcherTiming timing = {});
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // The editor opened `path` and read `text` from it.
  Task<void> track_open_file(std::string path, std::string text);
  // The editor is about to write `text` to `path`: the write is not reported.
  Task<void> ignore_own_write(std::string path, std::string text);
  // Makes the files `root` depends on on disk, include targets that do not
  // exist yet among them, the watched score.
  Task<void> watch_score(std::string root);
  // The root score whose files are watched.
  std::optional<std::string> root() const;
  // Stops everything; once it returns the handler is not called again. It
  // waits for a call of the handler under way, so the handler must not call it.
  void close();

 private:
  using TextMap = std::unordered_map<std::string, std::optional<std::string>, base::PathHash, base::PathEqual>;
  struct State {
    TextMap texts;  // last-known text of every tracked file; none: unreadable
    std::unordered_map<std::string, std::string, base::PathHash, base::PathEqual>
        open;  // tracked → as the editor named it
    base::PathSet score;
    std::optional<std::string> root;
    base::PathSet watched;
    std::vector<std::string> pending;  // oldest first, each once
    std::uint64_t debounce = 0;        // generation of the quiet period that may still fire
    bool closed = false;
  };

  FileWatcher(asio::any_io_executor executor, FileChangeHandler on_change, WatcherTiming timing);
  void sync_watched_paths();
  void handle_notice(FolderNotice notice);
  void on_file_event(const std::string& folder, const std::optional<std::string>& file);
  void restart_quiet_period(std::uint64_t generation);
  static Task<void> process_changes(std::shared_ptr<FileWatcher> self);

  asio::any_io_executor executor_;
  // Notices and the quiet-period timer are handled here, one at a time, in order.
  asio::strand<asio::any_io_executor> strand_;
  DelayTimer timer_;
  std::function<void()> cancel_quiet_;  // on the strand
  const FileChangeHandler on_change_;
  const std::function<void(const std::vector<std::string>&)> compared_;
  // Held shared around each call of the handler, exclusively by close.
  std::shared_mutex calling_;
  mutable std::mutex state_mutex_;
  State state_;
  // Lock order: the state before the notifier.
  std::mutex notifier_mutex_;
  std::unique_ptr<FolderNotifier> notifier_;
};

}  // namespace stavel::engrave
