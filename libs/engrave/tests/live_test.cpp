#include "stavel/engrave/live.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <thread>

#include "stavel/base/runtime.hpp"

namespace stavel::engrave {
namespace {

// Resolves each file to the root in its table and records what is asked.
class FakeCompiler : public LiveCompiler {
 public:
  std::map<std::string, std::string> roots;
  std::optional<std::string> latest;

  std::optional<std::string> latest_root() override { return latest; }
  Task<std::optional<std::string>> resolve_root_job(std::string file) override {
    std::lock_guard lock(mutex_);
    resolved_.push_back(file);
    auto it = roots.find(file);
    co_return it == roots.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<std::optional<CompileOutcome>> request_job(std::string root) override {
    std::lock_guard lock(mutex_);
    requested_.push_back(root);
    co_return std::nullopt;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::vector<std::string> resolved() {
    std::lock_guard lock(mutex_);
    return resolved_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> resolved_, requested_;
};

// A clock of the test's own: timers fire only when the test moves it on, and
// what each one starts runs to its end before the next fires, as it would on
// a quiet machine.
class ManualClock {
 public:
  explicit ManualClock(asio::io_context& io) : io_(io) {}

  DelayTimer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
      auto entry = std::make_shared<Entry>(Entry{now_ + delay, std::move(job)});
      entries_.push_back(entry);
      return [entry] { entry->job = nullptr; };
    };
  }
  // Moves the clock on by `by`, firing the timers that fall due on the way.
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    run_ready();
    for (;;) {
      std::erase_if(entries_, [](const auto& e) { return !e->job; });
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->due < b->due; });
      if (next == entries_.end() || (*next)->due > until) break;
      now_ = (*next)->due;
      auto job = std::exchange((*next)->job, nullptr);
      job();
      run_ready();
    }
    now_ = until;
  }
  // Timers set and neither fired nor cancelled.
  std::size_t waiting() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->job != nullptr; }));
  }
  // Runs what is ready on the executor until nothing is.
  void run_ready() {
    io_.restart();
    while (io_.poll() > 0) io_.restart();
  }

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::function<void()> job;
  };
  asio::io_context& io_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

using std::chrono::milliseconds;

struct Live {
  asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<FakeCompiler> compiler = std::make_shared<FakeCompiler>();
  std::shared_ptr<LivePreview> live =
      std::make_shared<LivePreview>(io.get_executor(), compiler, std::make_shared<LiveState>(), clock.timer());
  base::Guarded<PathState> paths{PathState{std::string("/s"), {}, std::nullopt}};

  void edit(const Json& file, std::optional<std::string> text) { live->note_edited_text(paths, file, std::move(text)); }
  // Well past both delays, with everything they start run to its end.
  void settle() { clock.advance(milliseconds(5000)); }
};

TEST(LivePreview, ABurstOfEditsIsOneRunAndOneRequestPerRoot) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}, {"/s/part.ily", "/s/a.ly"}};
  l.edit("/s/a.ly", "{ c }");
  l.edit("/s/part.ily", "x = { d }");
  l.edit("/s/lost.ily", "y = { e }");  // belongs to no score
  l.edit("/s/a.ly", "{ c d }");
  l.clock.advance(milliseconds(149));
  EXPECT_TRUE(l.compiler->resolved().empty());
  l.clock.advance(milliseconds(1));
  EXPECT_EQ(l.compiler->requested(), std::vector<std::string>{"/s/a.ly"});
  EXPECT_EQ(l.compiler->resolved(), (std::vector<std::string>{"/s/a.ly", "/s/part.ily", "/s/lost.ily"}));
  // The run took the longest wait's timer with it.
  EXPECT_EQ(l.clock.waiting(), 0u);
  l.settle();
  EXPECT_EQ(l.compiler->requested(), std::vector<std::string>{"/s/a.ly"});
  const base::PathTextMap texts = l.live->state()->unsaved_texts();
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.at("/s/a.ly"), "{ c d }");
}

// Typing without a pause still compiles every 750 ms; a pause compiles 150 ms after it.
TEST(LivePreview, TypingOnCompilesAtTheLongestWaitAndAPauseAfterTheTypingDelay) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  std::vector<int> runs_at;  // ms since the first edit
  int now = 0;
  for (int key = 0; key < 20; ++key) {
    l.edit("/s/a.ly", "{ c" + std::string(key + 1, 'd') + " }");
    for (int step = 0; step < 100; step += 10) {
      l.clock.advance(milliseconds(10));
      now += 10;
      if (l.compiler->requested().size() > runs_at.size()) runs_at.push_back(now);
    }
  }
  // 2 s of keys 100 ms apart: a run at 750 ms, the next burst starts at 800 and runs at 1550.
  EXPECT_EQ(runs_at, (std::vector<int>{750, 1550}));
  // The last key came at 1900 ms: its pause compiles at 2050 ms.
  l.clock.advance(milliseconds(49));
  EXPECT_EQ(l.compiler->requested().size(), 2u);
  l.clock.advance(milliseconds(1));
  EXPECT_EQ(l.compiler->requested().size(), 3u);
}

