/*
 * Keeps playback setups by root file, in memory and as a JSON array on disk. Entries read by
 * load_playback and values given to playback_set both pass through clean_playback_setup, so just
 * the known fields with accepted values get in. playback_get and playback_set lock the store
 * inside a blocking job, and a set holds the lock until the file is written. The list runs from
 * the setup set longest ago to the latest.
 */
#include "stavel/session/playback.hpp"

#include <algorithm>

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::session {
namespace {

// Bounds the work on an object with very many keys. Keys that turn out to be invalid use up places
// too.
constexpr std::size_t parts_examined = 128;

// An optional "+", then decimal digits, with a value up to 65535.
bool is_track_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  // Refuses a lone "+" as well as an empty key.
  if (key.empty()) return false;
  unsigned value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `value` from overflowing, however long the key: it never
    // gets past 655359. Leading zeros pass, so "7" and "07" stay two separate keys.
    if (value > 65535) return false;
  }
  return true;
}

// A member that is an integer written without a sign or fraction, within
// [low, high].
std::optional<std::uint64_t> whole_number(const Json& object, const char* key, std::uint64_t low, std::uint64_t high) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Default values are left out: {"muted": false, "volume": 100} becomes an empty object, which
// clean_parts then drops. Program 0 is kept, since it differs from having no program.
Json clean_part(const Json& part) {
  Json out = Json::object();
  if (const auto muted = part.find("muted"); muted != part.end() && muted->is_boolean() && muted->get<bool>())
    out["muted"] = true;
  if (const auto program = whole_number(part, "program", 0, 127)) out["program"] = *program;
  if (const auto volume = whole_number(part, "volume", 0, 200); volume && *volume != 100) out["volume"] = *volume;
  return out;
}

Json clean_parts(const Json& parts) {
  std::vector<Json::const_iterator> entries;
  entries.reserve(parts.size());
  for (auto it = parts.begin(); it != parts.end(); ++it) entries.push_back(it);
  const std::size_t examined = std::min(entries.size(), parts_examined);
  // Choosing by key text makes the examined keys independent of the order of the members. The
  // order is textual, so "10" comes before "2".
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(examined), entries.end(),
                    [](const auto& a, const auto& b) { return a.key() < b.key(); });
  Json out = Json::object();
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& entry = entries[i];
    if (!is_track_key(entry.key()) || !entry->is_object()) continue;
    Json part = clean_part(*entry);
    if (!part.empty()) out[entry.key()] = std::move(part);
  }
  return out;
}

}  // namespace

// None means that nothing worth keeping is left; playback_set takes it as a request to remove the
// entry.
std::optional<PlaybackSetup> clean_playback_setup(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const auto parts = value.find("parts"); parts != value.end() && parts->is_object()) {
    Json cleaned = clean_parts(*parts);
    if (!cleaned.empty()) out["parts"] = std::move(cleaned);
  }
  if (const auto start = whole_number(value, "startBar", 1, 99999)) out["startBar"] = *start;
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<PlaybackEntry> playback_from_json(const Json& elements) {
  std::vector<PlaybackEntry> entries;
  for (const Json& element : elements) {
    if (!element.is_object()) continue;
    const auto root = element.find("rootFile"), setup = element.find("setup");
    if (root == element.end() || !root->is_string() || setup == element.end()) continue;
    // File order is kept, and neither repeated roots nor the limit are dealt with here.
    // playback_get finds the first entry of a repeated root, until a playback_set for that root
    // erases them all.
    if (auto cleaned = clean_playback_setup(*setup)) entries.push_back({root->get<std::string>(), std::move(*cleaned)});
  }
  return entries;
}

std::string playback_file_text(const std::vector<PlaybackEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(Json::object({{"rootFile", entry.root}, {"setup", entry.setup}}));
  return base::pretty_json(out) + '\n';
}

Task<std::vector<PlaybackEntry>> load_playback(std::string path) {
  auto bytes = co_await base::on_blocking([&path] { return base::read_state_file(path); });
  if (!bytes) co_return std::vector<PlaybackEntry>{};
  // Text that does not parse becomes a null value, which is no array and so gives the empty list.
  const Json doc = base::parse_json(*bytes).value_or(Json());
  co_return doc.is_array() ? playback_from_json(doc) : std::vector<PlaybackEntry>{};
}

PlaybackStore::PlaybackStore(std::string path, std::vector<PlaybackEntry> entries)
    : path_(std::move(path)), entries_(std::move(entries)) {}

Task<std::optional<PlaybackSetup>> playback_get(PlaybackStore& store, std::string root) {
  // The lock is taken in the blocking job because a running playback_set may hold it through a
  // whole file write.
  co_return co_await base::on_blocking([&]() -> std::optional<PlaybackSetup> {
    std::lock_guard lock(store.mutex_);
    const auto it = std::find_if(store.entries_.begin(), store.entries_.end(),
                                 [&](const PlaybackEntry& e) { return e.root == root; });
    if (it == store.entries_.end()) return std::nullopt;
    return it->setup;
  });
}

Task<Result<Unit>> playback_set(PlaybackStore& store, std::string root, Json value) {
  auto cleaned = clean_playback_setup(value);
  co_return co_await base::on_blocking([&]() -> Result<Unit> {
    std::lock_guard lock(store.mutex_);
    auto& entries = store.entries_;
    // Erasing before appending moves the root to the end, which marks it as the latest. When
    // cleaning left nothing, the entry is just removed.
    std::erase_if(entries, [&](const PlaybackEntry& e) { return e.root == root; });
    if (cleaned) entries.push_back({root, std::move(*cleaned)});
    // The surplus goes from the front, where the setups set longest ago are.
    if (entries.size() > playback_limit)
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(playback_limit));
    base::IoResult<Unit> saved = base::create_folders(base::parent_or_root(store.path_));
    // Writing under the lock keeps the file in step with the order of the changes. A failed write
    // leaves the new setup in memory.
    if (saved) saved = base::write_file_atomic(store.path_, playback_file_text(entries));
    if (!saved) return fail("The playback setup could not be saved: " + saved.error().text);
    return Unit{};
  });
}

}  // namespace stavel::session
