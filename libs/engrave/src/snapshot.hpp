// Preview snapshots: copies of a score with its unsaved texts, and the way
// back from positions in the copies to the user's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/engrave/compile_request.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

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
  base::PathTextMap texts;
  std::unordered_map<std::string, SnapshotFile, base::PathHash, base::PathEqual> files;
};

struct SnapshotPosition {
  std::string path;
  std::uint32_t line = 1;
  std::uint32_t chars = 0;   // characters before the position on its line
  std::uint32_t column = 1;  // 1-based display column, tabs to multiples of 8
};

SnapshotPosition map_snapshot_position(const SnapshotFile& file, std::size_t line, std::size_t offset);
std::string translate_links(std::string_view page, const Snapshot& snapshot);

// The working state of one snapshot. The caller fills include_dirs, sources,
// unsaved and unsaved_canonical (unsaved re-keyed by canonical_text_map) and
// leaves the rest empty.
struct SnapshotContext {
  Snapshot snapshot;
  // Searched after the including file's folder.
  std::vector<std::string> include_dirs;
  // The "sources" folder of the compile's work folder.
  std::string sources;
  base::PathTextMap unsaved;
  base::PathTextMap unsaved_canonical;
  // Canonical source path -> copy path, for every file copied or being copied.
  base::PathTextMap written;
};

// Copies `path` and every file it reaches through literal includes into the
// context's sources folder, rewriting each followed include to name its copy;
// gives the copy's path. `context` must outlive the task.
// Fails with a refusal or an I/O error.
Task<Result<std::string, CompileError>> snapshot_sources(std::string path, SnapshotContext& context);

// A path as point-and-click links write it: bytes other than ASCII letters,
// digits and -./:_ become %xx.
std::string source_link(std::string_view path);

}  // namespace stavel::engrave