TEST(LivePreview, SameTextAndBadFilesScheduleNothing) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.edit("/s/a.ly", "{ c }");
  l.settle();
  ASSERT_EQ(l.compiler->requested().size(), 1u);
  l.edit("/s/a.ly", "{ c }");        // the recorded text again
  l.edit("/t/outside.ly", "{ c }");  // outside the open folder
  l.edit("relative.ly", "{ c }");
  l.edit("/s/notes.txt", "{ c }");
  l.edit(42, "{ c }");
  EXPECT_EQ(l.clock.waiting(), 0u);
  l.settle();
  EXPECT_EQ(l.compiler->requested().size(), 1u);
  EXPECT_EQ(l.live->state()->unsaved_texts().size(), 1u);
}

TEST(LivePreview, NullTextForgetsTheFile) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.edit("/s/a.ly", "{ c }");
  l.edit("/s/a.ly", std::nullopt);
  l.settle();
  EXPECT_TRUE(l.live->state()->unsaved_texts().empty());
  EXPECT_TRUE(l.live->state()->edited_texts().empty());
  // The timers still fire, but the pending file was forgotten: nothing to resolve.
  EXPECT_TRUE(l.compiler->resolved().empty());
}

TEST(LivePreview, SwitchingOffAndOn) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}, {"/s/b.ly", "/s/b.ly"}, {"/s/c.ly", "/s/c.ly"}};
  l.compiler->latest = "/s/a.ly";
  l.live->set_live_preview(false);
  // Off with nothing recorded: nothing to recompile.
  l.settle();
  EXPECT_TRUE(l.compiler->requested().empty());
  // Edits while off are recorded, start no timer, and are not handed out, but a reloaded page gets them.
  l.edit("/s/a.ly", "a");
  l.edit("/s/b.ly", "b");
  l.edit("/s/c.ly", "c");
  EXPECT_EQ(l.clock.waiting(), 0u);
  l.settle();
  EXPECT_TRUE(l.compiler->requested().empty());
  EXPECT_TRUE(l.live->state()->unsaved_texts().empty());
  EXPECT_EQ(l.live->state()->edited_texts(),
            (std::vector<std::pair<std::string, std::string>>{{"/s/a.ly", "a"}, {"/s/b.ly", "b"}, {"/s/c.ly", "c"}}));
  // On: one immediate run for the three files, with no wait.
  l.live->set_live_preview(true);
  l.live->set_live_preview(true);
  l.clock.run_ready();
  auto requested = l.compiler->requested();
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"/s/a.ly", "/s/b.ly", "/s/c.ly"}));
  EXPECT_EQ(l.live->state()->unsaved_texts().size(), 3u);
  // Off again with recorded texts: the latest root compiles from the saved files, at once and once.
  l.live->set_live_preview(false);
  l.clock.run_ready();
  EXPECT_EQ(l.compiler->requested().size(), 4u);
  EXPECT_EQ(l.compiler->requested().back(), "/s/a.ly");
  l.settle();
  EXPECT_EQ(l.compiler->requested().size(), 4u);
}

TEST(LivePreview, ShutdownCancelsPendingRuns) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.edit("/s/a.ly", "{ c }");
  EXPECT_EQ(l.clock.waiting(), 2u);
  l.live->shutdown();
  EXPECT_EQ(l.clock.waiting(), 0u);
  l.settle();
  EXPECT_TRUE(l.compiler->resolved().empty());
}

// Uses its own members only after a pause, so that the compile outlasts
// whatever let go of the compiler meanwhile.
class SlowCompiler : public LiveCompiler {
 public:
  explicit SlowCompiler(std::shared_ptr<std::atomic<int>> done) : done_(std::move(done)) {}
  std::optional<std::string> latest_root() override { return "/s/a.ly"; }
  Task<std::optional<std::string>> resolve_root_job(std::string) override { co_return std::nullopt; }
  Task<std::optional<CompileOutcome>> request_job(std::string root) override {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    last_ = std::move(root);
    done_->fetch_add(1);
    co_return std::nullopt;
  }

 private:
  std::string last_;
  std::shared_ptr<std::atomic<int>> done_;
};

TEST(LivePreview, ARequestedCompileKeepsTheCompilerItRunsOn) {
  base::Runtime rt{2};
  auto done = std::make_shared<std::atomic<int>>(0);
  auto live =
      std::make_shared<LivePreview>(rt.executor(), std::make_shared<SlowCompiler>(done), std::make_shared<LiveState>());
  live->typing_delay = live->longest_wait = std::chrono::seconds(30);
  base::Guarded<PathState> paths{PathState{std::string("/s"), {}, std::nullopt}};
  live->note_edited_text(paths, "/s/a.ly", "{ c }");
  live->set_live_preview(false);  // asks for the latest root at once
  live.reset();                   // the compiler's only other owner
  for (int i = 0; i < 500 && done->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done->load(), 1);
}

}  // namespace
}  // namespace stavel::engrave
