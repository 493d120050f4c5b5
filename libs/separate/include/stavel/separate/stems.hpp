// The stems feature's shared state, and the rules for the stem files of a
// folder: which files are stems, their order, the song's title.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/guarded.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/separate/history.hpp"
#include "stavel/separate/jobs.hpp"

namespace stavel::separate {

// Canonical folders whose stems the page may load and the commands may be
// handed; empty at start, only ever growing.
class AllowedFolders {
 public:
  // False when an equal path was there already.
  bool add(std::string canonical_folder);
  // The path's canonical form when it is an allowed folder or lies directly
  // in one, else "{path} is not in a separated folder.".
  Result<std::string> check(const std::string& path) const;
  std::vector<std::string> list() const { return folders_.copy(); }

 private:
  base::Guarded<std::vector<std::string>> folders_;
};

std::string not_in_separated_folder(std::string_view path);

// Never held together: the allowed folders' lock is let go before the
// history's is taken.
struct Stems {
  Stems(std::string history_path, std::vector<Separation> list, asio::any_io_executor executor,
        std::chrono::milliseconds kill_after = kKillAfter);
  const asio::any_io_executor executor;  // where the stems commands run
  History history;
  JobSlot separation;
  JobSlot transcription;
  AllowedFolders allowed;

  // At exit, first: both jobs are told to stop.
  void cancel_jobs();
  // At exit, last: waits up to `grace` for both jobs to end, kills what is
  // left and waits for the runs to let go, so no tool outlives the program.
  void finish_jobs(std::chrono::milliseconds grace = kKillAfter);
};

// The history from `data_folder`/separations.json, both slots empty.
Task<std::shared_ptr<Stems>> load_separations(std::string data_folder, asio::any_io_executor executor);

// 0 instrumental, 1 vocals, 2 drums, 3 bass, 4 guitar, 5 piano, 6 other, 7 the rest.
int stem_order(std::string_view stem);
void sort_outputs(std::vector<Output>& outputs);
// The stem of a file named "<song> - <stem>.<wav|flac|mp3>", or none.
std::optional<std::string> stem_of_file_name(std::string_view name);
// The folder's stem files in stem order; symbolic links do not count.
Result<std::vector<Output>> stems_in_folder(const std::string& folder);

// The song's name from the folder of its stems, without " (stems)" or " (karaoke)".
std::string song_title(std::string_view folder);

// The file types the song panel offers, and those a score may name as stems.
const std::vector<std::string>& song_file_types();
bool is_audio_file_name(std::string_view name);

}  // namespace stavel::separate
