/*
 * Checks version parsing and ordering with tables of pairs and of malformed texts.
 */
#include <gtest/gtest.h>

#include "stavel/update/version.hpp"

using namespace stavel::update;

TEST(Version, OrderFollowsSemanticVersionRules) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0", "2.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.10", "1.0.9", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"0.3.0-rc.1", "0.2.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Only the sign of the result is compared, so a result of 5 would count as 1.
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must turn the sign around, so each pair tests both directions.
    EXPECT_EQ(-((got > 0) - (got < 0)), (compare_versions(*b, *a) > 0) - (compare_versions(*b, *a) < 0));
  }
}

TEST(Version, MalformedVersionsAreRefused) {
  // Among these, "01.2.3" and "1.2.3-01" fail for a leading zero in a number, "1.2.3-" and
  // "1.2.3-a..b" for an empty identifier.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01"}) {
    auto v = parse_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().find("is not a version"), std::string::npos);
  }
}
