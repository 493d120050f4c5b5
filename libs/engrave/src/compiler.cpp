#include "stavel/engrave/compiler.hpp"

#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <filesystem>

#include <sys/stat.h>

#include "stavel/engrave/root_file.hpp"
#include "stavel/base/digest.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "snapshot.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"
#include "write_limit.hpp"

namespace stavel::engrave {
namespace {

constexpr std::uint64_t kDefaultPreviewLimitMs = 60000;

const re2::RE2& page_pattern() {
  static const re2::RE2 re("(?i)\\.svg$");
  return re;
}

const re2::RE2& midi_pattern() {
  static const re2::RE2 re("(?i)\\.midi?$");
  return re;
}

base::IoError access_error(const base::IoError& os, const std::string& root) {
  const IoErrorCode code = io_error_code(os);
  return base::IoError::with_text(os.code, code.code + ": " + code.message + ", access '" + root + "'");
}

// What the export asked for: the root's own outputs, STEM.pdf and, for a
// score of several books, STEM-….pdf (MIDI alike); any other file a score
// leaves in its work folder stays there.
bool export_name(const std::string& name, const std::string& stem, bool midi_only) {
  const std::string lower = base::lowercase(name);
  std::string_view ext;
  for (std::string_view e :
       midi_only ? std::vector<std::string_view>{".mid", ".midi"} : std::vector<std::string_view>{".pdf"})
    if (lower.ends_with(e)) ext = e;
  if (ext.empty() || !name.starts_with(stem)) return false;
  const std::string_view rest = std::string_view(name).substr(stem.size(), name.size() - stem.size() - ext.size());
  return rest.empty() || (rest.size() > 1 && rest.front() == '-' && rest.find('/') == std::string_view::npos);
}

base::IoResult<Unit> copy_exports(const std::string& from, const std::string& to,
                                  const std::vector<std::string>& names) {
  TRY_OK(base::create_folders(to));
  // The score may have planted links in its work folder: a link is never
  // read through, and a link at the destination is replaced, not followed.
  for (const std::string& name : names) {
    const std::string bytes = TRY(base::read_file_no_follow(base::join_path(from, name)));
    TRY_OK(base::replace_file_no_follow(base::join_path(to, name), bytes));
  }
  return Unit{};
}

base::IoResult<Unit> translate_file(const std::string& path, const Snapshot& snapshot) {
  // A link the score planted here is neither read nor written through.
  const std::string text = TRY(base::read_file_no_follow(path));
  return base::replace_file_no_follow(path, translate_links(base::lossy_utf8(text), snapshot));
}

// Where and how a job runs LilyPond once its sources are ready.
struct RunPlan {
  std::string program;
  std::string work_folder;
  std::string root_folder;  // the child's working folder
  std::string stem;
  std::string output_base;
  std::string file_to_compile;
  std::shared_ptr<const Snapshot> snapshot;  // only when unsaved text is engraved
  std::uint64_t time_limit_ms = 0;
  std::vector<std::string> base_args;
  bool may_accelerate = false;
  std::string work_base;                     // the root's folder of work folders
  std::vector<std::string> include_folders;  // the -I folders, for the sandbox
  std::vector<std::string> included_files;   // sources outside the root's folder
};

// What a job engraves: a snapshot's copy of the root, or the root itself.
struct Sources {
  std::string file_to_compile;
  std::shared_ptr<const Snapshot> snapshot;
};

// The run whose output the record carries and the notice about acceleration.
// No run only when the job was cancelled after a warm worker failed.
struct Engraving {
  std::optional<LilyPondRun> run;
  std::optional<std::string> message;
  bool accelerated = false;
};

// The files of the run that the record names.
struct RunFiles {
  std::vector<std::string> pages;
  std::vector<std::string> midi;
  std::optional<std::string> timing_file;
  std::optional<std::string> words_file;
};

// A cancelled job's record, with the run's output when a run took place.
RunRecord cancelled_record(const std::string& root, Instant start, const std::optional<LilyPondRun>& run) {
  RunRecord record = empty_run_record(root, start);
  if (!run) return record;
  return run_record_with_output(std::move(record), run->exit_code, run->stdout_text, run->stderr_text);
}

// A snapshot refusal is a record whose log the parser explains, not an error.
RunRecord refusal_record(const std::string& root, Instant start, const std::string& refusal,
                         const CompileToken& token) {
  RunRecord record = empty_run_record(root, start);
  record.log = "fatal error: " + refusal + "\n";
  record.cancelled = token.is_cancelled();
  return record;
}

// A read-permission test, not an open.
Task<base::IoResult<Unit>> check_root_readable(const std::string& root) {
  auto readable = co_await base::blocking_io([&]() -> base::IoResult<Unit> {
    if (access(root.c_str(), R_OK) != 0) return fail(base::IoError::last());
    return Unit{};
  });
  if (!readable) co_return fail(access_error(readable.error(), root));
  co_return Unit{};
}

// The folder of one root's work folders in the private `work_base`: a warm
// worker may write there and in no other root's folders.
std::string root_work_base(const std::string& work_base, const std::string& root) {
  return base::join_path(work_base, "score-" + base::sha256_hex(root).substr(0, 16));
}

// The root's folder of work folders, made when missing; it lies in our
// private folder, so a fixed name is safe, but it must be our own folder.
base::IoResult<Unit> make_root_work_base(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::IoError::last());
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return fail(base::IoError::last());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return fail(base::IoError::from_errno(ENOTDIR));
  return Unit{};
}

// A private folder (owner only) in the root's folder of `work_base`.
Task<base::IoResult<std::string>> make_work_folder(const std::string& work_base, const std::string& root) {
  co_return co_await base::blocking_io([&]() -> base::IoResult<std::string> {
    const std::string parent = root_work_base(work_base, root);
    TRY_OK(make_root_work_base(parent));
    std::string tmpl = base::join_path(parent, "stavel-XXXXXX");
    if (!mkdtemp(tmpl.data())) return fail(base::IoError::last());
    return tmpl;
  });
}

// Unsaved text is engraved from a snapshot; saved sources in place.
Task<Result<Sources, CompileError>> prepare_sources(const CompileRequest& request, bool preview,
                                                    const std::string& root, const std::string& work_folder) {
  if (!preview || !request.unsaved || request.unsaved->empty()) co_return Sources{root, nullptr};
  const std::string root_folder = base::parent_or_root(root);
  SnapshotContext context;
  context.sources = base::join_path(work_folder, snapshot_folder_name(file_stem_text(root)));
  context.include_dirs.push_back(root_folder);
  for (auto& folder : include_folders_of(request.extra_args, root_folder)) context.include_dirs.push_back(folder);
  context.unsaved = *request.unsaved;
  context.unsaved_canonical = co_await canonical_text_map(*request.unsaved);
  CO_TRY(const std::string copy, co_await snapshot_sources(root, context));
  context.snapshot.root = copy;
  co_return Sources{copy, std::make_shared<const Snapshot>(std::move(context.snapshot))};
}

RunPlan plan_run(const CompileRequest& request, const CompileJobOptions& options, std::string program,
                 std::string work_base, std::string work_folder, Sources sources, const std::string& root) {
  RunPlan plan;
  plan.work_base = root_work_base(work_base, root);
  plan.program = std::move(program);
  plan.stem = file_stem_text(root);
  plan.output_base = base::join_path(work_folder, plan.stem);
  plan.work_folder = std::move(work_folder);
  plan.root_folder = base::parent_or_root(root);
  plan.include_folders = include_folders_of(request.extra_args, plan.root_folder);
  plan.file_to_compile = std::move(sources.file_to_compile);
  plan.snapshot = std::move(sources.snapshot);
  plan.time_limit_ms = run_time_limit_ms(request);
  plan.may_accelerate =
      options.preview && request.acceleration != Acceleration::None && only_include_args(request.extra_args);
  plan.base_args = {"--loglevel=WARNING"};
  plan.base_args.insert(plan.base_args.end(), options.mode_args.begin(), options.mode_args.end());
  plan.base_args.insert(plan.base_args.end(), request.extra_args.begin(), request.extra_args.end());
  return plan;
}

Task<base::IoResult<LilyPondRun>> run_ordinary(const RunPlan& plan, bool glyph_cache, const Accelerator& accelerator,
                                               const std::shared_ptr<const SharedSearchPath>& search_path,
                                               const std::shared_ptr<CompileToken>& token) {
  RunRequest request = ordinary_run_request(plan.base_args, glyph_cache, accelerator.glyph_cache_args(),
                                            plan.output_base, plan.file_to_compile, plan.program, plan.root_folder,
                                            plan.time_limit_ms, token, search_path);
  for (const std::string& file : plan.included_files) request.sandbox.readable.push_back(file);
  co_return co_await run_lilypond(std::move(request));
}

// The root's warm worker runs the job; without a worker nothing is set, and
// a failed request leaves its text as the message.
// The root's warm worker for the plan, started when needed; none when the
// pool has none to give.
Task<std::shared_ptr<WarmCompiler>> warm_worker_for(const RunPlan& plan, const std::string& probe_key,
                                                    const std::string& root, Accelerator& accelerator) {
  std::vector<std::string> worker_args = plan.base_args;
  for (auto& a : accelerator.glyph_cache_args()) worker_args.push_back(a);
  worker_args.push_back("-o");
  worker_args.push_back(plan.stem);
  // A worker serves many requests, each with its own work folder: it may
  // write in the folder that holds them all.
  SandboxPlan sandbox{{plan.work_base}, {plan.root_folder}};
  for (auto& folder : plan.include_folders) sandbox.readable.push_back(folder);
  for (auto& file : plan.included_files) sandbox.readable.push_back(file);
  co_return co_await accelerator.spawn_warm_compiler(root, probe_key, plan.program, worker_args, std::move(sandbox));
}

Task<Engraving> try_warm_worker(const RunPlan& plan, const std::string& probe_key, const std::string& root,
                                const std::shared_ptr<Accelerator>& accelerator,
                                const std::shared_ptr<CompileToken>& token) {
  std::shared_ptr<WarmCompiler> worker = co_await warm_worker_for(plan, probe_key, root, *accelerator);
  if (!worker) co_return Engraving{};
  std::weak_ptr<Accelerator> weak = accelerator;
  const std::weak_ptr<WarmCompiler> serving = worker;
  // A cancel ends only the request's own process: the worker stays warm
  // for the job that comes next.
  token->set_cancel_hook(
      [weak, serving] {
        auto a = weak.lock();
        auto w = serving.lock();
        if (a && w) a->cancel_request(*w);
      },
      [weak, serving] {
        auto a = weak.lock();
        auto w = serving.lock();
        return a && w && a->worth_stopping(*w);
      });
  // Made before the co_await: a closure built inside its expression is not
  // safe with this compiler's coroutines.
  std::function<bool()> cancelled = [token] { return token->is_cancelled(); };
  auto warm = co_await accelerator->warm_request(worker, plan.file_to_compile, plan.work_folder, plan.time_limit_ms,
                                                 std::move(cancelled));
  // Released, not run: the request is over.
  token->take_cancel_hook();
  if (warm) co_return Engraving{LilyPondRun{warm->stdout_text, warm->stderr_text, warm->exit_code}, {}, true};
  // Not sent, or cut short: the worker itself is fine.
  if (token->is_cancelled() && !worker->failure()) co_return Engraving{};
  if (warm.error().kind == WarmFailure::Kind::RequestTimedOut) {
    // The score ran out of time: an ordinary run would too, only later. The
    // next compile starts a fresh worker.
    accelerator->stop_warm_compiler(root, worker.get());
    WarmRun logs = co_await read_warm_logs(plan.work_folder);
    logs.stderr_text += kTimedOutLine;
    LilyPondRun run{std::move(logs.stdout_text), std::move(logs.stderr_text), std::nullopt, base::StopReason::TimedOut};
    co_return Engraving{std::move(run), {}, true};
  }
  // A worker ended from outside is started again by the next compile; any
  // other failure keeps its key from being used again.
  if (worker->ended_after_serving())
    accelerator->stop_warm_compiler(root, worker.get());
  else
    accelerator->block_warm_key(root, worker);
  co_return Engraving{std::nullopt, std::move(warm).error().text, false};
}

// The files the run wrote, named as the record names them.
RunFiles find_run_files(const std::vector<std::string>& names, const std::string& work_folder,
                        const std::string& stem) {
  const auto side_file = [&](const std::string& name) -> std::optional<std::string> {
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return base::join_path(work_folder, name);
  };
  RunFiles files;
  files.pages = join_names(work_folder, matching_names(names, page_pattern(), stem));
  files.midi = join_names(work_folder, matching_names(names, midi_pattern(), stem));
  files.timing_file = side_file(stem + ".timing.json");
  files.words_file = side_file(stem + ".words.json");
  return files;
}

// Exports are copied out of the work folder; gives the copies.
Task<base::IoResult<std::vector<std::string>>> copy_exports_out(const std::vector<std::string>& names,
                                                                const std::string& work_folder, const std::string& stem,
                                                                const std::string& output_folder, bool midi_only) {
  std::vector<std::string> selected;
  for (const auto& name : names)
    if (export_name(name, stem, midi_only)) selected.push_back(name);
  std::sort(selected.begin(), selected.end());
  CO_TRY_OK(co_await base::blocking_io([&] { return copy_exports(work_folder, output_folder, selected); }));
  co_return join_names(output_folder, selected);
}

// Links in the pages point at the user's files, not the copies.
Task<base::IoResult<Unit>> translate_snapshot_links(const RunFiles& files, const Snapshot& snapshot) {
  std::vector<std::string> linked = files.pages;
  if (files.timing_file) linked.push_back(*files.timing_file);
  for (const auto& file : linked) CO_TRY_OK(co_await base::blocking_io([&] { return translate_file(file, snapshot); }));
  co_return Unit{};
}

// Removes every entry of the work folder but the files the record names,
// the snapshot's sources and the warm worker's logs.
Task<base::IoResult<Unit>> prune_work_folder(const std::string& work_folder, const std::vector<std::string>& names,
                                             const RunFiles& files, const std::string& stem) {
  std::vector<std::string> named = files.pages;
  for (const auto& file : files.midi) named.push_back(file);
  if (files.timing_file) named.push_back(*files.timing_file);
  if (files.words_file) named.push_back(*files.words_file);
  std::vector<std::string> stray;
  for (const std::string& name : names) {
    const std::string path = base::join_path(work_folder, name);
    if (name == snapshot_folder_name(stem) || name == "worker.stdout" || name == "worker.stderr") continue;
    if (std::find(named.begin(), named.end(), path) == named.end()) stray.push_back(path);
  }
  std::function<base::IoResult<Unit>()> remove = [&stray]() -> base::IoResult<Unit> {
    for (const std::string& path : stray) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) return fail(base::IoError::from_errno(ec.value()));
    }
    return Unit{};
  };
  co_return co_await base::blocking_io(std::move(remove));
}

