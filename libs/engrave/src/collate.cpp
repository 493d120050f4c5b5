/*
 * Orders names by turning each into a list of tokens and comparing the lists. collate_key cuts a
 * name into digit runs and single characters; collate_compare walks two keys up to three times, by
 * kind and value, then by accent, then by case. output_order puts names with a given prefix first
 * and otherwise compares what output_sort_key leaves of them. Keys are built anew for each
 * comparison.
 */
#include "collate.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>

#include "stavel/base/text.hpp"

namespace stavel::engrave {
namespace {

// A character's position is its rank: '_' is 0, '-' is 1, ',' is 2. Moving one changes the order
// of names.
constexpr std::string_view kPunctuation = "_-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

struct FoldRow {
  char base;
  std::u32string_view chars;
};

// The place within a row ranks the accents, so the order inside the strings matters too. fold()
// searches only U+00C0 to U+017F; a character added from outside that range would not be found.
constexpr std::array<FoldRow, 28> kFolds{{
    {'a', U"àáâãäåāăą"}, {'A', U"ÀÁÂÃÄÅĀĂĄ"}, {'c', U"çćĉċč"},      {'C', U"ÇĆĈĊČ"},      {'d', U"ďđ"},
    {'D', U"ĎĐ"},        {'e', U"èéêëēĕėęě"}, {'E', U"ÈÉÊËĒĔĖĘĚ"},  {'g', U"ĝğġģ"},       {'G', U"ĜĞĠĢ"},
    {'i', U"ìíîïĩīĭįı"}, {'I', U"ÌÍÎÏĨĪĬĮİ"}, {'n', U"ñńņňŉ"},      {'N', U"ÑŃŅŇ"},       {'o', U"òóôõöøōŏő"},
    {'O', U"ÒÓÔÕÖØŌŎŐ"}, {'r', U"ŕŗř"},       {'R', U"ŔŖŘ"},        {'s', U"śŝşšß"},      {'S', U"ŚŜŞŠ"},
    {'t', U"ţťŧ"},       {'T', U"ŢŤŦ"},       {'u', U"ùúûüũūŭůűų"}, {'U', U"ÙÚÛÜŨŪŬŮŰŲ"}, {'y', U"ýÿ"},
    {'Y', U"ÝŸ"},        {'z', U"źżž"},       {'Z', U"ŹŻŽ"},
}};

void fold(char32_t c, char32_t& folded, std::uint8_t& accent) {
  folded = c;
  accent = 0;
  if (c < 0xC0 || c > 0x17F) return;
  for (const FoldRow& row : kFolds) {
    const std::size_t at = row.chars.find(c);
    if (at != std::u32string_view::npos) {
      folded = static_cast<char32_t>(row.base);
      // Counted from one, as 0 means no accent: 'é' is second in its row and gets 2.
      accent = static_cast<std::uint8_t>(at + 1);
      return;
    }
  }
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_letter(char32_t f) {
  return is_ascii_letter(f) || (f >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(f), UCHAR_ALPHABETIC));
}

char32_t lower_letter(char32_t f) {
  if (f < 0xC0) return (f >= 'A' && f <= 'Z') ? f + 32 : f;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(f)));
}

std::uint8_t upper_flag(char32_t c) {
  if (c >= 'A' && c <= 'Z') return 1;
  if (c >= 0xC0 && c <= 0x1F3FF) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) ? 1 : 0;
  return 0;
}

// The order of the Kind enumerators decides between tokens of different kinds.
int compare_primary(const CollateToken& a, const CollateToken& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case CollateToken::Whitespace: return 0;
    case CollateToken::Number:
      // Without leading zeros the longer run is the larger number, so "10" follows "9" and no
      // length can overflow.
      if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
      return a.digits.compare(b.digits) < 0 ? -1 : a.digits == b.digits ? 0 : 1;
    default: return a.value < b.value ? -1 : a.value == b.value ? 0 : 1;
  }
}

}  // namespace

std::vector<CollateToken> collate_key(std::string_view name) {
  const std::string text = base::lossy_utf8(name);
  std::vector<CollateToken> key;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      std::string_view run = std::string_view(text).substr(i, end - i);
      const std::size_t nonzero = run.find_first_not_of('0');
      CollateToken t{CollateToken::Number};
      // "007" becomes "7" and "000" becomes "0", so names that differ only in leading zeros
      // compare equal, tie-breaks included.
      t.digits = nonzero == std::string_view::npos ? "0" : std::string(run.substr(nonzero));
      key.push_back(std::move(t));
      i = end;
      continue;
    }
    const char32_t c = base::next_code_point(text, i);
    char32_t folded;
    std::uint8_t accent;
    fold(c, folded, accent);
    CollateToken t{CollateToken::Other};
    t.accent = accent;
    t.upper = upper_flag(c);
    if (base::is_white_space(c)) {
      t = CollateToken{CollateToken::Whitespace};
    } else if (const std::size_t rank = c < 0x80 ? kPunctuation.find(static_cast<char>(c)) : std::string_view::npos;
               rank != std::string_view::npos) {
      t = CollateToken{CollateToken::Punctuation, static_cast<std::uint32_t>(rank)};
    } else if (is_letter(folded)) {
      t.kind = CollateToken::Letter;
      // 'É' is folded to 'E' and lowered to 'e'; accent 2 and upper 1 keep the difference for the
      // tie-breaks.
      t.value = lower_letter(folded);
    } else {
      t.value = c;
    }
    key.push_back(std::move(t));
  }
  return key;
}

int collate_compare(std::string_view a, std::string_view b, bool tie_breaks) {
  const auto ka = collate_key(a), kb = collate_key(b);
  const std::size_t n = std::min(ka.size(), kb.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const int c = compare_primary(ka[i], kb[i])) return c;
  // A name that is the start of another comes first. Past this line both keys have n tokens, so
  // the tie-break loops cover them whole.
  if (ka.size() != kb.size()) return ka.size() < kb.size() ? -1 : 1;
  if (!tie_breaks) return 0;
  for (std::size_t i = 0; i < n; ++i)
    if (ka[i].accent != kb[i].accent) return ka[i].accent < kb[i].accent ? -1 : 1;
  for (std::size_t i = 0; i < n; ++i)
    if (ka[i].upper != kb[i].upper) return ka[i].upper < kb[i].upper ? -1 : 1;
  return 0;
}

// Removes the pattern's first match, then the prefix: with a pattern for a trailing ".svg" and the
// prefix "score", "score-2.svg" gives "-2".
std::string output_sort_key(std::string_view name, const re2::RE2& pattern, std::string_view prefix) {
  std::string key(name);
  re2::RE2::Replace(&key, pattern, "");
  if (name.starts_with(prefix)) key.erase(0, std::min(prefix.size(), key.size()));
  return key;
}

// A strict less-than for sorting: equal names give false both ways.
bool output_order(std::string_view prefix, const re2::RE2& pattern, std::string_view a, std::string_view b) {
  const bool pa = a.starts_with(prefix), pb = b.starts_with(prefix);
  if (pa != pb) return pa;
  return collate_compare(output_sort_key(a, pattern, prefix), output_sort_key(b, pattern, prefix), true) < 0;
}

}  // namespace stavel::engrave
