/*
 * Checks the commands around the scores: finding and choosing LilyPond, the recent list, the
 * playback setups and the links to web pages. Apart from the links, what they change lives both in
 * f.studio and in a JSON file in f.data, so many tests look at the two separately. Files that
 * should be there from the start are written before load(). Some tests change HOME for the whole
 * process and put it back before they check the results.
 */
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

std::string settings_path(const Fixture& f) { return f.data / "settings.json"; }

// Uses the LilyPond installed on the machine, so the test needs a 2.24 version there.
TEST(LilyPondStatus, FindsTheInstalledLilyPond) {
  Fixture f;
  f.load();
  const auto status = f.run(lilypond_status(f.studio));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "ready") << status->dump();
  EXPECT_TRUE((*status)["version"].get<std::string>().starts_with("2.24")) << status->dump();
  // A message comes with the state even when LilyPond is ready, not just when something is wrong.
  EXPECT_TRUE(status->contains("message"));
}

TEST(ChooseLilyPond, ADownloadedFolderIsRememberedAndSearchedFirst) {
  Fixture f;
  TempDir download;
  write_counting_lilypond(download, "lilypond-2.24/bin/lilypond", download / "runs.log");
  f.load();
  const std::string folder = download / "lilypond-2.24";
  // The user picks the top folder of the download, and the program is found at bin/lilypond inside
  // it.
  f.dialogs->open_answers.push_back(std::optional<std::string>(folder));
  const auto status = f.run(choose_lilypond(f.studio, f.dialogs));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["state"], "ready") << status->dump();
  EXPECT_EQ((*status)["path"], folder + "/bin/lilypond");
  EXPECT_EQ((*status)["source"], "setting");
  // "chosen" is what the user picked and "path" the program found from it. The setting stores the
  // first, so settings.json holds the folder and not the program.
  EXPECT_EQ((*status)["chosen"], folder);
  EXPECT_EQ(f.studio->settings.get().lilypond_path, folder);
  EXPECT_EQ(Json::parse(read_text(settings_path(f)))["lilypondPath"], folder);
  // The child search path now starts with the chosen program's folder.
  EXPECT_TRUE(f.studio->child_path->get().starts_with(folder + "/bin:")) << f.studio->child_path->get();

  const shell::OpenPanelRequest& asked = f.dialogs->opened.at(0);
  EXPECT_EQ(asked.title, "Choose LilyPond");
  EXPECT_EQ(asked.message, "Choose the LilyPond folder you downloaded, or the lilypond program in its bin folder.");
  EXPECT_EQ(asked.prompt, "Choose");
  EXPECT_EQ(asked.directory, "/usr/bin");
  // The panel message offers a folder or a program, so both can be chosen. No file types are set,
  // as the program has no extension to filter by.
  EXPECT_TRUE(asked.choose_files && asked.choose_directories && !asked.create_directories && !asked.show_hidden);
  EXPECT_TRUE(asked.file_types.empty());
}

TEST(ChooseLilyPond, AFolderHoldingTheProgramIsAccepted) {
  // The bin folder of a download, and the system folder the panel opens in.
  Fixture f;
  TempDir download;
  write_counting_lilypond(download, "lilypond-2.24/bin/lilypond", download / "runs.log");
  f.load();
  const std::string bin = download / "lilypond-2.24/bin";
  // The program lies directly in both folders, without a bin folder in between. The second round
  // also shows that a new choice replaces a setting that is already there.
  for (const auto& [chosen, program] :
       {std::pair{bin, bin + "/lilypond"}, std::pair{std::string("/usr/bin"), std::string("/usr/bin/lilypond")}}) {
    f.dialogs->open_answers.push_back(std::optional<std::string>(chosen));
    const auto status = f.run(choose_lilypond(f.studio, f.dialogs));
    ASSERT_TRUE(status) << chosen << ": " << status.error();
    EXPECT_EQ((*status)["state"], "ready") << status->dump();
    EXPECT_EQ((*status)["path"], program);
    EXPECT_EQ(f.studio->settings.get().lilypond_path, chosen);
    EXPECT_EQ(Json::parse(read_text(settings_path(f)))["lilypondPath"], chosen);
  }
}

