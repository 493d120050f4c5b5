// Whether an installed LilyPond is a build our runtime Scheme files were
// written against: its version, and the digest of the file the glyph cache
// reaches into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/task.hpp"

namespace stavel::engrave {

inline constexpr std::string_view kGlyphCacheScm = "glyph-cache.scm";

// What the probe found: LilyPond's version and its lily/output-svg.scm.
struct WarmProbe {
  std::string version;
  std::string output_svg;
};

// Asks the program (in the sandbox) for its version and its SVG output
// module; none unless the version is qualified and the runtime folder holds
// the glyph cache.
Task<std::optional<WarmProbe>> warm_probe(std::string program, std::string runtime_folder, std::string search_path);

// The program's identity with the search path: a new key means a new probe.
// Blocks (it reads the file system).
std::optional<std::string> probe_key_of(const std::string& program, const std::string& search_path);

// Whether the probed output-svg.scm is the qualified build's. Blocks.
bool digest_matches(const WarmProbe& probe);

}  // namespace stavel::engrave
