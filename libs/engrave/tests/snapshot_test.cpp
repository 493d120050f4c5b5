/*
 * Exercises the copying of a score and its includes into numbered folders, and the way back from
 * positions in those copies to the user's files. snapshot_sources rewrites each include it can
 * follow to the path of a copy and records the replaced ranges as edits in cx.snapshot;
 * translate_links and map_snapshot_position then use these edits to undo the shift. The fixture
 * tests run the copying on temporary folders, the plain tests use a snapshot built by hand, and
 * the last test joins both halves with a real LilyPond run.
 */
#include "snapshot.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

base::Runtime& runtime() { return testing::test_runtime(); }

class SnapshotFolder : public ::testing::Test {
 protected:
  TempDir dir;
  // Sources live under s and copies under w/sources, so a path tells at once which side of the
  // snapshot it belongs to.
  std::string s(const std::string& relative) const { return dir / ("s/" + relative); }
  std::string w(const std::string& relative) const { return dir / ("w/sources/" + relative); }

  SnapshotContext context(base::PathTextMap unsaved = {}, std::vector<std::string> include_dirs = {}) {
    SnapshotContext cx;
    cx.sources = dir / "w/sources";
    cx.include_dirs = std::move(include_dirs);
    // The canonical map is built before the next line moves unsaved away; in the other order it
    // would be built from a moved-from map.
    cx.unsaved_canonical = runtime().block_on(canonical_text_map(unsaved));
    cx.unsaved = std::move(unsaved);
    return cx;
  }
  // The call fills cx.snapshot through the reference, so a test looks at the result in its own
  // context after the call returns.
  Result<std::string, CompileError> take(const std::string& root, SnapshotContext& cx) {
    return runtime().block_on(snapshot_sources(root, cx));
  }
  // A copy that is missing gives a marker text, so the comparison fails with a readable message
  // instead of reading a value that is not there.
  static std::string on_disk(const std::string& path) {
    auto bytes = base::read_file_bytes(path);
    return bytes ? *bytes : "<unreadable>";
  }
  static std::string quoted(const std::string& path) { return "\"" + path + "\""; }
};

// A file takes its number when it is first met: main.ly 0, parts/a.ily 1, defs.ily 2. When
// defs.ily includes parts/a.ily again, the new include names copy 1 and no fourth file appears.
TEST_F(SnapshotFolder, NumbersCopiesDepthFirstAndSharesAFileIncludedTwice) {
  dir.write("s/main.ly", "\\include \"parts/a.ily\"\n\\include \"defs.ily\" \\include \"defs.ily\"\n{ c' }\n");
  dir.write("s/parts/a.ily", "a = { d' }\n");
  dir.write("s/defs.ily", "\\include \"parts/a.ily\"\n");
  SnapshotContext cx = context({}, {s("")});
  auto root = take(s("main.ly"), cx);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, w("0/main.ly"));

  const std::string main_copy = "\\include " + quoted(w("1/a.ily")) + "\n\\include " + quoted(w("2/defs.ily")) +
                                " \\include " + quoted(w("2/defs.ily")) + "\n{ c' }\n";
  EXPECT_EQ(on_disk(w("0/main.ly")), main_copy);
  EXPECT_EQ(on_disk(w("1/a.ily")), "a = { d' }\n");
  EXPECT_EQ(on_disk(w("2/defs.ily")), "\\include " + quoted(w("1/a.ily")) + "\n");
  ASSERT_EQ(cx.snapshot.files.size(), 3u);

  const SnapshotFile& main = cx.snapshot.files.at(w("0/main.ly"));
  EXPECT_EQ(main.source, s("main.ly"));
  EXPECT_EQ(main.copy_text, main_copy);
  ASSERT_EQ(main.edits.size(), 3u);
  // Edit ranges are offsets in the source, not in the copy, and take in both quotes. The include
  // word and its space fill 0 to 8, and the quoted name is 13 characters long, so the range is 9
  // up to but not including 22.
  EXPECT_EQ(main.edits[0].start, 9u);
  EXPECT_EQ(main.edits[0].end, 22u);
  EXPECT_EQ(main.edits[0].text, quoted(w("1/a.ily")));
  EXPECT_TRUE(cx.snapshot.files.at(w("1/a.ily")).edits.empty());
  // Files are keyed by the path of the copy, texts by the path of the source, and texts keep the
  // include as the user wrote it.
  EXPECT_EQ(cx.snapshot.texts.at(s("defs.ily")), "\\include \"parts/a.ily\"\n");
  EXPECT_EQ(cx.snapshot.texts.size(), 3u);
}

