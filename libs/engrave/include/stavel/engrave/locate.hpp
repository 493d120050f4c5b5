// Which LilyPond to run, whether it really is a recent enough LilyPond, and
// the environment every LilyPond child gets.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

inline constexpr std::string_view kMinimumLilyPondVersion = "2.24.0";

enum class LilyPondState { Ready, Missing, TooOld, Broken };
enum class LilyPondSource { Setting, Path, WellKnown };

std::string_view lilypond_state_name(LilyPondState state);
std::string_view lilypond_source_name(LilyPondSource source);

struct LilyPondStatus {
  LilyPondState state = LilyPondState::Missing;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<LilyPondSource> source;
  std::optional<std::string> chosen;
  std::string message;
};

// Keys in the order state, path, version, source, chosen, message; absent
// fields are left out.
Json lilypond_status_json(const LilyPondStatus& status);

struct LocatedLilyPond {
  std::string path;
  LilyPondSource source = LilyPondSource::Path;
};

struct LocateFailure {
  std::string message;
  std::optional<std::string> configured;
};

// The program's standard output, or a failure.
using VersionProbe = std::function<Task<Result<std::string>>(const std::string& program)>;

Task<Result<LocatedLilyPond, LocateFailure>> locate_lilypond(
    std::string search_path, std::optional<std::string> configured,
    std::optional<std::vector<std::string>> install_dirs = std::nullopt);

// Never fails: every outcome is a status.
Task<LilyPondStatus> check_lilypond(std::string search_path, std::optional<std::string> configured,
                                    std::optional<std::vector<std::string>> install_dirs = std::nullopt,
                                    VersionProbe probe = nullptr);

// The configured path: the setting when there is one, otherwise LILYPOND_PATH
// (an empty value counts) when it is set and valid UTF-8.
std::optional<std::string> configured_lilypond_path(std::optional<std::string> setting);

std::string expand_tilde(std::string_view text);
std::vector<std::string> split_search_path(std::string_view text);
const std::vector<std::string>& lilypond_install_dirs();
// The first `folder/name` that is a regular file we may execute.
Task<std::optional<std::string>> probe_lilypond_candidates(std::vector<std::string> folders, std::string name);
std::vector<std::int64_t> parse_version(std::string_view text);
// The first folder, then PATH's parts, then the usual install folders;
// empty and repeated parts left out.
std::string search_path_dirs(std::optional<std::string_view> first_dir, std::optional<std::string_view> path_value);

// The search path every LilyPond child gets as PATH.
class SharedSearchPath {
 public:
  SharedSearchPath() = default;
  explicit SharedSearchPath(std::string value) : value_(std::move(value)) {}
  std::string get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string value_;
};

// LilyPond's compiled Scheme folder for this program
// (<prefix>/lib[/<triplet>]/lilypond/<version>/ccache), looked up once per
// program path.
Task<std::optional<std::string>> lilypond_compiled_scheme_dir(std::string program);

// The changes to the parent's environment for every LilyPond child: PATH,
// LANGUAGE=en and, unless the environment sets it already, the compiled
// Scheme folder as GUILE_LOAD_COMPILED_PATH (Debian's build never finds it
// by itself and then interprets all of its Scheme).
Task<std::vector<base::EnvChange>> lilypond_child_environment(std::string program, std::string search_path);

}  // namespace stavel::engrave
