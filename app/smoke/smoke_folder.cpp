/*
 * Builds the self-check's scratch folders on disk, limits how long the run may take, finds
 * processes below a given one and removes the folders at the end. Preparation fills a SmokeFolder
 * and stops at the first error; the other steps work from that record, so its song decides the
 * time limit and its paths are what removal deletes. Folder names carry the process id and a
 * counter, which keeps runs at the same time apart.
 */
#include "smoke/smoke_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::smoke {
namespace {

// Goes into the file that the planted link second.pdf points to, so a PDF export that followed the
// link would replace this text.
constexpr std::string_view kPlantedText = "not for the score\n";
// Where the stand-in separation of Song.wav writes its stems.
constexpr std::string_view kStemsFolder = "Song (stems)";

// Flush left: each line reads exactly as the script text it is.
constexpr std::string_view kAgentProgram = R"agent(#!/bin/sh
for arg in "$@"; do
if [ "$arg" = "--version" ]; then
echo "9.9.9 (Claude Code)"
exit 0
fi
if [ "$arg" = "--help" ]; then
echo "Usage: claude [prompt]"
exit 0
fi
done
IFS= read -r prompt
resumed=no
for arg in "$@"; do
if [ "$arg" = "--resume" ]; then
resumed=yes
fi
done
case "$prompt" in
*"The user has selected"*) resumed="$resumed, with a selection" ;;
esac
previous=
for arg in "$@"; do
if [ "$previous" = "--add-dir" ]; then
case "$arg" in
*chat-images*) resumed="$resumed, with an image" ;;
esac
fi
previous=$arg
done
echo '{"type":"system","subtype":"init","session_id":"smoke-session"}'
case "$prompt" in
*"Convert the PDF"*)
echo '{"type":"control_request","request_id":"smoke-ask","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"magick -density 300 score.pdf score.png","description":"Turn the PDF into an image"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"magick:*"}],"behavior":"allow","destination":"localSettings"}],"tool_use_id":"toolu_smoke"}}'
IFS= read -r answer
case "$answer" in
*'"behavior":"allow"'*) said=allowed ;;
*) said=denied ;;
esac
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"The command was '$said' (resumed: '$resumed')"}]}}'
;;
*)
printf '%s\n' '\version "2.24.0"' '{ a4 b c d }' > agent.ly
echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"'"$PWD"'/agent.ly"}}]}}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Wrote agent.ly (resumed: '$resumed')"}]}}'
;;
esac
echo '{"type":"result","subtype":"success","is_error":false,"result":"done"}'
cat > /dev/null
exit 0
)agent";

// Fails when the path does not exist, because realpath resolves every component on disk. The
// result is absolute and free of symbolic links, "." and "..".
base::IoResult<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(base::IoError::last());
  return std::string(resolved);
}

// The song's bytes into a new file; a large song is never held in memory.
base::IoResult<Unit> copy_song(const std::string& from, const std::string& to) {
  const base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(base::IoError::last());
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(base::IoError::last());
  base::IoResult<Unit> done = Unit{};
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done = fail(base::IoError::last());
      break;
    }
    if (n == 0) break;
    // One write may take less than it was given. If 65536 bytes were read and the first write
    // takes 40000, put becomes 40000 and the next round writes the remaining 25536 from that
    // offset.
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out.get(), buffer + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        done = fail(base::IoError::last());
        break;
      }
      put += w;
    }
    // The break above leaves just the inner loop; without this check the next block would be read
    // and written after a failed one, leaving a gap in the copy.
    if (!done) break;
  }
  // Some file systems report a failed write as late as close, so its error counts too, unless an
  // earlier one is already held. After a failure the partial copy stays on disk.
  if (auto closed = out.close(); !closed && done) done = fail(std::move(closed).error());
  return done;
}

}  // namespace

base::IoResult<std::string> smoke_base_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; realpath would fail on an empty path.
  return real_path(tmpdir && *tmpdir ? tmpdir : "/tmp");
}

base::IoResult<Unit> make_smoke_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(base::IoError::last());
  return Unit{};
}

