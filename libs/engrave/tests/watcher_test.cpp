#include "stavel/engrave/watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <ostream>
#include <thread>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {

void PrintTo(const FileChange& change, std::ostream* os) {
  *os << "{" << change.file << ", " << (change.exists ? "exists" : "gone") << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Call {
  std::vector<FileChange> changes;
  bool affects_score = false;
  bool operator==(const Call&) const = default;
  friend void PrintTo(const Call& call, std::ostream* os) {
    *os << ::testing::PrintToString(call.changes) << (call.affects_score ? " affecting the score" : "");
  }
};

class Watcher : public ::testing::Test {
 protected:
  void TearDown() override { watcher->close(); }

  // Waits up to 5 s for the handler's `n`th call.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }
  // Every call so far, once a late one would have had time to come.
  std::vector<Call> calls_after_quiet() {
    std::this_thread::sleep_for(FileWatcher::kQuietPeriod + 600ms);
    std::lock_guard lock(mutex);
    return calls;
  }
  void open(const std::string& path, const std::string& text) { rt.block_on(watcher->track_open_file(path, text)); }
  void watch(const std::string& root) { rt.block_on(watcher->watch_score(root)); }
  static void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::write_file_bytes(path, text).ok()) << path;
  }

  base::Runtime rt{4};
  testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<Call> calls;
  std::shared_ptr<FileWatcher> watcher =
      FileWatcher::create(rt.executor(), [this](std::vector<FileChange> changes, bool affects_score) {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(changes), affects_score});
        seen.notify_all();
      });
};

TEST_F(Watcher, BurstOfWritesGivesOneReport) {
  const std::string a = dir.write("a.ly", "v0");
  open(a, "v0");
  // Writes well inside one quiet period of each other, even on a loaded machine.
  for (int i = 1; i <= 5; ++i) {
    write(a, "v" + std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{a, true}}, false}}));
}

TEST_F(Watcher, OwnSaveAndTouchAreSilent) {
  const std::string a = dir.write("a.ly", "old");
  const std::string b = dir.write("b.ly", "b");
  open(a, "old");
  rt.block_on(watcher->ignore_own_write(a, "new"));
  write(a, "new");
  fs::last_write_time(a, fs::file_time_type::clock::now() + 1h);  // metadata only
  // A save of a file the watcher does not track leaves it untracked.
  rt.block_on(watcher->ignore_own_write(b, "b2"));
  write(b, "b2");
  EXPECT_EQ(calls_after_quiet(), std::vector<Call>{});

  write(a, "changed elsewhere");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{a, true}}, false}}));
}

TEST_F(Watcher, DeletedThenRecreatedWithTheSameText) {
  const std::string a = dir.write("a.ly", "same");
  open(a, "same");
  fs::remove(a);
  ASSERT_TRUE(wait_for_calls(1));
  dir.write("a.ly", "same");
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{a, false}}, false}, {{{a, true}}, false}}));
}

TEST_F(Watcher, ReplacementByRenameIsReported) {
  const std::string a = dir.write("a.ly", "x");
  open(a, "x");
  fs::rename(dir.write("a.ly.tmp-123", "y"), a);
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{a, true}}, false}}));
}

TEST_F(Watcher, ExistsTellsWhetherTheNewBytesAreText) {
  const struct {
    const char* name;
    const char* bytes;
    bool exists;
  } cases[] = {
      {"text.ly", "{ c'4 }", true},
      {"latin1.ly", "caf\xe9", false},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, "before");
    open(path, "before");
    write(path, c.bytes);
    ASSERT_TRUE(wait_for_calls(++n));
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls.back(), (Call{{{path, c.exists}}, false}));
  }
}

TEST_F(Watcher, FilesOutsideTheTrackedSetAreNotReported) {
  const std::string a = dir.write("a.ly", "a");
  const std::string beside = dir.write("beside.ly", "b");
  const std::string elsewhere = dir.write("other/c.ly", "c");
  open(a, "a");
  for (int i = 0; i < 3; ++i) {
    write(beside, "b" + std::to_string(i));
    write(elsewhere, "c" + std::to_string(i));
  }
  dir.write("new.ly", "n");
  EXPECT_EQ(calls_after_quiet(), std::vector<Call>{});

  write(beside, "b again");
  write(a, "a2");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{a, true}}, false}}));
}

TEST_F(Watcher, OpenFileIsReportedUnderTheEditorsPath) {
  const std::string real = dir.write("real/score.ly", "x");
  const std::string link = dir / "link.ly";
  fs::create_symlink(real, link);
  open(link, "x");
  write(real, "y");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{link, true}}, false}}));
}

TEST_F(Watcher, CreatingAMissingIncludeAffectsTheScore) {
  const std::string root = dir.write("main.ly", "\\include \"parts/violin.ily\"\n{ c }\n");
  dir.mkdir("parts");
  watch(root);
  EXPECT_EQ(watcher->root(), root);
  const std::string violin = dir.write("parts/violin.ily", "violin = { c }");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{violin, true}}, true}}));
}

TEST_F(Watcher, TheScoreFollowsTheLastWatchedRoot) {
  const std::string first = dir.write("first.ly", "\\include \"part.ily\"\n");
  const std::string part = dir.write("part.ily", "p");
  const std::string notes = dir.write("notes/todo.ly", "t");
  const std::string second = dir.write("second/second.ly", "s");
  open(notes, "t");
  watch(first);
  write(notes, "t2");
  ASSERT_TRUE(wait_for_calls(1));
  write(part, "p2");
  ASSERT_TRUE(wait_for_calls(2));

  watch(second);
  EXPECT_EQ(watcher->root(), second);
  write(part, "p3");
  write(first, "f");
  EXPECT_EQ(calls_after_quiet().size(), 2u);  // neither is part of the score any more
  write(second, "s2");
  write(notes, "t3");
  ASSERT_TRUE(wait_for_calls(3));
  EXPECT_EQ(
      calls_after_quiet(),
      (std::vector<Call>{{{{notes, true}}, false}, {{{part, true}}, true}, {{{second, true}, {notes, true}}, true}}));
}

TEST_F(Watcher, FilesOfAFolderThatGoesAwayAreReportedGone) {
  const std::string moved = dir.write("moved/a.ily", "a");
  const std::string deleted = dir.write("deleted/b.ily", "b");
  const std::string stays = dir.write("c.ly", "c");
  open(moved, "a");
  open(deleted, "b");
  open(stays, "c");
  fs::rename(dir / "moved", dir / "moved-elsewhere");
  ASSERT_TRUE(wait_for_calls(1));
  fs::remove_all(dir / "deleted");
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_EQ(calls_after_quiet(), (std::vector<Call>{{{{moved, false}}, false}, {{{deleted, false}}, false}}));
}

TEST_F(Watcher, NothingIsReportedAfterClose) {
  const std::string a = dir.write("a.ly", "a");
  const std::string root = dir.write("main.ly", "\\include \"later.ily\"\n");
  open(a, "a");
  watch(root);
  write(a, "changed just before close");
  std::this_thread::sleep_for(FileWatcher::kQuietPeriod / 3);  // most likely within the quiet period now
  watcher->close();
  write(a, "changed after close");
  dir.write("later.ily", "l");
  open(a, "a");
  watch(root);
  watcher->close();
  EXPECT_EQ(calls_after_quiet(), std::vector<Call>{});
}

}  // namespace
}  // namespace stavel::engrave
