// Preview snapshots: copies of a score with its unsaved texts, and the way
// back from positions in the copies to the user's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "paths.hpp"

namespace stavel {

struct SnapshotEdit {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct SnapshotFile {
  std::string source;
  std::string source_link;
  std::string source_text;
  std::string copy_text;
  std::vector<SnapshotEdit> edits;
};

struct Snapshot {
  std::string root;
  PathTextMap texts;
  std::unordered_map<std::string, SnapshotFile, PathHash, PathEqual> files;
};

struct SnapshotPosition {
  std::string path;
  std::uint32_t line = 1;
  std::uint32_t chars = 0;   // characters before the position on its line
  std::uint32_t column = 1;  // 1-based display column, tabs to multiples of 8
};

SnapshotPosition map_snapshot_position(const SnapshotFile& file, std::size_t line, std::size_t offset);
std::string translate_links(std::string_view page, const Snapshot& snapshot);

}  // namespace stavel
