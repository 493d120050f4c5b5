/*
 * Writes text as a quoted Scheme string and reads such a literal back; the reader accepts just the
 * four escapes that the writer produces.
 */
#include "stavel/engrave/scheme_literal.hpp"

namespace stavel::engrave {

std::string scheme_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> scheme_string_value(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      // The last index belongs to the closing quote, so a backslash right before it has no
      // partner: the three bytes "\" give i = 1 and size 3, and are refused.
      if (i + 2 >= literal.size()) return std::nullopt;
      switch (literal[++i]) {
        case '\\': c = '\\'; break;
        case '"': c = '"'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        default: return std::nullopt;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace stavel::engrave
