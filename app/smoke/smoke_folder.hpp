// The self-check's scratch project: a throw-away score folder with a stand-in
// for Claude Code, an empty profile that replaces the data folder, and
// optionally a copy of a song; the time limit that ends a run that hangs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/task.hpp"

namespace stavel::smoke {

struct SmokeFolder {
  std::string folder;               // the project
  std::string score;                // folder/smoke.ly
  std::string agent;                // folder/.agent/claude
  std::string profile;              // the run's data folder
  std::optional<std::string> song;  // the song's copy, in a folder of its own
};

// Ends the application with an exit code, from any thread.
using ExitRequest = std::function<void(int code)>;

// The self-check's shared state: the project in the self-check mode, none
// otherwise. Filled before the window exists and never changed.
struct Smoke {
  std::optional<SmokeFolder> folder;
  ExitRequest request_exit;
  asio::any_io_executor executor;  // where the file commands run
};

// The folder the scratch folders go into: TMPDIR, else "/tmp", resolved.
base::IoResult<std::string> smoke_base_folder();
// A new folder "{prefix}{pid}-{n}" in `base`, counting n up past names taken.
base::IoResult<std::string> unique_temp_dir(std::string_view base, std::string_view prefix);
// One folder, its parent already there.
base::IoResult<Unit> make_smoke_dir(const std::string& path);
// Everything the run needs on disk; the first error ends it and nothing made
// before it is removed. `song` is STAVEL_SMOKE_SONG's value (empty: none).
base::IoResult<SmokeFolder> prepare_smoke_folder(std::string_view base, std::string_view song);
// The same, with the base folder and the song taken from the environment.
base::IoResult<SmokeFolder> prepare_smoke_folder();
std::string smoke_prepare_failure(const base::IoError& error);

// The stand-in for Claude Code, a /bin/sh script.
std::string_view smoke_agent_program();

// 90 s, or 990 s when a song is to be separated.
std::chrono::seconds smoke_time_limit(const SmokeFolder& folder);
// Waits out the limit, says so on standard error and asks for exit code 1.
Task<void> smoke_timeout(ExitRequest request_exit, std::chrono::seconds limit);

// The live processes below `root`, at any depth, whose name starts with `prefix`.
std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix);

// At exit: the project, the profile, then the song copy's folder. A removal
// that meets an entry changing under it (WebKit writes into the profile) is
// tried again until `patience` has run out; each folder that stays comes back
// as "path: reason".
std::vector<std::string> remove_smoke_folders(const SmokeFolder& folder, std::chrono::milliseconds patience);

}  // namespace stavel::smoke
