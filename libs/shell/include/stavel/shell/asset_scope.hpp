// The asset scheme: local files the page may load (recordings), admitted at
// run time folder by folder or file by file; nothing is admitted at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/guarded.hpp"

namespace stavel::shell {

class AssetScope {
 public:
  // A folder admits its direct entries; a file admits itself.
  void admit_folder(std::string_view folder);
  void admit_file(std::string_view file);
  // The canonical path of a requested file, when it is admitted.
  std::optional<std::string> allowed(std::string_view path) const;

 private:
  struct Admitted {
    std::vector<std::string> folders;
    std::vector<std::string> files;
  };
  base::Guarded<Admitted> admitted_;
};

// The file path of an asset URL's path part ("/<percent-encoded path>").
std::optional<std::string> asset_url_path(std::string_view url_path);

// A byte range of a resource of `size` bytes: [first, last], both inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
// The one range a "Range" header asks for; none when it asks for the whole
// resource or cannot be read; `satisfiable` false when it lies past the end.
struct RangeRequest {
  std::optional<ByteRange> range;
  bool satisfiable = true;
};
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace stavel::shell
