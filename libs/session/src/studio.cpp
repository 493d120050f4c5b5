/*
 * Builds the Studio, connects its services to each other and takes them down again. Studio::load
 * reads the saved state, makes a private work folder and creates the compile, preview, watcher and
 * agent services; their hooks reach the Studio through a shared cell that is filled last. After
 * that, compile results come in through on_compile_event, which records them and passes them on
 * with emit to whatever sink is set. The open functions at the end set the open folder that the
 * score_list hook scans. shutdown stops the services before it removes the work folder they may
 * still be using.
 */
#include "stavel/session/studio.hpp"
#include "stavel/base/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stavel/agents/command_line.hpp"
#include "stavel/agents/programs.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/engrave/files.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/session/score_check.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::session {
namespace {

// A task of its own that holds the watcher until it ends.
Task<void> watch_score(std::shared_ptr<engrave::FileWatcher> watcher, std::string root) {
  auto pending = watcher->watch_score(std::move(root));
  co_await std::move(pending);
}

constexpr std::string_view kWorkBasePrefix = "stavel-studio-";
constexpr std::string_view kLockName = ".lock";

// Our private folder is locked for as long as we run: the lock is held by a
// descriptor that stays open until the process ends, however it ends.
void lock_work_base(const std::string& folder) {
  const std::string lock = base::join_path(folder, kLockName);
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a child program that
  // inherited the descriptor could keep the folder locked after we are gone. O_NOFOLLOW refuses a
  // symbolic link in place of the lock file.
  const int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) close(fd);
}

// Folders of ours in `temp` that no running program holds: left by a run
// that was killed, or ended while an export was under way. A folder without
// a lock is taken only when it is a minute old, as one may just be starting.
void remove_stale_work_bases(const std::string& temp) {
  DIR* dir = opendir(temp.c_str());
  if (!dir) return;
  // Names are gathered first and removed after the loop, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> stale;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kWorkBasePrefix)) continue;
    const std::string folder = base::join_path(temp, name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with our prefix is passed over, as are plain
    // files and folders of other users.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    const std::string lock = base::join_path(folder, kLockName);
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Only a lock file that does not exist counts as "no lock"; any other error leaves the
      // folder alone. Without a lock, a folder changed 30 seconds ago stays and one changed 61
      // seconds ago goes.
      if (errno == ENOENT && now - st.st_mtime > 60) stale.push_back(folder);
      continue;
    }
    // Getting the lock proves that no running program holds it. LOCK_NB makes a held lock fail at
    // once instead of stalling the sweep until the other program ends.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(folder);
    close(fd);
  }
  closedir(dir);
  for (const std::string& folder : stale) {
    // With an error code remove_all does not throw for a file it cannot delete, so one stubborn
    // folder does not stop the others from being removed.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) base::log::warning("a stale work folder could not be removed: " + folder);
  }
}

}  // namespace