// The LilyPond sources the score includes from outside its folder, which the
// sandbox binds one by one: a file of another kind (a key, /etc/passwd) is
// never bound, and neither is the rest of its folder.
Task<std::vector<std::string>> included_sources(const std::string& root, const std::vector<std::string>& include_dirs,
                                                const std::optional<base::PathTextMap>& unsaved) {
  IncludeInputs inputs{include_dirs, unsaved};
  auto walk = score_dependencies(root, std::move(inputs));
  const ScoreDependencies deps = co_await std::move(walk);
  auto canonical = canonical_source_path(root);
  const std::string canonical_root = co_await std::move(canonical);
  const std::string root_folder = base::parent_or_root(canonical_root);
  std::vector<std::string> out;
  for (const std::string& file : deps.files)
    if (!base::path_is_inside(root_folder, file) && base::is_source_extension(base::lowercase_extension(file)))
      out.push_back(file);
  std::sort(out.begin(), out.end());
  co_return out;
}

RunRecord finished_record(RunFiles files, const LilyPondRun& run, std::optional<std::string> message,
                          std::shared_ptr<const Snapshot> snapshot, const CompileToken& token, const std::string& root,
                          Instant start) {
  RunRecord record;
  record.page_files = std::move(files.pages);
  record.midi_files = std::move(files.midi);
  record.timing_file = std::move(files.timing_file);
  record.words_file = std::move(files.words_file);
  // Said once: the first record after a run had to go without the sandbox.
  if (!message && take_no_sandbox_notice()) {
    message = std::string(kNoSandboxNotice);
    record.sandbox_notice = true;
  }
  record.message = std::move(message);
  record.snapshot = std::move(snapshot);
  record.success = run.exit_code == 0;
  record.cancelled = false;
  record = run_record_with_output(std::move(record), run.exit_code, run.stdout_text, run.stderr_text);
  record = run_record_with_work_folder(std::move(record), token);
  return finish_run_record(std::move(record), root, start);
}

