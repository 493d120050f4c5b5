/*
 * Checks what happens to a score once it is there: showing it, engraving it, exporting its PDFs,
 * asking about a reload and marking unsaved changes. show_score finds the root of a file and
 * starts a preview compile in the background, whose outcome is kept for that root; tests that need
 * it wait with wait_for_kept. compile_pdf engraves the saved file and keeps a good run, which
 * export_pdf can then write out beside the score. A preview compile of the same root makes the
 * next compile_pdf engrave again.
 */
#include "fixture.hpp"
#include "stavel/engrave/sandbox.hpp"

namespace stavel::commands::testing {
namespace {

// The two texts differ in one thing that matters: kBroken uses the unknown command \nosuch, so
// LilyPond reports an error for it and none for kNotes.
const std::string kNotes = "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n";
const std::string kBroken = "\\version \"2.24.0\"\n{ c'4 \\nosuch d' }\n";

// Records the calls in order, so a test can see both the values and that there was no extra call.
struct Mark : EditedMark {
  std::vector<bool> marks;
  void set_edited_mark(bool edited) override { marks.push_back(edited); }
};

TEST(ShowScore, RootsAndKeptOutcomes) {
  Fixture f;
  f.scores.write("lonely.ily", "x = { c' }\n");
  f.scores.write("main.ly", "\\version \"2.24.0\"\n\\include \"part.ily\"\n{ \\part }\n");
  f.scores.write("part.ily", "part = { e'1 }\n");
  f.load();

  // No score includes lonely.ily, so it has no root: the answer is null and no root is remembered.
  EXPECT_EQ(text_of(f.run(show_score(f.studio, f.scores / "lonely.ily"))), "null");
  EXPECT_FALSE(f.studio->compile->latest_root());
  // A compile started by mistake would report itself a little later. Without this pause the check
  // for no events could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.events_with("\"compile\""), 0u);

  const std::string root = f.scores / "main.ly";
  // main.ly includes part.ily, so showing the part gives main.ly as the root. Nothing has been
  // kept for it yet, and the answer therefore has no "kept" key.
  EXPECT_EQ(text_of(f.run(show_score(f.studio, f.scores / "part.ily"))), Json({{"rootFile", root}}).dump());
  EXPECT_EQ(f.studio->compile->latest_root(), root);
  const auto kept = f.wait_for_kept(root);
  ASSERT_TRUE(kept);
  const auto again = f.run(show_score(f.studio, root));
  ASSERT_TRUE(again);
  std::string outcome;
  // The kept outcome goes through the writer and back through the parser, so it can be compared
  // with the JSON the command returned.
  ASSERT_TRUE(engrave::write_compile_outcome(*kept, outcome));
  EXPECT_EQ(again->dump(), Json({{"rootFile", root}, {"kept", Json::parse(outcome)}}).dump());
}

// Outcomes are kept for eight roots. With s0 to s8 shown in turn, keeping s8 drops s0, the oldest,
// and s1 is still there.
TEST(ShowScore, ANinthRootPushesTheFirstOut) {
  Fixture f;
  for (int i = 0; i < 9; ++i) f.scores.write("s" + std::to_string(i) + ".ly", kNotes);
  f.load();
  for (int i = 0; i < 9; ++i) {
    const std::string root = f.scores / ("s" + std::to_string(i) + ".ly");
    ASSERT_TRUE(f.run(show_score(f.studio, root)));
    // Waiting for each outcome fixes the order in which they are kept, and with it which one is
    // dropped.
    ASSERT_TRUE(f.wait_for_kept(root)) << root;
  }
  const auto first = f.run(show_score(f.studio, f.scores / "s0.ly"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("kept"));
  const auto second = f.run(show_score(f.studio, f.scores / "s1.ly"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->contains("kept"));
}

TEST(ConfirmReload, AsksOnlyOutsideTheSelfCheck) {
  Fixture f;
  f.load();
  const std::string file = f.scores / "a.ly";
  // In a self check nobody is there to answer, so the command says false, meaning no reload,
  // without showing an alert.
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, true, file))), "false");
  // The path is checked before the self check is considered, so a relative path fails in both
  // modes.
  for (bool self_check : {false, true})
    EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, self_check, "a.ly"))),
              "error: Expected an absolute path.");
  EXPECT_EQ(f.dialogs->asked(), 0u);

  // Only position 1, Reload, gives true. Position 0 keeps the changes, and so does 5, which
  // matches no button. The fourth run below finds no answer left and fails with kDialogClosed, so
  // a lost dialog is not taken for a choice.
  f.dialogs->alert_answers = {std::size_t{1}, std::size_t{0}, std::size_t{5}};
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, false, file))), "true");
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, false, file))), "false");
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, false, file))), "false");
  EXPECT_EQ(text_of(f.run(confirm_reload(f.studio, f.dialogs, false, file))), std::string("error: ") + kDialogClosed);
  const shell::AlertRequest& alert = f.dialogs->alerts.at(0);
  EXPECT_EQ(alert.message, "a.ly was changed by another program.");
  EXPECT_EQ(alert.informative,
            "Reload it and lose the changes you have not saved, or keep your changes? Saving them will replace the "
            "other version.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Keep My Changes", "Reload"}));
}