// A set-once slot through which the services reach the Studio, so that none
// of them holds it by itself; empty while the Studio is being loaded and once
// it is gone. Weak, since the Studio owns the services whose hooks hold the
// cell: a strong hold would be a cycle that keeps every Studio alive.
class StudioCell {
 public:
  // The caller gets a strong hold, so the Studio cannot go away while a hook is using it, even
  // across a co_await. Hooks must test for null and give a fallback.
  std::shared_ptr<Studio> get() const {
    std::lock_guard lock(mutex_);
    return studio_.lock();
  }
  void fill(const std::shared_ptr<Studio>& studio) {
    std::lock_guard lock(mutex_);
    if (!filled_) studio_ = studio;
    filled_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Studio> studio_;
  // Kept apart from the pointer because an expired weak pointer looks the same as one never set;
  // with the flag, the slot cannot be filled again after the Studio is gone.
  bool filled_ = false;
};

// What load gathers step by step before there is a Studio; the constructor then moves each part
// into its member. `work_base` stays unset when no private folder could be made.
struct Studio::Parts {
  engrave::PathState path_state;
  std::string settings_path;
  Settings settings;
  std::string playback_path;
  std::vector<PlaybackEntry> playback;
  std::string recent_path;
  std::vector<RecentEntry> recent;
  std::string documents_folder;
  std::shared_ptr<engrave::SharedSearchPath> child_path;
  std::shared_ptr<engrave::CompileService> compile;
  std::shared_ptr<engrave::LivePreview> live;
  std::shared_ptr<engrave::FileWatcher> watcher;
  std::shared_ptr<agents::AgentChats> agents;
  std::string scores_folder;
  std::optional<std::string> given_scores_root;
  asio::any_io_executor executor;
  std::optional<std::string> work_base;
};

Studio::Studio(Parts p)
    : path_state(std::move(p.path_state)),
      settings(std::move(p.settings_path), std::move(p.settings)),
      playback(std::move(p.playback_path), std::move(p.playback)),
      recent(std::move(p.recent_path), std::move(p.recent)),
      documents_folder(std::move(p.documents_folder)),
      child_path(std::move(p.child_path)),
      compile(std::move(p.compile)),
      live(std::move(p.live)),
      watcher(std::move(p.watcher)),
      agents(std::move(p.agents)),
      scores_folder(std::move(p.scores_folder)),
      given_scores_root(std::move(p.given_scores_root)),
      executor(std::move(p.executor)),
      work_base(std::move(p.work_base)) {}

Task<std::shared_ptr<Studio>> Studio::load(asio::any_io_executor executor, StudioPaths paths) {
  // The hooks below are made before the Studio exists, so they capture this cell and look the
  // Studio up at each call.
  auto cell = std::make_shared<StudioCell>();
  Parts p;
  p.executor = executor;
  p.settings_path = base::join_path(paths.data_folder, settings_file_name);
  p.settings = co_await load_settings(p.settings_path);
  p.playback_path = base::join_path(paths.data_folder, playback_file_name);
  p.playback = co_await load_playback(p.playback_path);
  p.recent_path = base::join_path(paths.data_folder, recent_file_name);
  p.recent = co_await load_recent(p.recent_path);

  const char* path_env = std::getenv("PATH");
  std::optional<std::string_view> path_value;
  // A PATH that is not valid UTF-8 is treated as if it were not set.
  if (path_env && base::is_valid_utf8(path_env)) path_value = path_env;
  p.child_path = std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs(std::nullopt, path_value));

  auto accelerator = std::make_shared<engrave::Accelerator>(paths.runtime_folder, p.child_path);
  std::string temp = std::filesystem::temp_directory_path().string();
  // Capturing `temp` by reference holds because it lives in this coroutine's frame, and the sweep
  // is awaited before load goes on.
  std::function<void()> sweep = [&temp] { remove_stale_work_bases(temp); };
  co_await base::on_blocking(std::move(sweep));
  std::string private_base = base::join_path(temp, std::string(kWorkBasePrefix) + "XXXXXX");
  // mkdtemp replaces the six X's in the string itself, so private_base then holds the real name.
  // If it fails, the compiler works directly in the temp folder and shutdown has no folder to
  // remove.
  if (mkdtemp(private_base.data())) {
    lock_work_base(private_base);
    p.work_base = private_base;
  }
  auto compiler = std::make_shared<engrave::Compiler>(p.work_base.value_or(temp), p.child_path, accelerator);
  auto live_state = std::make_shared<engrave::LiveState>();

