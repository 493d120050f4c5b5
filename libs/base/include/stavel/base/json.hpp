// JSON writing with exact key order, and the state files' pretty form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace stavel::base {

using Json = nlohmann::ordered_json;

// Appends `text` as a JSON string with standard escaping; false (and nothing
// appended) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// One line of JSON; text that is not valid UTF-8 shows U+FFFD instead of failing.
std::string compact_json(const Json& value);

// Two-space indented form used for the state files, ending without a newline.
std::string pretty_json(const Json& value);

// One JSON value as the ordinary parser reads it (a repeated key keeps its
// first place and its last value), in time linear in its size. None when it
// is not JSON.
std::optional<Json> parse_json(std::string_view bytes);

// One JSON value as `parse_json` reads it, except that a key given
// twice in one object is left with a discarded value, so that reading it
// fails as for a value of the wrong type. None when it is not JSON.
std::optional<Json> parse_json_marking_repeats(std::string_view bytes);

}  // namespace stavel::base

namespace stavel {
using base::Json;
}  // namespace stavel
