// One ordinary LilyPond run for a compile, and the small rules around it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/engrave/compile_request.hpp"
#include "stavel/base/io_error.hpp"
#include "stavel/base/process.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

struct RunRequest {
  std::vector<std::string> args;  // everything after the program name
  std::shared_ptr<const SharedSearchPath> search_path;
  std::shared_ptr<CompileToken> cancel;  // may be null: never cancelled
  std::string program;
  std::string cwd;
  std::uint64_t timeout_ms = 0;  // 0: no limit
  SandboxPlan sandbox;           // where the run may write and what it reads
};

struct LilyPondRun {
  std::string stdout_text;  // lossily decoded
  // The log, with the cut line when it was longer than is kept and the
  // time-out line when the limit ended the run.
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // only when LilyPond exited by itself in time
  // Whether the time limit or a cancel ended the run.
  base::StopReason stopped = base::StopReason::None;
};

inline constexpr std::string_view kTimedOutLine = "\nfatal error: LilyPond compile timed out.\n";
// Ends a log that was longer than is kept of it.
inline constexpr std::string_view kLogCutLine = "\nThe log is longer than is kept; the rest was left out.\n";

// The child leads its own process group and runs in the sandbox; a cancel,
// the time limit or abandoning the run kills the whole group. Fails only when LilyPond cannot
// be started ("spawn {program} {code}") or waited for.
Task<base::IoResult<LilyPondRun>> run_lilypond(RunRequest request);

// The arguments: the base list, the glyph-cache arguments when used, "-o",
// the output base, the root file. Only the output base's folder is writable.
RunRequest ordinary_run_request(const std::vector<std::string>& base_args, bool use_glyph_cache,
                                const std::vector<std::string>& glyph_cache_args, std::string_view output_base,
                                std::string_view root_file, std::string program, std::string cwd,
                                std::uint64_t timeout_ms, std::shared_ptr<CompileToken> cancel,
                                std::shared_ptr<const SharedSearchPath> search_path);

// True when every argument is an include option or the folder of one.
bool only_include_args(const std::vector<std::string>& args);

struct IoErrorCode {
  std::string code;     // "ENOENT", "E28", "EUNKNOWN"
  std::string message;  // the description, without " (os error N)", first letter lower-cased
};
IoErrorCode io_error_code(const base::IoError& error);

std::string lowercase_first(char32_t first, std::string_view rest);

inline constexpr std::string_view kAcceleratedFallbackNotice =
    "Accelerated compile failed; retried with ordinary LilyPond.";
// Sets the notice unless a message is there already.
void accelerated_fallback_notice(std::optional<std::string>& message);

}  // namespace stavel::engrave
