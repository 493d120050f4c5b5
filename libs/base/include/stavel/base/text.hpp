// Small text helpers shared by the native libraries: UTF-8 handling and trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stavel::base {

// The blanks that links, log lines and configured paths are trimmed of
// (Unicode White_Space without U+0085, plus U+FEFF).
bool is_trim_blank(char32_t c);
std::string_view trim_blanks(std::string_view text);

// Unicode White_Space, U+0085 included.
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Full Unicode lower-casing (a character may become several).
std::string lowercase(std::string_view text);

// Length in UTF-16 code units, as the page's scripts count.
std::size_t utf16_length(std::string_view text);

// Strict percent-decoding: every "%" takes two hexadecimal digits; nothing
// when one does not, or when the bytes are not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace stavel::base
