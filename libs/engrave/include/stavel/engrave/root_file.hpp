// The \include statements of a LilyPond text, the files a root score reaches
// through them, and which root scores a file belongs to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

// One \include of a text. A literal include has a target, the quoted name
// without its backslash escapes; a computed one (anything but a quoted name)
// has none. The span is the quoted name with both quotes for a literal
// include, the keyword itself for a computed one (byte offsets).
struct IncludeRef {
  std::optional<std::string> target;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const IncludeRef&) const = default;
};

struct IncludeInputs {
  // Searched after the including file's folder and the root's folder.
  std::vector<std::string> include_dirs;
  // Editor texts by absolute path; a file here is never read from disk.
  std::optional<base::PathTextMap> unsaved;
};

struct ScoreDependencies {
  // Every file reached from the root, the root included, by source identity.
  base::PathSet files;
  // Every candidate path tried for an include that resolved nowhere.
  std::vector<std::string> missing;
};

// Includes in text order; those inside comments and strings are skipped.
std::vector<IncludeRef> scan_includes(std::string_view text);
std::vector<std::string> literal_include_paths(std::string_view text);

// The canonical path when `path` names an existing regular file.
Task<std::optional<std::string>> existing_source_file(std::string path);
// Source identity: the canonical path of an existing regular file, otherwise
// the absolute, normalised path.
Task<std::string> canonical_source_path(std::string path);

Task<ScoreDependencies> score_dependencies(std::string root, IncludeInputs inputs);

// The candidates that are roots of `file`, in candidate order and exactly as
// given. A candidate whose score includes files in ways that cannot be
// followed (a computed \include, ly:parser-include...) counts as a root of
// every file.
Task<std::vector<std::string>> find_root_file(std::string file, std::vector<std::string> candidates,
                                              std::optional<base::PathTextMap> unsaved);

// The first of those roots: the search stops at the first candidate that is one.
Task<std::optional<std::string>> first_root_file(std::string file, std::vector<std::string> candidates,
                                                 std::optional<base::PathTextMap> unsaved);

// Blocking forms, for work already running on the blocking pool.
std::optional<std::string> existing_source_file_now(const std::string& path);
// The whole file, which must be UTF-8.
base::IoResult<std::string> read_source_text(const std::string& path);

}  // namespace stavel::engrave
