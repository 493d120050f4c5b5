/*
 * Compiles scores for the live preview and for PDF export and turns the results into outcomes. A
 * preview request passes through the queue to preview_compile, which runs the compiler, reads the
 * log, pages, MIDI and timing, and emits events. Exports bypass the queue and are shared per root
 * through a cache, which the next preview of that root clears. One mutex guards the latest root
 * and another the export cache. The service must be owned by a shared_ptr, since its jobs reach it
 * through weak_from_this and shared_from_this.
 */
#include "stavel/engrave/compile_service.hpp"

#include <stdlib.h>

#include <asio/detached.hpp>

#include "stavel/base/base64.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "parse.hpp"
#include "stavel/engrave/root_file.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {
namespace {

const char* pdf_state_text(PdfState state) {
  switch (state) {
    case PdfState::Ok: return "ok";
    case PdfState::Failed: return "failed";
    case PdfState::NoLilypond: return "no-lilypond";
    case PdfState::Error: return "error";
  }
  return "error";
}

CompileOutcome failed_call(const std::string& root, const CompileError& error) {
  CompileOutcome o;
  o.state = error.kind == CompileError::Kind::LilypondUnusable ? CompileState::NoLilypond : CompileState::Error;
  o.root_file = root;
  o.message = error.message;
  return o;
}

// Gives every export its own number, so that a finished one can tell whether the cache entry for
// its root is still its own.
std::atomic<std::uint64_t> next_export_id{1};

}  // namespace

// Gives nothing when the root's path cannot be written as a JSON string. File names and the
// message are first made valid UTF-8, with losses where needed.
std::optional<std::string> pdf_outcome_json(const PdfOutcome& o) {
  std::string s = "{\"state\":\"";
  s += pdf_state_text(o.state);
  s += "\",\"rootFile\":";
  if (!base::append_json_string(s, o.root_file)) return std::nullopt;
  s += ",\"files\":[";
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    if (i) s += ',';
    s += "{\"name\":";
    base::append_json_string(s, base::lossy_utf8(o.files[i].name));
    s += ",\"data\":\"" + base::base64_encode(*o.files[i].bytes) + "\"}";
  }
  s += "],\"errorCount\":" + std::to_string(o.error_count) + ",\"durationMs\":" + std::to_string(o.duration_ms);
  if (o.message) {
    s += ",\"message\":";
    base::append_json_string(s, base::lossy_utf8(*o.message));
  }
  return s + "}";
}

// Expects an array whose first element is an object with the arrays "events" and "bars"; text that
// does not parse counts as null and gives nothing. "staves" and the words are optional:
// [{"events":[],"bars":[]}] gives a timing with empty lists.
std::optional<PlaybackTiming> read_playback_timing(const std::string& timing_text,
                                                   const std::optional<std::string>& words_text) {
  const Json timing = base::parse_json(timing_text).value_or(Json());
  if (!timing.is_array() || timing.empty() || !timing[0].is_object()) return std::nullopt;
  const Json& first = timing[0];
  const auto events = first.find("events"), bars = first.find("bars"), staves = first.find("staves");
  if (events == first.end() || !events->is_array() || bars == first.end() || !bars->is_array()) return std::nullopt;
  PlaybackTiming out;
  out.events.assign(events->begin(), events->end());
  out.bars.assign(bars->begin(), bars->end());
  if (staves != first.end() && staves->is_array()) out.staves.assign(staves->begin(), staves->end());
  if (words_text) {
    const Json words = base::parse_json(*words_text).value_or(Json());
    // Words of another shape leave the lyrics empty but do not cost the timing.
    if (words.is_array() && !words.empty() && words[0].is_array()) out.lyrics.assign(words[0].begin(), words[0].end());
  }
  return out;
}

namespace {

// Shared by warm_up and preview_job: the arguments here become the warm worker's own, so a worker
// started in advance must get the same ones as the preview that will use it.
CompileJobOptions preview_options(const Compiler& compiler, const std::string& root) {
  CompileJobOptions options;
  options.mode_args = {"--svg", "-dpoint-and-click"};
  if (const auto& runtime = compiler.accelerator()->runtime_folder())
    // LilyPond reads the option's value as Scheme: a bare path ends at its first space.
    options.mode_args.push_back("-dinclude-settings=" +
                                scheme_string_literal(base::lossy_utf8(base::join_path(*runtime, "settings.ly"))));
  // The compiler keeps one running job for each key: a new preview of the same root cancels the
  // one before it.
  options.key = base::absolutize(root);
  // Lets the compiler engrave unsaved text, use a warm worker and keep the work folder after the
  // job, so that its files can still be read.
  options.preview = true;
  return options;
}

}  // namespace

