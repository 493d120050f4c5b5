/*
 * Checks the text helpers and the base64 codec byte for byte on fixed inputs. Non-ASCII text is
 * written as hex escapes, and a literal is split where the next letter would otherwise be read as
 * one more hex digit.
 */
#include "stavel/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "stavel/base/base64.hpp"

namespace stavel::base {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      // A surrogate encoded in UTF-8 is invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, TrimsTheDefinedBlanksButNotNextLine) {
  // The no-break space (C2 A0) is trimmed like the ASCII blanks, while the blank between x and y
  // stays.
  EXPECT_EQ(trim_blanks(" \t\r\n\v\f x y \xC2\xA0"), "x y");
  EXPECT_EQ(trim_blanks("\xEF\xBB\xBF"
                        "a"
                        "\xE3\x80\x80"),
            "a");
  EXPECT_EQ(trim_blanks("\xE2\x80\x8A"
                        "a"
                        "\xE2\x80\xAF"),
            "a");
  // U+0085 is white space but not one of the trimmed blanks.
  EXPECT_EQ(trim_blanks("\xC2\x85"
                        "a"),
            "\xC2\x85"
            "a");
  EXPECT_EQ(trim_blanks("   "), "");
  // A byte that is not valid UTF-8 is no blank and ends the trimming.
  EXPECT_EQ(trim_blanks("\xFF "), "\xFF");
}

TEST(Text, LowercaseIsFullUnicode) {
  EXPECT_EQ(lowercase("Song.LY"), "song.ly");
  // İ lower-cases to i followed by a combining dot.
  EXPECT_EQ(lowercase("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(lowercase("\xC3\x89TUDE"), "\xC3\xA9tude");
}

TEST(Text, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(utf16_length(""), 0u);
  // One, two and three bytes of UTF-8, but one UTF-16 unit each.
  EXPECT_EQ(utf16_length("a\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x8E\xB5"), 2u);
}

// A plus sign stays as it is. An escape needs two hex digits of either case, and the decoded bytes
// must form valid UTF-8, so "%c3" alone fails.
TEST(PercentDecode, IsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {"a+b c", "a+b c"},
      {"%41%4a%4B", "AJK"},
      {"%c3%A9", "\xC3\xA9"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
      {"%ff", std::nullopt},
      {"%c3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.expected) << c.text;
}

TEST(Base64, StandardPaddedRoundTrip) {
  EXPECT_EQ(base64_encode("MTh"), "TVRo");
  EXPECT_EQ(base64_encode("MThd"), "TVRoZA==");
  // The bits of FB FF split into 62, 63 and 60, which gives "+", "/" and "8" and one padding sign.
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF", 2)), "+/8=");
  EXPECT_EQ(base64_decode("TVRoZA==").value(), "MThd");
  EXPECT_FALSE(base64_decode("TVRoZA").has_value());
  EXPECT_FALSE(base64_decode("TV-o").has_value());
  std::string bytes;
  // 7 is odd, so the steps pass through all 256 byte values.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
}

}  // namespace
}  // namespace stavel::base
