// The one owner of a file descriptor: whoever holds the UniqueFd closes it,
// and it changes hands only by move.
#pragma once

#include <utility>

#include "stavel/base/io_error.hpp"

namespace stavel::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Hands the descriptor to a new owner that closes it itself.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error is lost) and takes `fd`.
  void reset(int fd = -1);
  // Closes it now and reports what close says, such as a deferred write
  // error; the descriptor is gone either way.
  IoResult<Unit> close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec.
IoResult<PipeFds> cloexec_pipe();

}  // namespace stavel::base