// The glyph cache only memoises look-ups, so a run of it that LilyPond ended
// itself with 0 or 1 is the plain run's outcome; a time-out would only time
// out again, slower.
bool glyph_cache_run_failed(const LilyPondRun& run) {
  if (run.exit_code) return *run.exit_code != 0 && *run.exit_code != 1;
  return run.stopped != base::StopReason::TimedOut;
}

// The worker's search path lacks the root's folder, so a file found only
// there is missing; the ordinary run finds it.
bool missed_root_folder(const LilyPondRun& run) {
  return run.exit_code && *run.exit_code != 0 && run.stderr_text.find("cannot find file") != std::string::npos;
}

// A warm worker when allowed; an answer of the worker stands, errors in the
// score included. Otherwise (or after the worker failed) an ordinary run with
// the glyph cache when qualified, repeated plainly, once, when that run
// itself broke down.
// A run the write limit stopped is not run again.
Task<base::IoResult<Engraving>> engrave(const RunPlan& plan, Acceleration acceleration,
                                        const std::optional<std::string>& probe_key, const std::string& root,
                                        const std::shared_ptr<Accelerator>& accelerator,
                                        const std::shared_ptr<const SharedSearchPath>& search_path,
                                        const std::shared_ptr<CompileToken>& token, const WriteWatch& writes) {
  Engraving engraving;
  if (probe_key && acceleration == Acceleration::WarmWorker) {
    engraving = co_await try_warm_worker(plan, *probe_key, root, accelerator, token);
    if (token->is_cancelled() || writes.exceeded()) co_return engraving;
    if (engraving.run && !missed_root_folder(*engraving.run)) co_return engraving;
    if (engraving.run || engraving.message) {
      engraving.run.reset();
      engraving.accelerated = false;
      CO_TRY_OK(co_await clear_work_outputs(plan.work_folder));
    }
  } else {
    accelerator->stop_warm_compiler(root);
  }

  const bool glyph_cache = probe_key.has_value();
  CO_TRY(engraving.run, co_await run_ordinary(plan, glyph_cache, *accelerator, search_path, token));
  engraving.accelerated = glyph_cache;

  if (!token->is_cancelled() && !writes.exceeded() && engraving.accelerated && glyph_cache_run_failed(*engraving.run)) {
    accelerated_fallback_notice(engraving.message);
    CO_TRY_OK(co_await clear_work_outputs(plan.work_folder));
    CO_TRY(engraving.run, co_await run_ordinary(plan, false, *accelerator, search_path, token));
  }
  co_return engraving;
}

}  // namespace

