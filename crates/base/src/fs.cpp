/*
 * Reads a whole file into a string, or replaces a file's contents with the given bytes, and
 * returns the operating-system error when a call fails.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace stavel {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

IoResult<std::string> read_file_bytes(const std::string& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(IoError::last());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before f's destructor runs close, which could overwrite errno.
      return fail(IoError::last());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

IoResult<Unit> write_file_bytes(const std::string& path, std::string_view bytes) {
  Fd f{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return fail(IoError::last());
  while (!bytes.empty()) {
    const ssize_t n = write(f.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  const int fd = f.fd;
  // Disarms the destructor so that the descriptor is closed once, here, where an error that close
  // reports still reaches the caller.
  f.fd = -1;
  if (close(fd) != 0) return fail(IoError::last());
  return Unit{};
}

}  // namespace stavel
