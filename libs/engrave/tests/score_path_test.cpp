/*
 * Checks which paths check_score_path and require_absolute_path accept for a given PathState, and
 * the exact error text for the others. A PathState is filled in order with the open folder, the
 * files opened by themselves and the scores root. The lexical cases need nothing on disk, while
 * the last test builds real links in a temporary folder, because there the answer depends on where
 * a link leads. Accepted paths are compared as strings, so the tests also fix the form in which a
 * path comes back.
 */
#include "stavel/engrave/score_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

// The lexical rules, on paths that do not exist on disk.
TEST(ScorePathCheck, LexicalRules) {
  PathState open_folder{std::string("/Users/u/Scores"), {}, std::nullopt};
  PathState s_folder{std::string("/s"), {}, std::nullopt};
  PathState only_file{std::nullopt, {"/t/alone.ly"}, std::nullopt};
  // The scores root overrides the rest: /s/a.ly is in the open folder and in the file list, yet it
  // is refused because it is not below /r.
  PathState rooted{std::string("/s"), {"/s/a.ly"}, std::string("/r")};
  // The ending is judged before the place, so /a/notes.txt is reported as no LilyPond file
  // although it also lies outside /s. Two dots count only as a whole component: /s/../t/a.ly
  // leaves the folder, /s/..old.ly is a file in it.
  const struct {
    const PathState& state;
    const char* text;
    Result<std::string> expected;
  } cases[] = {
      {open_folder, "/Users/u/Scores/../Scores/Song.LY", std::string("/Users/u/Scores/Song.LY")},
      {open_folder, "Scores/song.ly", fail("Expected an absolute path.")},
      {open_folder, "", fail("Expected an absolute path.")},
      {s_folder, "/a/notes.txt", fail("Not a LilyPond file: notes.txt")},
      {s_folder, "/a/.ly", fail("Not a LilyPond file: .ly")},
      {s_folder, "/a/..", fail("Not a LilyPond file: ")},
      {s_folder, "/s/parts/violin.ily", std::string("/s/parts/violin.ily")},
      {s_folder, "/s/..old.ly", std::string("/s/..old.ly")},
      {s_folder, "/t/a.ly", fail("/t/a.ly is outside the open folder.")},
      {s_folder, "/s/../t/a.ly", fail("/s/../t/a.ly is outside the open folder.")},
      {only_file, "/t/alone.ly", std::string("/t/alone.ly")},
      {only_file, "/t/other.ly", fail("/t/other.ly is outside the open folder.")},
      {rooted, "/s/a.ly", fail("/s/a.ly is outside your scores.")},
      {rooted, "/r/x/y.lyi", std::string("/r/x/y.lyi")},
  };
  for (const auto& c : cases) {
    const auto got = check_score_path(c.state, c.text);
    // Stops on a mismatch, since the next line would then compare a path with an error text.
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.text;
    EXPECT_EQ(got.ok() ? *got : got.error(), c.expected.ok() ? *c.expected : c.expected.error()) << c.text;
  }
  // The write would stop at the NUL and save "/s/evil" in place of the checked name.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length; a plain literal would be measured up to the NUL and
  // arrive as /s/evil.
  EXPECT_EQ(check_score_path(s_folder, "/s/evil\0.ly"sv).error(), "A path cannot hold a NUL character.");
}

TEST(ScorePathCheck, ArgumentMustBeAString) {
  base::Guarded<PathState> state(PathState{std::string("/s"), {}, std::nullopt});
  // The array holds a path that passes by itself and is still refused.
  for (const Json& arg : {Json(3), Json(nullptr), Json::array({"/s/a.ly"})})
    EXPECT_EQ(require_absolute_path(state, arg).error(), "Expected an absolute path.");
  EXPECT_EQ(*require_absolute_path(state, Json("/s/a.ly")), "/s/a.ly");
}

// A link inside the open folder must not lead outside it.
TEST(ScorePathCheck, SymbolicLinksCannotEscapeTheOpenFolder) {
  TempDir dir;
  const std::string scores = dir.mkdir("scores");
  const std::string outside = dir.write("outside/secret.ly", "{ c }");
  dir.write("scores/real.ly", "{ c }");
  std::filesystem::create_symlink(outside, scores + "/escape.ly");
  std::filesystem::create_symlink(dir / "outside", scores + "/away");
  // The target is never created, so a check that resolves only existing files would miss where
  // this link leads.
  std::filesystem::create_symlink(dir / "nowhere/x.ly", scores + "/dangling.ly");
  std::filesystem::create_symlink(scores + "/real.ly", scores + "/alias.ly");
  std::filesystem::create_symlink(scores, dir / "linked-scores");

  const PathState state{scores, {}, std::nullopt};
  EXPECT_EQ(check_score_path(state, scores + "/escape.ly").error(), scores + "/escape.ly is outside the open folder.");
  EXPECT_EQ(check_score_path(state, scores + "/away/secret.ly").error(),
            scores + "/away/secret.ly is outside the open folder.");
  // new.ly does not exist; the refusal has to come from its folder, a link that leads outside.
  EXPECT_EQ(check_score_path(state, scores + "/away/new.ly").error(),
            scores + "/away/new.ly is outside the open folder.");
  EXPECT_EQ(check_score_path(state, scores + "/dangling.ly").error(),
            scores + "/dangling.ly is outside the open folder.");
  // The link's own name comes back, not that of real.ly, which it leads to.
  EXPECT_EQ(*check_score_path(state, scores + "/alias.ly"), scores + "/alias.ly");
  EXPECT_EQ(*check_score_path(state, scores + "/new/part.ily"), scores + "/new/part.ily");

  // A folder opened through a link keeps working, and the path stays as sent.
  const PathState linked{dir / "linked-scores", {}, std::nullopt};
  EXPECT_EQ(*check_score_path(linked, dir / "linked-scores/real.ly"), dir / "linked-scores/real.ly");
  EXPECT_EQ(*check_score_path(linked, dir / "linked-scores/fresh.ly"), dir / "linked-scores/fresh.ly");

  // A file opened by itself through a link is accepted; so is the scores root rule.
  const PathState single{std::nullopt, {scores + "/escape.ly"}, std::nullopt};
  EXPECT_EQ(*check_score_path(single, scores + "/escape.ly"), scores + "/escape.ly");
  const PathState rooted{std::nullopt, {}, scores};
  // The same link passed above because it was listed as an opened file; a root alone judges it by
  // its target.
  EXPECT_EQ(check_score_path(rooted, scores + "/escape.ly").error(), scores + "/escape.ly is outside your scores.");
  EXPECT_EQ(*check_score_path(rooted, scores + "/real.ly"), scores + "/real.ly");
}

}  // namespace
}  // namespace stavel::engrave
