#include "stavel/base/json.hpp"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(Json, StringEscaping) {
  std::string out;
  ASSERT_TRUE(append_json_string(out, "a\"b\\c\n\t\x01/\xC3\xA9\x7F"));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\x7F\"");
}

TEST(Json, InvalidUtf8IsRefusedAndNothingIsAppended) {
  std::string out = "x";
  EXPECT_FALSE(append_json_string(out, "bad\xFF"));
  EXPECT_EQ(out, "x");
}

TEST(Json, PrettyFormKeepsKeyOrderWithTwoSpaces) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({"x", Json::object()});
  v["empty"] = Json::array();
  EXPECT_EQ(pretty_json(v), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": []\n}");
}

}  // namespace
}  // namespace stavel::base
