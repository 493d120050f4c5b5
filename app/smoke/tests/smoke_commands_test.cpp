/*
 * Runs the self-check's commands through the shell's real dispatch and compares their answers and
 * side effects. Each test builds a Harness, which prepares a project in a temporary folder or
 * leaves it out, and run() sends one call and waits for the answer. Scripts, events and exit
 * requests are recorded instead of acted on, so a test can check them afterwards.
 */
#include "smoke/smoke_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::smoke {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Keeps the scripts in the order they were sent. With broken set it refuses them, which lets a
// test see how a command passes on a page failure.
struct FakePage : shell::PageLink {
  std::vector<std::string> scripts;
  bool broken = false;
  Result<Unit> run_script(std::string script) override {
    if (broken) return fail("The web view is gone.");
    scripts.push_back(std::move(script));
    return Unit{};
  }
};

// The application's states as the self-check (or a normal run) has them: a
// Studio with its events caught, and a Smoke with or without the project.
struct Harness {
  // Declared first and so destroyed last: the folders outlast the studio and the states that work
  // in them.
  TempDir base, data, docs;
  std::shared_ptr<shell::States> states = std::make_shared<shell::States>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<session::Studio> studio;
  std::shared_ptr<Smoke> smoke = std::make_shared<Smoke>();
  std::vector<int> exits;
  // Guards events in the sink, which may be called from one of the runtime's threads.
  std::mutex mutex;
  std::vector<std::string> events;

  explicit Harness(bool self_check, std::string song = "") {
    base::Runtime& rt = testing::test_runtime();
    // Without the self-check, smoke is still managed but its folder stays empty; that is the state
    // in which the commands must refuse.
    if (self_check) {
      auto prepared = prepare_smoke_folder(base.path(), song);
      EXPECT_TRUE(prepared) << prepared.error().text;
      if (prepared) smoke->folder = std::move(*prepared);
    }
    smoke->executor = rt.executor();
    // Records the code and lets the process go on, so one test can ask for several exits.
    smoke->request_exit = [this](int code) { exits.push_back(code); };
    studio = rt.block_on(session::Studio::load(rt.executor(), session::StudioPaths{data.path(), docs.path()}));
    studio->set_sink(session::send_studio_event([this](const std::string& json) -> Result<Unit> {
      std::lock_guard lock(mutex);
      events.push_back(json);
      return Unit{};
    }));
    states->manage(studio);
    states->manage(smoke);
  }
  // The sink holds a pointer to this harness, so the studio is shut down while events and the
  // mutex still exist.
  ~Harness() { testing::test_runtime().block_on(studio->shutdown()); }

  const SmokeFolder& project() const { return *smoke->folder; }

  // Dispatches the call and waits for its one answer, which may come from a task.
  Json run(std::string name, Json args) {
    // Shared with the responder, because the answer may come after dispatch_call has returned. A
    // second answer would throw from set_value, and a call that is never answered would block the
    // test in get().
    auto answered = std::make_shared<std::promise<Json>>();
    auto future = answered->get_future();
    shell::dispatch_call(smoke_command_table(),
                         shell::Call{std::move(name), std::move(args), page, states,
                                     std::make_shared<shell::Responder>(
                                         [answered](Json envelope) { answered->set_value(std::move(envelope)); })});
    return future.get();
  }
};

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Builds the expected text with the shell's own helpers, so the tests pin which argument is
// reported and not the wording.
std::string missing(std::string_view command, std::string_view key) {
  return shell::invalid_args_text(key, command, shell::missing_key_reason(command, key));
}

// One valid call per command, plus the argument whose removal must make it fail. smoke_folder
// takes none, so its field is empty and the tests skip that half.
struct Case {
  std::string command;
  Json args;            // every argument well formed
  std::string without;  // a required argument to leave out, or none
};

std::vector<Case> every_command(const std::string& inside) {
  return {
      {"smoke_folder", Json::object(), ""},
      {"smoke_menu", {{"command", "save"}}, "command"},
      {"smoke_drop", {{"paths", Json::array({inside})}}, "paths"},
      {"smoke_log", {{"level", "warn"}, {"message", "x"}}, "message"},
      {"smoke_done", {{"ok", true}, {"report", "{}"}}, "report"},
      {"smoke_list", {{"dir", inside}}, "dir"},
      {"smoke_read", {{"file", inside + "/a.txt"}}, "file"},
      {"smoke_write", {{"file", inside + "/a.txt"}, {"text", "t"}}, "text"},
  };
}

