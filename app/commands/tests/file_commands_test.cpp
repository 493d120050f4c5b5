/*
 * Runs the commands that open, read, save and list scores directly on a Studio over real temporary
 * folders. A path must be absolute, name a LilyPond file and lie in the open folder or have been
 * opened by the user; the tests check that refusals come before the disk is touched. Others follow
 * a save to its end: through links, into the compiler and past the folder watcher. Results go
 * through `text_of`, so values and failures compare as one kind of string.
 */
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

TEST(ScorePaths, RefusalsComeWordForWord) {
  Fixture f;
  f.scores.write("a.ly", "{ c' }");
  // A second file beside `a.ly`, which needs a file system that tells upper case from lower. It
  // shows that the extension is matched in either case while the name is kept as given.
  f.scores.write("A.LY", "{ d' }");
  TempDir elsewhere;
  elsewhere.write("b.ly", "{ e' }");
  f.load();
  const std::string outside = elsewhere / "b.ly";
  // The folder `sub` doesn't exist, so opening `sub/../a.ly` as it stands would fail; it reads
  // because the path is resolved first. A name that is just `.ly` counts as having no extension.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json(3), "error: Expected an absolute path."},
      {Json("scores/a.ly"), "error: Expected an absolute path."},
      {Json(""), "error: Expected an absolute path."},
      {Json(f.scores / "notes.txt"), "error: Not a LilyPond file: notes.txt"},
      {Json(f.scores / ".ly"), "error: Not a LilyPond file: .ly"},
      {Json(outside), "error: " + outside + " is outside the open folder."},
      {Json(f.scores / "A.LY"), "\"{ d' }\""},
      {Json(f.scores / "sub/../a.ly"), "\"{ c' }\""},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(text_of(f.run(read_file(f.studio, file))), expected) << file;
  // Only the case through `sub/..` read this score, so its plain path was noted as open.
  EXPECT_TRUE(base::path_set_contains(f.studio->path_state.copy().open_files, f.scores / "a.ly"));

  // The same check guards every command that takes a score path.
  const std::string refused = "error: " + outside + " is outside the open folder.";
  EXPECT_EQ(text_of(f.run(save_file(f.studio, outside, "x"))), refused);
  EXPECT_EQ(text_of(f.run(show_score(f.studio, outside))), refused);
  EXPECT_EQ(text_of(f.run(compile_pdf(f.studio, outside))), refused);
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, outside))), refused);
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, false, outside))), refused);
  // The empty MIDI would be refused as well, so this answer shows that the path is checked first.
  EXPECT_EQ(text_of(f.run(export_midi(f.studio, f.dialogs, false, outside, "", {}))), refused);
  EXPECT_EQ(read_text(outside), "{ e' }");
  EXPECT_EQ(f.dialogs->asked(), 0u);

  // A score opened on its own passes from then on.
  f.dialogs->open_answers.push_back(std::optional<std::string>(outside));
  const auto opened = f.run(open_file(f.studio, f.dialogs));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["file"], outside);
  EXPECT_EQ(text_of(f.run(read_file(f.studio, outside))), "\"{ e' }\"");
}

TEST(ScorePaths, ASymbolicLinkOutOfTheFolderIsRefused) {
  Fixture f;
  TempDir elsewhere;
  const std::string secret = elsewhere.write("secret.ly", "{ c' }");
  fs::create_symlink(secret, f.scores / "link.ly");
  // A linked folder: the paths under it look like they are inside, but lead elsewhere.
  fs::create_symlink(elsewhere.path(), f.scores / "away");
  f.load();
  // The last path names a file that doesn't exist yet. Its parent has to be resolved all the same,
  // or a save would create the file outside the folder. The refusal names the path as it was asked
  // for and not where the link leads.
  for (const std::string& path : {f.scores / "link.ly", f.scores / "away/secret.ly", f.scores / "away/new.ly"}) {
    EXPECT_EQ(text_of(f.run(read_file(f.studio, path))), "error: " + path + " is outside the open folder.");
    EXPECT_EQ(text_of(f.run(save_file(f.studio, path, "{ d' }"))), "error: " + path + " is outside the open folder.");
  }
  EXPECT_EQ(read_text(secret), "{ c' }");
  EXPECT_FALSE(fs::exists(elsewhere / "new.ly"));
}

