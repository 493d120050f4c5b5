#include "stavel/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::base {
namespace {

using testing::TempDir;

// Sources a score folder may hold, and what a read of each gives: at once,
// never more than the limit.
TEST(ReadFileBytes, OnlyRegularFilesAndNeverMoreThanTheLimit) {
  TempDir dir;
  const std::string fifo = dir / "x.ly";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir / "huge.ly";
  {
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(20) << 30), 0);  // 20 GiB of holes
    close(fd);
  }
  const std::string at_limit = dir.write("limit.ly", std::string(kReadLimit, 'c'));
  const std::string over = dir.write("over.ly", std::string(kReadLimit + 1, 'c'));
  struct Case {
    std::string path;
    int code;  // 0: read
    std::size_t size;
  } cases[] = {
      {dir.write("a.ly", "{ c }"), 0, 5},
      {at_limit, 0, kReadLimit},
      {"/proc/self/stat", 0, 0},  // a /proc file says size 0 and is read
      {over, EFBIG, 0},
      {sparse, EFBIG, 0},
      {"/proc/self/pagemap", EFBIG, 0},
      {"/dev/zero", EINVAL, 0},
      {fifo, EINVAL, 0},
      {dir.path(), EISDIR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto read = read_file_bytes(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.code == 0) {
      ASSERT_TRUE(read.ok()) << read.error().text;
      if (c.size) {
        EXPECT_EQ(read->size(), c.size);
      }
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().code, c.code) << read.error().text;
    }
  }
  auto refused = read_file_bytes(over);
  EXPECT_EQ(refused.error().text, over + " is larger than 32 MiB, more than is read of any file.");
}

TEST(Fs, AFileHeadIsCutAtItsLimitAndRefusesWhatWholeReadsRefuse) {
  TempDir dir;
  const std::string file = dir.write("log", "first\nsecond\n");
  const struct {
    std::size_t limit;
    std::string bytes;
    bool cut;
  } cases[] = {{100, "first\nsecond\n", false}, {13, "first\nsecond\n", false}, {8, "first\nse", true}, {0, "", true}};
  for (const auto& c : cases) {
    auto head = read_file_head(file, c.limit);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->bytes, c.bytes);
    EXPECT_EQ(head->cut, c.cut) << c.limit;
  }
  EXPECT_EQ(read_file_head("/dev/zero", 10).error().code, EINVAL);
  EXPECT_EQ(read_file_head(dir.path(), 10).error().code, EISDIR);
}

}  // namespace
}  // namespace stavel::base
