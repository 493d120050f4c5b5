/*
 * Validates, repairs, walks and converts UTF-8 text held in plain byte strings. One scanner
 * decides what a well-formed sequence is, and validation, lossy repair and trimming rely on it.
 * The decoder and the UTF-16 counter trust the lead byte and do no checks, so text must be
 * validated before it reaches them. No state is kept between calls.
 */
#include "stavel/base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace stavel::base {

// Not the same set as is_white_space: U+FEFF is trimmed here though Unicode does not class it as
// white space, while U+0085 is white space there and is not trimmed here.
bool is_trim_blank(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // Plain char may be signed, so bytes are widened through unsigned char before any range
  // comparison.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // Only the second byte has a range that depends on the lead. After E0 or F0 a low second byte
  // would be an overlong form, after ED a high one would be a surrogate, and after F4 a high one
  // would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, the overlong leads C0 and C1, and F5 to FF can start nothing, so
    // one byte is bad.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      // The k bytes before the mismatch go as one unit and the offending byte is looked at again.
      // E2 82 41 gives bad = 2, and the 41 survives as "A".
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0, bad; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each invalid subpart becomes one U+FFFD. That is three bytes and may stand for a single one, so
// the result can be longer than the input.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0, bad; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// Needs pos at the start of a complete valid sequence, and leaves it just past that sequence. E2
// 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC and moves pos by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]) & 0x3Fu; };
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  char32_t cp;
  if (c < 0x80) {
    cp = c;
    pos += 1;
  } else if (c < 0xE0) {
    cp = ((c & 0x1Fu) << 6) | b(pos + 1);
    pos += 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0Fu) << 12) | (b(pos + 1) << 6) | b(pos + 2);
    pos += 3;
  } else {
    cp = ((c & 0x07u) << 18) | (b(pos + 1) << 12) | (b(pos + 2) << 6) | b(pos + 3);
    pos += 4;
  }
  return cp;
}

// Picks the shortest form by range: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_blanks(std::string_view text) {
  // Invalid bytes are never blanks, so trimming stops at them.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t p = begin, bad;
    if (!valid_sequence(text, p, bad)) break;
    const char32_t c = next_code_point(text, p);
    if (!is_trim_blank(c)) break;
    begin = p;
  }
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead. The sequence found there must end
    // exactly at end, otherwise the tail is malformed and trimming stops.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start, bad;
    if (valid_sequence(text, p, bad) != end - start) break;
    if (!is_trim_blank(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The root locale keeps the result independent of the user's language, so "I" becomes "i" even
// under Turkish settings. The byte length may change.
std::string lowercase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
      i += 1;
    else if (c < 0xE0)
      i += 2;
    else if (c < 0xF0)
      i += 3;
    else {
      // Four-byte sequences lie above U+FFFF and take a surrogate pair, hence the extra unit. One
      // ASCII letter, one two-byte letter and one emoji make 1 + 1 + 2 = 4.
      i += 4;
      ++n;
    }
    ++n;
  }
  return n;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A "+" stays as it is. "%41" gives 4 * 16 + 1 = 65, "A". A cut or non-hex escape fails the whole
// text, and so does "%FF", because the decoded bytes must be valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : hex_value(text[i + 2]);
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace stavel::base