  engrave::CompileServiceHooks hooks;
  hooks.score_list = [cell]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto studio = cell->get();
    if (!studio) co_return out;
    const auto folder = studio->path_state.with([](engrave::PathState& s) { return s.open_folder; });
    if (!folder) co_return out;
    engrave::FolderListing listing = co_await engrave::scan_folder(*folder);
    for (auto& f : listing.files) out.push_back(std::move(f.path));
    co_return out;
  };
  hooks.event_sink = [cell](engrave::CompileEvent event) {
    if (auto studio = cell->get()) studio->on_compile_event(std::move(event));
  };
  hooks.lilypond_path = [cell]() -> std::optional<std::string> {
    auto studio = cell->get();
    return studio ? studio->configured_lilypond_path() : std::nullopt;
  };
  // Reads the live state directly instead of through the cell: the same object is handed to the
  // preview below, so the compiler sees the unsaved texts kept there.
  hooks.unsaved_texts = [live_state] { return std::optional<base::PathTextMap>(live_state->unsaved_texts()); };
  hooks.set_found_lilypond = [cell](std::optional<std::string> path) {
    if (auto studio = cell->get()) studio->chosen_lilypond_path.with([&](auto& p) { p = std::move(path); });
  };
  // The acquire load pairs with the release stores in on_compile_event.
  hooks.missing_lilypond = [cell] {
    auto studio = cell->get();
    return studio && studio->missing_lilypond.load(std::memory_order_acquire);
  };
  hooks.path_state = [cell] {
    auto studio = cell->get();
    return studio ? studio->path_state.copy() : engrave::PathState{};
  };
  hooks.files_changed = [cell](std::vector<engrave::FileChange> changes) {
    if (auto studio = cell->get()) studio->emit(studio_event::FilesChanged{std::move(changes)});
  };
  hooks.watched_root = [cell]() -> std::optional<std::string> {
    auto studio = cell->get();
    return studio ? studio->watcher->root() : std::nullopt;
  };
  p.compile = std::make_shared<engrave::CompileService>(executor, compiler, p.child_path, std::move(hooks));
  // An export's folder lies in ours too, so that a stale one goes with it.
  if (p.work_base) p.compile->set_temp_base(*p.work_base);
  p.live = std::make_shared<engrave::LivePreview>(executor, p.compile, live_state);
  p.watcher =
      engrave::FileWatcher::create(executor, [cell](std::vector<engrave::FileChange> changes, bool affects_score) {
        if (auto studio = cell->get()) studio->compile->on_watch_event(std::move(changes), affects_score);
      });

  agents::AgentServices services;
  services.publish = [cell](agents::ChatEvent event) {
    if (auto studio = cell->get()) studio->emit(studio_event::Chat{agents::chat_event_json(event)});
  };
  services.status = [cell](agents::AgentKind kind) -> Task<agents::AgentStatus> {
    auto studio = cell->get();
    agents::AgentStatus status;
    status.id = kind;
    // The answer when the Studio is not there; otherwise the whole status is replaced by the real
    // one.
    status.state = agents::AgentState::Missing;
    if (studio) status = co_await studio->agent_status(kind);
    co_return status;
  };
  services.lilypond = [cell, check_program = paths.check_program]() -> Task<agents::LilyPondForAgents> {
    agents::LilyPondForAgents out;
    auto studio = cell->get();
    if (!studio) co_return out;
    // A path found by an earlier compile is used as it is, which spares a new check.
    out.path = studio->chosen_lilypond_path.copy();
    if (!out.path) {
      // Before any compile nothing was found yet: look now.
      engrave::LilyPondStatus status = co_await studio->lilypond_check();
      if (status.state == engrave::LilyPondState::Ready && status.path) out.path = base::lossy_utf8(*status.path);
    }
    // The check command is offered only when a check program was given and a usable bwrap is found
    // on the search path; otherwise it stays unset.
    if (check_program) {
      const std::string search = studio->child_path->get();
      const std::optional<std::string> bwrap = co_await engrave::usable_bwrap(search);
      if (bwrap) out.check_command = check_score_command(*check_program);
    }
    co_return out;
  };
  // Needs the search path but not the Studio, so it holds that shared object itself. The path is
  // read at each call, so a later change to it is picked up.
  services.environment = [child_path = p.child_path]() -> Task<agents::EnvMap> {
    const std::string search = co_await agents::agent_search_path(child_path->get());
    co_return agents::agent_environment(search, agents::environment_snapshot());
  };
  services.scratch_folder = [] { return agents::agent_scratch_folder(); };
  p.agents = std::make_shared<agents::AgentChats>(executor, base::join_path(paths.data_folder, "chats.json"),
                                                  std::move(services));

  p.path_state.open_folder = paths.open_folder;
  // The path state gets the absolute form, while given_scores_root keeps the root as it was passed
  // in.
  if (paths.scores_root) p.path_state.scores_root = base::absolutize(*paths.scores_root);
  p.given_scores_root = paths.scores_root;
  p.scores_folder =
      paths.scores_folder ? *paths.scores_folder : base::join_path(paths.documents_folder, "Stavel Studio");
  p.documents_folder = paths.documents_folder;

  auto studio = std::shared_ptr<Studio>(new Studio(std::move(p)));
  // From here on the hooks find the Studio. Until now they answered as if nothing were open: no
  // scores, an empty path state, and events dropped.
  cell->fill(studio);
  co_return studio;
}