Task<CompileResult> preview_job(Compiler& compiler, CompileRequest request) {
  // Built before the request is moved away, as it needs the root.
  CompileJobOptions options = preview_options(compiler, request.root);
  auto job = co_await compiler.compile_job(std::move(request), std::move(options));
  co_return std::move(job.result);
}

// Exports into the given folder, or next to the root when there is none. The copies are named in
// the job's exported list.
Task<CompileJobResult> export_job(Compiler& compiler, CompileRequest request, std::optional<std::string> output_folder,
                                  bool midi_only) {
  const std::string root = base::absolutize(request.root);
  CompileJobOptions options;
  options.output_folder = output_folder ? base::absolutize(*output_folder) : base::parent_or_root(root);
  // A path cannot contain a NUL, so this key never equals a preview's: an export and a preview of
  // one root do not cancel each other, nor do a PDF and a MIDI export.
  options.key = root + std::string(1, '\0') + (midi_only ? "midi" : "pdf");
  options.mode_args = midi_only ? std::vector<std::string>{"-dno-print-pages"}
                                : std::vector<std::string>{"--pdf", "-dno-point-and-click"};
  options.midi_only = midi_only;
  auto job = co_await compiler.compile_job(std::move(request), std::move(options));
  if (job.result) {
    // The work folder of an export is removed when the job ends, so these paths would lead
    // nowhere.
    job.result->page_files.clear();
    job.result->midi_files.clear();
  }
  co_return job;
}

CompileService::CompileService(asio::any_io_executor executor, std::shared_ptr<Compiler> compiler,
                               std::shared_ptr<SharedSearchPath> search_path, CompileServiceHooks hooks)
    : executor_(executor),
      compiler_(std::move(compiler)),
      search_path_(std::move(search_path)),
      hooks_(std::move(hooks)),
      queue_(std::make_shared<LiveQueue>(executor)) {}

void CompileService::emit(CompileEvent event) {
  if (hooks_.event_sink) hooks_.event_sink(std::move(event));
}

std::optional<std::string> CompileService::latest_root() {
  std::lock_guard lock(latest_mutex_);
  return latest_root_;
}

// Queues a preview and remembers its root as the latest. With newer_text the queue also gets a way
// to ask the running preview of this root to give way, which it does only when its token's judge
// finds that worthwhile.
OutcomeReceiver CompileService::request(const std::string& root, bool newer_text) {
  {
    std::lock_guard lock(latest_mutex_);
    latest_root_ = root;
  }
  // Weak, so that a waiting job does not keep the service alive; if the service is gone when its
  // turn comes, the job ends with nothing. Once started, it holds the service until the compile is
  // over.
  std::weak_ptr<CompileService> weak = weak_from_this();
  GiveWay give_way;
  if (newer_text) {
    // The preview's key is its root, made absolute (preview_job).
    give_way = [compiler = std::weak_ptr<Compiler>(compiler_), key = base::absolutize(root)] {
      auto c = compiler.lock();
      return c && c->give_way(key);
    };
  }
  return queue_->submit(
      root,
      [weak, root]() -> Task<std::optional<CompileOutcome>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->preview_compile(root);
      },
      std::move(give_way));
}

// The live preview's road in: each of its requests brings newer text.
Task<std::optional<CompileOutcome>> CompileService::request_job(std::string root) {
  auto receiver = request(root, true);
  co_return co_await receiver.wait();
}

// Finds the score to compile for a file. A .ly file, in any letter case, is its own root; for
// another file first_root_file gets the candidates, the latest root ahead of the listed scores,
// each path once.
Task<std::optional<std::string>> CompileService::resolve_root(std::string file) {
  if (base::lowercase_extension(file) == ".ly") co_return file;
  std::vector<std::string> candidates;
  base::PathSet seen;
  if (auto latest = latest_root()) {
    seen.insert(*latest);
    candidates.push_back(*latest);
  }
  if (hooks_.score_list) {
    std::vector<std::string> scores = co_await hooks_.score_list();
    // insert copies the path before it is moved into the candidates; swapping the two would record
    // an emptied string.
    for (auto& path : scores)
      if (base::lowercase_extension(path) == ".ly" && seen.insert(path).second) candidates.push_back(std::move(path));
  }
  std::optional<base::PathTextMap> unsaved = hooks_.unsaved_texts ? hooks_.unsaved_texts() : std::nullopt;
  co_return co_await first_root_file(file, std::move(candidates), std::move(unsaved));
}

