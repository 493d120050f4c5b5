/*
 * Checks the ordering of file names at three levels: the tokens collate_key yields, the comparison
 * of two names with and without tie-breaks, and the selection and ordering of output files by
 * pattern and base name. Non-ASCII names are spelled as UTF-8 bytes, so the expectations don't
 * depend on the source encoding.
 */
#include "collate.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {
namespace {

// The sort is stable, so names that compare equal keep their input order; StableOnPrimaryKey
// relies on this.
std::vector<std::string> sorted(std::vector<std::string> names, bool tie_breaks) {
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return collate_compare(a, b, tie_breaks) < 0; });
  return names;
}

TEST(Collate, PairsInOrder) {
  // Each pair: the first sorts strictly before the second with tie-breaks.
  const std::pair<const char*, const char*> before[] = {
      {"", "a"},
      {"a", "B"},
      {"B", "c"},
      {"e", "E"},
      {"E", "\xC3\xA9"},         // é
      {"\xC3\xA9", "\xC3\x89"},  // é < É
      {"2", "10"},
      {"file9", "file10"},
      {"file10", "file10a"},
      {"a_b", "a-b"},
      {"a-b", "ab"},
      {"-a", "a"},
      {" z", "!a"},       // a space ranks before everything
      {"\xC2\xA9", "0"},  // © is an other character, before digits
      {"9", "a"},
      {"z", "\xCE\xB1"},         // Greek alpha after Latin letters
      {"\xCE\xB1", "\xD0\xB0"},  // Greek before Cyrillic by code point
      {"etude 2", "\xC3\x89tude 2"},
      {"r", "\xC3\x9F"},  // ß sorts with s
      {"\xC3\x9F", "t"},
      {"Score 2.ly", "score 10.ly"},
  };
  for (const auto& [a, b] : before) {
    // Both directions are checked because sorting needs a consistent order: a before b must also
    // mean b after a.
    EXPECT_LT(collate_compare(a, b, true), 0) << a << " < " << b;
    EXPECT_GT(collate_compare(b, a, true), 0) << b << " > " << a;
  }
}

TEST(Collate, PrimaryEquality) {
  const std::pair<const char*, const char*> equal[] = {
      {"\xC3\x89tude 2", "etude 2"},
      {"007", "7"},
      {"0000012", "12"},
      {"a\tb", "a b"},
      {"ABC", "abc"},
      {"s", "\xC3\x9F"},
  };
  for (const auto& [a, b] : equal) EXPECT_EQ(collate_compare(a, b, false), 0) << a << " = " << b;
  // Leading zeros never reach the key, so even tie-breaks cannot separate 007 from 7, while case
  // still can.
  EXPECT_EQ(collate_compare("007", "7", true), 0);
  EXPECT_NE(collate_compare("ABC", "abc", true), 0);
  // The shorter key is less whatever the flag.
  EXPECT_LT(collate_compare("abc", "abcd", false), 0);
}

// Deciding letter by letter would stop at the capital E and put "Ea" last.
TEST(Collate, AccentsOfTheWholeNameComeBeforeCase) {
  // "Ea" has no accent but a capital; "eá" has an accent: accents decide first.
  EXPECT_LT(collate_compare("Ea", "e\xC3\xA1", true), 0);
  EXPECT_EQ(sorted({"\xC3\x89", "E", "\xC3\xA9", "e"}, true),
            (std::vector<std::string>{"e", "E", "\xC3\xA9", "\xC3\x89"}));
}

TEST(Collate, StableOnPrimaryKey) {
  // Without tie-breaks "A.ly" equals "a.ly", so input order stands; tie-breaks would put "a.ly"
  // first.
  EXPECT_EQ(sorted({"b.ly", "\xC3\x89tude.ly", "etude.ly", "A.ly", "a.ly"}, false),
            (std::vector<std::string>{"A.ly", "a.ly", "b.ly", "\xC3\x89tude.ly", "etude.ly"}));
}

TEST(Collate, KeysOfNumbersAndLetters) {
  // The literal is split because a hex escape takes every hex digit that follows, so the zeros
  // would join \x89.
  const auto key = collate_key(
      "\xC3\x89"
      "007x");
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0].kind, CollateToken::Letter);
  EXPECT_EQ(key[0].value, U'e');
  EXPECT_EQ(key[0].accent, 2);
  EXPECT_EQ(key[0].upper, 1);
  EXPECT_EQ(key[1].kind, CollateToken::Number);
  EXPECT_EQ(key[1].digits, "7");
  EXPECT_EQ(key[2].kind, CollateToken::Letter);
  // A run of zeros keeps one digit, so its token is never empty.
  EXPECT_EQ(collate_key("000")[0].digits, "0");
  EXPECT_TRUE(collate_key("").empty());
}

TEST(OutputOrder, PagesAndMidiFiles) {
  static const re2::RE2 svg("(?i)\\.svg$");
  static const re2::RE2 midi("(?i)\\.midi?$");
  const std::vector<std::string> pages = {"score-page2.svg", "other.svg",       "score-page10.svg",
                                          "score.svg",       "score-page1.svg", "notes.txt"};
  // Names starting with the base lead, hence "other.svg" comes last; "notes.txt" fails the
  // pattern.
  EXPECT_EQ(
      matching_names(pages, svg, "score"),
      (std::vector<std::string>{"score.svg", "score-page1.svg", "score-page2.svg", "score-page10.svg", "other.svg"}));
  std::vector<std::string> numbered;
  for (int i = 10; i >= 1; --i) numbered.push_back("score-" + std::to_string(i) + ".svg");
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("score-" + std::to_string(i) + ".svg");
  EXPECT_EQ(matching_names(numbered, svg, "score"), expected);
  // No name starts with "score" here, so plain collation decides, with 2 before 10.
  EXPECT_EQ(matching_names({"page-10.svg", "page-2.svg", "page-1.svg", "notes.txt"}, svg, "score"),
            (std::vector<std::string>{"page-1.svg", "page-2.svg", "page-10.svg"}));
  // The base name outranks number order, lifting page 2 above page 1.
  EXPECT_EQ(matching_names({"page-10.svg", "page-2.svg", "page-1.svg"}, svg, "page-2").front(), "page-2.svg");
  EXPECT_EQ(matching_names({"score.MIDI", "score.mid", "score.midx"}, midi, "score"),
            (std::vector<std::string>{"score.MIDI", "score.mid"}));
  // Both the base and the matched extension are cut from the key.
  EXPECT_EQ(output_sort_key("score-page2.svg", svg, "score"), "-page2");
}

}  // namespace
}  // namespace stavel::engrave
