/*
 * Checks how include statements are found in LilyPond text, how they are followed from a score,
 * and which candidate scores reach a given file. The scanner is tested on strings alone, while the
 * other tests lay out small trees of files in a temporary folder. The IncludeFolder fixture
 * supplies that folder and runs the asynchronous calls to their end on one runtime. Texts can also
 * come from a map of unsaved files, which takes the place of what is on disk.
 */
#include "stavel/engrave/root_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

base::Runtime& runtime() { return testing::test_runtime(); }

// The range covers the quotes and its end is exclusive: in \include "parts/violin.ily" the opening
// quote is byte 9 and the closing one byte 26, which gives 9 and 27.
IncludeRef literal(std::string target, std::size_t start, std::size_t end) { return {std::move(target), start, end}; }
// A computed include has no target, and its range is the eight bytes of the keyword itself: for x
// \include \partsFile that is 2 to 10.
IncludeRef computed(std::size_t start) { return {std::nullopt, start, start + 8}; }

TEST(ScanIncludes, FindsLiteralAndComputedIncludesOutsideCommentsAndStrings) {
  struct Case {
    std::string text;
    std::vector<IncludeRef> refs;
  };
  // The target is the unescaped name while the range counts source bytes, so "a\"b.ily" is a
  // 7-byte target in a 10-byte range. A string that is never closed, or no argument at all, counts
  // as computed. An unclosed block comment hides the rest of the text, and a longer word such as
  // \includeFoo is no include.
  const std::vector<Case> cases = {
      {R"(\include "parts/violin.ily")", {literal("parts/violin.ily", 9, 27)}},
      {R"(\include "a\"b.ily")", {literal("a\"b.ily", 9, 19)}},
      {R"(\include"x.ily")", {literal("x.ily", 8, 15)}},
      // White space between keyword and name may span lines, or be Unicode space.
      {"\\include\n  \"x.ily\"", {literal("x.ily", 11, 18)}},
      {"\\include\u00a0\"x.ily\"", {literal("x.ily", 10, 17)}},
      // An escaped line break is the line break alone.
      {"\\include \"a\\\nb.ily\"", {literal("a\nb.ily", 9, 19)}},
      // Offsets are bytes.
      {"% é\n\\include \"é.ily\"", {literal("é.ily", 14, 22)}},
      {"% \\include \"x.ily\"\n", {}},
      {"%{ \\include \"x.ily\" %} \\include \"y.ily\"", {literal("y.ily", 32, 39)}},
      {"%{ never closed\n\\include \"x.ily\"", {}},
      {R"(title = "\include \"x.ily\"" \include "y.ily")", {literal("y.ily", 38, 45)}},
      {R"(\include #(string-append "a" ".ily"))", {computed(0)}},
      {R"(x \include \partsFile)", {computed(2)}},
      {"\\include \"x.ily", {computed(0)}},
      {"\\include", {computed(0)}},
      {R"(\includeFoo "x.ily")", {}},
      {"\\include \"a.ily\" { c' } \\include \"b.ily\"", {literal("a.ily", 9, 16), literal("b.ily", 33, 40)}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_includes(c.text), c.refs) << c.text;
  // The computed include in the middle is left out, and the literal ones keep their order.
  EXPECT_EQ(literal_include_paths("\\include \"a.ily\" \\include \\x \\include \"b.ily\""),
            (std::vector<std::string>{"a.ily", "b.ily"}));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder.
class IncludeFolder : public ::testing::Test {
 protected:
  TempDir dir;
  std::string s(const std::string& relative) const { return dir / relative; }