TEST(SetDirty, TheFlagAndTheWindowsMarkFollow) {
  Fixture f;
  f.load();
  // Without a window the command fails before it touches the flag, so the flag and the mark cannot
  // drift apart.
  EXPECT_EQ(text_of(set_dirty(f.studio, nullptr, true)), "error: current webview is not a WebviewWindow");
  EXPECT_FALSE(f.studio->dirty());
  Mark mark;
  EXPECT_EQ(text_of(set_dirty(f.studio, &mark, true)), "null");
  EXPECT_TRUE(f.studio->dirty());
  EXPECT_EQ(text_of(set_dirty(f.studio, &mark, false)), "null");
  EXPECT_FALSE(f.studio->dirty());
  // Exactly two entries: the failed call at the top set no mark.
  EXPECT_EQ(mark.marks, (std::vector<bool>{true, false}));
}

TEST(CompilePdf, PathArgumentsAreCheckedFirst) {
  Fixture f;
  f.load();
  EXPECT_EQ(text_of(f.run(compile_pdf(f.studio, 42))), "error: Expected an absolute path.");
  EXPECT_EQ(text_of(f.run(compile_pdf(f.studio, "score.ly"))), "error: Expected an absolute path.");
  // score.txt is never created, so this refusal rests on the name alone and comes before any
  // reading.
  EXPECT_EQ(text_of(f.run(compile_pdf(f.studio, f.scores / "score.txt"))), "error: Not a LilyPond file: score.txt");
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, Json()))), "error: Expected an absolute path.");
}

TEST(CompilePdf, CallsAtOnceShareOneLilyPondRun) {
  Fixture f;
  TempDir bin;
  const std::string log = bin / "runs.log";
  // The program adds to the log each time it engraves, so the number of lines in the log is the
  // number of runs.
  const std::string lilypond = write_counting_lilypond(bin, "lilypond", log);
  LeadingPath no_sandbox(bin.path());
  // The setting has to be on disk before load(), so that the runs below use the counting program.
  f.data.write("settings.json", Json({{"lilypondPath", lilypond}}).dump());
  const std::string root = f.scores.write("song.ly", kNotes);
  f.load();

  // Both calls are started before either is waited for. Running them one after the other would
  // test the kept outcome instead of the shared run.
  auto one = f.rt->spawn(compile_pdf(f.studio, root));
  auto two = f.rt->spawn(compile_pdf(f.studio, root));
  const auto a = one.get(), b = two.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["state"], "ok");
  EXPECT_EQ((*a)["rootFile"], root);
  EXPECT_EQ((*a)["files"][0]["name"], "song.pdf");
  // The data is Base64. Four bytes hold 32 bits and five characters carry 30 of them, so this
  // prefix is the same whatever follows "%PDF".
  EXPECT_TRUE((*a)["files"][0]["data"].get<std::string>().starts_with("JVBER"));  // "%PDF"
  // Without the sandbox, the first outcome says so.
  EXPECT_EQ(a->value("message", ""), engrave::kNoSandboxNotice);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(line_count(log), 1u);

  // Unchanged since: the same PDF, without engraving again.
  EXPECT_EQ(f.run(compile_pdf(f.studio, root)).value(), *a);
  EXPECT_EQ(line_count(log), 1u);

  // After a preview compile of the score, it is engraved anew.
  ASSERT_TRUE(f.run(show_score(f.studio, root)));
  ASSERT_TRUE(f.wait_for_kept(root));
  ASSERT_TRUE(f.run(compile_pdf(f.studio, root)));
  // One run shared by the first calls, one for the preview and one for the new PDF. The preview
  // made the kept PDF out of date although the file had not changed.
  EXPECT_EQ(line_count(log), 3u);
}

TEST(ExportPdf, WritesBesideTheScoreAndReplacesAnOldPdf) {
  Fixture f;
  const std::string root = f.scores.write("sub/song.ly", kNotes);
  f.scores.write("sub/song.pdf", "old");
  f.load();
  // No compile_pdf came first: the export engraves the score itself when there is no kept run.
  const auto written = f.run(export_pdf(f.studio, root));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->dump(), Json::array({f.scores / "sub/song.pdf"}).dump());
  EXPECT_TRUE(read_text(f.scores / "sub/song.pdf").starts_with("%PDF"));
}