std::uint64_t run_time_limit_ms(const CompileRequest& request) {
  return request.time_limit_ms ? *request.time_limit_ms : kDefaultPreviewLimitMs;
}

std::vector<std::string> include_folders_of(const std::vector<std::string>& args, const std::string& root_folder) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view folder) {
    out.push_back(base::trim_trailing_slashes(base::normalize_path(base::resolve_path(root_folder, folder))));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-I" || a == "--include") {
      if (i + 1 < args.size()) add(args[++i]);
    } else if (a.starts_with("--include=") && a.size() > 10) {
      add(std::string_view(a).substr(10));
    } else if (a.starts_with("-I") && a.size() > 2) {
      add(std::string_view(a).substr(2));
    }
  }
  return out;
}

Compiler::Compiler(std::string work_base, std::shared_ptr<const SharedSearchPath> search_path,
                   std::shared_ptr<Accelerator> accelerator)
    : work_base_(std::move(work_base)), search_path_(std::move(search_path)), accelerator_(std::move(accelerator)) {}

std::optional<std::string> Compiler::kept_work_folder(const std::string& key) {
  std::lock_guard lock(kept_mutex_);
  auto it = kept_work_folders_.find(key);
  if (it == kept_work_folders_.end()) return std::nullopt;
  return it->second;
}

