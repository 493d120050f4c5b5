/*
 * Decides which files to open and when. Paths from a launch or a second instance are filtered to
 * existing source files, then either queued while the waiting list exists or passed to the hooks
 * at once. Once take_waiting has removed the list, nothing is queued again by this code.
 */
#include "stavel/shell/opening.hpp"

#include <sys/stat.h>

#include <cctype>

#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::shell {

std::vector<std::string> score_files_among(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    // The name is tested first, which spares a file system call for other files. stat follows
    // symbolic links, so a link to a regular file is kept.
    if (!base::is_source_extension(base::lowercase_extension(path))) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.push_back(path);
  }
  return kept;
}

void open_paths(Opening& opening, const OpeningHooks& hooks, const std::vector<std::string>& paths) {
  auto kept = score_files_among(paths);
  std::vector<std::string> now;
  opening.waiting.with([&](std::optional<std::vector<std::string>>& waiting) {
    if (waiting)
      waiting->insert(waiting->end(), kept.begin(), kept.end());
    else
      now = std::move(kept);
  });
  // Empty when the files were queued or none passed the filter; neither case raises the window
  // here.
  if (now.empty()) return;
  if (hooks.focus_main_window) hooks.focus_main_window();
  if (hooks.spawn_open_paths) hooks.spawn_open_paths(std::move(now));
}

std::vector<std::string> take_waiting(Opening& opening) {
  return opening.waiting.with([](std::optional<std::vector<std::string>>& waiting) {
    std::vector<std::string> taken = waiting ? std::move(*waiting) : std::vector<std::string>{};
    // Moving the vector out leaves the optional set, so it must be reset explicitly or open_paths
    // would go on queueing.
    waiting.reset();
    return taken;
  });
}

std::vector<std::string> launch_paths(const std::vector<std::string>& args, std::string_view folder) {
  std::vector<std::string> paths;
  // Starts at 1 because the first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with('-')) continue;
    paths.push_back(base::resolve_path(folder, arg));
  }
  return paths;
}

void on_second_instance(Opening& opening, const OpeningHooks& hooks, const std::vector<std::string>& args,
                        std::string_view working_folder) {
  // Focused before any filtering, so a second launch without files still raises the window.
  if (hooks.focus_main_window) hooks.focus_main_window();
  open_paths(opening, hooks, launch_paths(args, working_folder));
}

std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  if (auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  return base::percent_decode(encoded);
}

}  // namespace stavel::shell
