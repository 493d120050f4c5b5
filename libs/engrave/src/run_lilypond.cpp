#include "stavel/engrave/run_lilypond.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <asio/this_coro.hpp>
#include <chrono>

#include "stavel/base/process.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/scheme_literal.hpp"
#include "stavel/engrave/compiler.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::engrave {

namespace {

// Longer limits are as good as none, and would overflow the timer's clock.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t(1) << 40;

// Kills the whole group when the run is abandoned before it finished,
// including grandchildren that outlived LilyPond.
struct GroupGuard {
  base::Child& child;
  bool finished = false;
  ~GroupGuard() {
    // A group that is gone already is what the kill wanted.
    if (!finished) (void)child.signal_group(SIGKILL);
  }
};

}  // namespace

Task<base::IoResult<LilyPondRun>> run_lilypond(RunRequest request) {
  const std::string search_path = request.search_path ? request.search_path->get() : std::string();
  const auto ex = co_await asio::this_coro::executor;
  base::StopSignal stop(ex);
  CompileToken::Subscription subscription;
  // Runs under the token's lock: only raise the signal.
  if (request.cancel) subscription = request.cancel->on_cancel([&stop] { stop.request(); });

  base::ChildSpec spec{.program = request.program, .args = request.args, .cwd = request.cwd};
  spec.env = co_await lilypond_child_environment(request.program, search_path);
  spec.new_process_group = true;
  const Sandboxed boxed = co_await sandboxed(std::move(spec), search_path, std::move(request.sandbox));
  auto child = base::Child::spawn(ex, boxed.spec);
  if (!child) {
    const base::IoError& error = child.error();
    co_return fail(base::IoError::with_text(
        error.code, "spawn " + base::lossy_utf8(request.program) + " " + io_error_code(error).code));
  }
  GroupGuard guard{*child};

  const auto limit = std::chrono::milliseconds(std::min(request.timeout_ms, kLongestLimitMs));
  auto output = co_await base::collect_output(*child, limit, &stop);
  guard.finished = output.ok();
  if (!output) co_return fail(output.error());

  LilyPondRun run;
  run.stdout_text = base::lossy_utf8(output->out);
  run.stderr_text = base::lossy_utf8(output->err);
  if (output->err_cut) run.stderr_text += kLogCutLine;
  run.stopped = output->stopped;
  if (run.stopped == base::StopReason::TimedOut) run.stderr_text += kTimedOutLine;
  // A run that had to be stopped has no exit code, even when LilyPond itself
  // had exited and only a process it started kept the run from ending.
  if (output->stopped == base::StopReason::None && output->status.code) run.exit_code = *output->status.code;
  co_return run;
}

RunRequest ordinary_run_request(const std::vector<std::string>& base_args, bool use_glyph_cache,
                                const std::vector<std::string>& glyph_cache_args, std::string_view output_base,
                                std::string_view root_file, std::string program, std::string cwd,
                                std::uint64_t timeout_ms, std::shared_ptr<CompileToken> cancel,
                                std::shared_ptr<const SharedSearchPath> search_path) {
  RunRequest request;
  request.args = base_args;
  if (use_glyph_cache) request.args.insert(request.args.end(), glyph_cache_args.begin(), glyph_cache_args.end());
  request.args.push_back("-o");
  request.args.push_back(base::lossy_utf8(output_base));
  request.args.push_back(base::lossy_utf8(root_file));
  request.search_path = std::move(search_path);
  request.cancel = std::move(cancel);
  request.program = std::move(program);
  request.cwd = std::move(cwd);
  request.timeout_ms = timeout_ms;
  request.sandbox.writable.push_back(base::parent_or_root(output_base));
  request.sandbox.readable.push_back(request.cwd);
  request.sandbox.readable.push_back(base::parent_or_root(root_file));
  for (auto& folder : include_folders_of(base_args, request.cwd)) request.sandbox.readable.push_back(std::move(folder));
  // Our runtime files (settings, the glyph cache) may live where the sandbox
  // hides, such as a checkout under /tmp: their folders are bound too.
  for (const std::string& arg : request.args) {
    std::string_view value;
    constexpr std::string_view settings = "-dinclude-settings=", load = "(load ";
    if (arg.starts_with(settings))
      value = std::string_view(arg).substr(settings.size());
    else if (arg.starts_with(load) && arg.ends_with(")"))
      value = std::string_view(arg).substr(load.size(), arg.size() - load.size() - 1);
    // A bare settings path is taken as it stands, as LilyPond's own users write it.
    std::string file = scheme_string_value(value).value_or(std::string(value));
    if (file.starts_with('/')) request.sandbox.readable.push_back(base::parent_or_root(file));
  }
  return request;
}

bool only_include_args(const std::vector<std::string>& args) {
  auto takes_folder = [](const std::string& arg) { return arg == "-I" || arg == "--include"; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool accepted = arg == "--include" || arg.starts_with("--include=") || arg.starts_with("-I") ||
                          (i > 0 && takes_folder(args[i - 1]));
    if (!accepted) return false;
  }
  return true;
}

IoErrorCode io_error_code(const base::IoError& error) {
  IoErrorCode out;
  if (!error.os) {
    out.code = "EUNKNOWN";
  } else {
    switch (error.code) {
      case EPERM: out.code = "EPERM"; break;
      case ENOENT: out.code = "ENOENT"; break;
      case EACCES: out.code = "EACCES"; break;
      case ENOTDIR: out.code = "ENOTDIR"; break;
      case EISDIR: out.code = "EISDIR"; break;
      case ELOOP: out.code = "ELOOP"; break;
      case ENAMETOOLONG: out.code = "ENAMETOOLONG"; break;
      default: out.code = "E" + std::to_string(error.code);
    }
  }
  const std::string description = base::lossy_utf8(error.text.substr(0, error.text.find(" (os error")));
  if (!description.empty()) {
    std::size_t pos = 0;
    const char32_t first = base::next_code_point(description, pos);
    out.message = lowercase_first(first, std::string_view(description).substr(pos));
  }
  return out;
}

std::string lowercase_first(char32_t first, std::string_view rest) {
  std::string one;
  base::append_utf8(one, first);
  std::string out = base::lowercase(one);
  out += rest;
  return out;
}

void accelerated_fallback_notice(std::optional<std::string>& message) {
  if (!message) message = std::string(kAcceleratedFallbackNotice);
}

}  // namespace stavel::engrave
