// Text measures that agree with the page's script: UTF-16 lengths, the
// script's white-space set, its path module's relative paths and its way of
// printing numbers. Pure functions; none of them fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"

namespace stavel::agents {

std::string_view js_trim(std::string_view text);
std::string truncate_utf16(std::string_view text, std::size_t units);
std::string shorten_utf16(std::string_view text, std::size_t units);
std::string collapse_whitespace(std::string_view text);
// collapse_whitespace, then shorten_utf16 to 160.
std::string command_summary(std::string_view text);

std::vector<std::string> resolve_segments(std::string_view path);
std::string relative_path(std::string_view from, std::string_view to);
bool is_inside_folder(std::string_view folder, std::string_view path);

// A JSON number as the script prints it; a value that is not a number gives
// the empty text.
std::string number_to_js_string(const Json& number);

}  // namespace stavel::agents