TEST_F(SnapshotFolder, SameNamesInDifferentFoldersAndCyclesAndSearchFolders) {
  dir.write("s/main.ly", "\\include \"x/n.ily\" \\include \"y/n.ily\" \\include \"lib.ily\"");
  // This include resolves from the folder of n.ily itself: from s/x it reaches s/main.ly, while
  // from either search folder it would lead to a file that does not exist.
  dir.write("s/x/n.ily", "\\include \"../main.ly\"");
  dir.write("s/y/n.ily", "");
  dir.write("lib/lib.ily", "");
  SnapshotContext cx = context({}, {s(""), dir / "lib"});
  ASSERT_TRUE(take(s("main.ly"), cx));
  // Copies keep only the last part of their name, so the numbered folders are what keeps the two
  // n.ily files apart.
  EXPECT_EQ(on_disk(w("0/main.ly")), "\\include " + quoted(w("1/n.ily")) + " \\include " + quoted(w("2/n.ily")) +
                                         " \\include " + quoted(w("3/lib.ily")));
  // The cycle back to the root names the root's copy; the root is copied once.
  EXPECT_EQ(on_disk(w("1/n.ily")), "\\include " + quoted(w("0/main.ly")));
  EXPECT_EQ(cx.snapshot.files.size(), 4u);
  EXPECT_EQ(cx.snapshot.files.at(w("3/lib.ily")).source, dir / "lib/lib.ily");
}

// Nothing is written below s here, so both texts can come only from the unsaved map. The include
// that resolves to nothing is no error and gets no edit.
TEST_F(SnapshotFolder, UnsavedOnlyFilesAreCopiedAndIncludesOfNothingStayAsWritten) {
  const std::string root_text = "\\include \"new.ily\"\n\\include \"nowhere.ily\"\n";
  SnapshotContext cx = context({{s("main.ly"), root_text}, {s("new.ily"), "n = { e' }"}});
  auto root = take(s("main.ly"), cx);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(on_disk(w("0/main.ly")), "\\include " + quoted(w("1/new.ily")) + "\n\\include \"nowhere.ily\"\n");
  EXPECT_EQ(on_disk(w("1/new.ily")), "n = { e' }");
  EXPECT_EQ(cx.snapshot.texts.at(s("main.ly")), root_text);
}

TEST_F(SnapshotFolder, UnsavedTextUnderALinkedPathIsFoundByItsCanonicalPath) {
  dir.write("s/real.ily", "on disk");
  ASSERT_EQ(symlink(s("real.ily").c_str(), s("link.ily").c_str()), 0);
  dir.write("s/main.ly", "\\include \"real.ily\"");
  // The editor's text is filed under link.ily, but the score includes real.ily. The plain path
  // does not match; the canonical map joins the two, and the unsaved text wins over the one on
  // disk.
  SnapshotContext cx = context({{s("link.ily"), "unsaved"}});
  ASSERT_TRUE(take(s("main.ly"), cx));
  EXPECT_EQ(on_disk(w("1/real.ily")), "unsaved");
}

TEST_F(SnapshotFolder, RefusesIncludesItCannotFollowNamingTheFile) {
  struct Case {
    std::string root_text;
    std::string included_text;
    std::string message;
  };
  const std::string computed =
      "Cannot snapshot a computed \\include in {}. Use literal include paths for unsaved preview.";
  const std::string scheme =
      "Cannot snapshot Scheme-generated includes in {}. Use literal include paths for unsaved preview.";
  const auto fill = [](std::string text, const std::string& path) { return text.replace(text.find("{}"), 2, path); };
  // The message names the file that holds the offending text, which may be the included one. The
  // Scheme test looks at the plain text, so even a comment that contains ly:parse-file is refused.
  const std::vector<Case> cases = {
      {"\\include #(string-append \"a\" \".ily\")", "", fill(computed, s("main.ly"))},
      {"\\include \"inc.ily\"", "\\include \\partsFile", fill(computed, s("inc.ily"))},
      {"\\include \"inc.ily\"", "% ly:parse-file only in a comment", fill(scheme, s("inc.ily"))},
      {"#(ly:parser-include-string \"\") \\include \"inc.ily\"", "", fill(scheme, s("main.ly"))},
      // Includes are followed before the file's own Scheme test.
      {"#(ly:parse-file \"x.ly\") \\include \"inc.ily\"", "\\include #x", fill(computed, s("inc.ily"))},
  };
  for (const Case& c : cases) {
    TempDir sources;
    SnapshotContext cx = context({{s("main.ly"), c.root_text}, {s("inc.ily"), c.included_text}});
    // Every case gets its own target folder, so copies left by an earlier refusal cannot affect
    // the next one.
    cx.sources = sources.path();
    auto result = take(s("main.ly"), cx);
    ASSERT_FALSE(result) << c.root_text;
    EXPECT_EQ(result.error().kind, CompileError::Kind::SnapshotRefused);
    EXPECT_EQ(result.error().message, c.message);
  }
  // ly:parse-filename is another word, so it is no reason to refuse.
  SnapshotContext cx = context({{s("main.ly"), "#(ly:parse-filename)"}});
  EXPECT_TRUE(take(s("main.ly"), cx));
}

