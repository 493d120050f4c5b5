/*
 * Checks how a textedit link from a preview page becomes a place in a source file, and how that
 * place is written as JSON. The tests hand parse_textedit_link a JSON value and a guarded
 * PathState, which decides the files a link may name. A parse ends in one of three ways: a
 * location, an ok result that holds nothing, or an error with a message. The last test engraves a
 * real score and follows the links of its SVG back into the source text.
 */
#include "stavel/engrave/point_and_click.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <set>
#include <sstream>

#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup in the namespace of SourceLocation. A failed comparison then reads like /s/song.ly:12:7.
void PrintTo(const SourceLocation& l, std::ostream* os) { *os << l.file << ':' << l.line << ':' << l.character; }

namespace {

using testing::TempDir;

TEST(ParseTexteditLink, ReadsLinksUnderTheOpenFolder) {
  struct Case {
    // A Json value rather than a string, so that a number, null or an object can be passed; those
    // give an ok result without a location.
    Json href;
    std::optional<SourceLocation> location;  // when `failure` is empty
    std::string failure;
  };
  const auto at = [](std::string file, std::uint64_t line, std::uint64_t character) {
    return std::optional<SourceLocation>(SourceLocation{std::move(file), line, character});
  };
  const std::string link = "textedit:///s/song.ly:12:7:9";
  const Case cases[] = {
      {link, at("/s/song.ly", 12, 7)},
      {" \t" + link + "\r\n", at("/s/song.ly", 12, 7)},
      {"\xEF\xBB\xBF" + link + "\xE3\x80\x80", at("/s/song.ly", 12, 7)},
      {"\xC2\x85" + link, std::nullopt},  // U+0085 is not trimmed
      {"textedit:///s/My%20Song.ly:1:0:0", at("/s/My Song.ly", 1, 0)},
      {"textedit:///s/%c3%A9+x.ly:1:2:3", at("/s/\xC3\xA9+x.ly", 1, 2)},
      {"textedit:///s/v%3a2.ly:3:4:5", at("/s/v:2.ly", 3, 4)},
      {"textedit:///s/x:1:2.ly:4:5:6", at("/s/x:1:2.ly", 4, 5)},
      {"textedit:///s/li\nne.ly:1:2:3", at("/s/li\nne.ly", 1, 2)},
      {"textedit:///s/sub/../song.ly:1:2:3", at("/s/song.ly", 1, 2)},
      {"textedit:///s/song.ly:9007199254740991:9007199254740991:1",
       at("/s/song.ly", 9007199254740991u, 9007199254740991u)},
      {"textedit:///s/song.ly:9007199254740992:0:1", std::nullopt},
      {"textedit:///s/song.ly:1:9007199254740992:1", std::nullopt},
      {"textedit:///s/song.ly:184467440737095516160:0:1", std::nullopt},
      {"textedit:///s/song.ly:0:7:9", std::nullopt},
      {"textedit:///s/song.ly:12:7", std::nullopt},
      {"textedit:///s/song.ly:12:7:", std::nullopt},
      {"textedit:///s/song.ly:12:7:9 x", std::nullopt},
      {"TEXTEDIT:///s/song.ly:12:7:9", std::nullopt},
      {"textedit:///s/a%2g.ly:1:2:3", std::nullopt},
      {"textedit:///s/a%ff.ly:1:2:3", std::nullopt},
      {"textedit:///s/a%00.ly:1:2:3", std::nullopt},
      {"textedit://s/song.ly:1:2:3", std::nullopt},
      {"textedit://:1:2:3", std::nullopt},
      {"textedit:///C:/Music/a.ly:1:2:3", std::nullopt},
      {"textedit:///c:\\Music\\a.ly:1:2:3", std::nullopt},
      {12, std::nullopt},
      {nullptr, std::nullopt},
      {Json::object({{"href", link}}), std::nullopt},
      {"textedit:///s/notes.txt:1:2:3", std::nullopt, "Not a LilyPond file: notes.txt"},
      {"textedit:///t/a.ly:1:2:3", std::nullopt, "/t/a.ly is outside the open folder."},
      {"textedit:///s/../t/a.ly:1:2:3", std::nullopt, "/t/a.ly is outside the open folder."},
  };
  const base::Guarded<PathState> paths(PathState{"/s", {}, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href.dump());
    const auto result = parse_textedit_link(paths, c.href);
    // Rows that leave out the failure text have an empty string here, which selects the branch for
    // ok results.
    if (!c.failure.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.failure);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.location);
    }
  }
}

