/*
 * Finds the LilyPond program, checks that it runs and is new enough, and prepares the environment
 * it is started with. check_lilypond drives the path: locate_lilypond picks a program from the
 * setting, the search path or the install folders, a version probe runs it, and the printed
 * version is compared with the minimum. Each step that fails ends the check with its own state and
 * message. File system checks that could stall go through on_blocking, and the compiled Scheme
 * folder found for a program is remembered for the whole process.
 */
#include "stavel/engrave/locate.hpp"
#include "stavel/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <re2/re2.h>

#include "stavel/base/blocking.hpp"
#include "stavel/base/guarded.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/base/text.hpp"

namespace stavel::engrave {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgramName = "lilypond";
// Bounds how long a program that hangs can hold up the check; past it the probe fails with "timed
// out".
constexpr auto kProbeLimit = 20000ms;

// The pattern must contain "{}", and only the first one is replaced. A "{}" inside the value stays
// as it is.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, value);
  return out;
}

// \s and \d in their Unicode sense.
const re2::RE2& version_pattern() {
  // From "GNU LilyPond 2.24.3" it captures "2.24.3". The third number is optional, so "LilyPond
  // 2.25" gives "2.25".
  static const re2::RE2 pattern(R"((?i)LilyPond[\t\n\x0B\f\r\x{85}\p{Z}]+(\p{Nd}+\.\p{Nd}+(?:\.\p{Nd}+)?))");
  return pattern;
}

// Parts are compared as numbers and a missing part counts as 0: "2.9" is older than "2.24", and
// "2.24" equals "2.24.0".
int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version(a), pb = parse_version(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A setting of blanks only becomes empty, which both callers treat as no setting.
std::string trimmed_configured(const std::optional<std::string>& configured) {
  return configured ? std::string(base::trim_blanks(*configured)) : std::string();
}

// Follows symbolic links, and a path that cannot be read counts as no folder.
bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> find_compiled_scheme_dir(const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links are resolved first, so that a link in /usr/bin leads to the lib folder of the real
  // installation.
  const std::string exe = fs::canonical(program, ec).string();
  if (ec) return std::nullopt;
  const auto bin = base::parent_path(exe);
  if (!bin || base::file_name(*bin) != "bin") return std::nullopt;
  const std::string lib = base::join_path(base::parent_or_root(*bin), "lib");
  std::vector<std::string> found;
  auto versions_in = [&](const std::string& folder) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string ccache = base::join_path(it->path().string(), "ccache");
      if (is_folder(ccache)) found.push_back(ccache);
    }
    ec.clear();
  };
  versions_in(base::join_path(lib, kProgramName));
  for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = base::join_path(it->path().string(), kProgramName);
    if (is_folder(folder)) versions_in(folder);
  }
  // Several versions side by side: we cannot tell which one is the program's.
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

Task<Result<std::string>> run_version_probe(std::string program, std::string search_path) {
  base::ChildSpec spec{.program = program, .args = {"--version"}};
  // Runs with the environment and sandbox helpers, so a program that cannot start under them
  // already fails here.
  spec.env = co_await lilypond_child_environment(program, search_path);
  spec.new_process_group = true;
  SandboxPlan plan;
  const Sandboxed boxed = co_await sandboxed(std::move(spec), search_path, std::move(plan));
  const auto ex = co_await asio::this_coro::executor;
  auto child = base::Child::spawn(ex, boxed.spec);
  if (!child) co_return fail(child.error().text);
  auto output = co_await base::collect_output(*child, kProbeLimit, nullptr);
  if (!output) co_return fail(output.error().text);
  if (output->stopped != base::StopReason::None) co_return fail("timed out");
  if (!output->status.success()) co_return fail("exited without success");
  // The output need not be valid UTF-8, so bad bytes are replaced rather than failing the probe.
  co_return base::lossy_utf8(output->out);
}

}  // namespace

std::string_view lilypond_state_name(LilyPondState state) {
  switch (state) {
    case LilyPondState::Ready: return "ready";
    case LilyPondState::Missing: return "missing";
    case LilyPondState::TooOld: return "too-old";
    case LilyPondState::Broken: return "broken";
  }
  // Reached only by a value outside the enum.
  return "broken";
}

std::string_view lilypond_source_name(LilyPondSource source) {
  switch (source) {
    case LilyPondSource::Setting: return "setting";
    case LilyPondSource::Path: return "path";
    case LilyPondSource::WellKnown: return "well-known";
  }
  return "path";
}

// Fields without a value are left out rather than written as null; state and message are present
// in every status.
Json lilypond_status_json(const LilyPondStatus& status) {
  Json out = Json::object();
  out["state"] = lilypond_state_name(status.state);
  if (status.path) out["path"] = *status.path;
  if (status.version) out["version"] = *status.version;
  if (status.source) out["source"] = lilypond_source_name(*status.source);
  if (status.chosen) out["chosen"] = *status.chosen;
  out["message"] = status.message;
  return out;
}