TEST_F(SnapshotFolder, ReadAndWriteFailuresAreInputOutputErrors) {
  SnapshotContext cx = context();
  auto missing = take(s("main.ly"), cx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CompileError::Kind::Io);
  EXPECT_EQ(missing.error().io.code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // An ordinary file stands where a parent folder is needed, so creating the target below it fails
  // with ENOTDIR.
  dir.write("blocker", "");
  SnapshotContext blocked = context({{s("main.ly"), ""}});
  blocked.sources = dir / "blocker/sources";
  auto written = take(s("main.ly"), blocked);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io.code, ENOTDIR);
}

// Encoding works on UTF-8 bytes with lowercase hex digits: é is two bytes and becomes %c3%a9. A
// byte that is not valid UTF-8 is first replaced by U+FFFD, whose three bytes give %ef%bf%bd.
TEST(SourceLink, KeepsSafeBytesAndEncodesTheRest) {
  EXPECT_EQ(source_link("/Users/me/My Scores/é.ly"), "/Users/me/My%20Scores/%c3%a9.ly");
  EXPECT_EQ(source_link("/a-b_c.d/e:f/100%\"x\""), "/a-b_c.d/e:f/100%25%22x%22");
  EXPECT_EQ(source_link("/bad\xff"), "/bad%ef%bf%bd");
}

Snapshot example_snapshot() {
  Snapshot snapshot;
  snapshot.files[std::string("/w/sources/1/a.ily")] =
      SnapshotFile{"/s/a.ily", "/s/a.ily", "x\ny\nz\n", "x\ny\nz\n", {}};
  const std::string source = "\\include \"a.ily\"\n\\include \"a.ily\" c'\n\tb";
  const std::string edit = "\"/w/sources/1/a.ily\"";
  const std::string copy = "\\include " + edit + "\n\\include " + edit + " c'\n\tb";
  snapshot.files[std::string("/w/my dir/sources/0/main.ly")] =
      SnapshotFile{"/s/My Main.ly", source_link("/s/My Main.ly"), source, copy, {{edit, 9, 16}, {edit, 26, 33}}};
  return snapshot;
}

