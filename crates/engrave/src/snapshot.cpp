/*
 * Maps a line and byte offset in an edited copy back to a path, line and column in the source. The
 * copy position becomes an absolute byte offset, the edits are undone in order, and the source
 * offset found is then counted out as line, characters and display column.
 */
#include "snapshot.hpp"

#include <algorithm>

namespace stavel {

SnapshotPosition map_snapshot_position(const SnapshotFile& file, std::size_t line, std::size_t offset) {
  const std::string& copy = file.copy_text;
  // Start of line `line` in the copy; past the last line, the end plus one.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = copy.find('\n', start);
    if (nl == std::string::npos) {
      start = copy.size() + 1;
      break;
    }
    start = nl + 1;
  }
  const std::size_t at = start + offset;

  std::size_t mapped = 0;
  bool stopped = false;
  // Copy offset minus source offset after the edits passed so far; this needs edits in ascending
  // order without overlap. If source bytes 10 to 14 became 10 bytes, shift is 6 and copy offset 25
  // maps to 19, while offset 12, inside the new text, maps to 10.
  std::ptrdiff_t shift = 0;
  for (const SnapshotEdit& edit : file.edits) {
    const std::ptrdiff_t edit_start = static_cast<std::ptrdiff_t>(edit.start) + shift;
    const auto pos = static_cast<std::ptrdiff_t>(at);
    if (pos < edit_start) break;
    if (pos < edit_start + static_cast<std::ptrdiff_t>(edit.text.size())) {
      mapped = edit.start;
      stopped = true;
      break;
    }
    shift += static_cast<std::ptrdiff_t>(edit.text.size()) - static_cast<std::ptrdiff_t>(edit.end - edit.start);
  }
  const std::string& source = file.source_text;
  if (!stopped) {
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(at) - shift;
    mapped = back < 0 ? 0 : static_cast<std::size_t>(back);
  }
  mapped = std::min(mapped, source.size());
  while (mapped > 0 && mapped < source.size() && (static_cast<unsigned char>(source[mapped]) & 0xC0) == 0x80) --mapped;

  SnapshotPosition out;
  out.path = file.source;
  // Searching from mapped - 1 keeps a position on a line feed on the line which that feed ends.
  const std::size_t line_start = source.rfind('\n', mapped == 0 ? std::string::npos : mapped - 1);
  const std::size_t first = (mapped == 0 || line_start == std::string::npos) ? 0 : line_start + 1;
  out.line = 1 + static_cast<std::uint32_t>(std::count(source.begin(), source.begin() + first, '\n'));
  std::uint32_t chars = 0, width = 0;
  for (std::size_t i = first; i < mapped; ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if ((c & 0xC0) == 0x80) continue;
    ++chars;
    // A tab moves to the next multiple of 8: width 3 becomes 8, so the column is 9.
    width = c == '\t' ? (width / 8 + 1) * 8 : width + 1;
  }
  out.chars = chars;
  out.column = width + 1;
  return out;
}

}  // namespace stavel
