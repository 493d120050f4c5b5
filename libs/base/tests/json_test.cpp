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

// The one-pass reader gives what the ordinary parser gives, key order and
// repeated keys included, and marks repeats where asked.
TEST(Json, LinearReaderAgreesWithTheOrdinaryParser) {
  const char* documents[] = {
      R"({"zeta": 1, "alpha": {"b": [1, 2.5, -3, "x", null, true], "a": {}}, "mid": []})",
      R"({"k": 1, "j": 2, "k": {"inner": 3}, "i": 4})",
      R"([{"rootFile": "/b.ly", "setup": {"parts": {"10": {"muted": true}, "2": {}}, "startBar": 2}}, 18446744073709551615])",
      R"("text \u00e9\n")",
      "  17  ",
  };
  for (const char* text : documents) {
    const auto linear = parse_json(text);
    ASSERT_TRUE(linear) << text;
    EXPECT_EQ(linear->dump(), Json::parse(text).dump()) << text;
  }
  for (const char* broken : {"", "{", R"({"a": 1,})", "[1] 2", "{\"a\" 1}", "\"\xFF\""})
    EXPECT_FALSE(parse_json(broken)) << broken;

  const auto marked = parse_json_marking_repeats(R"({"k": 1, "j": 2, "k": {"inner": 3}, "i": {"k": 5}})");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->at("k").is_discarded());
  EXPECT_EQ(marked->at("i").dump(), R"({"k":5})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : marked->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "j", "i"}));
}

TEST(Json, ManyKeysKeepTheirOrder) {
  constexpr int kKeys = 100000;
  // Keys in falling order, the first one given again at the end.
  std::string text = "{", written = "{";
  for (int i = kKeys - 1; i >= 0; --i) {
    const std::string key = "\"" + std::to_string(i) + "\":";
    text += key + std::to_string(i) + ",";
    written += key + (i == kKeys - 1 ? "-1" : std::to_string(i)) + (i ? "," : "}");
  }
  text += "\"" + std::to_string(kKeys - 1) + "\":-1}";
  const auto doc = parse_json(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), std::size_t(kKeys));
  EXPECT_EQ(doc->dump(), written);
}

}  // namespace
}  // namespace stavel::base
