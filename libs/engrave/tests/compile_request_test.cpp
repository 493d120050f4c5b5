/*
 * Checks the cancel token and the helpers that build a RunRecord, without starting LilyPond. The
 * token tests cover the two ways to hear of a cancel, a subscription and a hook, and how each can
 * be withdrawn beforehand. The record test starts from an empty, cancelled record and passes it
 * through the helpers that fill in output, work folder and duration.
 */
#include "stavel/engrave/compile_request.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace stavel::engrave {
namespace {

TEST(CompileToken, CancelOnceWakesWaitersAndRunsTheHookOnce) {
  CompileToken token;
  int woken = 0, hooked = 0;
  // The callback stays registered as long as the returned object lives, so it has to be kept in a
  // variable; the next test shows that letting it go withdraws it.
  auto sub = token.on_cancel([&] { ++woken; });
  token.set_cancel_hook([&] { ++hooked; });
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(hooked, 1);
  // A late subscriber learns at once.
  auto late = token.on_cancel([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(CompileToken, DroppedSubscriptionAndTakenHookDoNotRun) {
  CompileToken token;
  int woken = 0, hooked = 0;
  {
    auto sub = token.on_cancel([&] { ++woken; });
  }
  token.set_cancel_hook([&] { ++hooked; });
  EXPECT_TRUE(static_cast<bool>(token.take_cancel_hook()));
  token.cancel();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(hooked, 0);
}

TEST(CompileToken, CancelFromAnotherThreadIsSeen) {
  CompileToken token;
  std::atomic<int> woken = 0;
  auto sub = token.on_cancel([&] { ++woken; });
  std::thread t([&] { token.cancel(); });
  t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(RunRecord, EmptyRecordAndDuration) {
  const auto start = std::chrono::steady_clock::now();
  const RunRecord r = empty_run_record("/s/a.ly", start);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.exit_status.has_value());
  EXPECT_TRUE(r.page_files.empty() && r.midi_files.empty() && r.log.empty());
  EXPECT_EQ(r.root_file, "/s/a.ly");
  // A start instant in the future of the clock gives 0.
  EXPECT_EQ(finish_run_record({}, "/s/a.ly", start + std::chrono::hours(1)).duration_ms, 0u);
  // A lower bound only: the clock has run on since start was read, so the duration is 2000 ms plus
  // whatever has passed.
  EXPECT_GE(finish_run_record({}, "/s/a.ly", start - std::chrono::seconds(2)).duration_ms, 2000u);

  CompileToken token;
  token.set_work_folder("/tmp/stavel-abcdef");
  const RunRecord with = run_record_with_work_folder(run_record_with_output(r, 1, "out", "log"), token);
  EXPECT_EQ(with.exit_status, 1);
  EXPECT_EQ(with.stdout_text, "out");
  EXPECT_EQ(with.log, "log");
  EXPECT_EQ(with.work_folder, "/tmp/stavel-abcdef");
}

}  // namespace
}  // namespace stavel::engrave