Task<std::optional<CompileOutcome>> CompileService::compile_request_task(std::string file) {
  file = base::absolutize(file);
  auto root = co_await resolve_root(file);
  if (!root) {
    CompileOutcome outcome;
    outcome.state = CompileState::NoRoot;
    outcome.root_file = file;
    // No preview runs in this case, so preview_compile, which emits the other outcomes, cannot
    // report it.
    emit(outcome);
    co_return outcome;
  }
  auto receiver = request(*root);
  co_return co_await receiver.wait();
}

// Carries no unsaved texts: preview_compile adds them, while warm_up needs none, as the worker
// does not depend on them.
CompileRequest CompileService::preview_request(const std::string& root) {
  CompileRequest request;
  request.root = root;
  request.lilypond_path = hooks_.lilypond_path ? hooks_.lilypond_path() : std::nullopt;
  request.acceleration = Acceleration::WarmWorker;
  return request;
}

Task<void> CompileService::warm_up(std::string root) {
  co_await compiler_->warm_up(preview_request(root), preview_options(*compiler_, root));
}

// Runs one preview to its end. A cancelled one returns nothing and emits nothing after its
// CompileStarted; any other result, a failed call included, is both emitted and returned.
Task<std::optional<CompileOutcome>> CompileService::preview_compile(std::string root) {
  {
    std::lock_guard lock(export_mutex_);
    // The score may have changed, so the next export must start afresh. An export still running
    // goes on for those who hold its job.
    export_cache_.erase(root);
  }
  std::optional<base::PathTextMap> unsaved = hooks_.unsaved_texts ? hooks_.unsaved_texts() : std::nullopt;
  if (unsaved && unsaved->empty()) unsaved.reset();
  emit(CompileStarted{root});

  CompileRequest request = preview_request(root);
  request.unsaved = std::move(unsaved);
  CompileResult result = co_await preview_job(*compiler_, std::move(request));

  CompileOutcome outcome;
  if (!result) {
    outcome = failed_call(root, result.error());
  } else {
    // Refers into result, which must therefore live until the last file below has been read.
    const RunRecord& record = *result;
    if (record.cancelled) co_return std::nullopt;
    outcome = parse_log(record);
    // The pages' texts: all of them, or none when one cannot be read.
    for (const auto& page : record.page_files) {
      auto text = co_await base::on_blocking([&page] { return base::read_file_bytes(page); });
      if (!text) {
        // A partial list would shift the pages, since a page is known only by its place. A file
        // can vanish when a later preview of this root replaces the kept work folder.
        outcome.svg.clear();
        break;
      }
      outcome.svg.push_back(base::lossy_utf8(*text));
    }
    // Only the first MIDI file is played back. Timing is read only once the MIDI has been, and the
    // words only once the timing has been; a failure at one step leaves the earlier data in place.
    if (!record.midi_files.empty()) {
      auto midi = co_await base::on_blocking([&] { return base::read_file_bytes(record.midi_files.front()); });
      if (midi) {
        outcome.midi_data = std::move(*midi);
        if (record.timing_file) {
          auto timing = co_await base::on_blocking([&] { return base::read_file_bytes(*record.timing_file); });
          std::optional<std::string> words;
          if (timing && record.words_file) {
            auto w = co_await base::on_blocking([&] { return base::read_file_bytes(*record.words_file); });
            if (w) words = std::move(*w);
          }
          if (timing) outcome.timing = read_playback_timing(*timing, words);
        }
      }
    }
  }
  emit(outcome);
  co_return outcome;
}

// The lock spans the look-up, the start and the insertion, so two calls for one root get the same
// job. A cached job may be running or already finished with success.
SharedExport CompileService::spawn_export_job(const std::string& root) {
  std::lock_guard lock(export_mutex_);
  if (auto it = export_cache_.find(root); it != export_cache_.end()) return it->second.job;
  const std::uint64_t id = next_export_id++;
  auto job = base::SharedResult<PdfOutcome>::start(executor_, export_compile(root, id));
  export_cache_.insert_or_assign(root, CachedExport{id, job});
  return job;
}