// With prefix "stavel-studio-smoke-" and process 4242 the first try is
// "stavel-studio-smoke-4242-0", then "-1" and so on. mkdir itself tests and claims the name in one
// step, so two callers can never both get the same folder. An error other than EEXIST, such as a
// missing base, ends the loop at once, since a new number would not help.
base::IoResult<std::string> unique_temp_dir(std::string_view base, std::string_view prefix) {
  const std::string stem = std::string(prefix) + std::to_string(::getpid()) + "-";
  for (unsigned long long n = 0;; ++n) {
    std::string path = base::join_path(base, stem + std::to_string(n));
    auto made = make_smoke_dir(path);
    if (made) return path;
    if (made.error().code != EEXIST) return fail(std::move(made).error());
  }
}

base::IoResult<SmokeFolder> prepare_smoke_folder(std::string_view base, std::string_view song) {
  SmokeFolder smoke;
  smoke.folder = TRY(unique_temp_dir(base, "stavel-studio-smoke-"));
  smoke.profile = TRY(unique_temp_dir(base, "stavel-studio-smoke-profile-"));

  smoke.score = base::join_path(smoke.folder, "smoke.ly");
  smoke.agent = base::join_path(smoke.folder, ".agent/claude");
  const auto in = [&](std::string_view name) { return base::join_path(smoke.folder, name); };
  struct Entry {
    std::string_view name;
    std::optional<std::string_view> text;  // none: a folder
  };
  // The order matters: make_smoke_dir creates a single level, so "parts" and ".agent" must come
  // before the files inside them. The names "smoke.ly" and ".agent/claude" must match the score
  // and agent paths set above.
  const Entry entries[] = {
      {"smoke.ly", "\\version \"2.24.0\"\n{ c4 d e f }\n"},
      {"parts", std::nullopt},
      {"parts/melody.ily", "melody = { g1 }\n"},
      {"notes.txt", "not a score\n"},
      {"second.ly", "\\version \"2.24.0\"\n{ g'1 }\n"},
      {".agent", std::nullopt},
      {".agent/claude", kAgentProgram},
  };
  for (const Entry& entry : entries) {
    const std::string path = in(entry.name);
    TRY_OK(entry.text ? base::write_file_bytes(path, *entry.text) : make_smoke_dir(path));
  }
  // The script is started as a program, so it needs the execute bits; chmod sets them whatever the
  // umask is.
  if (::chmod(smoke.agent.c_str(), 0755) != 0) return fail(base::IoError::last());
  // A link planted beside a score, as in a downloaded folder: Export PDF of
  // second.ly must not write through it.
  const std::string planted_target = base::join_path(smoke.profile, "bashrc");
  TRY_OK(base::write_file_bytes(planted_target, kPlantedText));
  if (::symlink(planted_target.c_str(), in("second.pdf").c_str()) != 0) return fail(base::IoError::last());
  // A FIFO named like a score, as a downloaded folder may hold.
  if (::mkfifo(in("x.ly").c_str(), 0600) != 0) return fail(base::IoError::last());
  // Beside the stems the separation writes: a FIFO no read may wait on, and
  // 20 GiB of holes that must never be read whole.
  TRY_OK(make_smoke_dir(in(kStemsFolder)));
  if (::mkfifo(in(std::string(kStemsFolder) + "/x.wav").c_str(), 0600) != 0) return fail(base::IoError::last());
  {
    const base::UniqueFd sparse(
        ::open(in(std::string(kStemsFolder) + "/long.wav").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // ftruncate sets the length to 20 * 2^30 = 21474836480 bytes without writing data. The off_t
    // cast comes before the shift because the result does not fit a 32-bit int.
    if (!sparse || ::ftruncate(sparse.get(), off_t(20) << 30) != 0) return fail(base::IoError::last());
  }

  // Without a song the optional stays empty, which also selects the short time limit and leaves
  // two folders to remove instead of three.
  if (song.empty()) return smoke;
  auto name = base::file_name(song);
  if (!name) return fail(base::IoError::with_text(EINVAL, "STAVEL_SMOKE_SONG names no file"));
  // The copy keeps its file name but gets a folder outside the project, so it does not show up
  // among the project's files.
  const std::string song_folder = TRY(unique_temp_dir(base, "stavel-studio-smoke-song-"));
  std::string copy = base::join_path(song_folder, *name);
  TRY_OK(copy_song(std::string(song), copy));
  smoke.song = std::move(copy);
  return smoke;
}

base::IoResult<SmokeFolder> prepare_smoke_folder() {
  const std::string base = TRY(smoke_base_folder());
  const char* song = std::getenv("STAVEL_SMOKE_SONG");
  return prepare_smoke_folder(base, song ? song : "");
}

std::string smoke_prepare_failure(const base::IoError& error) {
  return "smoke test: cannot prepare its folder: " + error.text;
}

// The script answers --version and --help before it touches its input. Otherwise it reads one line
// as the prompt. A prompt containing "Convert the PDF" makes it ask for permission and wait for
// one answer line; any other prompt makes it write agent.ly in its working directory. What it saw
// in its arguments and prompt comes back in the "resumed" text. The final cat keeps it alive until
// its input is closed.
std::string_view smoke_agent_program() { return kAgentProgram; }

std::chrono::seconds smoke_time_limit(const SmokeFolder& folder) {
  return std::chrono::seconds(folder.song ? 990 : 90);
}

// The arguments are taken by value because the coroutine still uses them long after the caller's
// own objects may be gone.
Task<void> smoke_timeout(ExitRequest request_exit, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // A cancelled wait throws here, so neither the message nor the exit request follows.
  co_await timer.async_wait(asio::use_awaitable);
  const std::string line = "smoke test: did not finish within " + std::to_string(limit.count()) + " s\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  request_exit(1);
}

// Takes one snapshot of /proc, then walks it from the root downwards. The root itself is never
// part of the result, and a process that starts during the scan may be missed.
std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix) {
  struct Entry {
    pid_t pid;
    pid_t parent;
    std::string name;
  };
  std::vector<Entry> live;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::read_file_bytes(e.path().string() + "/stat");
    if (!stat) continue;  // ended meanwhile
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
    // In "42 (a) b) S 7 ..." the last ")" closes the name "a) b"; the state "S" is two characters
    // after it and the parent id 7 starts four after it. Zombies and dead processes are left out,
    // so what lies below them is not reached.
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    live.push_back({std::stoi(pid), static_cast<pid_t>(std::atol(stat->c_str() + close + 4)),
                    stat->substr(open + 1, close - open - 1)});
  }
  std::vector<pid_t> below{root}, found;
  // The list grows while it is walked, which is why it is indexed: push_back may move the
  // elements. A process whose name does not match is still added to it, so a matching grandchild
  // under a differently named shell is found.
  for (std::size_t i = 0; i < below.size(); ++i)
    for (const Entry& e : live)
      if (e.parent == below[i]) {
        below.push_back(e.pid);
        if (e.name.starts_with(prefix)) found.push_back(e.pid);
      }
  return found;
}

