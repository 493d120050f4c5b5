// The text measures, against fixed cases and against Node itself.
#include "stavel/agents/js.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::agents {
namespace {

// Pins the text, path and number helpers to JavaScript's behaviour, first with fixed expectations
// and then by sending the same inputs through Node. The Node test writes its inputs as JSON into a
// temporary folder, lets a small script compute each answer, and compares the results by index.
// The input lists and the limits in the script must therefore keep the same order as those on the
// C++ side. That test also changes the working directory of the whole process for a while, because
// relative paths are resolved against it.
TEST(JsText, TrimAndCollapse) {
  EXPECT_EQ(js_trim("\u00a0 x \ufeff"), "x");
  // U+0085 counts as white space in Unicode but not for JavaScript's trim, so it has to stay.
  EXPECT_EQ(js_trim("\u0085x"), "\u0085x");
  EXPECT_EQ(js_trim(" \t\n"), "");
  EXPECT_EQ(collapse_whitespace("  two\n\twords  "), "two words");
  EXPECT_EQ(collapse_whitespace("\u3000"), "");
  // U+180E is not white space for JavaScript either: the text stays one word.
  EXPECT_EQ(collapse_whitespace("a\u180eb"), "a\u180eb");
}

TEST(JsText, Utf16Cuts) {
  // The emoji takes two UTF-16 units, so "a" plus the emoji needs 3. With a limit of 2 the whole
  // character goes, since half a surrogate pair could not be written as UTF-8.
  EXPECT_EQ(truncate_utf16("a\U0001F600b", 2), "a");
  EXPECT_EQ(truncate_utf16("a\U0001F600b", 3), "a\U0001F600");
  EXPECT_EQ(truncate_utf16("abc", 0), "");
  const std::string sixty(60, 'x');
  EXPECT_EQ(shorten_utf16(sixty, 60), sixty);
  // The ellipsis counts towards the limit: 61 units are over 60, so 59 are kept and the ellipsis
  // is the 60th.
  EXPECT_EQ(shorten_utf16(sixty + "y", 60), std::string(59, 'x') + "\u2026");
  const std::string command(200, 'c');
  // The same rule with the summary's own limit of 160: 159 units and the ellipsis.
  EXPECT_EQ(command_summary(command), std::string(159, 'c') + "\u2026");
  EXPECT_EQ(command_summary("lilypond\n  score.ly"), "lilypond score.ly");
}

TEST(JsText, RelativePaths) {
  struct Case {
    const char* from;
    const char* to;
    const char* rel;
  };
  // Both paths are normalised before they are compared: "/a//b/./c/.." becomes "/a/b", which
  // leaves just "x" of "/a/b/x".
  for (const Case& c : {Case{"/a/b", "/a/b", ""}, Case{"/a/b/", "/a/b", ""}, Case{"/a/b", "/a/c/d", "../c/d"},
                        Case{"/", "/x", "x"}, Case{"/a//b/./c/..", "/a/b/x", "x"}, Case{"/a", "/", ".."}})
    EXPECT_EQ(relative_path(c.from, c.to), c.rel) << c.from << " -> " << c.to;
  EXPECT_FALSE(is_inside_folder("/a", "/a/..notes"));
  // "/ab" begins with the same letters as "/a" but is a sibling, so a plain prefix comparison
  // would get this wrong.
  EXPECT_FALSE(is_inside_folder("/a", "/ab"));
  EXPECT_TRUE(is_inside_folder("/a", "/a"));
  EXPECT_TRUE(is_inside_folder("/a", "/a/b/c.ly"));
}

TEST(JsText, Numbers) {
  EXPECT_EQ(number_to_js_string(Json::parse("2.5")), "2.5");
  EXPECT_EQ(number_to_js_string(Json::parse("12")), "12");
  EXPECT_EQ(number_to_js_string(Json::parse("12.0")), "12");
  // JavaScript prints "1e+21" here; this function writes the digits out.
  EXPECT_EQ(number_to_js_string(Json::parse("1e21")), "1" + std::string(21, '0'));
  EXPECT_EQ(number_to_js_string(Json::parse("-7")), "-7");
  EXPECT_EQ(number_to_js_string(Json::parse("0.000001")), "0.000001");
  // 2^64 - 1 does not fit a double exactly, so the result is the shortest digits that give the
  // same double, filled up with zeros.
  EXPECT_EQ(number_to_js_string(Json::parse("18446744073709551615")), "18446744073709552000");
}

// The same inputs through Node; every function must agree with it except
// where we print positionally what Node prints with an exponent.
TEST(JsText, AgreesWithNode) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> texts{"",
                                       " ",
                                       "x",
                                       " x ",
                                       "\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeffy\u0085",
                                       "\u180e z \u180e",
                                       "a\U0001F600b\U0001F601c",
                                       "line one\nline\ttwo  three",
                                       std::string(70, 'w'),
                                       "\u00e9\U0001F3B5\u00e9"};
  const std::vector<std::pair<std::string, std::string>> paths{
      {"/a/b", "/a/b"},     {"/a/b/", "/a/b"},    {"/a/b", "/a/c/d"}, {"/", "/x"},           {"/a/../b", "/b/c"},
      {"/a", "/a/..notes"}, {"rel/x", "rel/y/z"}, {"", "/tmp"},       {"/a/./b//c", "/a/b"}, {"/x/y", "/"}};
  // Kept as strings so that each side parses the same spelling itself, "3.0" and "-0.0" included.
  const std::vector<std::string> numbers{"3",   "3.0",  "2.5", "-0.0", "1e21", "1.5e300", "123456789012345678901",
                                         "0.1", "1e-7", "-42"};
  // (An integer below 2^63 is printed digit for digit, past what a double holds: that part differs
  // from the script on purpose.)
  Json in = {{"texts", texts}, {"paths", Json::array()}, {"numbers", numbers}};
  for (const auto& [a, b] : paths) in["paths"].push_back({a, b});
  testing::TempDir dir;
  dir.write("in.json", in.dump());
  dir.write("run.js", R"(
const fs = require('fs'), path = require('path');
const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const cut = (s, n) => { let out = '', u = 0; for (const ch of s) { u += ch.length; if (u > n) break; out += ch; } return out; };
const shorten = (s, n) => s.length <= n ? s : cut(s, n - 1) + '\u2026';
const collapse = s => s.split(/\s+/).filter(x => x).join(' ');
const out = {
  trim: input.texts.map(s => s.trim()),
  cut: input.texts.map(s => [0, 1, 2, 3, 5, 60].map(n => cut(s, n))),
  shorten: input.texts.map(s => [1, 2, 3, 5, 60].map(n => shorten(s, n))),
  collapse: input.texts.map(collapse),
  relative: input.paths.map(([a, b]) => a === b ? '' : path.relative(a, b)),
  numbers: input.numbers.map(n => String(JSON.parse(n))),
};
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)");
  // The script runs inside the temporary folder, so path.relative resolves "rel/x" and "" against
  // it.
  const std::string cmd = "cd '" + dir.path() + "' && node run.js in.json out.json";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir / "out.json");
  Json node = Json::parse(f);
  char before[4096];
  // Saved because the change of folder applies to the whole process and must be undone below.
  ASSERT_TRUE(getcwd(before, sizeof before));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // relative paths resolve against the same folder
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    EXPECT_EQ(js_trim(t), node["trim"][i].get<std::string>()) << i;
    EXPECT_EQ(collapse_whitespace(t), node["collapse"][i].get<std::string>()) << i;
    // Must match the list in the script's "cut" line, as k picks the same position in both.
    const std::size_t cuts[] = {0, 1, 2, 3, 5, 60};
    for (std::size_t k = 0; k < 6; ++k)
      EXPECT_EQ(truncate_utf16(t, cuts[k]), node["cut"][i][k].get<std::string>()) << i;
    // Starts at 1, not 0: shortening keeps n - 1 units to leave room for the ellipsis.
    const std::size_t shorts[] = {1, 2, 3, 5, 60};
    for (std::size_t k = 0; k < 5; ++k)
      EXPECT_EQ(shorten_utf16(t, shorts[k]), node["shorten"][i][k].get<std::string>()) << i;
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(relative_path(paths[i].first, paths[i].second), node["relative"][i].get<std::string>()) << i;
  ASSERT_EQ(chdir(before), 0);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string js = node["numbers"][i].get<std::string>();
    // Node gives "1e-7" for 1e-7, for example, so no comparison is possible there.
    if (js.find('e') != std::string::npos) continue;  // positional on our side, by design
    EXPECT_EQ(number_to_js_string(Json::parse(numbers[i])), js) << numbers[i];
  }
}

}  // namespace
}  // namespace stavel::agents
