// Standard, padded base64 (RFC 4648), the form every byte payload crosses the
// command boundary in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stavel::base {

std::string base64_encode(std::string_view bytes);
// Strict decoding: the standard alphabet with padding, nothing else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace stavel::base
