/*
 * Takes slash-separated paths apart and rebuilds them as text; the system is asked only for the
 * working directory, so symbolic links are not followed. The absolute forms and path_is_inside go
 * through absolutize_from, which resolves "..". Name, parent, comparison, hash and display go
 * through path_components, which leaves ".." in place, so "/a/../b" and "/b" are different paths
 * to them. The component lists are views into the caller's text, which must outlive them.
 */
#include "stavel/base/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <functional>

#include "stavel/base/text.hpp"

namespace stavel::base {

// Doubles the buffer while the directory does not fit; on other failures, such as a removed
// directory, the root stands in, so callers still get a base.
std::string current_dir_or_root() {
  std::string buf(PATH_MAX, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Works on text alone: "a/./b//../c/" becomes "a/c/", since the empty part and "." are skipped,
// ".." takes "b" away and the final slash is put back. The kept parts are views into the local
// copy.
std::string normalize_path(std::string_view path) {
  const std::string text = lossy_utf8(path);
  if (text.empty()) return ".";
  const bool absolute = text.front() == '/';
  const bool trailing = text.back() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing to take away, a relative path keeps its ".." ("../../a" stays whole), while
      // an absolute one loses it ("/../a" becomes "/a").
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // A relative path that cancels out, such as "a/..", must not become empty.
  if (!absolute && kept.empty()) return trailing ? "./" : ".";
  if (trailing && !kept.empty()) out += '/';
  return out;
}

std::string trim_trailing_slashes(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only slashes: the root stays.
    if (path == "/") return "/";
  }
  return std::string(path);
}

namespace {

// An absolute text replaces the base. An empty base counts as the root, and an empty text leaves
// the base with a slash at its end.
std::string join_onto(std::string_view base, std::string_view text) {
  if (!text.empty() && text.front() == '/') return std::string(text);
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += text;
  return out;
}

std::string absolutize_from(std::string_view base, std::string_view text) {
  std::string joined = join_onto(base, text);
  // A relative base is itself put below the working directory: in "/w", base "src" with text
  // "../x" gives "/w/src/../x", then "/w/x".
  if (joined.empty() || joined.front() != '/') joined = join_onto(current_dir_or_root(), joined);
  return trim_trailing_slashes(normalize_path(joined));
}

}  // namespace

std::string absolutize(std::string_view text) { return absolutize_from(current_dir_or_root(), text); }

std::string resolve_path(std::string_view base, std::string_view text) { return absolutize_from(base, text); }

namespace {

std::vector<std::string_view> nonempty_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

// Compares whole parts, so "/a/bc" is not inside "/a/b". A folder is inside itself.
bool path_is_inside(std::string_view folder, std::string_view path) {
  const std::string f = absolutize(folder), p = absolutize(path);
  const auto fp = nonempty_parts(f), pp = nonempty_parts(p);
  if (fp.size() > pp.size()) return false;
  for (std::size_t i = 0; i < fp.size(); ++i)
    if (fp[i] != pp[i]) return false;
  return true;
}

// The root is a component of its own: "/a/./b/" gives "/", "a", "b", and "./a" gives ".", "a".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
  for (const std::string_view part : nonempty_parts(path)) {
    // A leading "." of a relative path is kept; every other one is dropped.
    if (part == "." && !out.empty()) continue;
    if (part == "." && path.front() != '.') continue;
    out.push_back(part);
  }
  return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// The root and the empty path have no parent; a single relative name such as "a" has an empty one,
// which parent_or_root turns into "/".
std::optional<std::string> parent_path(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i && out != "/") out += '/';
    out += parts[i];
  }
  return out;
}

std::string parent_or_root(std::string_view path) {
  auto parent = parent_path(path);
  return parent && !parent->empty() ? *parent : std::string("/");
}

std::string join_path(std::string_view folder, std::string_view name) { return join_onto(folder, name); }

std::string display_path(std::string_view path, const std::optional<std::string>& home) {
  if (home) {
    const auto hp = path_components(*home), pp = path_components(path);
    // The size check comes first because std::equal reads as many parts from the path as home has.
    if (hp.size() <= pp.size() && std::equal(hp.begin(), hp.end(), pp.begin())) {
      if (hp.size() == pp.size()) return "~";
      std::string rest;
      for (std::size_t i = hp.size(); i < pp.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += pp[i];
      }
      return "~/" + lossy_utf8(rest);
    }
  }
  return lossy_utf8(path);
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Hashes the components that same_path compares, so "/a//b" and "/a/b/" get one hash. The
// multiplication makes the order of parts count.
std::size_t PathHash::operator()(std::string_view path) const {
  std::size_t h = 0;
  for (const std::string_view part : path_components(path)) h = h * 1000003u ^ std::hash<std::string_view>{}(part);
  return h;
}

bool path_set_contains(const PathSet& set, std::string_view path) { return set.contains(std::string(path)); }

std::string lowercase_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  // A dot at the start makes a hidden name, not an extension; "x.tar.GZ" gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return lowercase(lossy_utf8(name->substr(dot)));
}

bool is_source_extension(std::string_view ext) { return ext == ".ly" || ext == ".ily" || ext == ".lyi"; }

}  // namespace stavel::base