TEST(TranslateLinks, MapsLinksIntoCopiesBackToTheSources) {
  const Snapshot snapshot = example_snapshot();
  struct Case {
    std::string in, out;
  };
  // A link ends in line, characters before the position, and display column. In a copy with edits
  // the column is worked out anew from the source: 2:30:31 lies 13 characters too far right and
  // becomes 2:17:18. A copy without edits passes its numbers through, even 3:5:5 on a line of one
  // character.
  const std::vector<Case> cases = {
      {"textedit:///w/sources/1/a.ily:3:5:5", "textedit:///s/a.ily:3:5:5"},
      {"textedit:///w/sources/./1/a.ily:3:5:5", "textedit:///s/a.ily:3:5:5"},
      // The source line is 16 characters long, its copy 29: the end, or
      // past it, maps to the end; inside the new name, to the opening quote.
      {"textedit:///w/my%20dir/sources/0/main.ly:1:29:30", "textedit:///s/My%20Main.ly:1:16:17"},
      {"textedit:///w/my%20dir/sources/0/main.ly:1:31:32", "textedit:///s/My%20Main.ly:1:16:17"},
      {"textedit:///w/my%20dir/sources/0/main.ly:1:12:13", "textedit:///s/My%20Main.ly:1:9:10"},
      // After an include on its line.
      {"textedit:///w/my%20dir/sources/0/main.ly:2:30:31", "textedit:///s/My%20Main.ly:2:17:18"},
      {"textedit:///w/my%20dir/sources/0/main.ly:3:1:9", "textedit:///s/My%20Main.ly:3:1:9"},
      // Past the end of the line, and past the last line.
      {"textedit:///w/my%20dir/sources/0/main.ly:3:99:1", "textedit:///s/My%20Main.ly:3:2:10"},
      {"textedit:///w/my%20dir/sources/0/main.ly:7:3:1", "textedit:///s/My%20Main.ly:3:2:10"},
      // Not decodable, or no copy: left as it is.
      {"textedit:///w/sources/1/a%zz.ily:3:5:5", "textedit:///w/sources/1/a%zz.ily:3:5:5"},
      {"textedit:///w/sources/1/a%c3.ily:3:5:5", "textedit:///w/sources/1/a%c3.ily:3:5:5"},
      {"textedit:///w/sources/1/a.ily%2:3:5:5", "textedit:///w/sources/1/a.ily%2:3:5:5"},
      {"textedit:///s/a.ily:3:5:5", "textedit:///s/a.ily:3:5:5"},
      {"textedit:///w/sources/1/a.ily:3:5", "textedit:///w/sources/1/a.ily:3:5"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_links(c.in, snapshot), c.out) << c.in;

  // The stray byte is not valid UTF-8 and must come through unchanged, as must the markup around
  // both links.
  const std::string page =
      "<a xlink:href=\"textedit:///w/sources/1/a.ily:1:2:3\">\xff<path/></a>"
      "<a xlink:href=\"textedit:///w/sources/1/a.ily:2:0:1\"></a>";
  EXPECT_EQ(translate_links(page, snapshot),
            "<a xlink:href=\"textedit:///s/a.ily:1:2:3\">\xff<path/></a>"
            "<a xlink:href=\"textedit:///s/a.ily:2:0:1\"></a>");
}

TEST(MapSnapshotPosition, InsideAnInsertedNameGivesTheStartOfTheReplacedRange) {
  const Snapshot snapshot = example_snapshot();
  const SnapshotFile& file = snapshot.files.at("/w/my dir/sources/0/main.ly");
  const SnapshotPosition inside = map_snapshot_position(file, 2, 20);
  EXPECT_EQ(inside.path, "/s/My Main.ly");
  EXPECT_EQ(inside.line, 2u);
  EXPECT_EQ(inside.chars, 9u);
  EXPECT_EQ(inside.column, 10u);
  // A tab advances the display column to the next multiple of 8.
  const SnapshotPosition after_tab = map_snapshot_position(file, 3, 1);
  EXPECT_EQ(after_tab.line, 3u);
  EXPECT_EQ(after_tab.chars, 1u);
  EXPECT_EQ(after_tab.column, 9u);
}

// Engraves a snapshot with the real LilyPond: the links in the page must name
// the user's files at the user's columns.
TEST_F(SnapshotFolder, EngravedLinksNameTheUsersFiles) {
  dir.write("s/main.ly", "{ c' }");  // the saved text differs from what the editor shows
  const std::string root_text = "\\version \"2.24.0\"\n\\include \"melody.ily\" { \\melody e'4 }\n";
  SnapshotContext cx = context({{s("main.ly"), root_text}, {s("melody.ily"), "melody = {\tc'4 d'4 }\n"}});
  auto root = take(s("main.ly"), cx);
  ASSERT_TRUE(root) << root.error().message;

  const std::string out = dir / "w/score";
  const std::string command = "cd '" + dir.path() +
                              "' && GUILE_LOAD_COMPILED_PATH=/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache "
                              "/usr/bin/lilypond --svg -dpoint-and-click -o '" +
                              out + "' '" + *root + "' 2>&1";
  // The output is read to its end before pclose, so LilyPond cannot block on a full pipe, and the
  // log is complete when a check prints it.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string log;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) log.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << log;

  auto page = base::read_file_bytes(out + ".svg");
  ASSERT_TRUE(page) << log;
  const std::string translated = translate_links(*page, cx.snapshot);
  // The piece only points into translated, which must stay unchanged during the loop. Each match
  // moves its start forward, which is what ends the loop.
  re2::StringPiece rest(translated);
  std::string file, position;
  std::vector<std::string> links;
  while (re2::RE2::FindAndConsume(&rest, R"(textedit://([^"<>]+):(\d+:\d+:\d+))", &file, &position)) {
    EXPECT_TRUE(file == s("main.ly") || file == s("melody.ily")) << file;
    links.push_back(file + ":" + position);
  }
  // e'4 follows the include on line 2: 32 characters before it in the source,
  // many more in the copy, whose include names a long path.
  EXPECT_NE(std::find(links.begin(), links.end(), s("main.ly") + ":2:32:33"), links.end())
      << ::testing::PrintToString(links);
  // Eleven characters stand before c'4, the tab being the last. The tab follows ten columns and
  // advances to 16, so the column, counted from one, is 17.
  EXPECT_NE(std::find(links.begin(), links.end(), s("melody.ily") + ":1:11:17"), links.end())
      << ::testing::PrintToString(links);
}

}  // namespace
}  // namespace stavel::engrave
