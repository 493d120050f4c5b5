/*
 * Builds I/O errors from errno values, with the system's text and the number, or from a caller's
 * own words.
 */
#include "stavel/base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace stavel::base {

std::string errno_description(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

IoError IoError::from_errno(int errnum) {
  return {errnum, true, errno_description(errnum) + " (os error " + std::to_string(errnum) + ")"};
}

// Call it right after the failure, before another call can overwrite errno.
IoError IoError::last() { return from_errno(errno); }

IoError IoError::with_text(int kind, std::string text) { return {kind, false, std::move(text)}; }

bool IoError::not_found() const { return code == ENOENT; }

}  // namespace stavel::base
