// Point-and-click links from the engraved pages back into the sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/guarded.hpp"
#include "stavel/base/json.hpp"
#include "stavel/engrave/score_path.hpp"
#include "stavel/base/result.hpp"

namespace stavel::engrave {

struct SourceLocation {
  std::string file;
  std::uint64_t line = 1;       // at least 1, below 2^53
  std::uint64_t character = 0;  // LilyPond's first number after the line, below 2^53
  bool operator==(const SourceLocation&) const = default;
};

// {"file","line","char"}, or null for no location.
Json source_location_json(const std::optional<SourceLocation>& location);

// The place a "textedit://" link names, its path lexically normalised but not
// yet checked against what the user may see. Nothing when `href` is not such
// a link.
std::optional<SourceLocation> read_textedit_link(const Json& href);

// The link's place after the score-path check: nothing for text that is not a
// usable link, the check's message for a file the user may not see.
Result<std::optional<SourceLocation>> parse_textedit_link(const base::Guarded<PathState>& paths, const Json& href);

}  // namespace stavel::engrave