std::vector<std::string> remove_smoke_folders(const SmokeFolder& folder, std::chrono::milliseconds patience) {
  std::vector<std::string> paths{folder.folder, folder.profile};
  if (folder.song)
    if (auto parent = base::parent_path(*folder.song)) paths.push_back(*parent);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const auto pause = std::chrono::milliseconds(50);
  std::vector<std::string> left;
  for (;;) {
    // Each round starts afresh, so the result tells what the last round met and not what an
    // earlier one did. remove_all reports no error for a path that is already gone, so removed
    // folders can be tried again.
    left.clear();
    for (const std::string& path : paths) {
      // remove_all gives up at the first entry that changes under it.
      std::error_code error;
      std::filesystem::remove_all(path, error);
      if (error) left.push_back(path + ": " + error.message());
    }
    if (left.empty()) {
      // Gone for good only if nothing made them again meanwhile.
      std::this_thread::sleep_for(pause);
      for (const std::string& path : paths) {
        std::error_code error;
        // An absent path sets no error here. An error means that the check itself failed, and the
        // folder then counts as still there.
        if (std::filesystem::exists(path, error) || error)
          left.push_back(path + ": " + (error ? error.message() : "made again while it was being removed"));
      }
      if (left.empty()) return left;
    }
    // Checked after a full round, so even a patience of zero gives every folder one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace stavel::smoke
