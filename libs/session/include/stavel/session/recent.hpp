// The recently opened files and folders, newest first: recent.json in the data
// folder ($XDG_DATA_HOME/Stavel Studio, by default ~/.local/share/Stavel Studio).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::session {

inline constexpr std::string_view recent_file_name = "recent.json";
inline constexpr std::size_t recent_limit = 10;

enum class RecentKind { folder, file };

struct RecentEntry {
  std::string path;  // absolute, valid UTF-8
  RecentKind kind = RecentKind::file;
  std::uint64_t opened = 0;  // milliseconds since 1970
  bool operator==(const RecentEntry&) const = default;
};

// "folder" or "file".
std::string_view recent_kind_name(RecentKind kind);
// {"path", "kind", "opened"}, in this order.
Json recent_entry_json(const RecentEntry& entry);

// Puts `entry` first, drops other entries with the same path text and keeps
// the first `recent_limit`.
void recent_insert(std::vector<RecentEntry>& entries, RecentEntry entry);
// The list in a file's bytes: empty when they are not a JSON array; invalid
// elements and empty paths are skipped, and the first occurrence of a path
// wins.
std::vector<RecentEntry> recent_from_json(std::string_view bytes);
// The file's bytes: a pretty JSON array and a final line feed.
std::string recent_file_text(const std::vector<RecentEntry>& entries);
// Reads the recent file; any problem with it gives an empty list.
Task<std::vector<RecentEntry>> load_recent(std::string path);

// Called with the new list after every change, while the store is still
// locked (so it must not wait for the store), on a thread of the blocking pool.
using RecentCallback = std::function<void(const std::vector<RecentEntry>&)>;

class RecentStore {
 public:
  RecentStore(std::string path, std::vector<RecentEntry> entries);

  const std::string& path() const { return path_; }

 private:
  friend Task<Result<Unit>> recent_add(RecentStore& store, std::string path, RecentKind kind);
  friend Task<Result<Unit>> recent_forget(RecentStore& store, std::string path);
  friend Task<Result<Unit>> recent_clear(RecentStore& store);
  friend Task<std::vector<RecentEntry>> recent_entries(RecentStore& store);
  friend void set_on_change(RecentStore& store, RecentCallback callback);

  // Applies `edit` to the list; unless that left it as it was, writes the
  // file and calls the change callback. A failed write keeps the change in
  // memory and still calls the callback.
  Task<Result<Unit>> change(std::function<void(std::vector<RecentEntry>&)> edit);

  const std::string path_;
  // Held only inside blocking jobs, across the file write and the callback,
  // so the file and the callbacks see the changes in one order.
  std::mutex mutex_;
  std::vector<RecentEntry> entries_;
  // Set-once: 0 empty, 1 being installed, 2 installed.
  std::atomic<int> callback_state_{0};
  RecentCallback callback_;
};

// The three changes each write the file and call the change callback unless
// they left the list as it was, and fail with "The recent list could not be
// saved: {}" when the file could not be written.
//
// recent_add puts the path first (U+FFFD for bytes that are not UTF-8) with
// the current time as its opened time; recent_forget removes the entries
// whose path text is `path`, byte for byte.
Task<Result<Unit>> recent_add(RecentStore& store, std::string path, RecentKind kind);
Task<Result<Unit>> recent_forget(RecentStore& store, std::string path);
Task<Result<Unit>> recent_clear(RecentStore& store);
// A copy of the list, newest first.
Task<std::vector<RecentEntry>> recent_entries(RecentStore& store);
// Whether the path (links followed) is still a folder or a regular file, as
// its kind says.
Task<bool> recent_entry_exists(RecentEntry entry);
// The first callback installed stays; a later one is dropped uncalled.
void set_on_change(RecentStore& store, RecentCallback callback);

}  // namespace stavel::session
