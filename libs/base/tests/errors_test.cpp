/*
 * Tests how failures travel between functions with different error types, and how log lines reach
 * stderr. Small helpers pass one value or failure through the plain and the coroutine forms of the
 * TRY macros, and a runtime drives the coroutines. The log tests capture stderr and compare what
 * was written.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/runtime.hpp"

namespace stavel::base {
namespace {

// An error type of the caller's own, made from the callee's as fail converts.
struct Wrapped {
  // The prefix makes the conversion visible: a failure that skipped this constructor, or went
  // through it twice, would have another text.
  explicit Wrapped(IoError e) : text("wrapped: " + e.text) {}
  std::string text;
};

IoResult<int> number(bool ok) {
  if (!ok) return fail(IoError::with_text(5, "no number"));
  return 7;
}

// On failure TRY leaves the function before the multiplication, and the IoError becomes a Wrapped
// on the way out.
Result<int, Wrapped> doubled(bool ok) { return TRY(number(ok)) * 2; }

Result<Unit, Wrapped> checked(bool ok) {
  TRY_OK(number(ok));
  return Unit{};
}

Task<Result<int, Wrapped>> co_doubled(bool ok) {
  // Declares n in this scope, so the lines after it run with the value alone.
  CO_TRY(const int n, number(ok));
  co_return n * 2;
}

Task<Result<Unit, Wrapped>> co_checked(bool ok) {
  CO_TRY_OK(number(ok));
  co_return Unit{};
}

TEST(Try, GivesTheValueOrReturnsTheFailureConverted) {
  EXPECT_EQ(doubled(true).value(), 14);
  EXPECT_EQ(doubled(false).error().text, "wrapped: no number");
  EXPECT_TRUE(checked(true).ok());
  EXPECT_EQ(checked(false).error().text, "wrapped: no number");

  // One worker thread is enough, as the test thread waits in block_on for each coroutine in turn.
  Runtime rt{1};
  EXPECT_EQ(rt.block_on(co_doubled(true)).value(), 14);
  EXPECT_EQ(rt.block_on(co_doubled(false)).error().text, "wrapped: no number");
  EXPECT_TRUE(rt.block_on(co_checked(true)).ok());
  EXPECT_EQ(rt.block_on(co_checked(false)).error().text, "wrapped: no number");
}

// A whole result converts as its failure does: the value as it is, the
// failure through the error type's own conversion.
TEST(Result, ConvertsToAnotherErrorTypeWithTheValueOrTheConvertedFailure) {
  const Result<int, Wrapped> value = number(true);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  const Result<int, Wrapped> failure = number(false);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().text, "wrapped: no number");
  // Wrapped offers no way to an IoError, so the type trait must say no here rather than promise a
  // conversion that fails to compile when used.
  static_assert(!std::is_convertible_v<Result<int, Wrapped>, IoResult<int>>, "no conversion the error lacks");
}
TEST(Log, LinesAreWrittenAsGivenAndTracesOnlyWhenAsked) {
  testing::internal::CaptureStderr();
  log::trace("trace: hidden");
  log::warning("studio channel: the page is gone");
  log::set_threshold(log::Level::Trace);
  log::trace("trace: shown");
  // The threshold belongs to no object and would outlast this test, so it is put back before the
  // check.
  log::set_threshold(log::Level::Info);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "studio channel: the page is gone\ntrace: shown\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  const std::string tail(200, 'x');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &tail] {
      // The long tail gives writers room to interleave. A torn line would lose its ending or
      // change its text, and the set of 8 * 200 = 1600 distinct lines would also reveal a lost
      // one.
      for (int i = 0; i < 200; ++i) log::info("line " + std::to_string(t) + " " + std::to_string(i) + " " + tail);
    });
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.ends_with(" " + tail)) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 8u * 200u);
}

TEST(Log, CurrentExceptionText) {
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    EXPECT_EQ(log::current_exception_text(), "disk on fire");
  }
  try {
    // An int has no what(), so the fixed text is expected.
    throw 3;
  } catch (...) {
    EXPECT_EQ(log::current_exception_text(), "unknown exception");
  }
}

}  // namespace
}  // namespace stavel::base