TEST(ReadFile, FailuresAreThePlatformsText) {
  Fixture f;
  // The bytes 0xff and 0xfe can't occur in UTF-8, so the file is refused as a whole rather than
  // read with replacements.
  f.scores.write("bad.ly", std::string("{ c' }\xff\xfe"));
  f.load();
  EXPECT_EQ(text_of(f.run(read_file(f.studio, f.scores / "bad.ly"))), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(text_of(f.run(read_file(f.studio, f.scores / "none.ly"))), "error: No such file or directory (os error 2)");
  // A read that fails doesn't count the score as open.
  EXPECT_FALSE(base::path_set_contains(f.studio->path_state.copy().open_files, f.scores / "bad.ly"));
}

TEST(SaveFile, WritesWholeAndCompilesTheSavedScore) {
  Fixture f;
  // The link and its target are both inside the open folder, unlike in the test of links that lead
  // out of it.
  const std::string link_target = f.scores.write("real/b.ly", "{ c' }");
  fs::create_symlink(link_target, f.scores / "b.ly");
  // A mode narrower than the usual default, so that a new file put in its place without copying
  // the mode would show.
  chmod(link_target.c_str(), 0600);
  f.load();

  const std::string text = "\\version \"2.24.0\"\n{ g'1 }\n";
  EXPECT_EQ(text_of(f.run(save_file(f.studio, f.scores / "new.ly", text))), "null");
  EXPECT_EQ(read_text(f.scores / "new.ly"), text);
  // The saved score is compiled without anybody asking.
  EXPECT_TRUE(f.wait_for_kept(f.scores / "new.ly"));

  // A link inside the folder is written through, and the file keeps its mode.
  EXPECT_EQ(text_of(f.run(save_file(f.studio, f.scores / "b.ly", "{ d' }"))), "null");
  // Replacing the link itself would leave a plain file here and the old text in the target.
  EXPECT_TRUE(fs::is_symlink(f.scores / "b.ly"));
  EXPECT_EQ(read_text(link_target), "{ d' }");
  EXPECT_EQ(fs::status(link_target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(text_of(f.run(save_file(f.studio, f.scores / "missing/c.ly", "x"))),
            "error: No such file or directory (os error 2)");
  // Saving doesn't create folders that are missing.
  EXPECT_FALSE(fs::exists(f.scores / "missing"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(f.scores.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(SaveFile, OwnSavesAreNotReportedAsOtherProgramsChanges) {
  Fixture f;
  const std::string path = f.scores.write("parts/voice.ily", "v = { c' }\n");
  f.load();
  ASSERT_TRUE(f.run(read_file(f.studio, path)));
  ASSERT_TRUE(f.run(save_file(f.studio, path, "v = { d' }\n")));
  // Long past the watcher's quiet period.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The save did change the file on disk, so no event here means that the watcher knew the change
  // as the Studio's own.
  EXPECT_EQ(f.events_with("filesChanged"), 0u);
  // The watcher still reports a change that another program makes.
  std::ofstream(path, std::ios::binary) << "v = { e' }\n";
  // Exactly one event in all: the earlier save must not turn up late, and the change from outside
  // must be reported once.
  EXPECT_TRUE(f.eventually([&] { return f.events_with("filesChanged") == 1; }));
}

TEST(Folders, OpenAndListThroughThePanel) {
  Fixture f;
  f.scores.write("song.ly", "{ c' }");
  // Starts without an open folder, where `load()` would open the scores folder.
  f.load(std::nullopt);
  EXPECT_EQ(text_of(f.run(list_folder(f.studio))), "null");

  // The inner value is empty: the user cancelled. That answers null and must leave both the open
  // folder and the recent entries alone.
  f.dialogs->open_answers.push_back(std::optional<std::string>());
  EXPECT_EQ(text_of(f.run(open_folder(f.studio, f.dialogs))), "null");
  EXPECT_FALSE(f.studio->path_state.copy().open_folder);
  EXPECT_TRUE(f.run(session::recent_entries(f.studio->recent)).empty());
  // Points into the vector of requests, so its checks stand before the next panel is asked for.
  const shell::OpenPanelRequest& asked = f.dialogs->opened.at(0);
  EXPECT_EQ(asked.title, "Open Folder");
  EXPECT_FALSE(asked.directory);
  EXPECT_TRUE(!asked.choose_files && asked.choose_directories && asked.create_directories && !asked.show_hidden);
  EXPECT_TRUE(asked.file_types.empty());

  // The trailing slash has to be gone from the listing, the open folder and the recent entry, or
  // one folder would appear under two spellings.
  f.dialogs->open_answers.push_back(std::optional<std::string>(f.scores.path() + "/"));
  const auto opened = f.run(open_folder(f.studio, f.dialogs));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["listing"]["folder"], f.scores.path());
  EXPECT_EQ((*opened)["listing"]["files"][0]["relative"], "song.ly");
  EXPECT_EQ(f.studio->path_state.copy().open_folder, f.scores.path());
  EXPECT_EQ(f.run(session::recent_entries(f.studio->recent)).at(0).path, f.scores.path());
  EXPECT_EQ(text_of(f.run(list_folder(f.studio))), (*opened)["listing"].dump());

  // The next panel starts in the open folder; a panel failure passes through.
  EXPECT_EQ(text_of(f.run(open_file(f.studio, f.dialogs))), std::string("error: ") + kDialogClosed);
  // The third panel, after the two for folders. The request is recorded before an answer is looked
  // for, so it can be checked although this call failed.
  const shell::OpenPanelRequest& score = f.dialogs->opened.at(2);
  EXPECT_EQ(score.title, "Open Score");
  EXPECT_EQ(score.directory, f.scores.path());
  EXPECT_TRUE(score.choose_files && !score.choose_directories && !score.create_directories);
  EXPECT_EQ(score.file_types, (std::vector<std::string>{"ly", "ily", "lyi"}));
}

}  // namespace
}  // namespace stavel::commands::testing
