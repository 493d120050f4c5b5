#include "stavel/engrave/compiler.hpp"

#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "stavel/base/fs.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "snapshot.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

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

bool export_name(const std::string& name, bool midi_only) {
  if (name.size() < 4) return false;
  const std::string lower = base::lowercase(name);
  if (midi_only) return lower.ends_with(".mid") || lower.ends_with(".midi");
  return lower.ends_with(".pdf");
}

base::IoResult<Unit> copy_exports(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  if (auto made = base::create_folders(to); !made) return made;
  std::error_code ec;
  for (const std::string& name : names) {
    std::filesystem::copy_file(base::join_path(from, name), base::join_path(to, name),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(base::IoError::from_errno(ec.value()));
  }
  return Unit{};
}

base::IoResult<Unit> translate_file(const std::string& path, const Snapshot& snapshot) {
  auto text = base::read_file_bytes(path);
  if (!text) return fail(text.error());
  return base::write_file_bytes(path, translate_links(base::lossy_utf8(*text), snapshot));
}

}  // namespace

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

  bool keep = false;
  std::vector<std::string> exported;
  CompileResult result = co_await compile_score(start, request, options, token, root, keep, exported);

  {
    std::lock_guard lock(tokens_mutex_);
    auto it = job_tokens_.find(key);
    if (it != job_tokens_.end() && it->second == token) job_tokens_.erase(it);
  }
  const auto folder = token->work_folder();
  if (keep && folder) {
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
  if (!result.ok()) exported.clear();
  co_return CompileJobResult{std::move(result), std::move(exported)};
}

