/*
 * Follows real pipe descriptors through moves, release, reset and close, and asks the system
 * whether each number is still open. The numbers are noted first, because a holder that gave its
 * descriptor away is empty.
 */
#include "stavel/base/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace stavel::base {
namespace {

// Tells only whether the number is in use, so nothing may open a new descriptor between a close
// and this check.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverHandsItPasses) {
  auto pipe = cloexec_pipe();
  ASSERT_TRUE(pipe.ok());
  const int read_end = pipe->read.get(), write_end = pipe->write.get();
  EXPECT_TRUE(fcntl(read_end, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), read_end);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));  // closed by the last holder only

  const int kept = pipe->write.release();
  EXPECT_EQ(kept, write_end);
  // Resetting an empty holder must not touch the released descriptor.
  pipe->write.reset();
  EXPECT_TRUE(is_open(kept));  // released: no longer ours to close
  UniqueFd again(kept);
  ASSERT_TRUE(again.close().ok());
  EXPECT_FALSE(again);
  EXPECT_FALSE(is_open(kept));
  // Closing an empty holder is an error, not a silent success.
  EXPECT_EQ(again.close().error().code, EBADF);
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
  auto first = cloexec_pipe();
  auto second = cloexec_pipe();
  ASSERT_TRUE(first.ok() && second.ok());
  const int old = first->read.get(), fresh = second->read.release();
  first->read.reset(fresh);
  EXPECT_FALSE(is_open(old));
  EXPECT_EQ(first->read.get(), fresh);
  EXPECT_TRUE(is_open(fresh));
}

}  // namespace
}  // namespace stavel::base
