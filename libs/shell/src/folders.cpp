/*
 * Finds the user's home folder and, from it or the XDG setting, the folder for application data.
 */
#include "stavel/shell/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "stavel/base/paths.hpp"

namespace stavel::shell {

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, with found left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> data_folder(const std::optional<std::string>& home, const char* xdg_data_home) {
  // A relative XDG path is ignored, and the default below the home folder applies.
  if (xdg_data_home && xdg_data_home[0] == '/') return base::join_path(xdg_data_home, "Stavel Studio");
  if (!home) return std::nullopt;
  return base::join_path(base::join_path(*home, ".local/share"), "Stavel Studio");
}

}  // namespace stavel::shell
