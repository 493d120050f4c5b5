/*
 * Tests file reads with limits, writes confined to a folder, and saves that replace a file. Each
 * test builds real files, links and pipes in a temporary folder, calls the function, then inspects
 * the disk as well as the result. One test races a second thread against the writer, and another
 * depends on not running as root.
 */
#include "stavel/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::base {
namespace {

using testing::TempDir;

// Sources a score folder may hold, and what a read of each gives: at once,
// never more than the limit.
TEST(ReadFileBytes, OnlyRegularFilesAndNeverMoreThanTheLimit) {
  TempDir dir;
  const std::string fifo = dir / "x.ly";
  // No one ever opens the writing end, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir / "huge.ly";
  {
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file claims 20 GiB yet takes almost no disk space, so the refusal can be tested cheaply.
    ASSERT_EQ(ftruncate(fd, off_t(20) << 30), 0);  // 20 GiB of holes
    close(fd);
  }
  const std::string at_limit = dir.write("limit.ly", std::string(kReadLimit, 'c'));
  const std::string over = dir.write("over.ly", std::string(kReadLimit + 1, 'c'));
  // A row with code 0 and size 0 has its length left unchecked, since /proc/self/stat varies. The
  // pagemap row shows that a reported size of 0 is not trusted: the limit must also hold for the
  // bytes that arrive.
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

// The file has 13 bytes. A limit of 13 takes them all and is not a cut, 8 stops inside "second",
// and 0 gives no bytes but still reports that some were left.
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
  const std::string fifo = dir / "worker.stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_head(fifo, 10).error().code, EINVAL);
}

// An error comes back as text in brackets, so a failed comparison shows why the read failed.
std::string text_at(const std::string& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : "(" + bytes.error().text + ")";
}

// Links planted in a score folder: those that stay inside are followed,
// none that leads out is written or read through.
TEST(WriteFileBeneath, NoLinkLeadsOutside) {
  TempDir dir;
  const std::string scores = dir / "scores";
  ASSERT_TRUE(create_folders(scores + "/sub"));
  const std::string outside = dir.write("bashrc", "mine");
  const std::string inside = dir.write("scores/real.ly", "old");
  // The links cover different ways out: absolute, relative, through a parent folder, and to a
  // target that does not exist yet. The last two, near.ly and sub/abs.ly aside, a link's form does
  // not decide; where it ends does.
  ASSERT_EQ(symlink(outside.c_str(), (scores + "/song.pdf").c_str()), 0);
  ASSERT_EQ(symlink("../bashrc", (scores + "/rel.pdf").c_str()), 0);
  ASSERT_EQ(symlink("..", (scores + "/up").c_str()), 0);
  ASSERT_EQ(symlink("real.ly", (scores + "/near.ly").c_str()), 0);
  ASSERT_EQ(symlink(inside.c_str(), (scores + "/sub/abs.ly").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (scores + "/dangling.pdf").c_str()), 0);
  struct Case {
    std::string name;
    bool written;
    std::string lands;  // where the bytes must be, when written
  } cases[] = {
      {"song.pdf", false, ""},
      {"rel.pdf", false, ""},
      {"up/bashrc", false, ""},
      {"dangling.pdf", false, ""},
      {"near.ly", true, inside},
      {"sub/abs.ly", true, inside},
      {"new.ly", true, scores + "/new.ly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scores + "/" + c.name;
    // The name is part of the content because two rows land in the same real.ly; each must show
    // its own write and not the previous one's.
    auto done = write_file_beneath(scores, path, "new " + c.name);
    EXPECT_EQ(done.ok(), c.written) << (done ? "" : done.error().text);
    if (c.written) {
      EXPECT_EQ(text_at(c.lands), "new " + c.name);
      EXPECT_EQ(*read_file_beneath(scores, path), "new " + c.name);
    } else {
      EXPECT_EQ(done.error().text, path + " leads outside the open folder.");
      EXPECT_FALSE(read_file_beneath(scores, path).ok());
    }
  }
  EXPECT_EQ(text_at(outside), "mine");
  // Following the dangling link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // The write went through the link to its target and did not put a regular file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(scores + "/near.ly"));
}

// Another process swaps the file for a link to outside again and again while
// we save: no save may land outside.
TEST(WriteFileBeneath, ASwappedInLinkNeverRedirectsTheWrite) {
  TempDir dir;
  const std::string scores = dir / "scores";
  ASSERT_TRUE(create_folders(scores));
  const std::string outside = dir.write("authorized_keys", "keys");
  const std::string score = scores + "/score.ly";
  const std::string link = scores + "/swap";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      symlink(outside.c_str(), link.c_str());
      // The rename puts the link at the score's name in one step, so a save may meet a link, a
      // regular file or nothing at any moment, even between its own check and its write.
      rename(link.c_str(), score.c_str());
      unlink(score.c_str());
    }
  });
  // A save may rightly be refused while the link is in place, so results are ignored and only the
  // outside file counts.
  for (int i = 0; i < 3000; ++i) (void)write_file_beneath(scores, score, "saved");
  stop = true;
  // The swapper uses strings of this scope and works in the temporary folder, so it must end
  // before either goes away.
  swapper.join();
  EXPECT_EQ(text_at(outside), "keys");
}