// Pins the order of the checks: a call with a missing argument gets the argument error even here,
// and a complete one gets the refusal.
TEST(SmokeCommands, OutsideTheSelfCheckEveryCommandRefusesAfterReadingItsArguments) {
  Harness h(false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const Case& c : every_command(h.base.path())) {
    EXPECT_EQ(h.run(c.command, c.args), err("Only in the smoke test.")) << c.command;
    if (c.without.empty()) continue;
    Json args = c.args;
    args.erase(c.without);
    EXPECT_EQ(h.run(c.command, args), err(missing(c.command, c.without))) << c.command;
  }
  // A refused command must also have no effect: nothing printed, no exit, script or event, and no
  // a.txt from the smoke_write case.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(h.exits.empty());
  EXPECT_TRUE(h.page->scripts.empty());
  EXPECT_TRUE(h.events.empty());
  EXPECT_FALSE(fs::exists(h.base / "a.txt"));
}

TEST(SmokeCommands, InTheSelfCheckAMissingOrMistypedArgumentStillFailsWithTheShellsText) {
  Harness h(true);
  for (const Case& c : every_command(h.project().folder)) {
    if (c.without.empty()) continue;
    Json args = c.args;
    args.erase(c.without);
    EXPECT_EQ(h.run(c.command, args), err(missing(c.command, c.without))) << c.command;
  }
  // The first path is well formed, so the error has to come from the second element, the number 1.
  EXPECT_EQ(h.run("smoke_drop", {{"paths", Json::array({"/a", 1})}}),
            err(shell::invalid_args_text("paths", "smoke_drop", shell::wrong_type_reason(1, "path string"))));
  // A single string is not taken as a list of one.
  EXPECT_EQ(h.run("smoke_drop", {{"paths", "/a"}}),
            err(shell::invalid_args_text("paths", "smoke_drop", shell::wrong_type_reason("/a", "a sequence"))));
  // "yes" is not converted to true; a verdict must be a real boolean.
  EXPECT_EQ(h.run("smoke_done", {{"ok", "yes"}, {"report", "{}"}}),
            err(shell::invalid_args_text("ok", "smoke_done", shell::wrong_type_reason("yes", "a boolean"))));
  // The malformed smoke_done calls above must not end the run.
  EXPECT_TRUE(h.exits.empty());
}

TEST(SmokeCommands, FolderNamesTheProjectTheScoreAndTheSong) {
  Harness plain(true);
  EXPECT_EQ(plain.run("smoke_folder", Json::object()), ok({{"folder", plain.project().folder},
                                                           {"score", plain.project().folder + "/smoke.ly"},
                                                           {"profile", plain.project().profile},
                                                           {"song", nullptr}}));

  TempDir songs;
  const std::string song = songs.write("tune.wav", "RIFF");
  Harness with_song(true, song);
  Json answer = with_song.run("smoke_folder", Json::object());
  ASSERT_TRUE(answer["ok"]["song"].is_string()) << answer;
  const std::string copy = answer["ok"]["song"];
  EXPECT_TRUE(copy.ends_with("/tune.wav")) << copy;
  EXPECT_NE(copy, song);
  // The copy lies beside the project and not in it, so the project's own listing is the same with
  // or without a song.
  EXPECT_FALSE(base::path_is_inside(with_song.project().folder, copy));
  EXPECT_EQ(*base::read_file_bytes(copy), "RIFF");
}

