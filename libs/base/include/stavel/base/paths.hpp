// Path rules: every stored, compared or sent path is absolute and lexically
// normalised; source kinds are told by the lower-cased extension. Nothing here
// reads the file system but the current folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace stavel::base {

std::string current_dir_or_root();
std::string normalize_path(std::string_view path);
std::string trim_trailing_slashes(std::string_view path);
std::string absolutize(std::string_view text);
std::string resolve_path(std::string_view base, std::string_view text);
bool path_is_inside(std::string_view folder, std::string_view path);
std::string lowercase_extension(std::string_view path);
bool is_source_extension(std::string_view lowercase_ext);

// Path components as a path library sees them: "/" for the root, then the
// parts without empty ones and without "." (but for a leading one).
std::vector<std::string_view> path_components(std::string_view path);
// The last component when it is an ordinary name.
std::optional<std::string_view> file_name(std::string_view path);
// The path without its last component; nothing for the root or empty text.
std::optional<std::string> parent_path(std::string_view path);
std::string parent_or_root(std::string_view path);
std::string join_path(std::string_view folder, std::string_view name);
// "~" for the home folder, "~/…" below it (part by part), the path itself
// otherwise.
std::string display_path(std::string_view path, const std::optional<std::string>& home);
// Path equality: part by part.
bool same_path(std::string_view a, std::string_view b);

struct PathHash {
  std::size_t operator()(std::string_view path) const;
};
struct PathEqual {
  bool operator()(std::string_view a, std::string_view b) const { return same_path(a, b); }
};
using PathSet = std::unordered_set<std::string, PathHash, PathEqual>;
bool path_set_contains(const PathSet& set, std::string_view path);
// Texts keyed by path, compared part by part.
using PathTextMap = std::unordered_map<std::string, std::string, PathHash, PathEqual>;

}  // namespace stavel::base