Task<CompileResult> Compiler::compile_score(Instant start, const CompileRequest& request,
                                            const CompileJobOptions& options,
                                            const std::shared_ptr<CompileToken>& token, const std::string& root,
                                            bool& keep, std::vector<std::string>& exported) {
  // A cancelled job ends with a record that carries the run's output, if any.
  std::optional<LilyPondRun> run;
  const auto cancelled = [&] {
    RunRecord record = empty_run_record(root, start);
    if (!run) return record;
    return run_record_with_output(std::move(record), run->exit_code, run->stdout_text, run->stderr_text);
  };
  const auto io_failure = [](base::IoError e) { return CompileResult(fail(CompileError::from_io(std::move(e)))); };

  // The root must be readable, or held as unsaved text.
  const bool unsaved_root = request.unsaved && request.unsaved->contains(root);
  if (!unsaved_root) {
    auto readable = co_await base::blocking_io([&]() -> base::IoResult<Unit> {
      if (access(root.c_str(), R_OK) != 0) return fail(base::IoError::last());
      return Unit{};
    });
    if (!readable) co_return io_failure(access_error(readable.error(), root));
  }

  // LilyPond.
  auto located = co_await locate_lilypond(search_path_->get(), request.lilypond_path);
  if (!located) co_return CompileResult(fail(CompileError::unusable(located.error().message)));
  const std::string program = located->path;
  if (token->is_cancelled()) co_return cancelled();

  // A private work folder.
  std::string work_folder;
  auto made = co_await base::blocking_io([&]() -> base::IoResult<Unit> {
    std::string tmpl = base::join_path(work_base_, "stavel-XXXXXX");
    if (!mkdtemp(tmpl.data())) return fail(base::IoError::last());
    work_folder = std::move(tmpl);
    return Unit{};
  });
  if (!made) co_return io_failure(made.error());
  token->set_work_folder(work_folder);
  if (token->is_cancelled()) co_return cancelled();

  // Unsaved text is engraved from a snapshot; saved sources in place.
  const std::string root_folder = base::parent_or_root(root);
  const std::string stem = file_stem_text(root);
  std::string file_to_compile = root;
  std::shared_ptr<const Snapshot> snapshot;
  if (options.preview && request.unsaved && !request.unsaved->empty()) {
    SnapshotContext context;
    context.sources = base::join_path(work_folder, snapshot_folder_name(stem));
    context.include_dirs.push_back(root_folder);
    for (auto& folder : include_folders_of(request.extra_args, root_folder)) context.include_dirs.push_back(folder);
    context.unsaved = *request.unsaved;
    context.unsaved_canonical = co_await canonical_text_map(*request.unsaved);
    auto copy = co_await snapshot_sources(root, context);
    if (!copy) {
      if (copy.error().kind == SnapshotError::Kind::Io) co_return io_failure(copy.error().io);
      RunRecord record = empty_run_record(root, start);
      record.log = "fatal error: " + copy.error().message + "\n";
      record.cancelled = token->is_cancelled();
      co_return record;
    }
    context.snapshot.root = *copy;
    file_to_compile = *copy;
    snapshot = std::make_shared<const Snapshot>(std::move(context.snapshot));
  }
  if (token->is_cancelled()) co_return cancelled();

  // Run settings.
  const std::string output_base = base::join_path(work_folder, stem);
  const std::uint64_t time_limit =
      request.time_limit_ms ? *request.time_limit_ms
                            : (request.warm != 255 ? kDefaultPreviewLimitMs : 0);  // exports too
  const bool eligible = options.preview && request.warm != 0 && only_include_args(request.extra_args);

  // Whether this LilyPond may be accelerated.
  std::optional<std::string> probe_key;
  if (eligible) probe_key = co_await accelerator_->qualify(program);
  const bool qualified = probe_key.has_value();

  // The base arguments.
  std::vector<std::string> base_args{"--loglevel=WARNING"};
  base_args.insert(base_args.end(), options.mode_args.begin(), options.mode_args.end());
  base_args.insert(base_args.end(), request.extra_args.begin(), request.extra_args.end());
  if (token->is_cancelled()) co_return cancelled();

  std::optional<std::string> message;
  bool accelerated = false;
  const auto ordinary = [&](bool glyph_cache) -> Task<base::IoResult<LilyPondRun>> {
    co_return co_await run_lilypond(ordinary_run_request(base_args, glyph_cache, accelerator_->glyph_cache_args(),
                                                         output_base, file_to_compile, program, root_folder,
                                                         time_limit, token, search_path_));
  };

  // A warm worker when allowed; it falls back to ordinary runs.
  if (qualified && request.warm == 2) {
    std::vector<std::string> worker_args = base_args;
    for (auto& a : accelerator_->glyph_cache_args()) worker_args.push_back(a);
    worker_args.push_back("-o");
    worker_args.push_back(stem);
    // A worker serves many requests, each with its own work folder: it may
    // write in the folder that holds them all.
    SandboxPlan sandbox{{work_base_}, {root_folder}};
    for (auto& folder : include_folders_of(request.extra_args, root_folder)) sandbox.readable.push_back(folder);
    std::shared_ptr<WarmCompiler> worker =
        co_await accelerator_->spawn_warm_compiler(root, *probe_key, program, worker_args, std::move(sandbox));
    if (worker) {
      std::weak_ptr<Accelerator> accel = accelerator_;
      token->set_cancel_hook([accel, root, raw = worker.get()] {
        if (auto a = accel.lock()) a->stop_warm_compiler(root, raw);
      });
      auto warm = co_await accelerator_->warm_request(worker, file_to_compile, work_folder, time_limit);
      token->take_cancel_hook();
      if (warm) {
        run = LilyPondRun{warm->stdout_text, warm->stderr_text, warm->exit_code};
        accelerated = true;
      } else {
        accelerator_->block_warm_key(root, worker);
        if (token->is_cancelled()) co_return cancelled();
        message = warm.error();
        auto cleared = co_await clear_work_outputs(work_folder);
        if (!cleared) co_return io_failure(cleared.error());
      }
    }
  } else {
    accelerator_->stop_warm_compiler(root);
  }

  // The ordinary run, with the glyph cache when qualified.
  if (!run) {
    const bool glyph_cache = qualified && !message;
    auto ran = co_await ordinary(glyph_cache);
    if (!ran) co_return io_failure(ran.error());
    run = std::move(*ran);
    accelerated = glyph_cache;
  }

  // An accelerated run that failed is repeated plainly, once.
  if (!token->is_cancelled() && accelerated && run->exit_code != 0) {
    accelerated_fallback_notice(message);
    auto cleared = co_await clear_work_outputs(work_folder);
    if (!cleared) co_return io_failure(cleared.error());
    auto ran = co_await ordinary(false);
    if (!ran) co_return io_failure(ran.error());
    run = std::move(*ran);
  }
  if (token->is_cancelled()) co_return cancelled();

  // What the run wrote.
  auto names = co_await list_folder_names(work_folder);
  if (!names) co_return io_failure(names.error());

  // Exports are copied out of the work folder.
  if (options.output_folder) {
    std::vector<std::string> selected;
    for (const auto& name : *names)
      if (export_name(name, options.midi_only)) selected.push_back(name);
    std::sort(selected.begin(), selected.end());
    auto copied = co_await base::blocking_io([&] { return copy_exports(work_folder, *options.output_folder, selected); });
    if (!copied) co_return io_failure(copied.error());
    exported = join_names(*options.output_folder, selected);
  }
  if (token->is_cancelled()) co_return cancelled();

  // Side files and pages.
  const auto side_file = [&](const std::string& name) -> std::optional<std::string> {
    if (std::find(names->begin(), names->end(), name) == names->end()) return std::nullopt;
    return base::join_path(work_folder, name);
  };
  const auto timing_file = side_file(stem + ".timing.json");
  const auto words_file = side_file(stem + ".words.json");
  const auto pages = join_names(work_folder, matching_names(*names, page_pattern(), stem));

  // Links in the pages point at the user's files, not the copies.
  if (snapshot) {
    std::vector<std::string> linked = pages;
    if (timing_file) linked.push_back(*timing_file);
    for (const auto& file : linked) {
      auto translated = co_await base::blocking_io([&] { return translate_file(file, *snapshot); });
      if (!translated) co_return io_failure(translated.error());
    }
  }
  if (token->is_cancelled()) co_return cancelled();

  // The record.
  keep = options.preview;
  RunRecord record;
  record.page_files = pages;
  record.midi_files = join_names(work_folder, matching_names(*names, midi_pattern(), stem));
  record.timing_file = timing_file;
  record.words_file = words_file;
  // Said once: the first record after a run had to go without the sandbox.
  if (!message && take_no_sandbox_notice()) message = std::string(kNoSandboxNotice);
  record.message = message;
  record.snapshot = snapshot;
  record.success = run->exit_code == 0;
  record.cancelled = false;
  record = run_record_with_output(std::move(record), run->exit_code, run->stdout_text, run->stderr_text);
  record = run_record_with_work_folder(std::move(record), *token);
  co_return finish_run_record(std::move(record), root, start);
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
