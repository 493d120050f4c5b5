// Copying a Standard MIDI File without the track chunks of muted parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/result.hpp"

namespace stavel::session {

// The bytes without the muted "MTrk" chunks (numbered from 0 in file order)
// and with the header's track count corrected, or one message.
Result<std::string> strip_muted_tracks(std::string_view midi, const std::vector<std::size_t>& muted);

// The save panel's check-box label for one or more muted parts.
std::string left_out_label(const std::vector<std::string>& names);

}  // namespace stavel::session
