#include "stavel/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace stavel::base {

void UniqueFd::reset(int fd) {
  // Linux frees the number even when close fails, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<Unit> UniqueFd::close() {
  if (fd_ < 0) return fail(IoError::from_errno(EBADF));
  if (::close(std::exchange(fd_, -1)) != 0) return fail(IoError::last());
  return Unit{};
}

IoResult<PipeFds> cloexec_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::last());
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace stavel::base
