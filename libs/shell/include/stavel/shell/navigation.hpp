// The page's own origin, which is the only place the main window may go and
// the only origin whose command calls are taken.
#pragma once

#include <string_view>

namespace stavel::shell {

inline constexpr std::string_view kPageScheme = "stavel";
inline constexpr std::string_view kAssetScheme = "stavel-asset";
inline constexpr std::string_view kPageOrigin = "stavel://localhost";

// Whether the URL's origin (scheme, host and port) is the page's origin.
bool is_page_origin(std::string_view url);

}  // namespace stavel::shell