TEST(SmokeCommands, DiskCommandsSeeTheProjectAsAnotherProgramDoes) {
  Harness h(true);
  const std::string folder = h.project().folder;

  Json listed = h.run("smoke_list", {{"dir", folder}});
  ASSERT_TRUE(listed["ok"].is_array()) << listed;
  // The listing's order is not pinned, so the names are compared as a set. A set hides duplicates,
  // which is why the size is checked as well.
  std::set<std::string> names(listed["ok"].begin(), listed["ok"].end());
  EXPECT_EQ(names, (std::set<std::string>{"smoke.ly", "parts", "notes.txt", "second.ly", "second.pdf", ".agent",
                                          "Song (stems)", "x.ly"}));
  EXPECT_EQ(listed["ok"].size(), 8u);
  EXPECT_EQ(h.run("smoke_list", {{"dir", folder + "/parts"}}), ok(Json::array({"melody.ily"})));
  // Listing reports the system's error, while reading below answers null for a file that is
  // missing or is a folder.
  EXPECT_EQ(h.run("smoke_list", {{"dir", folder + "/gone"}}), err("No such file or directory (os error 2)"));
  EXPECT_EQ(h.run("smoke_list", {{"dir", folder + "/smoke.ly"}}), err("Not a directory (os error 20)"));

  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/smoke.ly"}}), ok("\\version \"2.24.0\"\n{ c4 d e f }\n"));
  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/gone.ly"}}), ok(nullptr));
  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/parts"}}), ok(nullptr));
  // The byte E9 alone is not valid UTF-8 and could not go into a JSON answer, so it must come back
  // as U+FFFD, the three bytes EF BF BD. The "!" shows that the text after it survives.
  ASSERT_TRUE(base::write_file_bytes(folder + "/latin1.txt", "caf\xe9!"));
  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/latin1.txt"}}), ok("caf\xef\xbf\xbd!"));

  // Written whole: a longer file is cut to the new text.
  const std::string score = folder + "/smoke.ly";
  EXPECT_EQ(h.run("smoke_write", {{"file", score}, {"text", "{ a }\n"}}), ok(nullptr));
  EXPECT_EQ(*base::read_file_bytes(score), "{ a }\n");
  // An empty file reads as "" and not as null, so the driver can tell it from a missing one.
  EXPECT_EQ(h.run("smoke_write", {{"file", folder + "/new.ly"}, {"text", ""}}), ok(nullptr));
  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/new.ly"}}), ok(""));
  // Writing does not create missing parent folders.
  EXPECT_EQ(h.run("smoke_write", {{"file", folder + "/gone/new.ly"}, {"text", "x"}}),
            err("No such file or directory (os error 2)"));
  EXPECT_EQ(h.run("smoke_write", {{"file", folder + "/parts"}, {"text", "x"}}), err("Is a directory (os error 21)"));
  // The profile is the run's data folder, so the driver may look there too.
  EXPECT_EQ(h.run("smoke_list", {{"dir", h.project().profile}}), ok(Json::array({"bashrc"})));
}

// Each path is tried with all three disk commands, since each of them could leave the folders on
// its own.
TEST(SmokeCommands, DiskCommandsStayInsideTheSelfChecksOwnFolders) {
  TempDir songs, elsewhere;
  const std::string secret = elsewhere.write("secret.txt", "not for the page");
  Harness h(true, songs.write("tune.wav", "RIFF"));
  const std::string folder = h.project().folder;
  fs::create_directory_symlink(elsewhere.path(), folder + "/out");
  // The target does not exist yet, so a write that followed the link would create planted.txt
  // outside the project.
  fs::create_symlink(elsewhere / "planted.txt", folder + "/dangling.txt");

  // The sibling case fails a check that merely compares the start of the string:
  // "<folder>-other/x" begins with the folder's name but lies beside it. In "out/new/x" the last
  // parts do not exist, so the link has to be resolved in the part that does.
  const std::string paths[] = {
      "smoke.ly",             // relative
      secret,                 // plainly outside
      folder + "/../secret",  // out through ".."
      folder + "-other/x",    // a sibling that shares the prefix
      folder + "/out",        // a link to a folder outside
      folder + "/out/secret.txt",
      folder + "/out/new/x",     // below the link, not there yet
      folder + "/dangling.txt",  // a link to a file outside that does not exist
  };
  for (const std::string& path : paths) {
    // The refusal quotes the path as the caller gave it, not in its normalised form.
    const Json refused = err(path + " is outside the smoke test's folders.");
    EXPECT_EQ(h.run("smoke_read", {{"file", path}}), refused) << path;
    EXPECT_EQ(h.run("smoke_write", {{"file", path}, {"text", "planted"}}), refused) << path;
    EXPECT_EQ(h.run("smoke_list", {{"dir", path}}), refused) << path;
  }
  EXPECT_EQ(*base::read_file_bytes(secret), "not for the page");
  EXPECT_FALSE(fs::exists(elsewhere / "planted.txt"));
  // Exactly one entry, secret.txt, may be there; this catches a stray file under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);

  // The song's own folder is one of them; a link that stays inside is followed.
  const std::string song_folder = fs::path(*h.project().song).parent_path();
  EXPECT_EQ(h.run("smoke_list", {{"dir", song_folder}}), ok(Json::array({"tune.wav"})));
  fs::create_symlink(folder + "/smoke.ly", folder + "/link.ly");
  // "<folder>/./parts/../link.ly" normalises to "<folder>/link.ly", whose target is smoke.ly in
  // the same folder. Dots and links are thus accepted as long as the end point is inside.
  EXPECT_EQ(h.run("smoke_read", {{"file", folder + "/./parts/../link.ly"}}),
            ok("\\version \"2.24.0\"\n{ c4 d e f }\n"));
}

