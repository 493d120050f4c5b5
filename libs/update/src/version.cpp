/*
 * Parses version texts into numbers and pre-release identifiers and puts two versions in order,
 * following semantic versioning with an optional leading v. parse_version refuses numeric
 * identifiers with leading zeros, and compare_versions relies on that when it orders them by
 * length.
 */
#include "stavel/update/version.hpp"

#include <algorithm>
#include <charconv>

namespace stavel::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_number(std::string_view s, unsigned long& out) {
  // No leading zeros: "01" would compare equal to "1" and hide a typo.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports a number too large for unsigned long as an error, so it is refused rather
  // than wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // Empty parts are kept: 1..3 gives three parts, the middle one empty, which parse_number then
  // refuses.
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail("\"" + std::string(text) + "\" is not a version of the form 1.2.3."); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, so 1.2.3+a-b has no pre-release part.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return bad();
  }
  auto core = split(s, '.');
  Version v;
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  if (!pre.empty())
    for (auto id : split(pre, '.')) {
      bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      });
      if (!ok || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.2.0 is newer than 1.2.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // With no leading zeros the longer number is the larger, so 10 beats 9 without a conversion
      // that could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: rc.1 above rc.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace stavel::update