TEST(ParseTexteditLink, ChecksAgainstScoresRootAndOpenFiles) {
  const Json href = "textedit:///t/a.ly:2:3:4";
  // No folder is open here, so the list of open files alone admits the link.
  const base::Guarded<PathState> opened(PathState{std::nullopt, {"/t/a.ly"}, std::nullopt});
  EXPECT_EQ(*parse_textedit_link(opened, href), (SourceLocation{"/t/a.ly", 2, 3}));
  // With the third member set to /r, a file inside the folder /t is still refused, and the message
  // speaks of scores instead of the open folder.
  const base::Guarded<PathState> confined(PathState{"/t", {}, "/r"});
  EXPECT_EQ(parse_textedit_link(confined, href).error(), "/t/a.ly is outside your scores.");
}

TEST(SourceLocationJson, KeepsItsKeyOrder) {
  // Comparing the dumped text makes the order of the keys part of the check.
  EXPECT_EQ(source_location_json(SourceLocation{"/s/a b.ly", 12, 7}).dump(),
            R"({"file":"/s/a b.ly","line":12,"char":7})");
  EXPECT_EQ(source_location_json(std::nullopt).dump(), "null");
}

// Every link of a real preview page leads to the note it was drawn for.
TEST(ParseTexteditLink, LinksOfARealPreviewPage) {
  TempDir dir;
  // The space and the é force percent escapes into the links.
  const std::string folder = dir.mkdir("my scores \xC3\xA9");
  // The tab before f'2 tells characters from columns: the note is at character 1, as the tab
  // counts once.
  const std::string source = "\\version \"2.24.1\"\nmelody = {\n  c'4 d'8 e'8\n\tf'2 }\n{ \\melody }\n";
  const std::string score = dir.write("my scores \xC3\xA9/tune.ly", source);
  const auto run = testing::run_lilypond_svg(folder, score, folder + "/tune");
  ASSERT_EQ(run.exit_status, 0) << run.log;

  std::ifstream in(folder + "/tune.svg");
  std::stringstream page;
  page << in.rdbuf();
  std::vector<std::string> lines;
  std::istringstream split(source);
  for (std::string line; std::getline(split, line);) lines.push_back(line);

  const base::Guarded<PathState> paths(PathState{folder, {}, std::nullopt});
  const std::string text = page.str();
  // A view into text, which therefore has to outlive the loop.
  re2::StringPiece rest(text);
  std::string href;
  std::set<std::string> notes;
  while (RE2::FindAndConsume(&rest, R"re(xlink:href="(textedit://[^"]+)")re", &href)) {
    SCOPED_TRACE(href);
    EXPECT_NE(href.find("my%20scores%20%c3%a9/tune.ly"), std::string::npos);
    const auto result = parse_textedit_link(paths, Json(href));
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(*result);
    // The first star unwraps the result, the second the optional inside it; both were asserted
    // above.
    const SourceLocation& at = **result;
    EXPECT_EQ(at.file, score);
    ASSERT_GE(at.line, 1u);
    ASSERT_LE(at.line, lines.size());
    ASSERT_LT(at.character, lines[at.line - 1].size());
    notes.insert(lines[at.line - 1].substr(at.character, 3));
  }
  // Also fails when the page had no links, since the set would be empty.
  EXPECT_EQ(notes, (std::set<std::string>{"c'4", "d'8", "e'8", "f'2"}));
}

}  // namespace
}  // namespace stavel::engrave
