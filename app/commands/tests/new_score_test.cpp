/*
 * Checks the commands that start a score: the template table, new_score with its save panel, and
 * open_sample. The command tests build a Fixture, put files on disk, call load(), queue the user's
 * answers on f.dialogs and only then run the command, since an answer has to be waiting when the
 * panel or alert asks. Results are checked twice, as the JSON the command returns and as the text
 * found on disk afterwards. The templates and the sample are also engraved, so a mistake in their
 * notation shows up here too.
 */
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

// The order is part of the contract here: the NewScore tests below fetch the expected text by
// position, 0 for melody, 1 for song and 2 for piano.
TEST(Templates, TheTableInItsOrder) {
  EXPECT_EQ(
      templates().dump(),
      R"([{"id":"melody","label":"Melody"},{"id":"song","label":"Song with Lyrics"},{"id":"piano","label":"Piano"}])");
  const auto& table = score_templates();
  // Exact byte counts pin the texts, so even a changed space in a template means changing its
  // number here.
  EXPECT_EQ(table[0].text.size(), 149u);
  EXPECT_EQ(table[1].text.size(), 328u);
  EXPECT_EQ(table[2].text.size(), 359u);
  for (const auto& t : table) EXPECT_TRUE(t.text.ends_with("}\n")) << t.id;
  EXPECT_TRUE(kSampleText.ends_with("  \\midi { }\n}\n"));
}

// Every template and the sample engrave cleanly with the real LilyPond.
TEST(Templates, EngraveWithoutErrors) {
  Fixture f;
  for (const auto& t : score_templates()) f.scores.write(std::string(t.id) + ".ly", std::string(t.text));
  f.scores.write(std::string(kSampleName), std::string(kSampleText));
  f.load();
  std::vector<std::string> names{std::string(kSampleName)};
  for (const auto& t : score_templates()) names.push_back(std::string(t.id) + ".ly");
  for (const std::string& name : names) {
    const auto outcome = f.run(compile_pdf(f.studio, f.scores / name));
    // An engraving that goes wrong still comes back as a value, with its state and error count
    // inside. The Result itself therefore has to be checked first, and the state after it.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["state"], "ok") << name << (*outcome).value("message", "");
    EXPECT_EQ((*outcome)["errorCount"], 0) << name;
    // One file each: a template with a second \book block would give two PDFs and fail here.
    EXPECT_EQ((*outcome)["files"].size(), 1u) << name;
  }
}

TEST(NewScore, UnknownTemplateAsksNothing) {
  Fixture f;
  f.load();
  // Ids are matched exactly, so "Song" does not find "song". The id is checked before the panel is
  // shown, which the count of zero questions confirms.
  EXPECT_EQ(text_of(f.run(new_score(f.studio, f.dialogs, "Song"))), "error: Unknown template: Song");
  EXPECT_EQ(f.dialogs->asked(), 0u);
}

TEST(NewScore, ProposesAFreeNameAndWritesTheTemplate) {
  Fixture f;
  // With "Untitled.ly" and "Untitled 2.ly" both taken, the first free name is "Untitled 3.ly". The
  // name without a number counts as the first, so there is no "Untitled 1.ly".
  f.scores.write("Untitled.ly", "a");
  f.scores.write("Untitled 2.ly", "b");
  const std::string sub = f.scores.mkdir("sub");
  f.load();
  // An empty optional is the user cancelling the panel. That is not a failure: the command answers
  // null.
  f.dialogs->save_answers.push_back(std::optional<SaveChoice>());
  EXPECT_EQ(text_of(f.run(new_score(f.studio, f.dialogs, "song"))), "null");
  const shell::SavePanelRequest& asked = f.dialogs->saved.at(0);
  EXPECT_EQ(asked.title, "New Score");
  EXPECT_EQ(asked.prompt, "Create");
  EXPECT_EQ(asked.directory, f.scores.path());
  EXPECT_EQ(asked.file_name, "Untitled 3.ly");
  EXPECT_EQ(asked.file_types, (std::vector<std::string>{"ly", "ily", "lyi"}));
  EXPECT_FALSE(asked.checkbox);

  // Saved in a subfolder: the open folder stays, and the listing is of it.
  f.dialogs->save_answers.push_back(std::optional(save_as(sub + "/Tune.txt")));
  const auto opened = f.run(new_score(f.studio, f.dialogs, "song"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["file"], sub + "/Tune.ly");
  EXPECT_EQ((*opened)["listing"]["folder"], f.scores.path());
  EXPECT_EQ(read_text(sub + "/Tune.ly"), std::string(score_templates()[1].text));
  // The extension is settled before anything is written, so no file is left under the name the
  // user typed.
  EXPECT_FALSE(fs::exists(sub + "/Tune.txt"));
  const auto recent = f.run(session::recent_entries(f.studio->recent));
  EXPECT_EQ(recent.at(0).path, sub + "/Tune.ly");
  EXPECT_EQ(recent.at(0).kind, session::RecentKind::file);
}

TEST(NewScore, NamesGetAScoreExtension) {
  Fixture f;
  f.load();
  // Pairs of chosen and written names. A last extension other than ly, ily or lyi is replaced, so
  // "arr.final" loses ".final", while "C.LY" stays because case is ignored. The leading dot of
  // ".hidden" does not start an extension, so ".ly" is added after the whole name, and the bare
  // dot of "E." is not doubled.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"A.txt", "A.ly"},         {"B", "B.ly"},  {"C.LY", "C.LY"}, {"arr.final", "arr.ly"}, {"D.ily", "D.ily"},
      {".hidden", ".hidden.ly"}, {"E.", "E.ly"},
  };
  for (const auto& [chosen, written] : cases) {
    f.dialogs->save_answers.push_back(std::optional(save_as(f.scores / chosen)));
    const auto opened = f.run(new_score(f.studio, f.dialogs, "melody"));
    ASSERT_TRUE(opened) << chosen << ": " << opened.error();
    EXPECT_EQ((*opened)["file"], f.scores / written) << chosen;
    EXPECT_EQ(read_text(f.scores / written), std::string(score_templates()[0].text)) << chosen;
  }
}

