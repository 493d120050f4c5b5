// Per-score playback setups (parts' program, mute and volume; start bar):
// playback.json in the data folder ($XDG_DATA_HOME/Stavel Studio, by default
// ~/.local/share/Stavel Studio).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::session {

inline constexpr std::string_view playback_file_name = "playback.json";
inline constexpr std::size_t playback_limit = 200;

// A cleaned setup: {"parts": {track: {"muted", "program", "volume"}},
// "startBar"}, only known keys with sane values, every object's keys in
// byte-wise order.
using PlaybackSetup = Json;

struct PlaybackEntry {
  std::string root;  // as the page sent it, compared byte for byte
  PlaybackSetup setup;
  bool operator==(const PlaybackEntry&) const = default;
};

// What is left of `value` after dropping every unknown key and insane value;
// none when nothing is left.
std::optional<PlaybackSetup> clean_playback_setup(const Json& value);
// The entries of the file's top-level array, in order, for the elements that
// are {"rootFile": string, "setup": a setup that cleans to something}.
std::vector<PlaybackEntry> playback_from_json(const Json& elements);
// The file's bytes: a pretty JSON array and a final line feed.
std::string playback_file_text(const std::vector<PlaybackEntry>& entries);
// Reads the playback file; any problem with it gives an empty list.
Task<std::vector<PlaybackEntry>> load_playback(std::string path);

// The setups, oldest first, at most `playback_limit`.
class PlaybackStore {
 public:
  PlaybackStore(std::string path, std::vector<PlaybackEntry> entries);

  const std::string& path() const { return path_; }

 private:
  friend Task<std::optional<PlaybackSetup>> playback_get(PlaybackStore& store, std::string root);
  friend Task<Result<Unit>> playback_set(PlaybackStore& store, std::string root, Json value);

  const std::string path_;
  std::mutex mutex_;  // held only inside blocking jobs, across the file write
  std::vector<PlaybackEntry> entries_;
};

Task<std::optional<PlaybackSetup>> playback_get(PlaybackStore& store, std::string root);
// Replaces the root's setup with the cleaned `value` as the newest entry (or
// forgets it when nothing is left), drops the oldest beyond the limit and
// writes the file. A failed write keeps the change in memory and gives "The
// playback setup could not be saved: {}".
Task<Result<Unit>> playback_set(PlaybackStore& store, std::string root, Json value);

}  // namespace stavel::session
