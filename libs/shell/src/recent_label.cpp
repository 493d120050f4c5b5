/*
 * Builds the labels for a list of recent files: the bare file name, or the name with its parent
 * folder when several entries share that name. Labels come back in the order of the paths.
 */
#include "stavel/shell/recent_label.hpp"

#include <cstdlib>

#include "stavel/base/paths.hpp"

namespace stavel::shell {

namespace {

std::string entry_name(std::string_view path) {
  auto parts = base::path_components(path);
  // An empty path or the root has no last part to show, so the path itself is the name.
  if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::string(path);
  return std::string(parts.back());
}

}  // namespace

std::vector<std::string> recent_item_labels(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& home) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(entry_name(p));
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t same = 0;
    // The count includes the entry itself, so 2 is the first real clash: "/a/x" and "/b/x" both
    // get their folder added.
    for (const auto& n : names) same += n == names[i];
    auto parent = base::parent_path(paths[i]);
    if (same >= 2 && parent)
      labels.push_back(names[i] + " \u2014 " + base::display_path(*parent, home));
    else
      labels.push_back(names[i]);
  }
  return labels;
}

std::optional<std::string> home_for_labels() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

}  // namespace stavel::shell
