#include "stavel/engrave/watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <ostream>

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

// The quiet period ends when the test says so. A test that changes a file
// waits until the watcher has heard of it (the quiet period starts), ends
// the period, and waits for the comparison: no verdict rests on a guess of
// how long the machine takes.
class QuietClock {
 public:
  DelayTimer timer() {
    return [this](std::chrono::milliseconds, std::function<void()> job) -> std::function<void()> {
      auto entry = std::make_shared<std::function<void()>>(std::move(job));
      std::lock_guard lock(mutex_);
      waiting_ = entry;
      changed_.notify_all();
      return [this, weak = std::weak_ptr(entry)] {
        std::lock_guard lock(mutex_);
        if (waiting_ == weak.lock()) waiting_.reset();
      };
    };
  }
  void compared(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    ++comparisons_;
    for (const std::string& path : paths) ++compared_[path];
    changed_.notify_all();
  }
  // Ends each quiet period as soon as it starts, until `done` (asked with the
  // clock's lock held) holds; false if 10 s pass without either.
  bool run_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!changed_.wait_for(lock, 10s, [&] { return done() || waiting_ != nullptr; })) return false;
      if (done()) return true;
      auto job = std::exchange(waiting_, nullptr);
      lock.unlock();
      (*job)();
      lock.lock();
    }
  }
  // Ends a quiet period under way, if one is, without waiting for anything.
  void fire() {
    std::shared_ptr<std::function<void()>> job;
    {
      std::lock_guard lock(mutex_);
      job = std::exchange(waiting_, nullptr);
    }
    if (job) (*job)();
  }
  // Wakes a run_until whose `done` may hold now.
  void poke() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  // Waits up to 10 s for a quiet period to start.
  bool wait_for_quiet_period() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ != nullptr; });
  }
  std::size_t comparisons() {
    std::lock_guard lock(mutex_);
    return comparisons_;
  }
  // How many comparisons looked at `path`; with the clock's lock held.
  std::size_t times_compared_locked(const std::string& path) {
    const auto it = compared_.find(path);
    return it == compared_.end() ? 0 : it->second;
  }
  std::size_t times_compared(const std::string& path) {
    std::lock_guard lock(mutex_);
    return times_compared_locked(path);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<std::function<void()>> waiting_;
  std::size_t comparisons_ = 0;
  std::map<std::string, std::size_t> compared_;
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override { open(sentinel, "same"); }
  void TearDown() override { watcher->close(); }

  // Ends quiet periods as the watcher hears of changes, until the handler's
  // `n`th call (10 s at most without one).
  bool wait_for_calls(std::size_t n) {
    return clock.run_until([&] { return call_count() >= n; });
  }
  // Every call once the watcher has heard of every change made so far: the
  // sentinel, rewritten with its own text, is heard after them (one notifier,
  // in order) and compared with them, and reports nothing itself.
  std::vector<Call> calls_after_quiet() {
    const std::size_t before = clock.times_compared(sentinel);
    write(sentinel, "same");
    if (!clock.run_until([&] { return clock.times_compared_locked(sentinel) > before; }))
      ADD_FAILURE() << "the watcher never heard of the sentinel";
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  void open(const std::string& path, const std::string& text) { rt.block_on(watcher->track_open_file(path, text)); }
  void watch(const std::string& root) { rt.block_on(watcher->watch_score(root)); }
  static void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::write_file_bytes(path, text).ok()) << path;
  }

  base::Runtime rt{4};
  testing::TempDir dir;
  const std::string sentinel = dir.write("sentinel.ly", "same");
  std::mutex mutex;
  std::vector<Call> calls;
  QuietClock clock;
  std::shared_ptr<FileWatcher> watcher = FileWatcher::create(
      rt.executor(),
      [this](std::vector<FileChange> changes, bool affects_score) {
        {
          std::lock_guard lock(mutex);
          calls.push_back({std::move(changes), affects_score});
        }
        clock.poke();
      },
      WatcherTiming{clock.timer(), [this](const std::vector<std::string>& paths) { clock.compared(paths); }});
};

TEST_F(Watcher, BurstOfWritesGivesOneReport) {
  const std::string a = dir.write("a.ly", "v0");
  open(a, "v0");
  // Writes inside one quiet period: the test ends it only afterwards.
  for (int i = 1; i <= 5; ++i) write(a, "v" + std::to_string(i));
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
  ASSERT_TRUE(wait_for_calls(3));
  write(notes, "t3");
  ASSERT_TRUE(wait_for_calls(4));
  EXPECT_EQ(calls_after_quiet(),
            (std::vector<Call>{
                {{{notes, true}}, false}, {{{part, true}}, true}, {{{second, true}}, true}, {{{notes, true}}, false}}));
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
  ASSERT_TRUE(clock.wait_for_quiet_period());
  const std::size_t compared = clock.comparisons();
  watcher->close();
  // The quiet period under way ends with the close: once close has returned
  // nothing is heard, nothing compared, nothing reported.
  clock.fire();
  write(a, "changed after close");
  dir.write("later.ily", "l");
  open(a, "a");
  watch(root);
  watcher->close();
  clock.fire();
  EXPECT_EQ(clock.comparisons(), compared);
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, std::vector<Call>{});
}

}  // namespace
}  // namespace stavel::engrave