Task<void> Compiler::warm_up(CompileRequest request, CompileJobOptions options) {
  if (request.acceleration != Acceleration::WarmWorker) co_return;
  const std::string root = base::absolutize(request.root);
  auto located = co_await locate_lilypond(search_path_->get(), request.lilypond_path);
  if (!located) co_return;
  // The plan of a preview without unsaved text: the worker does not depend
  // on what a request engraves or where its work folder is.
  RunPlan plan = plan_run(request, options, located->path, work_base_, work_base_, Sources{root, nullptr}, root);
  if (!plan.may_accelerate) co_return;
  std::function<base::IoResult<Unit>()> make = [&plan] { return make_root_work_base(plan.work_base); };
  auto made = co_await base::blocking_io(std::move(make));
  if (!made) co_return;
  plan.included_files = co_await included_sources(root, plan.include_folders, request.unsaved);
  const std::optional<std::string> probe_key = co_await accelerator_->qualify(plan.program);
  if (!probe_key) co_return;
  co_await warm_worker_for(plan, *probe_key, root, *accelerator_);
}

bool Compiler::give_way(const std::string& key) {
  std::shared_ptr<CompileToken> token;
  {
    std::lock_guard lock(tokens_mutex_);
    auto it = job_tokens_.find(key);
    if (it == job_tokens_.end()) return false;
    token = it->second;
  }
  return token->give_way();
}

