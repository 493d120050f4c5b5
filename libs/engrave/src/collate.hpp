// The one name order: blanks, then punctuation in a fixed rank, other
// characters, numbers by value, letters with accents folded and case ignored;
// accents, then case, break ties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace stavel::engrave {

struct CollateToken {
  enum Kind : std::uint8_t { Whitespace, Punctuation, Other, Number, Letter };
  Kind kind;
  std::uint32_t value = 0;  // punctuation rank, or code point
  std::string digits;       // a number's digits without leading zeros
  std::uint8_t accent = 0;
  std::uint8_t upper = 0;
};

std::vector<CollateToken> collate_key(std::string_view name);
// Negative, zero or positive, like strcmp.
int collate_compare(std::string_view a, std::string_view b, bool tie_breaks);

std::string output_sort_key(std::string_view name, const re2::RE2& pattern, std::string_view prefix);
bool output_order(std::string_view prefix, const re2::RE2& pattern, std::string_view a, std::string_view b);

}  // namespace stavel::engrave
