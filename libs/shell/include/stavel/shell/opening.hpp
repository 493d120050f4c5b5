// Score files handed over from outside (command line, a second launch): they
// wait until the page has subscribed, then open at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/guarded.hpp"

namespace stavel::shell {

// Present: the page has not subscribed yet and files wait here; absent: files
// open at once.
struct Opening {
  base::Guarded<std::optional<std::vector<std::string>>> waiting{std::vector<std::string>{}};
};

// What opening needs of the application: focusing the main window, and the
// task that opens files one after another (the session provides it).
struct OpeningHooks {
  std::function<void()> focus_main_window;
  std::function<void(std::vector<std::string>)> spawn_open_paths;
};

// The existing score files among the paths, in their order.
std::vector<std::string> score_files_among(const std::vector<std::string>& paths);

// Queues the score files among `paths` while the page has not subscribed, or
// focuses the window and opens them at once.
void open_paths(Opening& opening, const OpeningHooks& hooks, const std::vector<std::string>& paths);

// Takes the waiting files out and leaves `Opening` absent.
std::vector<std::string> take_waiting(Opening& opening);

// The file arguments of a launch (the program path and options dropped), each
// resolved against `folder` and normalised.
std::vector<std::string> launch_paths(const std::vector<std::string>& args, std::string_view folder);

// A second launch: focus the window, then open what its arguments name.
void on_second_instance(Opening& opening, const OpeningHooks& hooks, const std::vector<std::string>& args,
                        std::string_view working_folder);

// The path of a "file" URL with no host or the host "localhost".
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace stavel::shell
