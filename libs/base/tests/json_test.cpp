/*
 * Tests the JSON writer, the parser with its limits, and the reading of state files. Parsed
 * documents are mostly checked by printing them again, which shows key order and values at once.
 * Helpers build very deep texts, used both for the depth limit and as an unreadable state file.
 */
#include "stavel/base/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "stavel/base/fs.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::base {
namespace {

TEST(Json, StringEscaping) {
  std::string out;
  // Quotes, backslashes and control characters are escaped, while the slash, the two bytes of
  // U+00E9 and DEL pass through unchanged.
  ASSERT_TRUE(append_json_string(out, "a\"b\\c\n\t\x01/\xC3\xA9\x7F"));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\x7F\"");
}

TEST(Json, InvalidUtf8IsRefusedAndNothingIsAppended) {
  std::string out = "x";
  EXPECT_FALSE(append_json_string(out, "bad\xFF"));
  EXPECT_EQ(out, "x");
}

// "zeta" stays ahead of "alpha" because insertion order counts, not the alphabet. Empty containers
// stay on one line, and no newline ends the text.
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
  // The second document repeats "k" and the third ends in 2^64 - 1, which a detour through a
  // double would round.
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
  // In order: nothing at all, an unclosed object, a trailing comma, text after the value, a
  // missing colon, and a string that is not UTF-8.
  for (const char* broken : {"", "{", R"({"a": 1,})", "[1] 2", "{\"a\" 1}", "\"\xFF\""})
    EXPECT_FALSE(parse_json(broken)) << broken;

  const auto marked = parse_json_marking_repeats(R"({"k": 1, "j": 2, "k": {"inner": 3}, "i": {"k": 5}})");
  ASSERT_TRUE(marked);
  // The repeated key keeps its first place but holds a discarded value in place of 1 or the inner
  // object. The "k" inside "i" belongs to another object, so it is no repeat.
  EXPECT_TRUE(marked->at("k").is_discarded());
  EXPECT_EQ(marked->at("i").dump(), R"({"k":5})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : marked->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "j", "i"}));
}

// A depth of 2 gives "[[]]"; objects(2) gives {"a":{"a":1}}.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

// Deeper documents are refused with their reason, at no cost of stack: the
// JSON library copies and prints nested values recursively.
TEST(Json, NestingAndSizeHaveLimits) {
  // The first three rows sit on the edge: 256 levels are read, an object around 255 arrays counts
  // as 256 too, and 257 is refused. In the last row the two quotes push the text past the size
  // limit.
  const struct {
    std::string text;
    std::string reason;  // empty: read
  } cases[] = {
      {nested(kJsonDepthLimit), ""},
      {R"({"a":)" + nested(kJsonDepthLimit - 1) + "}", ""},
      {nested(kJsonDepthLimit + 1), "nested more than 256 levels deep"},
      {R"({"x":)" + nested(100000) + R"(,"y":1})", "nested more than 256 levels deep"},
      {objects(100000), "nested more than 256 levels deep"},
      {"[1,",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"\"" + std::string(kJsonSizeLimit, 'a') + "\"", "longer than 32 MiB"},
  };
  for (const auto& c : cases) {
    const auto plain = parse_json(c.text);
    const auto marked = parse_json_marking_repeats(c.text);
    // The text is cut to 40 characters so that a failure does not print megabytes.
    EXPECT_EQ(plain ? "" : plain.error(), c.reason) << c.text.substr(0, 40);
    EXPECT_EQ(marked ? "" : marked.error(), c.reason) << c.text.substr(0, 40);
  }
  // A document at the limit can still be printed whole: 256 opening and 256 closing brackets, 512
  // characters.
  EXPECT_EQ(parse_json(nested(kJsonDepthLimit))->dump().size(), 2 * kJsonDepthLimit);
}

// A state file that is not JSON is renamed aside whole; one that is, or none,
// is left where it is.
TEST(Json, StateFileThatIsNotJsonIsKeptAside) {
  stavel::testing::TempDir dir;
  EXPECT_FALSE(read_state_file(dir / "missing.json"));
  const std::string good = dir.write("good.json", "[1]");
  EXPECT_EQ(read_state_file(good), "[1]");
  // Well formed but too deep, so it shows that a text refused by a limit is set aside like one
  // with broken syntax.
  const std::string deep = R"({"x":)" + nested(100000) + R"(,"y":1})";
  const std::string bad = dir.write("bad.json", deep);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_state_file(bad));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(bad));
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("bad.json.unreadable-")) kept.push_back(e.path());
  // Exactly one file may carry the new name, and the next check compares its bytes with the
  // original, so nothing was cut or written twice.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file_bytes(kept[0]).value(), deep);
  EXPECT_EQ(said,
            "bad.json: the file is not JSON (nested more than 256 levels deep); it was kept as " + kept[0] + "\n");
  EXPECT_TRUE(std::filesystem::exists(good));
}

// The input runs "99999":99999 down to "0":0 and then gives "99999":-1. The expected output has -1
// at the front, since a repeat takes the last value but the first position.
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
  // The text holds 100001 members, and the repeated key counts once.
  EXPECT_EQ(doc->size(), std::size_t(kKeys));
  EXPECT_EQ(doc->dump(), written);
}

}  // namespace
}  // namespace stavel::base
