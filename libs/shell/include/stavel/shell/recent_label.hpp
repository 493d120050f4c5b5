// Labels of the Open Recent items: the name, and the parent folder when
// another entry has the same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/paths.hpp"

namespace stavel::shell {

// One label per path, in order.
std::vector<std::string> recent_item_labels(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& home);

// The home folder as the Open Recent labels read it: HOME, unset or empty = none.
std::optional<std::string> home_for_labels();

}  // namespace stavel::shell