// Engraves the saved score, without unsaved texts, into a temporary folder and reads the PDFs into
// memory. Returns nothing when the compile was cancelled.
Task<std::optional<PdfOutcome>> CompileService::export_compile(std::string root, std::uint64_t id) {
  // Keeps the service alive for the whole export, as the code below uses its members across every
  // wait.
  auto self = shared_from_this();
  const auto failed = [&](const CompileError& error) {
    PdfOutcome o;
    o.state = error.kind == CompileError::Kind::LilypondUnusable ? PdfState::NoLilypond : PdfState::Error;
    o.root_file = root;
    o.message = error.message;
    return o;
  };

  std::optional<PdfOutcome> result;
  std::optional<std::string> folder;
  auto made = co_await base::on_blocking([this]() -> base::IoResult<std::string> {
    std::string tmpl = base::join_path(temp_base_ ? *temp_base_ : std::filesystem::temp_directory_path().string(),
                                       "stavel-studio-pdf-XXXXXX");
    // mkdtemp writes the final name over the six X, so it needs a string it can change, and makes
    // the folder for its owner only.
    if (!mkdtemp(tmpl.data())) return fail(base::IoError::last());
    return tmpl;
  });
  if (!made) {
    result = failed(CompileError(made.error()));
  } else {
    folder = *made;
    CompileRequest request;
    request.root = root;
    request.lilypond_path = hooks_.lilypond_path ? hooks_.lilypond_path() : std::nullopt;
    request.acceleration = Acceleration::None;
    auto job = co_await export_job(*compiler_, std::move(request), folder, false);
    if (!job.result) {
      result = failed(job.result.error());
    } else if (!job.result->cancelled) {
      PdfOutcome o;
      o.root_file = root;
      std::optional<base::IoError> read_error;
      for (const auto& path : job.exported) {
        auto bytes = co_await base::on_blocking([&path] { return base::read_file_bytes(path); });
        if (!bytes) {
          read_error = bytes.error();
          // One unreadable file fails the whole export: the files read so far are dropped with o.
          break;
        }
        o.files.push_back({file_name_text(path), std::make_shared<const std::string>(std::move(*bytes))});
      }
      if (read_error) {
        result = failed(CompileError(*read_error));
      } else {
        const CompileOutcome skeleton = parse_log(*job.result);
        // A score with errors may still have left PDFs; they stay in the outcome beside the Failed
        // state.
        o.state = skeleton.state == CompileState::Ok ? PdfState::Ok : PdfState::Failed;
        o.error_count = skeleton.error_count;
        o.message = skeleton.message;
        o.message_is_notice = skeleton.message_is_notice;
        o.duration_ms = job.result->duration_ms;
        result = std::move(o);
      }
    }
  }
  // Reached on each path above, also when no folder was made. The outcome holds the bytes
  // themselves, so it does not need the files any more.
  co_await remove_work_folder(folder);
  // Only a success stays cached, so a failed or cancelled export can be tried again. Say export 4
  // fails after a preview cleared its entry and export 5 took the place: the ids differ and 5
  // stays.
  if (!result || result->state != PdfState::Ok) {
    std::lock_guard lock(export_mutex_);
    if (auto it = export_cache_.find(root); it != export_cache_.end() && it->second.id == id) export_cache_.erase(it);
  }
  co_return result;
}

// Takes in the result of a LilyPond check. A known path updates the search path even when LilyPond
// is not ready, but only a ready one is passed on as found.
LilyPondStatus CompileService::update_child_path(LilyPondStatus status) {
  if (status.path) {
    if (auto parent = base::parent_path(*status.path); parent && !parent->empty()) {
      // Read and write under one lock would be tighter, but nothing else
      // writes the path concurrently: checks are serialised by their callers.
      const std::string current = search_path_->get();
      search_path_->set(search_path_dirs(std::string_view(*parent), std::string_view(current)));
    }
  }
  const bool ready = status.state == LilyPondState::Ready;
  if (hooks_.set_found_lilypond) hooks_.set_found_lilypond(ready ? status.path : std::nullopt);
  if (ready && hooks_.missing_lilypond && hooks_.missing_lilypond()) {
    // Compiles the latest score again now that LilyPond is there. The receiver is dropped, as the
    // outcome also arrives as an event.
    if (auto latest = latest_root()) request(*latest);
  }
  return status;
}

// Passes on the changes that concern what is open: with an open folder those inside it, otherwise
// only those to the open files themselves. Without a path_state hook none are passed on. The
// recompile does not depend on whether a change was kept.
void CompileService::on_watch_event(std::vector<FileChange> changes, bool recompile) {
  std::vector<FileChange> kept;
  if (hooks_.path_state) {
    const PathState paths = hooks_.path_state();
    for (auto& change : changes) {
      const std::string path = base::absolutize(change.file);
      const bool concerns = paths.open_folder ? base::path_is_inside(*paths.open_folder, path)
                                              : base::path_set_contains(paths.open_files, path);
      if (concerns) kept.push_back(std::move(change));
    }
  }
  if (!kept.empty() && hooks_.files_changed) hooks_.files_changed(std::move(kept));
  if (recompile && hooks_.watched_root) {
    if (auto root = hooks_.watched_root()) request(*root);
  }
}

// Cancels the running jobs and removes the kept work folders, so page paths from earlier previews
// are no longer valid afterwards.
Task<void> CompileService::shutdown() { co_await compiler_->shutdown(); }

}  // namespace stavel::engrave