Task<CompileJobResult> Compiler::compile_job(CompileRequest request, CompileJobOptions options) {
  const Instant start = std::chrono::steady_clock::now();
  const std::string root = base::absolutize(request.root);
  const std::string key = options.key;
  auto token = std::make_shared<CompileToken>();
  std::shared_ptr<CompileToken> displaced;
  {
    std::lock_guard lock(tokens_mutex_);
    auto& slot = job_tokens_[key];
    displaced = std::exchange(slot, token);
  }
  if (displaced) displaced->cancel();

  ScoreRun run = co_await compile_score(start, request, options, token, root);

  {
    std::lock_guard lock(tokens_mutex_);
    auto it = job_tokens_.find(key);
    if (it != job_tokens_.end() && it->second == token) job_tokens_.erase(it);
  }
  const auto folder = token->work_folder();
  if (run.keep_work_folder && folder) {
    std::optional<std::string> earlier;
    {
      std::lock_guard lock(kept_mutex_);
      auto& slot = kept_work_folders_[key];
      if (!slot.empty()) earlier = std::move(slot);
      slot = *folder;
    }
    co_await remove_work_folder(earlier);
  } else {
    co_await remove_work_folder(folder);
  }
  if (!run.result.ok()) run.exported.clear();
  co_return CompileJobResult{std::move(run.result), std::move(run.exported)};
}

