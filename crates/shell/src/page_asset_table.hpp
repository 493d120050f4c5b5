// The page's files built into the program (generated at build time).
#pragma once

#include "page_assets.hpp"

namespace stavel {

PageAssets page_assets();

}  // namespace stavel