TEST(ChooseLilyPond, NothingUsableChosenKeepsTheSetting) {
  Fixture f;
  TempDir empty;
  f.data.write("settings.json", "{\n  \"lilypondPath\": \"/usr/bin\"\n}\n");
  // The exact text is kept, so even a rewrite of the same setting with other spacing would be
  // noticed.
  const std::string before = read_text(settings_path(f));
  f.load();
  f.dialogs->open_answers.push_back(std::optional<std::string>(empty.path()));
  EXPECT_EQ(text_of(f.run(choose_lilypond(f.studio, f.dialogs))),
            "error: There is no LilyPond in " + empty.path() +
                ". Choose the folder you downloaded from lilypond.org, or the lilypond program inside its bin folder.");
  // A bundle is looked into, and named as it was chosen.
  f.dialogs->open_answers.push_back(std::optional<std::string>(empty / "LilyPond.app/"));
  // LilyPond.app is never created, and its name comes back with the slash it was chosen with.
  EXPECT_EQ(text_of(f.run(choose_lilypond(f.studio, f.dialogs))),
            "error: There is no LilyPond in " + (empty / "LilyPond.app/") +
                ". Choose the folder you downloaded from lilypond.org, or the lilypond program inside its bin folder.");
  // An empty optional is a cancelled panel and gives null. The run after it has no answer queued
  // and gets kDialogClosed, so the two cases stay apart.
  f.dialogs->open_answers.push_back(std::optional<std::string>());
  EXPECT_EQ(text_of(f.run(choose_lilypond(f.studio, f.dialogs))), "null");
  EXPECT_EQ(text_of(f.run(choose_lilypond(f.studio, f.dialogs))), std::string("error: ") + kDialogClosed);
  EXPECT_EQ(read_text(settings_path(f)), before);
  // The setting in memory is checked as well as the file, since a refused choice must change
  // neither.
  EXPECT_EQ(f.studio->settings.get().lilypond_path, "/usr/bin");
}

TEST(ChooseLilyPond, AnOldLilyPondIsStillRemembered) {
  Fixture f;
  TempDir old;
  // A script that only prints a version is enough to be recognised as LilyPond 2.22.2. It has to
  // be made executable before it is chosen.
  const std::string program = old.write("lilypond", "#!/bin/sh\necho 'GNU LilyPond 2.22.2'\n");
  chmod(program.c_str(), 0755);
  f.load();
  f.dialogs->open_answers.push_back(std::optional<std::string>(program));
  const auto status = f.run(choose_lilypond(f.studio, f.dialogs));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["state"], "too-old");
  // Unlike a folder without LilyPond, a program that is too old is saved as the setting, and the
  // state tells the user what is wrong with it.
  EXPECT_EQ(f.studio->settings.get().lilypond_path, program);
}

// A recent list with a change counter.
struct RecentFixture : Fixture {
  // Shared with the callback, because the members of this struct are destroyed before those of
  // Fixture. A plain reference could outlive the counter while the recent list still holds the
  // callback.
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  void load_recent(const std::vector<session::RecentEntry>& entries) {
    data.write("recent.json", session::recent_file_text(entries));
    load();
    // Set after load(), so that only changes made by the test are counted.
    set_on_change(studio->recent, [c = changes](const std::vector<session::RecentEntry>&) { ++*c; });
  }
};

