/*
 * Decides whether a path received as text may be used as a score, and gives it back absolute and
 * normalised. The path is judged twice, by its spelling and by where its links really lead, and
 * both must fall inside the scores root or, without one, the open folder or the open files. The
 * JSON entry point works on a copy of the guarded state, so the file system is not touched while
 * the guard is held.
 */
#include "stavel/engrave/score_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "stavel/base/text.hpp"

namespace stavel::engrave {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is ours to free.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Where an absolute, normalised path really leads: the real path of its
// longest existing prefix with the missing rest appended. Nothing when an
// existing prefix cannot be resolved (a dangling link, a loop).
std::optional<std::string> real_location(const std::string& path) {
  std::string prefix = path;
  std::vector<std::string> missing;
  for (;;) {
    struct stat st;
    // lstat succeeds on a link whose target is gone, so a dangling link counts as existing and
    // then fails in real_path, rather than passing for a missing name.
    if (lstat(prefix.c_str(), &st) == 0) {
      auto out = real_path(prefix);
      if (!out) return std::nullopt;
      // Names were collected from the end upwards, so they go back in reverse: for /a/b/c with
      // only /a existing, missing holds c, b and b is joined first.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *out = base::join_path(*out, *it);
      return out;
    }
    if (errno != ENOENT && errno != ENOTDIR) return path;  // unreadable: the OS refuses access itself
    const auto name = base::file_name(prefix);
    if (!name) return path;
    missing.emplace_back(*name);
    prefix = base::parent_or_root(prefix);
  }
}

std::string real_or_lexical(std::string_view path) {
  const std::string absolute = base::absolutize(path);
  return real_location(absolute).value_or(absolute);
}

}  // namespace

Result<std::string> check_score_path(const PathState& state, std::string_view text) {
  if (text.empty() || text.front() != '/') return fail("Expected an absolute path.");
  // The system would stop at the NUL and use another name than the one checked.
  if (text.find('\0') != std::string_view::npos) return fail("A path cannot hold a NUL character.");
  const auto name = base::file_name(text);
  if (!base::is_source_extension(base::lowercase_extension(text)))
    return fail("Not a LilyPond file: " + (name ? base::lossy_utf8(*name) : std::string()));
  std::string candidate = base::absolutize(text);
  const std::string shown(text);

  // With a scores root set, it alone decides; the open folder and open files are not consulted.
  if (state.scores_root) {
    const auto real = real_location(candidate);
    if (!base::path_is_inside(*state.scores_root, candidate) || !real ||
        !base::path_is_inside(real_or_lexical(*state.scores_root), *real))
      return fail(shown + " is outside your scores.");
    return candidate;
  }

  const bool listed = base::path_set_contains(state.open_files, candidate);
  if (!listed && !(state.open_folder && base::path_is_inside(*state.open_folder, candidate)))
    return fail(shown + " is outside the open folder.");

  const auto real = real_location(candidate);
  bool contained = false;
  if (real) {
    if (state.open_folder) contained = base::path_is_inside(real_or_lexical(*state.open_folder), *real);
    // An open file admits only itself, hence equality and not containment.
    for (auto it = state.open_files.begin(); !contained && it != state.open_files.end(); ++it)
      contained = real_or_lexical(*it) == *real;
  }
  if (!contained) return fail(shown + " is outside the open folder.");
  return candidate;
}

Result<std::string> require_absolute_path(const base::Guarded<PathState>& state, const Json& argument) {
  if (!argument.is_string()) return fail("Expected an absolute path.");
  return check_score_path(state.copy(), argument.get_ref<const std::string&>());
}

}  // namespace stavel::engrave
