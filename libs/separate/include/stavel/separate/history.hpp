// The history of separated songs: separations.json in the data folder, at
// most 20 entries, the one recorded last first, one entry per folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::separate {

inline constexpr std::size_t kHistoryLimit = 20;
inline constexpr std::string_view kHistoryFileName = "separations.json";

struct Output {
  std::string stem;
  std::string path;
  bool operator==(const Output&) const = default;
};

struct Separation {
  std::string folder;  // as given, never canonicalised
  std::vector<Output> outputs;
  std::optional<double> seconds;
  std::uint64_t opened = 0;  // milliseconds since 1970
};

// Field by field; seconds compare as numbers.
bool same_separation(const Separation& a, const Separation& b);

// {folder, outputs, seconds (left out when absent, null when not finite), opened}.
Json separation_json(const Separation& entry);
// The file's bytes: pretty, two spaces, one final line feed.
std::string separations_file_text(const std::vector<Separation>& list);

// An output list as a done line or the file writes it: objects {stem, path}
// or pairs [stem, path]; none when one is unreadable.
std::optional<std::vector<Output>> outputs_from_json(const Json& value);
// The list in a file's bytes, by the reading rules; anything unreadable
// gives an empty or shortened list.
std::vector<Separation> separations_from_text(std::string_view bytes);

// Puts the entry first, drops others of its folder, keeps the first 20.
void remember_separation(std::vector<Separation>& list, Separation entry);

// Creates the folder, then replaces the file in one step.
base::IoResult<Unit> save_separations(const std::vector<Separation>& list, const std::string& path);

std::uint64_t now_in_milliseconds();

// The list with its file. The lock is held only inside blocking jobs, across
// the whole save, so saves never overlap.
class History {
 public:
  History(std::string path, std::vector<Separation> list);
  const std::string& path() const { return path_; }

  Task<std::vector<Separation>> copy();
  // Stamps `opened`, puts the entry first and saves when the list changed.
  Task<Result<Unit>> record(Separation entry);
  Task<Result<Unit>> forget(std::string folder);
  // The first entry of the folder, byte for byte.
  Task<std::optional<Separation>> find(std::string folder);

 private:
  Result<Unit> change_locked(const std::vector<Separation>& before);

  const std::string path_;
  std::mutex mutex_;
  std::vector<Separation> list_;
};

// Reads the file of `data_folder`; never fails.
Task<std::vector<Separation>> load_history_list(std::string path);

extern const std::string_view kSaveFailed;  // "The separated songs could not be saved: "

}  // namespace stavel::separate