TEST(SmokeCommands, LogWritesOneLinePerCallAsGiven) {
  Harness h(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h.run("smoke_log", {{"level", "warn"}, {"message", "x"}}), ok(nullptr));
  // The line break inside the message goes out unchanged and the second line gets no prefix, so a
  // stack trace stays readable.
  EXPECT_EQ(h.run("smoke_log", {{"level", "error"}, {"message", "Error: boom\n    at f (smoke.js:1:2)"}}), ok(nullptr));
  // An empty message still gives a line, "page info: " with its trailing space.
  EXPECT_EQ(h.run("smoke_log", {{"level", "info"}, {"message", ""}}), ok(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "page warn: x\npage error: Error: boom\n    at f (smoke.js:1:2)\npage info: \n");
}

TEST(SmokeCommands, DonePrintsTheWholeReportThenAsksToExitWithTheVerdict) {
  Harness h(true);
  // Holds line breaks and escaped quotes, so a report that was parsed and printed anew, or cut at
  // its first line, would not match.
  const std::string report = "{\n  \"ok\": false,\n  \"problems\": [\n    \"title is \\\"\\\"\"\n  ]\n}";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(h.run("smoke_done", {{"ok", false}, {"report", report}}), ok(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), report + "\n");
  // The verdict false becomes exit code 1. The second call below adds 0 for true, and the list
  // keeps both in order.
  EXPECT_EQ(h.exits, std::vector<int>{1});

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(h.run("smoke_done", {{"ok", true}, {"report", "{}"}}), ok(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{}\n");
  EXPECT_EQ(h.exits, (std::vector<int>{1, 0}));
}

// The name is passed on without a look at the menu, so an unknown one also answers ok and sends
// its event.
TEST(SmokeCommands, MenuSendsTheCommandEventUnchecked) {
  Harness h(true);
  EXPECT_EQ(h.run("smoke_menu", {{"command", "save"}}), ok(nullptr));
  EXPECT_EQ(h.run("smoke_menu", {{"command", "no-such-item"}}), ok(nullptr));
  EXPECT_EQ(h.events, (std::vector<std::string>{R"({"type":"command","command":"save"})",
                                                R"({"type":"command","command":"no-such-item"})"}));
}

TEST(SmokeCommands, DropReachesTheCallingPageAsTheShellsFileDrop) {
  Harness h(true);
  // The quotes in the name must arrive escaped inside the script. Neither file exists, which shows
  // that the paths are not checked on disk.
  const std::string song = "/tmp/My \"Song\".wav";
  EXPECT_EQ(h.run("smoke_drop", {{"paths", Json::array({song, "/not/checked.mp3"})}}), ok(nullptr));
  // An empty list is not dropped: it still sends a script, with an empty paths array.
  EXPECT_EQ(h.run("smoke_drop", {{"paths", Json::array()}}), ok(nullptr));
  ASSERT_EQ(h.page->scripts.size(), 2u);
  EXPECT_EQ(h.page->scripts[0],
            "window.__stavelFileDrop&&window.__stavelFileDrop("
            R"({"kind":"drop","paths":["/tmp/My \"Song\".wav","/not/checked.mp3"]}))");
  EXPECT_EQ(h.page->scripts[1], R"(window.__stavelFileDrop&&window.__stavelFileDrop({"kind":"drop","paths":[]}))");

  // The page's own error text must become the command's answer, so the driver learns that the drop
  // never arrived.
  h.page->broken = true;
  EXPECT_EQ(h.run("smoke_drop", {{"paths", Json::array({song})}}), err("The web view is gone."));
}

}  // namespace
}  // namespace stavel::smoke
