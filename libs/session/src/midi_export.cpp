/*
 * Copies a MIDI file chunk by chunk in one forward walk, dropping the track chunks whose index is
 * muted, and words the label for that choice. Each chunk's length is checked against the bytes
 * left before it is copied, and a refusal returns its reason instead of a partial file.
 */
#include "stavel/session/midi_export.hpp"

#include <algorithm>
#include <cstdint>

namespace stavel::session {
namespace {

// The caller must have checked that four bytes follow `at`. The uint8_t casts stop bytes above 127
// from sign-extending into the higher ones.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

Failure<std::string> refuse(const char* reason) {
  return fail("The MIDI could not be exported: " + std::string(reason) + ".");
}

}  // namespace

Result<std::string> strip_muted_tracks(std::string_view midi, const std::vector<std::size_t>& muted) {
  if (midi.size() <= 13 || !midi.starts_with("MThd")) return refuse("it is not a MIDI file");
  const std::uint64_t header = be32(midi, 4);
  if (header < 6 || midi.size() < header + 8) return refuse("its header is cut short");
  std::string out(midi.substr(0, header + 8));
  // `track` counts muted tracks too, so the indices in `muted` refer to the input's order.
  std::size_t at = header + 8, track = 0, kept = 0;
  while (at < midi.size()) {
    if (midi.size() - at < 8) return refuse("it ends inside a chunk");
    const std::uint64_t length = be32(midi, at + 4);
    if (8 + length > midi.size() - at) return refuse("a chunk runs past its end");
    const std::string_view chunk = midi.substr(at, 8 + length);
    if (chunk.starts_with("MTrk")) {
      if (std::find(muted.begin(), muted.end(), track) == muted.end()) {
        out.append(chunk);
        ++kept;
      }
      ++track;
    } else {
      out.append(chunk);
    }
    at += chunk.size();
  }
  if (kept == 0) return refuse("it would have no tracks left");
  // The header's track count is big-endian: 300 kept tracks are written as 1, then 44.
  out[10] = static_cast<char>((kept >> 8) & 0xFF);
  out[11] = static_cast<char>(kept & 0xFF);
  return out;
}

std::string left_out_label(const std::vector<std::string>& names) {
  const std::size_t n = names.size();
  if (n == 1) return "Leave out the muted part " + names[0];
  if (n >= 4) return "Leave out the " + std::to_string(n) + " muted parts";
  std::string head;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i) head += ", ";
    head += names[i];
  }
  return "Leave out the muted parts " + head + " and " + (n ? names[n - 1] : std::string());
}

}  // namespace stavel::session
