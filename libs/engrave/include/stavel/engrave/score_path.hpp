// The paths a command may touch: those admitted by the open folder, the open
// files or the scores root, checked on the way in from the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/guarded.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/result.hpp"

namespace stavel::engrave {

struct PathState {
  std::optional<std::string> open_folder;
  base::PathSet open_files;
  std::optional<std::string> scores_root;
};

// The one check every command's score path passes. Besides the lexical rules
// it refuses a path whose real location (after symbolic links) leaves the
// folder or files it was admitted by, so a link inside a score folder cannot
// reach outside it. It reads the file system, so call it without holding the
// state's lock.
Result<std::string> check_score_path(const PathState& state, std::string_view text);
Result<std::string> require_absolute_path(const base::Guarded<PathState>& state, const Json& argument);

}  // namespace stavel::engrave