// What a save keeps of the file it replaces.
TEST(WriteFileAtomic, KeepsTheFileAndWhatIsAttachedToIt) {
  TempDir dir;
  const std::string score = dir.write("score.ly", "old");
  ASSERT_EQ(chmod(score.c_str(), 0640), 0);
  // Some file systems refuse user attributes. The result is remembered so that the later check
  // runs only where one was set.
  const bool has_xattr = setxattr(score.c_str(), "user.stavel", "kept", 4, 0) == 0;
  const std::string linked = dir / "linked.ly";
  const std::string hard = dir.write("hard.ly", "old");
  // Two names for one inode. A save that renamed a new file over hard.ly would leave linked.ly
  // with the old text.
  ASSERT_EQ(link(hard.c_str(), linked.c_str()), 0);
  // Left by killed saves: ours and unlocked, so stale.
  dir.write("score.ly.tmp-AAAAAA", std::string(1000, 'x'));
  dir.write("score.ly.tmp-BBBBBB", std::string(1000, 'x'));

  ASSERT_TRUE(write_file_atomic(score, "new"));
  struct stat st;
  ASSERT_EQ(stat(score.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (has_xattr) {
    // Only the four letters were stored, without a terminator; the zeroed buffer supplies it for
    // the string comparison.
    char value[8] = {};
    EXPECT_EQ(getxattr(score.c_str(), "user.stavel", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "score.ly.tmp-AAAAAA"));
  EXPECT_FALSE(std::filesystem::exists(dir / "score.ly.tmp-BBBBBB"));

  ASSERT_TRUE(write_file_atomic(hard, "both"));
  EXPECT_EQ(text_at(linked), "both");

  // A state file reached through a link stays a link.
  const std::string settings = dir.write("real-settings.json", "{}");
  ASSERT_EQ(symlink(settings.c_str(), (dir / "settings.json").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir / "settings.json", "{\"a\":1}"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "settings.json"));
  EXPECT_EQ(text_at(settings), "{\"a\":1}");
}

// A writable file in a folder we may not write is saved in place.
TEST(WriteFileAtomic, WritesInPlaceInAFolderWeMayNotWrite) {
  // Permission bits do not stop root, so the folder would not really be locked.
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  TempDir dir;
  const std::string folder = dir / "locked";
  ASSERT_TRUE(create_folders(folder));
  const std::string score = dir.write("locked/score.ly", "old");
  // Without write permission on the folder no temporary file can be created or renamed there,
  // though the score itself can still be opened for writing.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(stat(score.c_str(), &before), 0);
  auto done = write_file_atomic(score, "new text");
  // Write permission returns before the first assertion that could leave the test, so the
  // temporary folder can be emptied in either case.
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(done) << done.error().text;
  struct stat after;
  ASSERT_EQ(stat(score.c_str(), &after), 0);
  // The same inode shows that the file was rewritten and not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(text_at(score), "new text");
}

}  // namespace
}  // namespace stavel::base
