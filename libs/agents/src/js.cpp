/*
 * Reproduces how a script trims, measures and shortens text, resolves paths and prints numbers,
 * working on UTF-8 strings. The text functions step through their input with next_char and count
 * in UTF-16 units, so a limit means the same here as in the script. The path functions work on the
 * spelling alone and never ask the disk whether a path exists.
 */
#include "stavel/agents/js.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "stavel/base/text.hpp"

namespace stavel::agents {

namespace {

// Texts reach here as valid UTF-8 (agent output is decoded lossily first);
// a stray byte still counts as one character of one unit.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte tells the length of the sequence: 0xE2, for example, starts one of three bytes.
  // A stray continuation byte counts as one.
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The length test comes first, so a sequence cut off by the end of the text falls through to the
  // single-byte case. That case still moves pos, which the callers' loops need in order to end.
  if (pos + len <= text.size() && base::is_valid_utf8(text.substr(pos, len))) return base::next_code_point(text, pos);
  ++pos;
  return 0xFFFD;
}

// Characters from U+10000 up take a surrogate pair in UTF-16: an emoji of four bytes counts as 2,
// while "é" counts as 1.
std::size_t units_of(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// The script's white space is the set base trims of.
bool is_js_white_space(char32_t c) { return base::is_trim_blank(c); }

}  // namespace

// The result is a view into the argument, so the text must outlive it. All-blank text gives an
// empty view.
std::string_view js_trim(std::string_view text) {
  std::size_t pos = 0, begin = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!is_js_white_space(next_char(text, pos))) {
      begin = at;
      break;
    }
  }
  if (begin == text.size()) return {};
  std::size_t end = begin;
  pos = begin;
  while (pos < text.size()) {
    // end moves only past characters that are not blank, so inner blanks stay and trailing ones
    // fall away: "  a b " has begin 2 and end 5, which gives "a b".
    if (!is_js_white_space(next_char(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string truncate_utf16(std::string_view text, std::size_t units) {
  std::size_t pos = 0, sum = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    sum += units_of(next_char(text, pos));
    // Cuts before the character that would pass the limit, so none is split: "a" and an emoji with
    // a limit of 2 reach a sum of 3, and only "a" is returned.
    if (sum > units) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::string shorten_utf16(std::string_view text, std::size_t units) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) count += units_of(next_char(text, pos));
  if (count <= units) return std::string(text);
  // The ellipsis takes one unit of the limit: "abcdef" with a limit of 5 becomes "abcd" and the
  // ellipsis.
  return truncate_utf16(text, units == 0 ? 0 : units - 1) + "\u2026";
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  // piece is the start of the word being read, or npos between words. flush writes that word with
  // a space before it unless it is the first, so leading and trailing blanks leave nothing behind.
  std::size_t pos = 0, piece = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (piece == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(piece, end - piece));
    piece = std::string_view::npos;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_js_white_space(next_char(text, pos)))
      flush(at);
    else if (piece == std::string_view::npos)
      piece = at;
  }
  // A word that runs to the end of the text has no blank after it to flush it.
  flush(text.size());
  return out;
}

// Blanks are collapsed first, so line breaks and indentation do not use up the 160 units.
std::string command_summary(std::string_view text) { return shorten_utf16(collapse_whitespace(text), 160); }

// Resolves "." and ".." by spelling, without following links: "/a/./b/../c" gives a and c.
std::vector<std::string> resolve_segments(std::string_view path) {
  std::vector<std::string> kept;
  auto walk = [&](std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      std::string_view piece = p.substr(start, slash - start);
      if (piece.empty() || piece == ".") {
      } else if (piece == "..") {
        // ".." at the root has nothing to remove and is ignored.
        if (!kept.empty()) kept.pop_back();
      } else {
        kept.emplace_back(piece);
      }
      start = slash + 1;
    }
  };
  // A relative path is walked on top of the working directory, or of "/" when getcwd fails.
  if (!path.starts_with('/')) {
    std::string cwd = "/";
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size())) cwd = base::lossy_utf8(buf.data());
    walk(cwd);
  }
  walk(path);
  return kept;
}

// Steps up once for each part of `from` beyond the common start, then down into `to`: from
// "/a/b/c" to "/a/d" gives "../../d". Equal folders give an empty text.
std::string relative_path(std::string_view from, std::string_view to) {
  if (from == to) return {};
  const auto a = resolve_segments(from);
  const auto b = resolve_segments(to);
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '/';
    out.append(piece);
  };
  for (std::size_t i = k; i < a.size(); ++i) add("..");
  for (std::size_t i = k; i < b.size(); ++i) add(b[i]);
  return out;
}

// The folder itself counts as inside, since its relative path is empty.
bool is_inside_folder(std::string_view folder, std::string_view path) {
  const std::string r = relative_path(folder, path);
  return r.empty() || !(r.starts_with("..") || r.starts_with('/'));
}

namespace {

// The shortest digits that read back as x, in plain positional notation.
std::string positional(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.starts_with('-')) {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // digits = d0 d1 d2 ... with the point after d0, times 10^exponent.
  const int point = exponent + 1;
  std::string out;
  // point is the number of digits before the decimal point. 1.5e-7 has digits "15" and point -6,
  // giving "0.00000015"; 1234.5 has digits "12345" and point 4, giving "1234.5"; 1e3 has digit "1"
  // and point 4, giving "1000".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "0") sign.clear();  // the script prints -0 as 0
  return sign + out;
}

}  // namespace

std::string number_to_js_string(const Json& number) {
  if (number.is_number_unsigned()) {
    const auto v = number.get<std::uint64_t>();
    // Values below 2^63 print exactly; larger ones go through a double and print its shortest
    // digits, as a script number would.
    if (v < (std::uint64_t{1} << 63)) return std::to_string(v);
    return positional(static_cast<double>(v));
  }
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  if (number.is_number_float()) {
    const double x = number.get<double>();
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return positional(x);
  }
  // Anything that is not a number gives an empty text.
  return {};
}

}  // namespace stavel::agents
