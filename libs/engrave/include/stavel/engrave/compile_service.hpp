// The one way the rest of the system asks for engraving: root resolution,
// queued previews per root, shared PDF exports, and recompiles when
// LilyPond or the score's files change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "stavel/engrave/compiler.hpp"
#include "stavel/engrave/live.hpp"
#include "stavel/engrave/live_queue.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/base/oneshot.hpp"
#include "stavel/engrave/outcome.hpp"
#include "stavel/engrave/score_path.hpp"
#include "stavel/engrave/watcher.hpp"

namespace stavel::engrave {

struct CompileStarted {
  std::string root;
};
using CompileEvent = std::variant<CompileStarted, CompileOutcome>;

enum class PdfState : std::uint8_t { Ok, Failed, NoLilypond, Error };

struct ExportedFile {
  std::string name;
  std::shared_ptr<const std::string> bytes;
};

struct PdfOutcome {
  PdfState state = PdfState::Ok;
  std::string root_file;
  std::vector<ExportedFile> files;
  std::uint64_t error_count = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> message;
  // The message is a notice, not why there is no PDF.
  bool message_is_notice = false;
};

// The JSON the page receives from compile_pdf; fails on a path that is not UTF-8.
std::optional<std::string> pdf_outcome_json(const PdfOutcome& outcome);

using SharedExport = std::shared_ptr<base::SharedResult<PdfOutcome>>;

// What the service needs of the Studio, wired when the Studio loads.
struct CompileServiceHooks {
  std::function<Task<std::vector<std::string>>()> score_list;  // sources of the open folder
  std::function<void(CompileEvent)> event_sink;
  std::function<std::optional<std::string>()> lilypond_path;
  std::function<std::optional<base::PathTextMap>()> unsaved_texts;
  // The LilyPond last found ready, or none.
  std::function<void(std::optional<std::string>)> set_found_lilypond;
  // Whether the last finished compile found no LilyPond.
  std::function<bool()> missing_lilypond;
  // For changes made outside the editor: which paths count, where the report
  // goes, and the root score the folder watcher follows.
  std::function<PathState()> path_state;
  std::function<void(std::vector<FileChange>)> files_changed;
  std::function<std::optional<std::string>()> watched_root;
};

class CompileService : public LiveCompiler, public std::enable_shared_from_this<CompileService> {
 public:
  CompileService(asio::any_io_executor executor, std::shared_ptr<Compiler> compiler,
                 std::shared_ptr<SharedSearchPath> search_path, CompileServiceHooks hooks);

  // A preview of `root`; never waits for the compile. With `newer_text` (the
  // live preview's requests) a running preview of the root that would hold
  // the newer text back for long is cut short.
  OutcomeReceiver request(const std::string& root, bool newer_text = false);
  // Starts the warm worker that a preview of `root` would use, so that the
  // first preview does not wait for LilyPond to start.
  Task<void> warm_up(std::string root);
  Task<std::optional<std::string>> resolve_root(std::string file);
  Task<std::optional<CompileOutcome>> compile_request_task(std::string file);
  SharedExport spawn_export_job(const std::string& root);
  LilyPondStatus update_child_path(LilyPondStatus status);
  // The folder watcher's change handler.
  void on_watch_event(std::vector<FileChange> changes, bool recompile);
  std::optional<std::string> latest_root() override;
  Task<std::optional<std::string>> resolve_root_job(std::string file) override { return resolve_root(std::move(file)); }
  Task<std::optional<CompileOutcome>> request_job(std::string root) override;
  Task<void> shutdown();

  const std::shared_ptr<Compiler>& compiler() const { return compiler_; }
  const std::shared_ptr<SharedSearchPath>& search_path() const { return search_path_; }
  const asio::any_io_executor& executor() const { return executor_; }
  // Where exports make their temporary folders; the system's by default.
  void set_temp_base(std::string folder) { temp_base_ = std::move(folder); }

 private:
  // A preview's request of `root`, without unsaved texts.
  CompileRequest preview_request(const std::string& root);
  Task<std::optional<CompileOutcome>> preview_compile(std::string root);
  Task<std::optional<PdfOutcome>> export_compile(std::string root, std::uint64_t id);
  void emit(CompileEvent event);

  asio::any_io_executor executor_;
  std::shared_ptr<Compiler> compiler_;
  std::shared_ptr<SharedSearchPath> search_path_;
  CompileServiceHooks hooks_;
  std::optional<std::string> temp_base_;
  std::shared_ptr<LiveQueue> queue_;
  std::mutex latest_mutex_;
  std::optional<std::string> latest_root_;
  struct CachedExport {
    std::uint64_t id;
    SharedExport job;
  };
  std::mutex export_mutex_;
  std::unordered_map<std::string, CachedExport, base::PathHash, base::PathEqual> export_cache_;
};

// The compiler's two operations: SVG pages with point-and-click links, and
// PDF (or MIDI only) into an output folder.
Task<CompileResult> preview_job(Compiler& compiler, CompileRequest request);
Task<CompileJobResult> export_job(Compiler& compiler, CompileRequest request, std::optional<std::string> output_folder,
                                  bool midi_only);

// The playback map from LilyPond's side files; none unless the timing file
// holds the events and bars of its first score.
std::optional<PlaybackTiming> read_playback_timing(const std::string& timing_text,
                                                   const std::optional<std::string>& words_text);

}  // namespace stavel::engrave