std::optional<std::string> configured_lilypond_path(std::optional<std::string> setting) {
  // A blank setting also wins over LILYPOND_PATH. It is trimmed to nothing later, so the ordinary
  // search follows.
  if (setting) return setting;
  const char* value = std::getenv("LILYPOND_PATH");
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Only "~" alone or before a slash or backslash is expanded; "~name" stays as written. Without
// HOME the root folder stands in.
std::string expand_tilde(std::string_view text) {
  auto home = [] {
    const char* value = std::getenv("HOME");
    return base::lossy_utf8(value ? value : "/");
  };
  if (text == "~") return home();
  if (text.starts_with("~/") || text.starts_with("~\\")) return base::join_path(home(), text.substr(2));
  return std::string(text);
}

// Empty parts are dropped, so "/a::/b:" gives /a and /b. An empty part therefore never means the
// current folder, as it does in a shell.
std::vector<std::string> split_search_path(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (!part.empty()) parts.emplace_back(part);
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

// The order matters: the first folder holding the program wins.
const std::vector<std::string>& lilypond_install_dirs() {
  static const std::vector<std::string> dirs{"/usr/local/bin", "/usr/bin", "/opt/lilypond/bin"};
  return dirs;
}

// Returns the first match in folder order. A check that throws counts as nothing found, so callers
// have one failure to handle.
Task<std::optional<std::string>> probe_lilypond_candidates(std::vector<std::string> folders, std::string name) {
  try {
    // Capturing by reference works because the parameters live in this coroutine's frame, which
    // waits here until the work is done.
    co_return co_await base::on_blocking([&]() -> std::optional<std::string> {
      for (const std::string& folder : folders) {
        const std::string candidate = base::join_path(folder, name);
        // The system calls below stop at a NUL and would test a shorter path than the one
        // returned.
        if (candidate.find('\0') != std::string::npos) continue;
        struct stat st;
        // Folders usually carry the execute bit too, so access alone would accept them.
        if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      return std::nullopt;
    });
  } catch (...) {
    co_return std::nullopt;
  }
}

// The result has at least one part: "2.24.3" gives 2, 24, 3, "2.x" gives 2, 0, and an empty text
// gives 0.
std::vector<std::int64_t> parse_version(std::string_view text) {
  // Each part a signed 64-bit decimal with an optional sign; anything else is 0.
  auto part_value = [](std::string_view part) -> std::int64_t {
    std::string_view digits = part;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // from_chars accepts a leading minus but no plus.
    if (part.starts_with('+')) part.remove_prefix(1);
    std::int64_t value = 0;
    // A number too large for 64 bits also becomes 0.
    return std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc() ? value : 0;
  };
  std::vector<std::int64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(part_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Builds a search path with first_dir ahead and the install folders last, each folder once at its
// earliest place. With "/opt/a" and "/usr/bin:/opt/a" the result is
// "/opt/a:/usr/bin:/usr/local/bin:/opt/lilypond/bin".
std::string search_path_dirs(std::optional<std::string_view> first_dir, std::optional<std::string_view> path_value) {
  std::vector<std::string> taken;
  auto take = [&](std::string_view part) {
    if (!part.empty() && std::find(taken.begin(), taken.end(), part) == taken.end()) taken.emplace_back(part);
  };
  if (first_dir) take(*first_dir);
  if (path_value)
    for (const std::string& part : split_search_path(*path_value)) take(part);
  for (const std::string& dir : lilypond_install_dirs()) take(dir);
  std::string out;
  for (const std::string& dir : taken) {
    if (!out.empty()) out += ':';
    out += dir;
  }
  return out;
}

namespace {

// The program a configured path names: a bare name on the search path, a
// folder holding it in its "bin" or itself (the bin folder chosen), or the
// path itself.
Task<std::optional<std::string>> configured_program(const std::string& search_path, const std::string& configured) {
  const std::string expanded = expand_tilde(configured);
  // A bare name such as "lilypond-2.24" is looked up on the search path instead of being taken
  // relative to the current folder.
  if (!expanded.starts_with('/') && expanded.find_first_of("/\\") == std::string::npos)
    co_return co_await probe_lilypond_candidates(split_search_path(search_path), expanded);
  const std::string absolute = base::absolutize(expanded);
  bool folder = false;
  try {
    folder = co_await base::on_blocking([&] { return is_folder(absolute); });
  } catch (...) {
    // Taken for a file: the checks below then name what is wrong.
    base::log::warning("the configured LilyPond path could not be checked: " + base::log::current_exception_text());
  }
  // Built apart: g++ 12 cannot keep a braced list alive across co_await.
  std::vector<std::string> folders;
  std::string name(kProgramName);
  if (folder) {
    folders.push_back(base::join_path(absolute, "bin"));
    folders.push_back(absolute);
  } else if (const auto own = base::file_name(absolute)) {
    folders.push_back(base::parent_or_root(absolute));
    // A configured file keeps its own name, so a renamed program is accepted.
    name = *own;
  }
  if (folders.empty()) co_return std::nullopt;
  co_return co_await probe_lilypond_candidates(std::move(folders), std::move(name));
}

}  // namespace

// A configured path is binding: if it names no usable program the search fails rather than quietly
// taking another copy. Without one, the search path is tried before the install folders.
Task<Result<LocatedLilyPond, LocateFailure>> locate_lilypond(std::string search_path,
                                                             std::optional<std::string> configured,
                                                             std::optional<std::vector<std::string>> install_dirs) {
  const std::string trimmed = trimmed_configured(configured);
  if (!trimmed.empty()) {
    auto found = co_await configured_program(search_path, trimmed);
    if (found) co_return LocatedLilyPond{*found, LilyPondSource::Setting};
    const std::string message = fill("The configured LilyPond path \"{}\" is not an executable file.", trimmed);
    co_return fail(LocateFailure{message, trimmed});
  }
  const std::string program(kProgramName);
  auto on_path = co_await probe_lilypond_candidates(split_search_path(search_path), program);
  if (on_path) co_return LocatedLilyPond{*on_path, LilyPondSource::Path};
  // A given list replaces the built-in folders, even when it is empty.
  auto well_known = co_await probe_lilypond_candidates(install_dirs ? *install_dirs : lilypond_install_dirs(), program);
  if (well_known) co_return LocatedLilyPond{*well_known, LilyPondSource::WellKnown};
  const std::string message = "LilyPond was not found on PATH or in the usual install locations.";
  co_return fail(LocateFailure{message, std::nullopt});
}

// Reports problems through the state and message of the returned status. Fields are filled in as
// steps succeed, so a broken or outdated program still shows its path and source. A given probe
// replaces the real run of the program.
Task<LilyPondStatus> check_lilypond(std::string search_path, std::optional<std::string> configured,
                                    std::optional<std::vector<std::string>> install_dirs, VersionProbe probe) {
  LilyPondStatus status;
  const std::string trimmed = trimmed_configured(configured);
  // Set before the search, so that a missing program can be reported as the user's own choice.
  if (!trimmed.empty()) status.chosen = trimmed;

  auto located = co_await locate_lilypond(search_path, configured, std::move(install_dirs));
  if (!located) {
    status.state = LilyPondState::Missing;
    status.message =
        status.chosen
            ? fill("The LilyPond you chose ({}) could not be found any more. Choose it again, or install LilyPond.",
                   *status.chosen)
            : "LilyPond, the program that engraves your music, is not installed on this computer yet.";
    co_return status;
  }
  const std::string path = located->path;
  status.path = path;
  status.source = located->source;

  Result<std::string> output = fail("not probed");
  if (probe)
    output = co_await probe(path);
  else
    output = co_await run_version_probe(path, search_path);
  if (!output) {
    status.state = LilyPondState::Broken;
    status.message = fill("LilyPond was found at {}, but it did not start. Installing it again usually helps.", path);
    co_return status;
  }

  std::string version;
  // A program that runs but prints no version in this form is reported as something other than
  // LilyPond.
  if (!re2::RE2::PartialMatch(base::lossy_utf8(*output), version_pattern(), &version)) {
    status.state = LilyPondState::Broken;
    status.message = fill("The program at {} does not seem to be LilyPond.", path);
    co_return status;
  }
  status.version = version;
  if (compare_versions(version, kMinimumLilyPondVersion) < 0) {
    status.state = LilyPondState::TooOld;
    status.message = "LilyPond " + version + " is installed, but Stavel Studio needs " +
                     std::string(kMinimumLilyPondVersion) + " or newer. Install the latest version.";
  } else {
    status.state = LilyPondState::Ready;
    status.message = fill("LilyPond {} is ready.", version);
  }
  co_return status;
}

// The answer, including that there is no such folder, is kept per program path, so the disk is
// searched again only after a search that threw.
Task<std::optional<std::string>> lilypond_compiled_scheme_dir(std::string program) {
  static base::Guarded<std::map<std::string, std::optional<std::string>>> cache;
  // The outer optional tells whether the program is in the cache, the inner one whether it has a
  // folder.
  auto known = cache.with([&](auto& map) -> std::optional<std::optional<std::string>> {
    const auto it = map.find(program);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (known) co_return *known;
  std::optional<std::string> dir;
  try {
    dir = co_await base::on_blocking([&] { return find_compiled_scheme_dir(program); });
  } catch (...) {
    co_return std::nullopt;  // not cached: try again next time
  }
  // The lock is not held during the search, so two callers may search at once; emplace keeps the
  // first answer stored.
  cache.with([&](auto& map) { map.emplace(program, dir); });
  co_return dir;
}

Task<std::vector<base::EnvChange>> lilypond_child_environment(std::string program, std::string search_path) {
  // LANGUAGE asks gettext for English messages, which the log parser relies on when it matches
  // words such as "warning" and "failed files".
  std::vector<base::EnvChange> env{{"PATH", std::move(search_path)}, {"LANGUAGE", "en"}};
  // A value already in this process's environment takes precedence over the folder found here.
  if (!std::getenv("GUILE_LOAD_COMPILED_PATH")) {
    auto dir = co_await lilypond_compiled_scheme_dir(std::move(program));
    if (dir) env.push_back({"GUILE_LOAD_COMPILED_PATH", std::move(*dir)});
  }
  co_return env;
}

}  // namespace stavel::engrave