// The order matters: agents are stopped before their store is flushed, the watcher and the preview
// end before the compile service, and the work folder goes last, since compiles write into it. The
// coroutine uses `this`, so the caller must keep the Studio alive until it ends.
Task<void> Studio::shutdown() {
  // Every running agent turn is signalled, and the chat entries that a paced
  // save left for later are written.
  agents::stop_all_running_agents(*agents);
  co_await base::on_blocking([this] { agents->store.flush(); });
  watcher->close();
  live->shutdown();
  co_await compile->shutdown();
  if (work_base) {
    // A cancelled run may still be clearing its own work folder in here while
    // its LilyPond group dies: the removal is tried again for a moment.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    std::error_code ec;
    // Up to 40 tries with pauses of 50 ms, so about two seconds at most. The timer is awaited,
    // which leaves the executor free for the runs that are still ending.
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::filesystem::remove_all(*work_base, ec);
      // Looks at the folder itself instead of the removal's error: what counts is whether it is
      // gone.
      if (!std::filesystem::exists(*work_base, ec)) break;
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (std::filesystem::exists(*work_base, ec)) base::log::warning("work folder left behind: " + *work_base);
  }
}

void Studio::emit(StudioEvent event) {
  // The sink is called under the lock, so events from several threads reach it one at a time, and
  // once set_sink returns on another thread the old sink is no longer running. A sink should
  // therefore not call emit or set_sink itself. With no sink set, the event is dropped.
  std::lock_guard lock(sink_mutex_);
  if (sink_) (*sink_)(std::move(event));
}

