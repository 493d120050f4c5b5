// The one object that holds the state of a running application: paths the
// commands may touch, settings, recent list, playback setups, the compile and
// watch services, the live preview, the event sink and the unsaved mark.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stavel/agents/registry.hpp"
#include "stavel/engrave/compile_service.hpp"
#include "stavel/base/guarded.hpp"
#include "stavel/engrave/live.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/score_path.hpp"
#include "stavel/session/playback.hpp"
#include "stavel/session/recent.hpp"
#include "stavel/session/settings.hpp"
#include "stavel/session/studio_event.hpp"
#include "stavel/engrave/watcher.hpp"

namespace stavel::session {

inline constexpr std::size_t kKeptOutcomes = 8;

struct StudioPaths {
  std::string data_folder;
  std::string documents_folder;
  std::optional<std::string> runtime_folder;
  std::optional<std::string> open_folder;
  std::optional<std::string> scores_root;
  std::optional<std::string> scores_folder;
  // The program the agents run to compile a score in the sandbox.
  std::optional<std::string> check_program;
};

class Studio {
 public:
  // Never fails on account of the state files: what cannot be read is left
  // at its default.
  static Task<std::shared_ptr<Studio>> load(asio::any_io_executor executor, StudioPaths paths);
  Task<void> shutdown();

  void emit(StudioEvent event);
  // Replaces the page's channel; nothing is replayed to the new one.
  void set_sink(StudioSink sink);

  void set_dirty(bool dirty) { dirty_.store(dirty, std::memory_order_release); }
  bool dirty() const { return dirty_.load(std::memory_order_acquire); }
  // For a reader that polls it, as the unsaved-changes prompt does.
  const std::atomic<bool>& dirty_flag() const { return dirty_; }

  // The last outcome kept for this root, if any.
  std::optional<engrave::CompileOutcome> last_outcome(const std::string& root);
  // Is the configured LilyPond usable; rebuilds the child search path. Once
  // it is, the warm workers of the expected scores start.
  Task<engrave::LilyPondStatus> lilypond_check();
  // Scores named at launch: their warm workers start at the first LilyPond
  // check that finds it ready, while the page loads, rather than with their
  // first preview.
  void expect_scores(std::vector<std::string> roots);
  std::optional<std::string> configured_lilypond_path() const;
  // One agent program's status under the current settings and search path.
  Task<agents::AgentStatus> agent_status(agents::AgentKind kind);
  // The open folder as text, if any.
  std::optional<std::string> open_folder_text() const;

  base::Guarded<engrave::PathState> path_state;
  SettingsStore settings;
  PlaybackStore playback;
  RecentStore recent;
  const std::string documents_folder;
  const std::shared_ptr<engrave::SharedSearchPath> child_path;
  std::shared_ptr<engrave::CompileService> compile;
  std::shared_ptr<engrave::LivePreview> live;
  std::shared_ptr<engrave::FileWatcher> watcher;
  std::shared_ptr<agents::AgentChats> agents;
  base::Guarded<std::optional<std::string>> chosen_lilypond_path;
  // The file the page showed last, for a page that comes back after a reload
  // or a crash of its web process.
  base::Guarded<std::optional<std::string>> shown_file;
  const std::string scores_folder;
  const std::optional<std::string> given_scores_root;
  std::atomic<bool> missing_lilypond{false};
  const asio::any_io_executor executor;
  // Our own folder for the work folders of compiles (removed at shutdown),
  // so that a sandboxed warm worker may write in it and nowhere else in /tmp.
  const std::optional<std::string> work_base;

 private:
  struct Parts;
  Studio(Parts parts);
  void on_compile_event(engrave::CompileEvent event);

  std::mutex outcomes_mutex_;
  std::deque<engrave::CompileOutcome> recent_outcomes_;
  std::mutex sink_mutex_;
  std::optional<StudioSink> sink_;
  std::atomic<bool> dirty_{false};
  std::mutex expected_mutex_;
  std::vector<std::string> expected_;
};

// Opening a score or a folder: the path state, the recent list, the listing.
Task<engrave::Opened> open_file_path(std::shared_ptr<Studio> studio, std::string file);
Task<engrave::Opened> open_folder_path(std::shared_ptr<Studio> studio, std::string folder,
                                       std::optional<std::string> file);
const std::vector<std::string>& source_extensions();

}  // namespace stavel::session