TEST(RecentList, EntriesSayWhetherTheyStillExist) {
  RecentFixture f;
  const std::string gone = f.scores / "gone.ly";
  f.load_recent({{gone, session::RecentKind::file, 20}, {f.scores.path(), session::RecentKind::folder, 10}});
  const char* home = std::getenv("HOME");
  // The value is copied because setenv may make the pointer from getenv invalid. After this the
  // pointer only tells whether HOME was set at all.
  const std::string saved_home = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  const auto listed = f.run(recent_list(f.studio));
  unsetenv("HOME");
  // Without HOME the answer leaves out the "home" key instead of sending it empty.
  const auto without_home = f.run(recent_list(f.studio));
  if (home) setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(listed && without_home);
  const Json entries =
      Json::parse(R"([{"path":")" + gone + R"(","kind":"file","opened":20,"exists":false},)" + R"({"path":")" +
                  f.scores.path() + R"(","kind":"folder","opened":10,"exists":true}])");
  EXPECT_EQ(listed->dump(), Json({{"home", "/home/someone"}, {"entries", entries}}).dump());
  EXPECT_EQ(without_home->dump(), Json({{"entries", entries}}).dump());
}

TEST(OpenRecent, OpensWhatIsThereAndNamesWhatIsGone) {
  RecentFixture f;
  TempDir home;
  // This score is listed but never created, so opening it has to fail.
  const std::string song = home / "Scores/song.ly";
  const std::string kept = f.scores.write("kept.ly", "{ c' }");
  f.load_recent({{song, session::RecentKind::file, 3},
                 {kept, session::RecentKind::file, 2},
                 {f.scores.path(), session::RecentKind::folder, 1}});
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  // With HOME set to this folder, the message can shorten the place to ~/Scores.
  setenv("HOME", home.path().c_str(), 1);
  const auto gone = f.run(open_recent(f.studio, song));
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(text_of(gone),
            "error: The score song.ly is no longer in ~/Scores. It was moved, renamed or deleted, or its disk is not "
            "connected.");
  // Paths are compared as they are written. The folder exists and is listed, but the added slash
  // makes it a path that is not on the list.
  EXPECT_EQ(text_of(f.run(open_recent(f.studio, f.scores.path() + "/"))),
            "error: " + f.scores.path() + "/ is not on the recent list.");
  // The folder is gone and not listed either. The message about the list wins, so the list is
  // looked at before the disk.
  fs::remove_all(home.path());
  EXPECT_EQ(text_of(f.run(open_recent(f.studio, home.path()))),
            "error: " + home.path() + " is not on the recent list.");

  const auto opened = f.run(open_recent(f.studio, kept));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["file"], kept);
  const auto folder = f.run(open_recent(f.studio, f.scores.path()));
  ASSERT_TRUE(folder);
  // Opening a folder gives no "file" key, and that is how the answer differs from that for a
  // score.
  EXPECT_FALSE(folder->contains("file"));
  const auto entries = f.run(session::recent_entries(f.studio->recent));
  ASSERT_EQ(entries.size(), 3u);  // the missing score stays listed
  // Each entry that opens moves to the front: kept.ly was opened first, then the folder, so the
  // folder leads. song.ly began as the newest but could not be opened, so it ends up last.
  EXPECT_EQ(entries[0].path, f.scores.path());
  EXPECT_EQ(entries[1].path, kept);
  EXPECT_EQ(entries[2].path, song);
}

TEST(OpenRecent, AMissingFolderIsNamedAsAFolder) {
  RecentFixture f;
  // Nothing exists at this path, so the word "folder" can only come from the kind stored in the
  // entry. The name is the last part, "at all", and the rest is given as the place, unshortened as
  // it is not below HOME.
  f.load_recent({{"/nowhere/at all", session::RecentKind::folder, 1}});
  EXPECT_EQ(text_of(f.run(open_recent(f.studio, "/nowhere/at all"))),
            "error: The folder at all is no longer in /nowhere. It was moved, renamed or deleted, or its disk is not "
            "connected.");
}