  // Without inputs there are no extra include folders and no unsaved texts, so only the disk
  // counts.
  ScoreDependencies deps(const std::string& root, IncludeInputs inputs = {}) {
    return runtime().block_on(score_dependencies(root, std::move(inputs)));
  }
  std::vector<std::string> roots(const std::string& file, std::vector<std::string> candidates,
                                 std::optional<base::PathTextMap> unsaved = std::nullopt) {
    return runtime().block_on(find_root_file(file, std::move(candidates), std::move(unsaved)));
  }
  // Puts the set in a fixed order for comparison. The missing list is compared unsorted, so its
  // order is part of what the tests pin down.
  static std::vector<std::string> sorted(const base::PathSet& files) {
    std::vector<std::string> out(files.begin(), files.end());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IncludeFolder, SourceIdentityResolvesLinksAndFallsBackToTheAbsolutePath) {
  dir.write("real.ily", "x");
  ASSERT_EQ(symlink(s("real.ily").c_str(), s("link.ily").c_str()), 0);
  dir.mkdir("folder");
  EXPECT_EQ(runtime().block_on(existing_source_file(s("link.ily"))), s("real.ily"));
  // A folder exists but is not a source file, so this gives nothing, as for a name that does not
  // exist.
  EXPECT_EQ(runtime().block_on(existing_source_file(s("folder"))), std::nullopt);
  EXPECT_EQ(runtime().block_on(existing_source_file(s("none.ily"))), std::nullopt);
  EXPECT_EQ(runtime().block_on(canonical_source_path(s("link.ily"))), s("real.ily"));
  // Unlike existing_source_file this still gives a path when nothing is there: x/.. is removed
  // although x does not exist.
  EXPECT_EQ(runtime().block_on(canonical_source_path(s("x/../none.ily"))), s("none.ily"));
  EXPECT_EQ(runtime().block_on(canonical_source_path(s("folder"))), s("folder"));
}

TEST_F(IncludeFolder, FollowsIncludesFromEveryFolderThatHasTheName) {
  dir.write("main.ly", "\\include \"parts/violin.ily\"\n% \\include \"commented.ily\"\n");
  dir.write("parts/violin.ily", "\\include \"defs.ily\"");
  dir.write("parts/defs.ily", "");
  dir.write("defs.ily", "");
  dir.write("commented.ily", "");
  const ScoreDependencies d = deps(s("main.ly"));
  // violin.ily finds defs.ily both beside itself and in the folder of main.ly, and both copies are
  // kept. The root is part of its own dependencies.
  EXPECT_EQ(sorted(d.files),
            (std::vector<std::string>{s("defs.ily"), s("main.ly"), s("parts/defs.ily"), s("parts/violin.ily")}));
  EXPECT_TRUE(d.missing.empty());
}

TEST_F(IncludeFolder, ReadsUnsavedTextsAndRecordsEveryCandidateOfAMissingInclude) {
  dir.write("main.ly", "\\include \"saved.ily\"");  // the editor's text replaces this
  dir.write("parts/x.ily", "\\include \"gone.ily\"\n\\include \"also-gone.ily\"");
  dir.mkdir("lib");
  // new.ily exists only in this map, yet it is found and followed like a file on disk.
  base::PathTextMap unsaved{{s("main.ly"), "\\include \"new.ily\"\n\\include \"gone.ily\""},
                            {s("new.ily"), "\\include \"parts/x.ily\""}};
  const ScoreDependencies d = deps(s("main.ly"), {{s("lib")}, unsaved});
  EXPECT_EQ(sorted(d.files), (std::vector<std::string>{s("main.ly"), s("new.ily"), s("parts/x.ily")}));
  // For each name the order is the folder of the including file, the folder of the root, then the
  // include folders. A path is listed once: parts/x.ily asks for gone.ily again, but only
  // parts/gone.ily is new. The entries of main.ly come first, although it names new.ily before
  // gone.ily. No saved.ily appears, because the text on disk was not read.
  EXPECT_EQ(d.missing,
            (std::vector<std::string>{s("gone.ily"), s("lib/gone.ily"), s("parts/gone.ily"), s("parts/also-gone.ily"),
                                      s("also-gone.ily"), s("lib/also-gone.ily")}));
}

TEST_F(IncludeFolder, EndsCyclesAndKeepsUnreadableFiles) {
  dir.write("a.ly", "\\include \"b.ily\"\n\\include \"bad.ily\"");
  dir.write("b.ily", "\\include \"a.ly\"");
  dir.write("bad.ily", "\xff\\include \"hidden.ily\"");  // not UTF-8: no includes
  // Exists on disk so that following the include in bad.ily would show up in the files.
  dir.write("hidden.ily", "");
  const ScoreDependencies d = deps(s("a.ly"));
  EXPECT_EQ(sorted(d.files), (std::vector<std::string>{s("a.ly"), s("b.ily"), s("bad.ily")}));
  EXPECT_TRUE(d.missing.empty());
}

TEST_F(IncludeFolder, RootsAreTheCandidatesThatReachTheFileInCandidateOrder) {
  dir.write("a.ly", "\\include \"parts/v.ily\"");
  dir.write("b.ly", "\\include \"link.ily\"");
  dir.write("c.ly", "{ c' }");
  dir.write("parts/v.ily", "");
  ASSERT_EQ(symlink(s("parts/v.ily").c_str(), s("link.ily").c_str()), 0);
  // b.ly names only link.ily, but the link resolves to parts/v.ily, so it counts as reaching that
  // file.
  EXPECT_EQ(roots(s("parts/v.ily"), {s("a.ly"), s("b.ly"), s("c.ly")}),
            (std::vector<std::string>{s("a.ly"), s("b.ly")}));
  EXPECT_EQ(roots(s("parts/v.ily"), {s("c.ly"), s("b.ly")}), (std::vector<std::string>{s("b.ly")}));
  EXPECT_TRUE(roots(s("other.ily"), {s("a.ly"), s("b.ly"), s("c.ly")}).empty());
  // Candidates come back as given, not canonicalised.
  ASSERT_EQ(symlink(s("b.ly").c_str(), s("alias.ly").c_str()), 0);
  EXPECT_EQ(roots(s("link.ily"), {s("alias.ly")}), (std::vector<std::string>{s("alias.ly")}));
}

// The first root is the front of all roots, also when candidates share files
// (each walk sees the others' files as if read afresh).
TEST_F(IncludeFolder, FirstRootIsTheFirstOfAllRoots) {
  dir.write("a.ly", "\\include \"common.ily\"");
  dir.write("b.ly", "\\include \"common.ily\"\n\\include \"parts/v.ily\"");
  dir.write("c.ly", "\\include \"parts/v.ily\"");
  dir.write("common.ily", "\\include \"defs.ily\"");
  dir.write("defs.ily", "");
  dir.write("parts/v.ily", "\\include \"defs.ily\"");  // finds parts/defs.ily or, from b, defs.ily
  dir.write("parts/defs.ily", "");
  // The computed include in x.ily could name anything, which makes d.ly a root of every file asked
  // about.
  dir.write("d.ly", "\\include \"elsewhere/x.ily\"");
  dir.write("elsewhere/x.ily", "\\include #(string-append \"y\" \".ily\")");
  const std::vector<std::string> all = {s("a.ly"), s("b.ly"), s("c.ly"), s("d.ly")};
  const std::vector<std::string> files = {s("defs.ily"),   s("parts/defs.ily"), s("parts/v.ily"),
                                          s("common.ily"), s("nothing.ily"),    s("c.ly")};
  for (const std::string& file : files) {
    // Drops candidates from the front, so that each one leads the list once; d.ly stays last in
    // every round.
    for (std::size_t skip = 0; skip < all.size(); ++skip) {
      std::vector<std::string> candidates(all.begin() + skip, all.end());
      const std::vector<std::string> every = roots(file, candidates);
      const std::optional<std::string> first = runtime().block_on(first_root_file(file, candidates, std::nullopt));
      SCOPED_TRACE(file + " from candidate " + std::to_string(skip));
      ASSERT_FALSE(every.empty());  // d.ly is a root of every file
      EXPECT_EQ(first, every.front());
    }
  }
  // a.ly is absent because it reaches defs.ily through common.ily, and neither of them lies in or
  // looks into parts.
  EXPECT_EQ(roots(s("parts/defs.ily"), all), (std::vector<std::string>{s("b.ly"), s("c.ly"), s("d.ly")}));
  EXPECT_EQ(roots(s("nothing.ily"), {s("a.ly"), s("b.ly")}), std::vector<std::string>{});
  EXPECT_EQ(runtime().block_on(first_root_file(s("nothing.ily"), {s("a.ly")}, std::nullopt)), std::nullopt);
}

TEST_F(IncludeFolder, UnsavedTextsDecideWhatACandidateIncludes) {
  dir.write("a.ly", "\\include \"v.ily\"");
  dir.write("b.ly", "{ c' }");
  // The empty text of new.ily still counts as a file: having an entry is enough.
  const base::PathTextMap unsaved{{s("a.ly"), "{ c' }"}, {s("b.ly"), "\\include \"new.ily\""}, {s("new.ily"), ""}};
  EXPECT_EQ(roots(s("v.ily"), {s("a.ly"), s("b.ly")}, unsaved), std::vector<std::string>{});
  EXPECT_EQ(roots(s("new.ily"), {s("a.ly"), s("b.ly")}, unsaved), std::vector<std::string>{s("b.ly")});
}

// A mention of ly:parser-include is enough, even in a comment, as is a computed include.
// ly:parse-file and a literal include that is not found do not count.
TEST_F(IncludeFolder, IncludesThatCannotBeFollowedMakeACandidateARootOfEveryFile) {
  struct Case {
    std::string included_text;  // of a file the candidate includes
    bool root;
  };
  const std::vector<Case> cases = {
      {"#(ly:parser-include-string \"\\\\include \\\"x.ily\\\"\")", true},
      {"% ly:parser-include mentioned in a comment", true},
      {"\\include #(string-append \"x\" \".ily\")", true},
      {"#(ly:parse-file \"x.ly\")", false},
      {"\\include \"missing.ily\"", false},
  };
  for (const Case& c : cases) {
    dir.write("score.ly", "\\include \"defs.ily\"");
    dir.write("defs.ily", c.included_text);
    // No case names anything.ily, so a root can only come from an include that cannot be followed.
    EXPECT_EQ(roots(s("anything.ily"), {s("score.ly")}).size(), c.root ? 1u : 0u) << c.included_text;
  }
}

}  // namespace
}  // namespace stavel::engrave