void Studio::set_sink(StudioSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::optional<std::string> Studio::configured_lilypond_path() const {
  return engrave::configured_lilypond_path(settings.get().lilypond_path);
}

// Reads the stored choice afresh on each call, so changed settings count from the next check on.
// The member pointer picks the agent's slot; an agent without an entry gives an empty choice.
Task<agents::AgentStatus> Studio::agent_status(agents::AgentKind kind) {
  const AgentSettings stored = agent_settings(
      settings.get(), kind == agents::AgentKind::Claude ? &AgentsSettings::claude : &AgentsSettings::codex);
  const std::string search = co_await agents::agent_search_path(child_path->get());
  agents::AgentChoice choice{stored.path, stored.model};
  agents::AgentStatus status = co_await agents::check_agent(kind, std::move(choice), search);
  co_return status;
}

// Meant as text: where the folder's name is not valid UTF-8 the result differs from the real path,
// which stays in path_state.
std::optional<std::string> Studio::open_folder_text() const {
  auto folder = path_state.with([](const engrave::PathState& s) { return s.open_folder; });
  if (!folder) return std::nullopt;
  return base::lossy_utf8(*folder);
}

// Checks LilyPond with the current search path and settings, lets the compile service take over
// the result, and on Ready starts warming up the scores left by expect_scores. On any other state
// those scores stay waiting for a later check.
Task<engrave::LilyPondStatus> Studio::lilypond_check() {
  engrave::LilyPondStatus status = co_await engrave::check_lilypond(child_path->get(), configured_lilypond_path());
  status = compile->update_child_path(std::move(status));
  if (status.state == engrave::LilyPondState::Ready) {
    std::vector<std::string> roots;
    {
      std::lock_guard lock(expected_mutex_);
      // The swap empties the list under the lock, so two checks at the same time cannot warm up
      // the same scores twice.
      roots.swap(expected_);
    }
    // After the search path is settled: the worker's key depends on it.
    for (auto& root : roots)
      asio::co_spawn(
          executor,
          [](std::shared_ptr<engrave::CompileService> service, std::string r) -> Task<void> {
            // The service and the root are parameters, not captures: parameters are kept in the
            // coroutine's frame, while captures would vanish with the temporary lambda before the
            // task is done.
            co_await service->warm_up(std::move(r));
          }(compile, std::move(root)),
          asio::detached);
  }
  co_return status;
}

// Replaces the roots of an earlier call instead of adding to them. They wait here until
// lilypond_check finds LilyPond ready. Of "a.ly", "B.LY" and "c.ily" the first two are kept.
void Studio::expect_scores(std::vector<std::string> roots) {
  // Only a root score has a worker of its own; an include's root is not
  // known before it is opened.
  std::erase_if(roots, [](const std::string& r) { return base::lowercase_extension(r) != ".ly"; });
  std::lock_guard lock(expected_mutex_);
  expected_ = std::move(roots);
}

// Returns a copy, so the caller needs no lock. on_compile_event keeps at most one outcome for a
// root, so the first match is the latest one.
std::optional<engrave::CompileOutcome> Studio::last_outcome(const std::string& root) {
  std::lock_guard lock(outcomes_mutex_);
  for (const auto& o : recent_outcomes_)
    if (base::same_path(o.root_file, root)) return o;
  return std::nullopt;
}

void Studio::on_compile_event(engrave::CompileEvent event) {
  if (const auto* outcome = std::get_if<engrave::CompileOutcome>(&event)) {
    // Without a root there is no file to remember or to watch, so such an outcome only clears the
    // missing_lilypond flag.
    if (outcome->state != engrave::CompileState::NoRoot) {
      {
        std::lock_guard lock(outcomes_mutex_);
        // The old outcome of the same root is removed and the new one goes to the back: after A, B
        // and A again the list is B, A. When it grows too long, the root compiled longest ago is
        // dropped first.
        std::erase_if(recent_outcomes_, [&](const engrave::CompileOutcome& o) {
          return base::same_path(o.root_file, outcome->root_file);
        });
        recent_outcomes_.push_back(*outcome);
        while (recent_outcomes_.size() > kKeptOutcomes) recent_outcomes_.pop_front();
      }
      asio::co_spawn(executor, watch_score(watcher, outcome->root_file), asio::detached);
      missing_lilypond.store(outcome->state == engrave::CompileState::NoLilypond, std::memory_order_release);
    } else {
      missing_lilypond.store(false, std::memory_order_release);
    }
  }
  // `outcome` points into `event`, so the move has to come last. The outcomes lock is released by
  // now, so a sink may call last_outcome.
  emit(studio_event::Compile{std::move(event)});
}

// Opening a file opens its folder too: "/music/trio.ly" is added to the open files, then "/music"
// is opened with that file named in the result.
Task<engrave::Opened> open_file_path(std::shared_ptr<Studio> studio, std::string file) {
  const std::string path = base::absolutize(file);
  studio->path_state.with([&](engrave::PathState& s) { s.open_files.insert(path); });
  co_return co_await open_folder_path(studio, base::parent_or_root(path), path);
}

Task<engrave::Opened> open_folder_path(std::shared_ptr<Studio> studio, std::string folder,
                                       std::optional<std::string> file) {
  const std::string f = base::absolutize(folder);
  // Set before the folder is scanned, so the hooks already work with the new folder while the scan
  // runs.
  studio->path_state.with([&](engrave::PathState& s) { s.open_folder = f; });
  // One co_await per statement: g++ 12 miscompiles it inside ?: and conditions.
  const std::string entry = file ? *file : f;
  // The recent list gets one entry for each opening: the file if one was named, otherwise the
  // folder.
  const RecentKind kind = file ? RecentKind::file : RecentKind::folder;
  Result<Unit> added = co_await recent_add(studio->recent, entry, kind);
  // The folder opens all the same; only the list misses it.
  if (!added) base::log::warning(added.error());
  engrave::FolderListing listing = co_await engrave::scan_folder(f);
  co_return engrave::Opened{std::move(listing), std::move(file)};
}

// The extensions carry no dot, unlike the ".ly" that expect_scores compares with. The list is
// built once and lives until the program ends, so the reference may be kept.
const std::vector<std::string>& source_extensions() {
  static const std::vector<std::string> extensions{"ly", "ily", "lyi"};
  return extensions;
}

}  // namespace stavel::session