// The job's steps, with a cancel check between them.
Task<Compiler::ScoreRun> Compiler::compile_score(Instant start, const CompileRequest& request,
                                                 const CompileJobOptions& options,
                                                 const std::shared_ptr<CompileToken>& token, const std::string& root) {
  const auto cancelled = [&](const std::optional<LilyPondRun>& run = std::nullopt) {
    return ScoreRun{cancelled_record(root, start, run)};
  };
  // The root must be readable, or held as unsaved text.
  if (!request.unsaved || !request.unsaved->contains(root)) CO_TRY_OK(co_await check_root_readable(root));
  auto located = co_await locate_lilypond(search_path_->get(), request.lilypond_path);
  if (!located) co_return fail(CompileError::unusable(located.error().message));
  if (token->is_cancelled()) co_return cancelled();

  CO_TRY(std::string work_folder, co_await make_work_folder(work_base_, root));
  token->set_work_folder(work_folder);
  if (token->is_cancelled()) co_return cancelled();

  auto sources = co_await prepare_sources(request, options.preview, root, work_folder);
  if (!sources && sources.error().kind == CompileError::Kind::SnapshotRefused)
    co_return ScoreRun{refusal_record(root, start, sources.error().message, *token)};
  if (!sources) co_return fail(std::move(sources).error());
  if (token->is_cancelled()) co_return cancelled();

  RunPlan plan =
      plan_run(request, options, located->path, work_base_, std::move(work_folder), std::move(*sources), root);
  plan.included_files = co_await included_sources(root, plan.include_folders, request.unsaved);
  std::optional<std::string> probe_key;
  if (plan.may_accelerate) probe_key = co_await accelerator_->qualify(plan.program);
  if (token->is_cancelled()) co_return cancelled();

  // What the score writes is measured while it runs; past the limit its run
  // ends, and the log says why. A warm worker may write anywhere in its
  // root's folder, so there the whole of that folder counts.
  const auto ex = co_await asio::this_coro::executor;
  DelayTimer timer = write_limit_.timer ? write_limit_.timer : steady_delay_timer(ex);
  std::function<void()> over = [token] { token->interrupt(); };
  std::string measured = plan.may_accelerate ? plan.work_base : plan.work_folder;
  const std::shared_ptr<WriteWatch> writes =
      WriteWatch::start(ex, std::move(measured), write_limit_.bytes, std::move(timer), std::move(over));
  auto engraving =
      co_await engrave(plan, request.acceleration, probe_key, root, accelerator_, search_path_, token, *writes);
  writes->stop();
  const bool over_written = writes->exceeded();
  CO_TRY(Engraving engraved, std::move(engraving));
  if (over_written && !token->is_cancelled()) {
    if (!engraved.run) engraved.run.emplace();
    engraved.run->exit_code.reset();
    engraved.run->stderr_text += write_limit_line(write_limit_.bytes);
  }
  if (!engraved.run || token->is_cancelled()) co_return cancelled(engraved.run);
  const LilyPondRun& run = *engraved.run;

  CO_TRY(const std::vector<std::string> names, co_await list_folder_names(plan.work_folder));
  std::vector<std::string> exported;
  // A run stopped for its writes has no outputs: nothing is exported or shown.
  if (options.output_folder && !over_written) {
    CO_TRY(exported,
           co_await copy_exports_out(names, plan.work_folder, plan.stem, *options.output_folder, options.midi_only));
  }
  if (token->is_cancelled()) co_return ScoreRun{cancelled_record(root, start, run), std::move(exported)};

  RunFiles files;
  if (!over_written) files = find_run_files(names, plan.work_folder, plan.stem);
  // What the record does not name goes at once: a score that filled the
  // disk leaves nothing behind for the next one.
  if (options.preview || over_written) CO_TRY_OK(co_await prune_work_folder(plan.work_folder, names, files, plan.stem));
  if (plan.snapshot) CO_TRY_OK(co_await translate_snapshot_links(files, *plan.snapshot));
  if (token->is_cancelled()) co_return ScoreRun{cancelled_record(root, start, run), std::move(exported)};

  RunRecord record =
      finished_record(std::move(files), run, std::move(engraved.message), plan.snapshot, *token, root, start);
  co_return ScoreRun{std::move(record), std::move(exported), options.preview};
}

Task<void> Compiler::shutdown() {
  std::vector<std::shared_ptr<CompileToken>> tokens;
  {
    std::lock_guard lock(tokens_mutex_);
    for (auto& [key, token] : job_tokens_) tokens.push_back(token);
  }
  for (auto& token : tokens) token->cancel();
  accelerator_->shutdown();
  std::vector<std::string> folders;
  {
    std::lock_guard lock(kept_mutex_);
    for (auto& [key, folder] : kept_work_folders_) folders.push_back(folder);
    kept_work_folders_.clear();
  }
  for (auto& folder : folders) co_await remove_work_folder(folder);
}

}  // namespace stavel::engrave
