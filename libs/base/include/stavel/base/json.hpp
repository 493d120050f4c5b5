// JSON writing with exact key order, and the state files' pretty form.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/result.hpp"

namespace stavel::base {

using Json = nlohmann::ordered_json;

// Appends `text` as a JSON string with standard escaping; false (and nothing
// appended) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// One line of JSON; text that is not valid UTF-8 shows U+FFFD instead of failing.
std::string compact_json(const Json& value);

// Two-space indented form used for the state files, ending without a newline.
std::string pretty_json(const Json& value);

// Every JSON text from outside (a program's line, a state file, the feed, the
// page) is read by the two functions below, within these limits: a document
// nested deeper, or longer, is refused as unreadable. No file we write comes
// near them, and a deeper one would cost the recursive copies and dumps of
// the JSON library its stack.
inline constexpr std::size_t kJsonDepthLimit = 256;
inline constexpr std::size_t kJsonSizeLimit = std::size_t(32) << 20;

// One JSON value as the ordinary parser reads it (a repeated key keeps its
// first place and its last value), in time linear in its size. When it is not
// JSON, the reason, e.g. "parse error at line 1, column 3: …" or "nested more
// than 256 levels deep".
Result<Json> parse_json(std::string_view bytes);

// One JSON value as `parse_json` reads it, except that a key given
// twice in one object is left with a discarded value, so that reading it
// fails as for a value of the wrong type.
Result<Json> parse_json_marking_repeats(std::string_view bytes);

// A state file's bytes as read_file_bytes reads them, when they are JSON.
// A file that is there but not JSON is set aside: renamed to
// "<path>.unreadable-<milliseconds>" (said on standard error, with the
// reason), so that the next save never writes over it. None when there is
// no readable file. Blocking.
std::optional<std::string> read_state_file(const std::string& path);

}  // namespace stavel::base

namespace stavel {
using base::Json;
}  // namespace stavel
