// Whole-file reads and writes with operating-system errors.
#pragma once

#include <cstddef>
#include <string>

#include "stavel/base/io_error.hpp"

namespace stavel::base {

// The most read of any one file.
inline constexpr std::size_t kReadLimit = std::size_t(32) << 20;

// A regular file's bytes, at most kReadLimit of them; anything else (a FIFO,
// a device, a folder) is refused at once, and so is a longer file.
IoResult<std::string> read_file_bytes(const std::string& path);
// The same checks, but a longer file gives its first `limit` bytes and the
// flag `cut` set: for logs, whose end is less telling than their bulk.
struct FileHead {
  std::string bytes;
  bool cut = false;
};
IoResult<FileHead> read_file_head(const std::string& path, std::size_t limit);
// The same as read_file_bytes, but a link at `path` itself is refused, not followed.
IoResult<std::string> read_file_no_follow(const std::string& path);
IoResult<Unit> write_file_bytes(const std::string& path, std::string_view bytes);

// Reads and writes `path` (absolute, below the folder `root`) so that no link
// leads outside `root`, whenever it was planted: links that stay inside are
// followed, one leading out fails with "... leads outside the open folder.".
// The write replaces the file as write_file_atomic does.
IoResult<std::string> read_file_beneath(const std::string& root, const std::string& path);
IoResult<Unit> write_file_beneath(const std::string& root, const std::string& path, std::string_view bytes);

// Replaces the file at `path` in one step: the bytes go to a new file in the
// same folder, are flushed to the disk, and the new file is renamed over the
// old one. A crash or a failure at any point leaves the old file whole.
// The file keeps its owner, group, mode, ACLs and extended attributes; one
// with other hard links, or in a folder we may not write, is written in
// place instead. Temporary files that killed saves left are removed. A link
// at `path` is written through.
IoResult<Unit> write_file_atomic(const std::string& path, std::string_view bytes);
// The same, but a link at `path` itself is replaced, never followed.
IoResult<Unit> replace_file_no_follow(const std::string& path, std::string_view bytes);

// Creates the folder and every missing folder above it; an existing folder is
// success.
IoResult<Unit> create_folders(const std::string& path);

}  // namespace stavel::base
