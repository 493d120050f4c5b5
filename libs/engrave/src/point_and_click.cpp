#include "stavel/engrave/point_and_click.hpp"

#include <re2/re2.h>

#include "stavel/base/text.hpp"

namespace stavel::engrave {

namespace {

// The path is greedy and may hold line breaks and colons: the last three
// numbers are the line, the char and a column that is not used.
const RE2& link_pattern() {
  static const RE2 re(R"((?s)^textedit://(.+):([0-9]+):([0-9]+):[0-9]+$)");
  return re;
}

// A Windows drive path as some LilyPond builds write it: /C:/...
const RE2& drive_pattern() {
  static const RE2 re(R"(^/[A-Za-z]:[\\/])");
  return re;
}

constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;  // what the page's numbers hold exactly

std::optional<std::uint64_t> read_number(re2::StringPiece digits) {
  std::uint64_t n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n >= kLimit) return std::nullopt;
  }
  return n;
}

}  // namespace

Json source_location_json(const std::optional<SourceLocation>& location) {
  if (!location) return nullptr;
  Json out = Json::object();
  out["file"] = location->file;
  out["line"] = location->line;
  out["char"] = location->character;
  return out;
}

std::optional<SourceLocation> read_textedit_link(const Json& href) {
  if (!href.is_string()) return std::nullopt;
  const std::string_view text = base::trim_blanks(href.get_ref<const std::string&>());
  re2::StringPiece g[4];
  if (!link_pattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, g, 4))
    return std::nullopt;
  std::optional<std::string> path = base::percent_decode(std::string_view(g[1].data(), g[1].size()));
  if (!path) return std::nullopt;
  if (RE2::PartialMatch(*path, drive_pattern())) path->erase(0, 1);
  const auto line = read_number(g[2]);
  const auto character = read_number(g[3]);
  if (!line || !character) return std::nullopt;
  if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos || *line == 0) return std::nullopt;
  return SourceLocation{base::normalize_path(*path), *line, *character};
}

Result<std::optional<SourceLocation>> parse_textedit_link(const base::Guarded<PathState>& paths, const Json& href) {
  std::optional<SourceLocation> location = read_textedit_link(href);
  if (!location) return std::optional<SourceLocation>();
  // The check reads the file system, so it works on a copy of the state.
  location->file = TRY(check_score_path(paths.copy(), location->file));
  return location;
}

}  // namespace stavel::engrave
