#include <gtest/gtest.h>

#include "stavel/base/io_error.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/runtime.hpp"

namespace stavel::base {
namespace {

// An error type of the caller's own, made from the callee's as fail converts.
struct Wrapped {
  explicit Wrapped(IoError e) : text("wrapped: " + e.text) {}
  std::string text;
};

IoResult<int> number(bool ok) {
  if (!ok) return fail(IoError::with_text(5, "no number"));
  return 7;
}

Result<int, Wrapped> doubled(bool ok) { return TRY(number(ok)) * 2; }

Result<Unit, Wrapped> checked(bool ok) {
  TRY_OK(number(ok));
  return Unit{};
}

Task<Result<int, Wrapped>> co_doubled(bool ok) {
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

  Runtime rt{1};
  EXPECT_EQ(rt.block_on(co_doubled(true)).value(), 14);
  EXPECT_EQ(rt.block_on(co_doubled(false)).error().text, "wrapped: no number");
  EXPECT_TRUE(rt.block_on(co_checked(true)).ok());
  EXPECT_EQ(rt.block_on(co_checked(false)).error().text, "wrapped: no number");
}

}  // namespace
}  // namespace stavel::base
