// Where the application keeps its data and finds the user's folders.
#pragma once

#include <optional>
#include <string>

namespace stavel::shell {

// HOME when set and not empty, else the user database's entry.
std::optional<std::string> home_folder();

// "$XDG_DATA_HOME/Stavel Studio", or "~/.local/share/Stavel Studio" when
// XDG_DATA_HOME is unset or not absolute.
std::optional<std::string> data_folder(const std::optional<std::string>& home, const char* xdg_data_home);

}  // namespace stavel::shell
