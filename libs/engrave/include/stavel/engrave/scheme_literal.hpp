// Strings written into the Scheme that LilyPond reads: the warm worker's
// requests and the -e expressions that load our runtime files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stavel::engrave {

// The text as a Scheme string literal.
std::string scheme_string_literal(std::string_view text);
// The text of a literal that scheme_string_literal made; nothing for any other text.
std::optional<std::string> scheme_string_value(std::string_view literal);

}  // namespace stavel::engrave
