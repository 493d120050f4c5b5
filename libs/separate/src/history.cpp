/*
 * Keeps a list of finished separations, newest first and bounded in length, and mirrors it to a
 * JSON file. Loading reads the whole text and drops entries it cannot understand, so one bad entry
 * does not cost the others. Every History method does its work inside base::on_blocking with
 * mutex_ held. Those that change the list copy it first, edit it, and let change_locked write the
 * file only if something differs.
 */
#include "stavel/separate/history.hpp"

#include <chrono>
#include <cmath>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"

namespace stavel::separate {
namespace {

// The result points into the object, so it is valid only while the object lives and is not
// changed. A missing key gives nullptr, which differs from a key whose value is JSON null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Two shapes are read: {"stem": "vocals", "path": "/m/a.wav"} and the pair ["vocals", "/m/a.wav"].
// Any other shape leaves both pointers null and is refused below.
std::optional<Output> output_from_json(const Json& value) {
  const Json *stem = nullptr, *path = nullptr;
  if (value.is_object()) {
    stem = member(value, "stem");
    path = member(value, "path");
  } else if (value.is_array() && value.size() == 2) {
    stem = &value[0];
    path = &value[1];
  }
  // A repeated key left a discarded value, which is no string either.
  if (!stem || !path || !stem->is_string() || !path->is_string()) return std::nullopt;
  return Output{stem->get<std::string>(), path->get<std::string>()};
}

std::optional<Separation> separation_from_json(const Json& value) {
  const Json *folder = nullptr, *outputs = nullptr, *seconds = nullptr, *opened = nullptr;
  // Stands in for a missing "seconds" key, so absent and null take the same path below. It is
  // declared out here because the pointer to it is used after the branch.
  Json null_value;
  if (value.is_object()) {
    folder = member(value, "folder");
    outputs = member(value, "outputs");
    opened = member(value, "opened");
    seconds = member(value, "seconds");
    if (!seconds) seconds = &null_value;
  } else if (value.is_array() && value.size() == 4) {
    folder = &value[0];
    outputs = &value[1];
    seconds = &value[2];
    opened = &value[3];
  }
  // seconds needs no null check: both branches that can set opened also set seconds.
  if (!folder || !outputs || !opened || !folder->is_string()) return std::nullopt;
  // Digits only: a fraction, an exponent or a sign make it a float or a signed number.
  if (!opened->is_number_unsigned()) return std::nullopt;
  if (!seconds->is_null() && !seconds->is_number()) return std::nullopt;
  auto list = outputs_from_json(*outputs);
  if (!list) return std::nullopt;
  Separation entry{folder->get<std::string>(), std::move(*list), std::nullopt, opened->get<std::uint64_t>()};
  if (seconds->is_number()) entry.seconds = seconds->get<double>();
  return entry;
}

}  // namespace

const std::string_view kSaveFailed = "The separated songs could not be saved: ";

// Decides whether a change is worth a write. Two absent lengths are equal, an absent and a present
// one are not.
bool same_separation(const Separation& a, const Separation& b) {
  return a.opened == b.opened && a.folder == b.folder && a.outputs == b.outputs &&
         a.seconds.has_value() == b.seconds.has_value() && (!a.seconds || *a.seconds == *b.seconds);
}

Json separation_json(const Separation& entry) {
  Json out = Json::object();
  out["folder"] = entry.folder;
  Json outputs = Json::array();
  for (const Output& o : entry.outputs) {
    Json one = Json::object();
    one["stem"] = o.stem;
    one["path"] = o.path;
    outputs.push_back(std::move(one));
  }
  out["outputs"] = std::move(outputs);
  // An absent length leaves the key out, and one that is not finite becomes null, since JSON has
  // no NaN or infinity. Both are read back as no length.
  if (entry.seconds) out["seconds"] = std::isfinite(*entry.seconds) ? Json(*entry.seconds) : Json(nullptr);
  out["opened"] = entry.opened;
  return out;
}

std::string separations_file_text(const std::vector<Separation>& list) {
  Json out = Json::array();
  for (const Separation& entry : list) out.push_back(separation_json(entry));
  return base::pretty_json(out) + '\n';
}

// All or nothing: one bad item refuses the whole list, and separation_from_json then drops the
// entry it belongs to. An empty array is accepted and gives an empty list.
std::optional<std::vector<Output>> outputs_from_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Output> outputs;
  for (const Json& item : value) {
    auto output = output_from_json(item);
    if (!output) return std::nullopt;
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

// Text that does not parse, or is not an array, gives an empty list. With folders A1, B, A2 in the
// file, where A1 and A2 name the same folder, A2 goes in first, then B, then A1 removes A2 and
// takes the front, which leaves A1, B.
std::vector<Separation> separations_from_text(std::string_view bytes) {
  std::vector<Separation> list;
  const auto doc = base::parse_json_marking_repeats(bytes);
  if (!doc || !doc->is_array()) return list;
  // From the last to the first: the first occurrence of a folder wins.
  for (auto it = doc->rbegin(); it != doc->rend(); ++it) {
    auto entry = separation_from_json(*it);
    if (entry && !entry->folder.empty()) remember_separation(list, std::move(*entry));
  }
  return list;
}

// The entry is taken by value because erasing from the list would break a reference into it. A
// folder appears at most once; remembering it again moves it to the front, and the limit cuts
// entries off the back.
void remember_separation(std::vector<Separation>& list, Separation entry) {
  std::erase_if(list, [&](const Separation& e) { return e.folder == entry.folder; });
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kHistoryLimit) list.resize(kHistoryLimit);
}

base::IoResult<Unit> save_separations(const std::vector<Separation>& list, const std::string& path) {
  // "a/b/list.json" needs "a/b" made first. A bare file name, or one directly under the root, has
  // no folder to make.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto made = base::create_folders(path.substr(0, slash)); !made) return made;
  // A crash mid-save leaves the old file whole, never a cut one.
  return base::write_file_atomic(path, separations_file_text(list));
}

std::uint64_t now_in_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

History::History(std::string path, std::vector<Separation> list) : path_(std::move(path)), list_(std::move(list)) {}

Task<std::vector<Separation>> History::copy() {
  co_return co_await base::on_blocking([this] {
    std::lock_guard lock(mutex_);
    return list_;
  });
}

// Capturing folder by reference works because the parameter lives in the coroutine's frame, which
// stays until the awaited work is over. Folders are compared as plain text.
Task<std::optional<Separation>> History::find(std::string folder) {
  co_return co_await base::on_blocking([this, &folder]() -> std::optional<Separation> {
    std::lock_guard lock(mutex_);
    for (const Separation& e : list_)
      if (e.folder == folder) return e;
    return std::nullopt;
  });
}

// The caller holds mutex_ and has already changed list_; before is its copy from ahead of the
// change. Writing under the same lock keeps the file writes in the order of the changes.
Result<Unit> History::change_locked(const std::vector<Separation>& before) {
  const bool same =
      before.size() == list_.size() && std::equal(before.begin(), before.end(), list_.begin(), same_separation);
  if (same) return Unit{};
  // The list keeps the change even when the file cannot take it.
  auto saved = save_separations(list_, path_);
  if (!saved) return fail(std::string(kSaveFailed) + saved.error().text);
  return Unit{};
}

Task<Result<Unit>> History::record(Separation entry) {
  // Whatever time the caller put in is replaced, so the stored time is that of the recording.
  entry.opened = now_in_milliseconds();
  co_return co_await base::on_blocking([this, &entry] {
    std::lock_guard lock(mutex_);
    const std::vector<Separation> before = list_;
    remember_separation(list_, std::move(entry));
    return change_locked(before);
  });
}

// Forgetting a folder that is not in the list leaves it equal to its copy, so nothing is written
// and the call succeeds.
Task<Result<Unit>> History::forget(std::string folder) {
  co_return co_await base::on_blocking([this, &folder] {
    std::lock_guard lock(mutex_);
    const std::vector<Separation> before = list_;
    std::erase_if(list_, [&](const Separation& e) { return e.folder == folder; });
    return change_locked(before);
  });
}

// A file that cannot be read gives an empty list rather than an error, so the caller cannot tell
// it from an empty history.
Task<std::vector<Separation>> load_history_list(std::string path) {
  auto bytes = co_await base::on_blocking([&path] { return base::read_state_file(path); });
  co_return bytes ? separations_from_text(*bytes) : std::vector<Separation>{};
}

}  // namespace stavel::separate
