// The asset scheme: local files the page may load (recordings), admitted at
// run time folder by folder or file by file; nothing is admitted at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/guarded.hpp"
#include "stavel/base/unique_fd.hpp"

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

// The answer to one request for an admitted file. It is made on the blocking
// pool, never on the main thread: only a regular file is opened (without
// blocking, so a FIFO cannot hang it), and no more than kReadLimit is read at
// once, whatever the file's size says.
struct AssetAnswer {
  int status = 200;         // 200, 206, 416, or 404 for what cannot be served
  std::uint64_t size = 0;   // the file's
  std::uint64_t first = 0;  // where `bytes` begin in it
  std::string bytes;
  // A whole file longer than kReadLimit (a large SoundFont) is not read
  // here: the answer streams it from this descriptor, piece by piece.
  base::UniqueFd stream;
};
AssetAnswer read_asset(const std::string& path, std::optional<std::string_view> range_header);

// An admitted file opened for reading: a regular file only, opened without
// blocking (a FIFO cannot hang it); nothing for anything else.
struct OpenAsset {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};
std::optional<OpenAsset> open_asset(const std::string& path);

// The content type the page is told for a file, by its extension.
std::string_view asset_content_type(std::string_view path);

}  // namespace stavel::shell
