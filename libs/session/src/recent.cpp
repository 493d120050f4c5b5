/*
 * Holds a short list of opened paths in memory and mirrors it to a JSON file. Adding, forgetting
 * and clearing each hand an edit to RecentStore::change, which applies it under the store's mutex,
 * writes the file and reports the new list. Loading builds its list with the same recent_insert
 * that adding uses, so both keep one entry per path and the same limit.
 */
#include "stavel/session/recent.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::session {
namespace {

// "file", "folder", or an object with that one key and a null value.
std::optional<RecentKind> kind_from_json(const Json& value) {
  const Json* name = &value;
  // Declared outside the branch because `name` may point to it until the comparisons below. An
  // object such as {"file": null} is read by its key.
  Json key;
  if (value.is_object()) {
    // The size is tested first, so begin() is not dereferenced on an empty object.
    if (value.size() != 1 || !value.begin().value().is_null()) return std::nullopt;
    key = value.begin().key();
    name = &key;
  }
  if (*name == "file") return RecentKind::file;
  if (*name == "folder") return RecentKind::folder;
  return std::nullopt;
}

// An object with "path", "kind" and "opened" (other keys ignored), or the
// array [path, kind, opened].
std::optional<RecentEntry> entry_from_json(const Json& value) {
  const Json *path, *kind, *opened;
  if (value.is_object()) {
    const auto path_it = value.find("path"), kind_it = value.find("kind"), opened_it = value.find("opened");
    if (path_it == value.end() || kind_it == value.end() || opened_it == value.end()) return std::nullopt;
    path = &*path_it;
    kind = &*kind_it;
    opened = &*opened_it;
  } else if (value.is_array() && value.size() == 3) {
    path = &value[0];
    kind = &value[1];
    opened = &value[2];
  } else {
    return std::nullopt;
  }
  const auto read_kind = kind_from_json(*kind);
  // The types are checked before the typed reads below. A negative or fractional time drops the
  // whole element.
  if (!path->is_string() || !opened->is_number_unsigned() || !read_kind) return std::nullopt;
  return RecentEntry{path->get<std::string>(), *read_kind, opened->get<std::uint64_t>()};
}

std::uint64_t now_in_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view recent_kind_name(RecentKind kind) { return kind == RecentKind::folder ? "folder" : "file"; }

Json recent_entry_json(const RecentEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["kind"] = recent_kind_name(entry.kind);
  out["opened"] = entry.opened;
  return out;
}

void recent_insert(std::vector<RecentEntry>& entries, RecentEntry entry) {
  // Must come before the insert, which moves `entry` and its path away.
  std::erase_if(entries, [&](const RecentEntry& e) { return e.path == entry.path; });
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > recent_limit) entries.resize(recent_limit);
}

std::vector<RecentEntry> recent_from_json(std::string_view bytes) {
  const auto parsed = base::parse_json_marking_repeats(bytes);
  if (!parsed) return {};
  const Json& doc = *parsed;
  std::vector<RecentEntry> entries;
  if (!doc.is_array()) return entries;
  // From the last to the first, so that the first occurrence of a path wins.
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    auto entry = entry_from_json(*it);
    // For A, B and a second A, the second A goes in first, then B, and the first A replaces the
    // second, giving A, B. With twelve different paths the last two are pushed out. Position
    // decides the order; the opened times are not compared.
    if (entry && !entry->path.empty()) recent_insert(entries, std::move(*entry));
  }
  return entries;
}

std::string recent_file_text(const std::vector<RecentEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(recent_entry_json(entry));
  return base::pretty_json(out) + '\n';
}

Task<std::vector<RecentEntry>> load_recent(std::string path) {
  auto bytes = co_await base::on_blocking([&path] { return base::read_state_file(path); });
  co_return bytes ? recent_from_json(*bytes) : std::vector<RecentEntry>{};
}

RecentStore::RecentStore(std::string path, std::vector<RecentEntry> entries)
    : path_(std::move(path)), entries_(std::move(entries)) {}

Task<Result<Unit>> RecentStore::change(std::function<void(std::vector<RecentEntry>&)> edit) {
  co_return co_await base::on_blocking([this, &edit]() -> Result<Unit> {
    std::lock_guard lock(mutex_);
    // The edit works on a copy so that the result can be compared with the current list.
    // Forgetting an unknown path or clearing an empty list thus succeeds without a write or a
    // callback.
    std::vector<RecentEntry> next = entries_;
    edit(next);
    if (next == entries_) return Unit{};
    entries_ = std::move(next);
    base::IoResult<Unit> saved = base::create_folders(base::parent_or_root(path_));
    if (saved) saved = base::write_file_atomic(path_, recent_file_text(entries_));
    // The acquire load pairs with the release store in set_on_change: once 2 is read, `callback_`
    // is completely written.
    if (callback_state_.load(std::memory_order_acquire) == 2) callback_(entries_);
    if (!saved) return fail("The recent list could not be saved: " + saved.error().text);
    return Unit{};
  });
}

Task<Result<Unit>> recent_add(RecentStore& store, std::string path, RecentKind kind) {
  // The path is converted here, so recent_forget has to be given the converted text to match it.
  // The time is taken before the wait for the lock, so two adds at once may end up in an order
  // that differs from their times.
  RecentEntry entry{base::lossy_utf8(path), kind, now_in_milliseconds()};
  co_return co_await store.change([&entry](auto& entries) { recent_insert(entries, entry); });
}

Task<Result<Unit>> recent_forget(RecentStore& store, std::string path) {
  co_return co_await store.change(
      [&path](auto& entries) { std::erase_if(entries, [&](const RecentEntry& e) { return e.path == path; }); });
}

Task<Result<Unit>> recent_clear(RecentStore& store) {
  co_return co_await store.change([](auto& entries) { entries.clear(); });
}

Task<std::vector<RecentEntry>> recent_entries(RecentStore& store) {
  co_return co_await base::on_blocking([&store] {
    std::lock_guard lock(store.mutex_);
    return store.entries_;
  });
}

Task<bool> recent_entry_exists(RecentEntry entry) {
  co_return co_await base::on_blocking([&entry] {
    struct stat info;
    // Any failure of stat counts as gone, including a dangling link or a folder that may not be
    // searched.
    if (stat(entry.path.c_str(), &info) != 0) return false;
    return entry.kind == RecentKind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  });
}

void set_on_change(RecentStore& store, RecentCallback callback) {
  int empty = 0;
  // Moving from 0 to 1 lets a single caller write `callback_`. The strong form matters: a weak
  // exchange may fail for no reason, and the callback would be lost.
  if (!store.callback_state_.compare_exchange_strong(empty, 1, std::memory_order_acquire)) return;
  store.callback_ = std::move(callback);
  // Changes made before this store run without calling the callback.
  store.callback_state_.store(2, std::memory_order_release);
}

}  // namespace stavel::session
