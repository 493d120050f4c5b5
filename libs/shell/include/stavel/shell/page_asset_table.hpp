// The page's files built into the program (generated at build time).
#pragma once

#include "stavel/shell/page_assets.hpp"

namespace stavel::shell {

PageAssets page_assets();

}  // namespace stavel::shell
