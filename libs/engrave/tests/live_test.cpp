#include "stavel/engrave/live.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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
  // Waits (generously) until `count` requests were made.
  std::vector<std::string> wait_for_requests(std::size_t count) {
    for (int i = 0; i < 500 && requested().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requested();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> resolved_, requested_;
};

struct Live {
  base::Runtime rt{2};
  std::shared_ptr<FakeCompiler> compiler = std::make_shared<FakeCompiler>();
  std::shared_ptr<LivePreview> live =
      std::make_shared<LivePreview>(rt.executor(), compiler, std::make_shared<LiveState>());
  base::Guarded<PathState> paths{PathState{std::string("/s"), {}, std::nullopt}};

  void edit(const Json& file, std::optional<std::string> text) { live->note_edited_text(paths, file, std::move(text)); }
  // After a quiet spell well past both delays.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }
};

TEST(LivePreview, ABurstOfEditsIsOneRunAndOneRequestPerRoot) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}, {"/s/part.ily", "/s/a.ly"}, {"/s/lost.ily", ""}};
  l.compiler->roots.erase("/s/lost.ily");
  l.edit("/s/a.ly", "{ c }");
  l.edit("/s/part.ily", "x = { d }");
  l.edit("/s/lost.ily", "y = { e }");
  l.edit("/s/a.ly", "{ c d }");
  EXPECT_EQ(l.compiler->wait_for_requests(1), std::vector<std::string>{"/s/a.ly"});
  l.settle();
  EXPECT_EQ(l.compiler->requested(), std::vector<std::string>{"/s/a.ly"});
  EXPECT_EQ(l.compiler->resolved(), (std::vector<std::string>{"/s/a.ly", "/s/part.ily", "/s/lost.ily"}));
  const base::PathTextMap texts = l.live->state()->unsaved_texts();
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.at("/s/a.ly"), "{ c d }");
}

TEST(LivePreview, SameTextAndBadFilesScheduleNothing) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.edit("/s/a.ly", "{ c }");
  l.compiler->wait_for_requests(1);
  l.edit("/s/a.ly", "{ c }");        // the recorded text again
  l.edit("/t/outside.ly", "{ c }");  // outside the open folder
  l.edit("relative.ly", "{ c }");
  l.edit("/s/notes.txt", "{ c }");
  l.edit(42, "{ c }");
  l.settle();
  EXPECT_EQ(l.compiler->requested().size(), 1u);
  EXPECT_EQ(l.live->state()->unsaved_texts().size(), 1u);
}

TEST(LivePreview, NullTextForgetsTheFile) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.live->typing_delay = std::chrono::milliseconds(300);
  l.edit("/s/a.ly", "{ c }");
  l.edit("/s/a.ly", std::nullopt);
  l.settle();
  EXPECT_TRUE(l.live->state()->unsaved_texts().empty());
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
  // Edits while off are recorded, start no timer, and are not handed out.
  l.edit("/s/a.ly", "a");
  l.edit("/s/b.ly", "b");
  l.edit("/s/c.ly", "c");
  l.settle();
  EXPECT_TRUE(l.compiler->requested().empty());
  EXPECT_TRUE(l.live->state()->unsaved_texts().empty());
  // On: one immediate run for the three files.
  l.live->set_live_preview(true);
  l.live->set_live_preview(true);
  auto requested = l.compiler->wait_for_requests(3);
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"/s/a.ly", "/s/b.ly", "/s/c.ly"}));
  EXPECT_EQ(l.live->state()->unsaved_texts().size(), 3u);
  // Off again with recorded texts: the latest root compiles from the saved files.
  l.live->set_live_preview(false);
  EXPECT_EQ(l.compiler->wait_for_requests(4).back(), "/s/a.ly");
  l.settle();
  EXPECT_EQ(l.compiler->requested().size(), 4u);
}

TEST(LivePreview, ShutdownCancelsPendingRuns) {
  Live l;
  l.compiler->roots = {{"/s/a.ly", "/s/a.ly"}};
  l.live->typing_delay = std::chrono::milliseconds(300);
  l.edit("/s/a.ly", "{ c }");
  l.live->shutdown();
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