TEST(ForgetAndClearRecent, ChangesAreWrittenAndAnnounced) {
  RecentFixture f;
  f.load_recent({{"/a.ly", session::RecentKind::file, 3},
                 {"/b", session::RecentKind::folder, 2},
                 {"/c.ly", session::RecentKind::file, 1}});
  const std::string file = f.data / "recent.json";
  // The time of the last write shows whether the file was touched, even if its text stayed the
  // same.
  const auto before = fs::last_write_time(file);
  // "/b/" is not the listed "/b". Forgetting something that is not there succeeds, but writes
  // nothing and announces nothing.
  EXPECT_EQ(text_of(f.run(forget_recent(f.studio, "/b/"))), "null");
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(*f.changes, 0);

  EXPECT_EQ(text_of(f.run(forget_recent(f.studio, "/b"))), "null");
  EXPECT_EQ(*f.changes, 1);
  EXPECT_EQ(session::recent_from_json(read_text(file)).size(), 2u);

  EXPECT_EQ(text_of(f.run(clear_recent(f.studio))), "null");
  EXPECT_EQ(*f.changes, 2);
  EXPECT_EQ(read_text(file), "[]\n");
  // With the file removed, any write would bring it back. Clearing a list that is already empty
  // must not write, nor count as a change.
  fs::remove(file);
  EXPECT_EQ(text_of(f.run(clear_recent(f.studio))), "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*f.changes, 2);
}

TEST(ForgetRecent, AListThatCannotBeSavedFails) {
  RecentFixture f;
  f.load_recent({{"/a.ly", session::RecentKind::file, 3}});
  // A plain file takes the place of the data folder, so nothing can be saved below it. Taking away
  // write permission would not stop a test run as root.
  fs::remove_all(f.data.path());
  std::ofstream(f.data.path()) << "not a folder";
  const std::string failure = text_of(f.run(forget_recent(f.studio, "/a.ly")));
  fs::remove(f.data.path());
  fs::create_directories(f.data.path());
  EXPECT_TRUE(failure.starts_with("error: The recent list could not be saved: ")) << failure;
  // The entry is gone from memory although saving failed, and the change was still announced. The
  // error is only about the file.
  EXPECT_TRUE(f.run(session::recent_entries(f.studio->recent)).empty());
  EXPECT_EQ(*f.changes, 1);
}

TEST(PlaybackSetups, StoredCleanedAndCapped) {
  Fixture f;
  f.load();
  // "volume" and "x" are not part of a setup and are dropped on the way in, while the valid values
  // beside them are kept.
  const Json setup = Json::parse(R"({"startBar":2,"parts":{"1":{"program":73,"muted":true,"volume":100}},"x":1})");
  EXPECT_EQ(text_of(f.run(set_playback_setup(f.studio, "/s/a.ly", setup))), "null");
  EXPECT_EQ(text_of(f.run(playback_setup(f.studio, "/s/a.ly"))),
            R"({"parts":{"1":{"muted":true,"program":73}},"startBar":2})");
  // The score's path is the key and is compared exactly, so the added slash finds nothing.
  EXPECT_EQ(text_of(f.run(playback_setup(f.studio, "/s/a.ly/"))), "null");

  ASSERT_TRUE(f.run(set_playback_setup(f.studio, "/s/b.ly", Json::object({{"startBar", 5u}}))));
  ASSERT_TRUE(f.run(set_playback_setup(f.studio, "/s/a.ly", Json::object({{"startBar", 3u}}))));
  Json file = Json::parse(read_text(f.data / "playback.json"));
  // Storing a.ly a second time replaces its entry, so there are two and not three.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1]["rootFile"], "/s/a.ly");  // stored again: now the newest

  // Nothing valid left forgets the score.
  ASSERT_TRUE(f.run(set_playback_setup(f.studio, "/s/a.ly", Json::object())));
  EXPECT_EQ(text_of(f.run(playback_setup(f.studio, "/s/a.ly"))), "null");
  // A value that is no setup at all is treated like an empty one: the score is forgotten and the
  // command succeeds.
  ASSERT_TRUE(f.run(set_playback_setup(f.studio, "/s/b.ly", "not a setup")));
  EXPECT_EQ(Json::parse(read_text(f.data / "playback.json")).size(), 0u);

  // At most 200 setups are kept, oldest first. The 201st pushes out /s/0.ly, so the file begins
  // with /s/1.ly.
  for (int i = 0; i < 201; ++i)
    ASSERT_TRUE(
        f.run(set_playback_setup(f.studio, "/s/" + std::to_string(i) + ".ly", Json::object({{"startBar", 1u + i}}))));
  file = Json::parse(read_text(f.data / "playback.json"));
  EXPECT_EQ(file.size(), 200u);
  EXPECT_EQ(file[0]["rootFile"], "/s/1.ly");
  EXPECT_EQ(text_of(f.run(playback_setup(f.studio, "/s/0.ly"))), "null");
}

TEST(PlaybackSetups, AFileThatCannotBeWrittenFails) {
  Fixture f;
  f.load();
  fs::remove_all(f.data.path());
  std::ofstream(f.data.path()) << "not a folder";
  const std::string failure = text_of(f.run(set_playback_setup(f.studio, "/s/a.ly", Json::object({{"startBar", 2u}}))));
  fs::remove(f.data.path());
  fs::create_directories(f.data.path());
  EXPECT_TRUE(failure.starts_with("error: The playback setup could not be saved: ")) << failure;
  // The setup stays usable in memory although it could not be written.
  EXPECT_EQ(text_of(f.run(playback_setup(f.studio, "/s/a.ly"))), R"({"startBar":2})");
}

// Takes the place of the browser. A refusal returns before the address is recorded, so urls holds
// only the pages that were opened.
struct RecordingOpener : Opener {
  std::vector<std::string> urls;
  std::optional<std::string> refusal;
  Result<Unit> open_url(const std::string& url) override {
    if (refusal) return fail(*refusal);
    urls.push_back(url);
    return Unit{};
  }
};

TEST(OpenLink, OnlyTheTablesPages) {
  RecordingOpener opener;
  EXPECT_EQ(text_of(open_link(opener, "learn")), "null");
  EXPECT_EQ(opener.urls,
            (std::vector<std::string>{"https://lilypond.org/doc/v2.24/Documentation/learning/index.html"}));
  // Only a string that equals an id in the table is accepted. A full address is refused too, so a
  // caller cannot open a page of its own choice. The message shows the value as JSON, which puts
  // strings in quotes and leaves 3 bare.
  for (const Json& bad : {Json("Learn"), Json(3), Json(), Json("https://example.com"), Json::array({"learn"})})
    EXPECT_EQ(text_of(open_link(opener, bad)), "error: Unknown link: " + bad.dump());
  EXPECT_EQ(opener.urls.size(), 1u);
  EXPECT_EQ(text_of(open_link(opener, "Learn")), "error: Unknown link: \"Learn\"");
  for (const auto& target : link_targets()) {
    EXPECT_TRUE(target.url.starts_with("https://")) << target.id;
    EXPECT_EQ(text_of(open_link(opener, std::string(target.id))), "null");
  }
  // One page from the first call and four from the loop, so this number changes with the size of
  // the table.
  EXPECT_EQ(opener.urls.size(), 5u);
  // From here on the opener refuses, and the message has to give both the address and the opener's
  // reason, so the user can open the page by hand.
  opener.refusal = "No application handles https.";
  EXPECT_EQ(text_of(open_link(opener, "download")),
            "error: No browser could open https://lilypond.org/download.html: No application handles https.");
  opener.refusal = "Operation not supported";
  // This link leads to install instructions, so its message also gives the command to run. The
  // download link above adds nothing after the reason.
  EXPECT_EQ(text_of(open_link(opener, "claude")),
            "error: No browser could open https://docs.anthropic.com/en/docs/claude-code/setup: Operation not "
            "supported. To install it, run `npm install -g @anthropic-ai/claude-code` in a terminal.");
}

}  // namespace
}  // namespace stavel::commands::testing