// A link planted beside the score: one that leads out is refused and its
// target untouched, one that stays inside is written through.
TEST(ExportPdf, FollowsNoLinkOutOfTheFolder) {
  Fixture f;
  TempDir home;
  const std::string bashrc = home.write(".bashrc", "mine");
  const std::string root = f.scores.write("song.ly", kNotes);
  fs::create_symlink(bashrc, f.scores / "song.pdf");
  const std::string other = f.scores.write("other.ly", kNotes);
  const std::string kept = f.scores.write("pdfs/other.pdf", "old");
  // A relative link target is resolved from the folder of the link, so this one stays inside the
  // open folder.
  fs::create_symlink("pdfs/other.pdf", f.scores / "other.pdf");
  f.load();
  // The slash binds tighter than the plus signs, so the path is joined first and the message is
  // built around it.
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, root))),
            "error: " + f.scores / "song.pdf" + " leads outside the open folder.");
  EXPECT_EQ(read_text(bashrc), "mine");
  const auto written = f.run(export_pdf(f.studio, other));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(read_text(kept).starts_with("%PDF"));
  // The PDF went into the link's target. Replacing the link with a plain file would have left the
  // old PDF in pdfs behind.
  EXPECT_TRUE(fs::is_symlink(f.scores / "other.pdf"));
}

TEST(ExportPdf, EveryPdfOfTheRunInItsOrder) {
  Fixture f;
  // Each \book block gives a PDF of its own, so this score makes two.
  const std::string root = f.scores.write("two.ly", "\\version \"2.24.0\"\n\\book { { c'1 } }\n\\book { { d'1 } }\n");
  f.load();
  // The same run, kept since it ended well.
  const auto outcome = f.run(compile_pdf(f.studio, root));
  const auto written = f.run(export_pdf(f.studio, root));
  ASSERT_TRUE(outcome && written) << text_of(written);
  Json expected = Json::array();
  // The expected paths are built from the names the run reported, so the test does not depend on
  // how the second PDF is named.
  for (const auto& file : (*outcome)["files"]) expected.push_back(f.scores / file["name"].get<std::string>());
  EXPECT_EQ(expected.size(), 2u);
  EXPECT_EQ(written->dump(), expected.dump());
  for (const auto& path : *written) EXPECT_TRUE(read_text(path.get<std::string>()).starts_with("%PDF"));
}

TEST(ExportPdf, AScoreWithErrorsHasNothingToExport) {
  Fixture f;
  const std::string root = f.scores.write("bad.ly", kBroken);
  f.load();
  const auto outcome = f.run(compile_pdf(f.studio, root));
  ASSERT_TRUE(outcome) << outcome.error();
  // For compile_pdf a score with errors is a normal answer with the state "failed". Only the
  // export below turns it into an error.
  EXPECT_EQ((*outcome)["state"], "failed");
  EXPECT_GE((*outcome)["errorCount"].get<int>(), 1);
  // Run with or without the sandbox, the refusal names the errors.
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, root))),
            "error: The score has errors, so there is no PDF to export. Fix them first.");
  // With the text fixed but not saved the preview engraves cleanly: the refusal says which text has errors.
  f.studio->live->note_edited_text(f.studio->path_state, Json(root), std::string(kNotes));
  // The export works from the saved file, which still holds kBroken. Telling the user to fix
  // errors would be confusing when the text on screen has none, hence the other wording.
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, root))),
            "error: The saved score has errors, so there is no PDF to export. Save your changes first, or fix the "
            "errors.");
  // Neither refusal may leave a PDF behind.
  EXPECT_FALSE(fs::exists(f.scores / "bad.pdf"));
}

TEST(ExportPdf, WithoutLilyPondTheRunsMessageIsTheFailure) {
  Fixture f;
  const std::string root = f.scores.write("song.ly", kNotes);
  // The setting names a program that does not exist, which leads to the state "no-lilypond".
  f.data.write("settings.json", Json({{"lilypondPath", f.tmp / "no-such-lilypond"}}).dump());
  f.load();
  const auto outcome = f.run(compile_pdf(f.studio, root));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["state"], "no-lilypond");
  ASSERT_TRUE(outcome->contains("message"));
  // The wording is taken from the run's own message, so the two commands have to agree whatever
  // the text is.
  EXPECT_EQ(text_of(f.run(export_pdf(f.studio, root))), "error: " + (*outcome)["message"].get<std::string>());
}

}  // namespace
}  // namespace stavel::commands::testing