// The panel can only ask about the name the user typed. Turning Tune.txt into Tune.ly leads to
// another file, which the command has to ask about itself.
TEST(NewScore, AFileTheNewNameWouldReplaceIsOnlyReplacedWhenTheUserSaysSo) {
  Fixture f;
  f.scores.write("Tune.ly", "mine");
  f.load();
  f.dialogs->save_answers.push_back(std::optional(save_as(f.scores / "Tune.txt")));
  // Alert answers are positions in the button list checked below: 1 is Cancel and 0 is Replace.
  f.dialogs->alert_answers.push_back(std::size_t{1});
  EXPECT_EQ(text_of(f.run(new_score(f.studio, f.dialogs, "piano"))), "null");
  EXPECT_EQ(read_text(f.scores / "Tune.ly"), "mine");
  const shell::AlertRequest& alert = f.dialogs->alerts.at(0);
  EXPECT_EQ(alert.message, "Tune.ly already exists. Do you want to replace it?");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Replace", "Cancel"}));

  f.dialogs->save_answers.push_back(std::optional(save_as(f.scores / "Tune.txt")));
  f.dialogs->alert_answers.push_back(std::size_t{0});
  ASSERT_TRUE(f.run(new_score(f.studio, f.dialogs, "piano")));
  EXPECT_EQ(read_text(f.scores / "Tune.ly"), std::string(score_templates()[2].text));

  // A name the panel itself offered to replace is not asked about again.
  f.dialogs->save_answers.push_back(std::optional(save_as(f.scores / "Tune.ly")));
  ASSERT_TRUE(f.run(new_score(f.studio, f.dialogs, "melody")));
  // Still the two alerts of the runs above, as the third run added none. It used another template,
  // so the text read next proves that the file was replaced.
  EXPECT_EQ(f.dialogs->alerts.size(), 2u);
  EXPECT_EQ(read_text(f.scores / "Tune.ly"), std::string(score_templates()[0].text));
}

TEST(NewScore, WithoutAnOpenFolderStartsInDocumentsAndOpensTheNewFilesFolder) {
  Fixture f;
  TempDir elsewhere;
  // Loading with nullopt starts without an open folder.
  f.load(std::nullopt);
  f.dialogs->save_answers.push_back(std::optional(save_as(elsewhere / "Piece.ly")));
  const auto opened = f.run(new_score(f.studio, f.dialogs, "melody"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(f.dialogs->saved.at(0).directory, f.docs.path());
  EXPECT_EQ(f.dialogs->saved.at(0).file_name, "Untitled.ly");
  EXPECT_EQ((*opened)["listing"]["folder"], elsewhere.path());
  EXPECT_EQ(f.studio->path_state.copy().open_folder, elsewhere.path());

  // Outside the open folder: the new file's folder is opened.
  TempDir third;
  f.dialogs->save_answers.push_back(std::optional(save_as(third / "Other.ly")));
  // The open folder is now that of Piece.ly, and third lies outside it, so the folder changes
  // again. A file saved below the open folder would have left it alone.
  const auto other = f.run(new_score(f.studio, f.dialogs, "melody"));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["listing"]["folder"], third.path());
  // It can be read: it is on the open-path set.
  EXPECT_TRUE(f.run(read_file(f.studio, elsewhere / "Piece.ly")));

  // The folder "gone" does not exist and is not created for the user, so the system's own error is
  // passed on.
  f.dialogs->save_answers.push_back(std::optional(save_as(third / "gone/x.ly")));
  EXPECT_EQ(text_of(f.run(new_score(f.studio, f.dialogs, "melody"))), "error: No such file or directory (os error 2)");
}

TEST(OpenSample, WritesItOnceAndKeepsTheUsersEdits) {
  Fixture f;
  f.load(std::nullopt);
  const std::string folder = f.docs / "Stavel Studio";
  const std::string sample = folder + "/Ode to Joy.ly";
  // The folder has to be missing at first, or the test would not show that the command makes it.
  ASSERT_FALSE(fs::exists(folder));
  const auto first = f.run(open_sample(f.studio));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["file"], sample);
  EXPECT_EQ((*first)["listing"]["folder"], folder);
  EXPECT_EQ(read_text(sample), std::string(kSampleText));
  EXPECT_EQ(f.studio->path_state.copy().open_folder, folder);

  // The unnamed stream closes at the end of this statement, so the edit is on disk before the
  // command runs again.
  std::ofstream(sample, std::ios::binary) << "edited";
  ASSERT_TRUE(f.run(open_sample(f.studio)));
  EXPECT_EQ(read_text(sample), "edited");
  EXPECT_EQ(f.run(session::recent_entries(f.studio->recent)).at(0).path, sample);
}

TEST(OpenSample, AScoresFolderThatCannotBeMadeFails) {
  Fixture f;
  // A plain file takes the name the folder needs, so the sample cannot be placed below it.
  f.docs.write("Stavel Studio", "a file, not a folder");
  f.load(std::nullopt);
  EXPECT_EQ(text_of(f.run(open_sample(f.studio))), "error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace stavel::commands::testing
