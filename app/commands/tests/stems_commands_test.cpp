// The stems commands through their bodies, against the stand-in uv and tools.
#include <sys/stat.h>

#include <future>

#include "commands/command_table.hpp"
#include "commands/separate.hpp"
#include "dispatch.hpp"
#include "fakes.hpp"
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

using namespace std::chrono_literals;
using separate::testing::alive;
using separate::testing::eventually;
using separate::testing::fakes;
using separate::testing::pids_in;
using separate::testing::read_all;
using separate::testing::ScopedEnv;

// The members are initialised in the order written, and that order matters: music comes first
// because the environment values, the log path and the song are built from it, and uv_log comes
// before the variable that passes it on. Each test makes its own fixture, so no history,
// permission or log carries over between tests.
struct StemsFixture : Fixture {
  TempDir music;
  // In the home folder too: the Studio rebuilds its search path after its LilyPond check.
  ScopedEnv home{"HOME", music / "home"};
  ScopedEnv rendlo{"RENDLO_ROOT", fakes("rendlo")};
  ScopedEnv transcriber{"STAVEL_TRANSCRIBE_ROOT", fakes("transcribe")};
  std::string uv_log = music / "uv.log";
  ScopedEnv log{"FAKE_UV_LOG", uv_log};
  ScopedEnv pids_env{"FAKE_RENDLO_PIDS", music / "pids"};
  StemsRef stems;
  ScopeRef scope = std::make_shared<shell::AssetScope>();
  std::string song = separate::testing::write_song(music);
  // Where the stems are expected: beside the song, named after it without its extension, so
  // Song.wav gives "Song (stems)".
  std::string folder = music / "Song (stems)";

  StemsFixture() {
    std::filesystem::create_directories(music / "home/.local/bin");
    std::filesystem::create_symlink(fakes("bin/uv"), music / "home/.local/bin/uv");
    load();
    studio->child_path->set(fakes("bin"));
    // stems has no value before this call, so it must run before a test hands f.stems to a
    // command.
    restart_stems();
  }
  // A new run of the application: the history from the file, nothing allowed.
  void restart_stems() {
    stems = run(separate::load_separations(data.path(), rt->executor()));
    scope = std::make_shared<shell::AssetScope>();
  }
  SeparationRequest request(std::string model, std::optional<std::uint32_t> overlap = std::nullopt) {
    return SeparationRequest{song, std::move(model), "wav", overlap};
  }
  Result<Json> separate_now(std::string model) {
    return run(separate_song(studio, stems, scope, request(std::move(model))));
  }
  // Takes the lock because a running job may add events meanwhile. Other event types are left out
  // and the outer wrapper is removed, so tests can count and compare just what the tools reported.
  std::vector<Json> separation_events() {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const std::string& e : events) {
      Json j = Json::parse(e);
      if (j["type"] == "separation" || j["type"] == "transcription") out.push_back(j["event"]);
    }
    return out;
  }
  std::size_t uv_runs() {
    const std::string text = read_all(uv_log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string stem(const std::string& name) { return folder + "/Song - " + name + ".wav"; }
};

TEST(StemsCommands, SeparationForwardsEveryLineAndRecordsTheFolder) {
  StemsFixture f;
  const auto answered = f.separate_now("fake-4stem");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, f.folder);
  std::vector<std::string> kinds;
  for (const Json& e : f.separation_events()) kinds.push_back(e["event"]);
  // The whole list is compared, so a lost, repeated or reordered line fails the test, as would
  // merging the two neighbouring progress events.
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "progress", "warning", "progress", "progress", "done"}));
  // A search with rfind from position 0 is a test of the beginning. It also fixes the order of the
  // keys in the raw text and shows that no other event came first.
  EXPECT_EQ(f.events.at(0).rfind(R"({"type":"separation","event":{"event":"status")", 0), 0u) << f.events.at(0);
  // The stems play at once, and the song is in the history.
  EXPECT_TRUE(f.scope->allowed(f.stem("vocals")));
  // This permission is separate from the asset scope: the scope decides what the page may load,
  // while this one is asked by the commands that take a stem's path. A finished separation has to
  // fill both.
  EXPECT_TRUE(f.stems->allowed.check(f.stem("bass")));
  const auto listed = f.run(separations(f.stems));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["folder"], f.folder);
  EXPECT_EQ((*listed)[0]["seconds"], 1.5);
  EXPECT_EQ((*listed)[0]["outputs"].size(), 4u);
  EXPECT_EQ((*listed)[0]["exists"], true);
  // The command line, with and without an overlap.
  EXPECT_NE(read_all(f.uv_log).find("\trun\t--quiet\t--project\t" + fakes("rendlo") + "\trendlo\t--json\tseparate\t" +
                                    f.song + "\t--model\tfake-4stem\t--format\twav\n"),
            std::string::npos)
      << read_all(f.uv_log);
  // An overlap of 0 is a value, not an absence, so the option must still be written. Without one,
  // --format follows the model directly, as the check above requires.
  ASSERT_TRUE(f.run(separate_song(f.studio, f.stems, f.scope, f.request("fake-pairs", 0))));
  EXPECT_NE(read_all(f.uv_log).find("--model\tfake-pairs\t--overlap\t0\t--format\twav"), std::string::npos);
  const auto pairs = f.run(separations(f.stems));
  // Compared as text because the JSON numbers 12 and 12.0 are equal; only the dump shows that the
  // fraction was kept. Both runs use the same folder, and entry 0 now describes the second.
  EXPECT_EQ((*pairs)[0]["seconds"].dump(), "12.0");
  EXPECT_EQ((*pairs)[0]["outputs"].dump(), R"([{"stem":"vocals","path":")" + f.stem("vocals") + R"("}])");
}

TEST(StemsCommands, RefusedBeforeAnyRun) {
  StemsFixture f;
  // The cases cover a relative path, an empty one, a folder in place of a file, and words unfit
  // for the command line. A model such as -x could be read by the tool as an option.
  const std::pair<SeparationRequest, std::string> cases[] = {
      {{"Song.wav", "fake-4stem", "wav", {}}, "Song.wav is not a song file."},
      {{"", "fake-4stem", "wav", {}}, " is not a song file."},
      {{f.music.path(), "fake-4stem", "wav", {}}, f.music.path() + " is not a song file."},
      {{f.song, "-x", "wav", {}}, "Unknown model: -x"},
      {{f.song, "fake-4stem", "w av", {}}, "Unknown format: w av"},
  };
  for (const auto& [request, message] : cases)
    EXPECT_EQ(text_of(f.run(separate_song(f.studio, f.stems, f.scope, request))), "error: " + message);
  // The refusal must come before a process is started and before the page hears of a separation,
  // so both counts stay at zero.
  EXPECT_EQ(f.uv_runs(), 0u);
  EXPECT_TRUE(f.separation_events().empty());
  // With uv missing its message comes first.
  f.studio->child_path->set(f.music.path());
  // HOME has to change along with the search path, because the fixture also put a link to uv under
  // its own home folder.
  ScopedEnv no_home("HOME", f.music / "nowhere");
  // A machine may have uv in another place that find_uv looks in, so these checks apply just where
  // the search comes up empty.
  if (!separate::find_uv(f.music.path(), separate::home_variable())) {
    // The request used here also names an invalid song, which shows that the message about uv
    // takes precedence over the one about the input.
    EXPECT_EQ(text_of(f.run(separate_song(f.studio, f.stems, f.scope, cases[0].first))),
              "error: " + std::string(separate::kUvMissing));
    // The status call itself succeeds and carries the trouble in its problem field. The root is
    // still reported, with the source "variable" because RENDLO_ROOT names it.
    const auto status = separation_status(*f.studio, *f.stems);
    EXPECT_EQ(status->dump(), R"({"root":{"path":")" + fakes("rendlo") + R"(","source":"variable"},"problem":")" +
                                  std::string(separate::kUvMissing) + R"(","running":false})");
    // Even when the project is missing too: uv is what to install first.
    ScopedEnv no_project("RENDLO_ROOT", f.music / "nowhere");
    EXPECT_EQ((*separation_status(*f.studio, *f.stems))["problem"], std::string(separate::kUvMissing));
    EXPECT_EQ(text_of(f.run(separate_song(f.studio, f.stems, f.scope, f.request("fake-4stem")))),
              "error: " + std::string(separate::kUvMissing));
  }
  EXPECT_EQ(decode_separation_request(Json::parse(R"({"input":"/a","model":"m"})")).error(), "missing field `format`");
  // An overlap sent as null is accepted, while a missing format is an error, as the line above
  // shows.
  EXPECT_TRUE(decode_separation_request(Json::parse(R"({"input":"/a","model":"m","format":"wav","overlap":null})")));
}

TEST(StemsCommands, CancelMidwayLeavesNoProcess) {
  StemsFixture f;
  // Cancelling with nothing running is no error; the answer false says that there was no job to
  // stop.
  EXPECT_EQ(separation_cancel(*f.stems)->dump(), "false");
  // Spawned rather than run to its end, because this model hangs and the test has to act while the
  // job is under way.
  auto running = f.rt->spawn(separate_song(f.studio, f.stems, f.scope, f.request("fake-hang")));
  // Waits for both process ids and the first event, so that the cancel meets a job that has really
  // started and both ids are known for the check at the end.
  ASSERT_TRUE(eventually([&] { return pids_in(f.music / "pids").size() == 2 && f.separation_events().size() == 1; }));
  EXPECT_EQ((*separation_status(*f.studio, *f.stems))["running"], true);
  // A second one is refused at once and starts nothing.
  EXPECT_EQ(text_of(f.separate_now("fake-4stem")), "error: A separation is already running.");
  EXPECT_EQ(f.uv_runs(), 1u);
  EXPECT_EQ(separation_cancel(*f.stems)->dump(), "true");
  EXPECT_EQ(text_of(running.get()), "error: Cancelled.");
  // The page gets an error event as its last one, and the cancelled flag lets it tell a stop by
  // the user from a failure.
  EXPECT_EQ(f.separation_events().back().dump(), R"({"event":"error","message":"Cancelled.","cancelled":true})");
  // A process may take a moment to disappear after the answer has arrived, so each id is polled
  // instead of being checked once.
  for (int pid : pids_in(f.music / "pids")) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_EQ((*separation_status(*f.studio, *f.stems))["running"], false);
  EXPECT_TRUE(f.run(separations(f.stems))->empty());
}

TEST(StemsCommands, FailedRunsRecordNothing) {
  // An empty answer marks a run that succeeds with a path. The allowed field is kept apart from
  // it, because a run can fail after its done line has already opened the folder to playback.
  struct Case {
    std::string model;
    std::string answer;
    bool allowed;  // the done line's folder became playable
  };
  const Case cases[] = {
      {"fake-done-then-error", "error: The model ran out of memory.", true},
      {"fake-no-folder", "error: The separation finished without its folder.", true},
      {"fake-exit1", "error: rendlo ended without a result (exit status: 1).", false},
      {"fake-not-a-folder", "", false},
      {"fake-odd-outputs", "", false},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, since a permission or history entry left by the case before
    // would spoil the checks below.
    StemsFixture f;
    const auto answer = f.separate_now(c.model);
    // text_of gives a success as JSON and a failure as "error: " with its message. So
    // fake-not-a-folder expects the song's own path in quotes, and fake-odd-outputs the stems
    // folder.
    EXPECT_EQ(text_of(answer),
              c.answer.empty() ? Json(c.model == "fake-not-a-folder" ? f.song : f.folder).dump() : c.answer)
        << c.model;
    // For fake-done-then-error the call fails and yet this holds, because the permission given at
    // the done line is not taken back.
    EXPECT_EQ(f.stems->allowed.check(f.stem("vocals")).ok(), c.allowed) << c.model;
    EXPECT_EQ(bool(f.scope->allowed(f.stem("vocals"))), c.allowed) << c.model;
    // A done line with a readable list is recorded even when its folder could not be admitted.
    EXPECT_EQ(f.run(separations(f.stems))->size(), c.model == "fake-not-a-folder" ? 1u : 0u) << c.model;
  }
}

// A done line may name only the song's stems folder, and in it only audio files.
TEST(StemsCommands, DoneLineAdmitsOnlyTheSongsStemsAndAudio) {
  struct Case {
    std::string model;
    std::string folder;  // beside the song
    std::string warning;
  };
  const Case cases[] = {
      {"fake-elsewhere", "secret", "secret is not the folder of the song's stems."},
      {"fake-not-audio", "Song (stems)", "Song (stems) is not a folder of the stems it names."},
  };
  for (const Case& c : cases) {
    StemsFixture f;
    const std::string folder = f.music / c.folder;
    ::testing::internal::CaptureStderr();
    const auto answer = f.separate_now(c.model);
    // Collected before the first assertion, since a fatal one would leave the test with the
    // capture still on.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("separation: the stems cannot be played: " + f.music.path() + "/" + c.warning),
              std::string::npos)
        << said;
    // The refusal is told on standard error alone. The separation still succeeds and answers with
    // the folder the tool named, although nothing in it may be played.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, folder);
    // With fake-not-audio even the path with a proper stem name stays refused: the folder is
    // admitted as a whole or not at all.
    for (const std::string& file : {folder + "/Song - vocals.wav", folder + "/id_rsa"}) {
      EXPECT_FALSE(f.stems->allowed.check(file)) << c.model << " " << file;
      EXPECT_FALSE(f.scope->allowed(file)) << c.model << " " << file;
    }
  }
}

// A line nested 100,000 deep is dropped with one sentence; the run goes on.
TEST(StemsCommands, DeepLineIsDroppedAndTheRunGoesOn) {
  StemsFixture f;
  ::testing::internal::CaptureStderr();
  const auto answer = f.separate_now("fake-deep");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, f.folder);
  EXPECT_NE(said.find("stems: a tool's line was not read: nested more than 256 levels deep.\n"), std::string::npos)
      << said;
  const auto events = f.separation_events();
  // The dropped line must not reach the page in any form, so the done event is the one event left.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "done");
  EXPECT_TRUE(f.scope->allowed(f.stem("vocals")));
}

// Once a done line has come, a failing exit status does not undo the result. Compare fake-exit1,
// where no result came before the exit, and fake-done-then-error, where an error reported after
// the done line does make the run fail.
TEST(StemsCommands, ADoneLineThenAFailedExitIsASeparation) {
  StemsFixture f;
  const auto answer = f.separate_now("fake-done-then-fail");
  EXPECT_EQ(text_of(answer), Json(f.folder).dump());
  EXPECT_TRUE(f.stems->allowed.check(f.stem("vocals")).ok());
  EXPECT_EQ(f.run(separations(f.stems))->size(), 1u);
  EXPECT_EQ(f.separation_events().back()["event"], "done");
}

TEST(StemsCommands, Models) {
  StemsFixture f;
  const auto listed = f.run(separation_models(f.studio));
  ASSERT_TRUE(listed) << listed.error();
  // The list reaches the page with the same content as the tool's JSON, without fields being
  // dropped or renamed.
  EXPECT_EQ(*listed, Json::parse(read_all(fakes("rendlo/models.json"))));
  {
    // Each mode sits in a block of its own, so that it has ended before the next one is set.
    ScopedEnv mode("FAKE_RENDLO_MODELS", "unreadable");
    EXPECT_EQ(
        text_of(f.run(separation_models(f.studio))),
        "error: rendlo listed its models unreadably: parse error at line 2, column 22: syntax error while parsing "
        "object separator - unexpected string literal; expected ':'");
  }
  {
    ScopedEnv mode("FAKE_RENDLO_MODELS", "two");
    // Only the beginning is compared here; the rest is the parser's own wording, which the first
    // case already pins in full.
    EXPECT_EQ(text_of(f.run(separation_models(f.studio))).rfind("error: rendlo listed its models unreadably: ", 0), 0u);
  }
  {
    ScopedEnv mode("FAKE_RENDLO_MODELS", "empty");
    EXPECT_EQ(text_of(f.run(separation_models(f.studio))).rfind("error: rendlo listed its models unreadably: ", 0), 0u);
  }
  {
    ScopedEnv mode("FAKE_RENDLO_MODELS", "failing");
    // When the tool fails, its own message is passed on without the words about an unreadable
    // list.
    EXPECT_EQ(text_of(f.run(separation_models(f.studio))), "error: models: the cache is broken");
  }
}

TEST(StemsCommands, Mixing) {
  StemsFixture f;
  ASSERT_TRUE(f.separate_now("fake-4stem"));
  const std::vector<std::string> chosen{f.stem("drums"), f.stem("bass")};
  // Outside the allowed folders, or nothing: no panel.
  EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, false, {f.song}))),
            "error: " + f.song + " is not in a separated folder.");
  EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, false, {}))), "error: No stems to mix.");
  EXPECT_EQ(f.dialogs->asked(), 0u);

  // Cancelled: null, and no tool runs.
  const std::size_t runs = f.uv_runs();
  f.dialogs->save_answers.push_back(std::optional<SaveChoice>());
  EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, false, chosen))), "null");
  EXPECT_EQ(f.dialogs->saved.at(0).title, "Export Mix");
  // The suggestion comes from the chosen stems: "Song - drums.wav" and "Song - bass.wav" give
  // "Song - mix.wav", and the panel opens in their folder.
  EXPECT_EQ(f.dialogs->saved.at(0).file_name, "Song - mix.wav");
  EXPECT_EQ(f.dialogs->saved.at(0).directory, f.folder);
  EXPECT_EQ(f.uv_runs(), runs);

  // A progress line before the done line is no failure.
  const std::string out = f.music / "Backing.wav";
  f.dialogs->save_answers.push_back(std::optional(save_as(out)));
  EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, false, chosen))), Json(out).dump());
  struct stat st {};
  EXPECT_EQ(stat(out.c_str(), &st), 0);
  // A size above 1000 bytes rules out an empty file and one that holds little more than a header.
  EXPECT_GT(st.st_size, 1000);
  // The output path comes first and the stems follow in the order they were chosen, drums before
  // bass.
  EXPECT_NE(read_all(f.uv_log).find("\tmix\t--output\t" + out + "\t" + f.stem("drums") + "\t" + f.stem("bass") + "\n"),
            std::string::npos);

  // In the self-check the mix goes beside the stems without a panel.
  {
    ScopedEnv mode("FAKE_RENDLO_MIX", "nopath");
    EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, true, chosen))),
              Json(f.folder + "/Song - mix.wav").dump());
  }
  {
    ScopedEnv mode("FAKE_RENDLO_MIX", "error");
    EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, true, chosen))),
              "error: The stems differ in length.");
  }
  {
    ScopedEnv mode("FAKE_RENDLO_MIX", "silent");
    EXPECT_EQ(text_of(f.run(mix_stems(f.studio, f.stems, f.dialogs, true, chosen))), "error: mix: out of memory");
  }
  // The two panels are the cancelled one and the one for Backing.wav; the three self-check calls
  // added none.
  EXPECT_EQ(f.dialogs->saved.size(), 2u);
}

TEST(StemsCommands, TranscriptionWithWarningsMerged) {
  StemsFixture f;
  const std::string bass = f.stem("bass");
  // The very same path is accepted further down. What changes in between is the separation, which
  // makes its folder allowed.
  EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, bass, "bass"))),
            "error: " + bass + " is not in a separated folder.");
  ASSERT_TRUE(f.separate_now("fake-4stem"));
  // The folder itself passes the permission check, so it needs a second refusal of its own: a
  // transcription takes one file.
  EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, f.folder, "bass"))),
            "error: " + f.folder + " is not a stem.");
  EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, bass, "-bass"))), "error: Unknown instrument: -bass");
  {
    ScopedEnv missing("STAVEL_TRANSCRIBE_ROOT", f.music.path());
    // A variable that names an unusable folder is reported as an error, with the folder's name,
    // instead of being passed over in silence.
    EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, bass, "bass"))),
              "error: STAVEL_TRANSCRIBE_ROOT names " + f.music.path() + ", which has no pyproject.toml.");
  }
  {
    // Removes the separation's events, under the lock that guards them, so that the seven counted
    // below belong to the transcription alone.
    std::lock_guard lock(f.mutex);
    f.events.clear();
  }
  const auto notes = f.run(transcribe_stem(f.studio, f.stems, bass, "bass"));
  ASSERT_TRUE(notes) << notes.error();
  // The warnings come back inside the answer as one list, so the caller need not gather them from
  // the events. Their order is part of the check.
  EXPECT_EQ((*notes)["warnings"],
            Json::parse(R"(["The tempo drifts after bar 3.", "Some notes lie outside the instrument's range."])"));
  EXPECT_EQ((*notes)["bpm"], 96);
  EXPECT_EQ((*notes)["notes"].size(), 7u);
  const auto events = f.separation_events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].dump(), R"({"event":"progress","stage":"decode"})");
  EXPECT_EQ(events.back()["event"], "done");
  {
    ScopedEnv mode("FAKE_TRANSCRIBE", "quiet");
    EXPECT_EQ((*f.run(transcribe_stem(f.studio, f.stems, bass, "bass")))["warnings"], Json::array({"kept"}));
  }
  {
    ScopedEnv mode("FAKE_TRANSCRIBE", "no-notes");
    // An end without notes is a failure in its own right; it is not turned into an empty list.
    EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, bass, "bass"))),
              "error: The transcription finished without its notes.");
  }
  // Cancelling a separation does not reach a transcription.
  {
    ScopedEnv mode("FAKE_TRANSCRIBE", "hang");
    ScopedEnv pids("FAKE_TRANSCRIBE_PIDS", f.music / "tpids");
    auto running = f.rt->spawn(transcribe_stem(f.studio, f.stems, bass, "bass"));
    // The process id must be on file before the next calls, or the second transcription might
    // arrive before the first has taken its place.
    ASSERT_TRUE(eventually([&] { return pids_in(f.music / "tpids").size() == 1; }));
    EXPECT_EQ(text_of(f.run(transcribe_stem(f.studio, f.stems, bass, "bass"))),
              "error: A transcription is already running.");
    // Separation and transcription are separate jobs. With just a transcription running there is
    // no separation to cancel, so the answer is false.
    EXPECT_EQ(separation_cancel(*f.stems)->dump(), "false");
    EXPECT_TRUE(f.stems->transcription.is_running());
    // What the application's exit does.
    f.stems->cancel_jobs();
    f.stems->finish_jobs(2s);
    EXPECT_EQ(text_of(running.get()), "error: Cancelled.");
    for (int pid : pids_in(f.music / "tpids")) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  }
}

TEST(StemsCommands, HistoryAcrossARestart) {
  StemsFixture f;
  RecordingRevealer revealer;
  ASSERT_TRUE(f.separate_now("fake-4stem"));
  // Allowed here because the separation ran in this session; the same call is refused after the
  // restart below.
  EXPECT_TRUE(reveal_in_finder(*f.stems, revealer, f.stem("vocals")));
  EXPECT_EQ(revealer.shown, (std::vector<std::string>{f.stem("vocals")}));

  f.restart_stems();
  EXPECT_EQ(text_of(reveal_in_finder(*f.stems, revealer, f.stem("vocals"))),
            "error: " + f.stem("vocals") + " is not in a separated folder.");
  // The folder is compared as exact text with the recorded one, so a slash at the end is enough to
  // make it unknown.
  EXPECT_EQ(text_of(f.run(open_separation(f.stems, f.scope, f.folder + "/"))),
            "error: " + f.folder + "/ is not among the separated songs.");
  // Two stems went; the others are what is left of it.
  std::filesystem::remove(f.stem("drums"));
  std::filesystem::remove(f.stem("other"));
  const auto opened = f.run(open_separation(f.stems, f.scope, f.folder));
  ASSERT_TRUE(opened) << opened.error();
  // Opening looks at the files again: four were recorded, two have been removed, and two remain.
  // The length in seconds still comes from the history.
  EXPECT_EQ((*opened)["outputs"].size(), 2u);
  EXPECT_EQ((*opened)["seconds"], 1.5);
  // Opening is also what makes the folder allowed again after a restart, for this command as well
  // as for the asset scope.
  EXPECT_TRUE(reveal_in_finder(*f.stems, revealer, f.folder));
  // Lying under an allowed folder is not enough; a file that does not exist gets the same refusal
  // as one outside.
  EXPECT_EQ(text_of(reveal_in_finder(*f.stems, revealer, f.folder + "/missing.wav")),
            "error: " + f.folder + "/missing.wav is not in a separated folder.");
  EXPECT_TRUE(f.scope->allowed(f.stem("bass")));
  // The shorter list is written back, so the next run starts from what was found on the disk.
  EXPECT_EQ(separate::separations_from_text(read_all(f.data / "separations.json")).at(0).outputs.size(), 2u);

  // Every recorded stem gone: the folder's stems by their names instead.
  f.restart_stems();
  std::filesystem::remove(f.stem("vocals"));
  std::filesystem::remove(f.stem("bass"));
  // This stem was never recorded. It is found by its file name alone, where the part after "Song -
  // " gives the stem's name.
  f.music.write("Song (stems)/Song - piano.wav", "x");
  const auto relisted = f.run(open_separation(f.stems, f.scope, f.folder));
  ASSERT_TRUE(relisted) << relisted.error();
  EXPECT_EQ((*relisted)["outputs"].dump(), R"([{"stem":"piano","path":")" + f.folder + R"(/Song - piano.wav"}])");

  // Moved away: listed, not there, and not opened.
  std::filesystem::rename(f.folder, f.music / "moved");
  // A plain file now stands at the folder's old path, so a check that something exists there would
  // wrongly succeed; it has to be a directory.
  f.music.write("Song (stems)", "now a file");
  EXPECT_EQ((*f.run(separations(f.stems)))[0]["exists"], false);
  EXPECT_EQ(
      text_of(f.run(open_separation(f.stems, f.scope, f.folder))),
      "error: " + f.folder + " is no longer there. It was moved, renamed or deleted, or its disk is not connected.");
  // Forgotten: gone from the file, still allowed in this run.
  EXPECT_TRUE(f.run(forget_separation(f.stems, f.folder)));
  // Forgetting the last entry leaves a valid empty list in the file rather than an empty or
  // deleted file.
  EXPECT_EQ(read_all(f.data / "separations.json"), "[]\n");
}

TEST(StemsCommands, ChooseSeparation) {
  StemsFixture f;
  // An empty optional stands for a panel closed without a choice, which is answered with null and
  // not with an error.
  f.dialogs->open_answers.push_back(std::optional<std::string>());
  EXPECT_EQ(text_of(f.run(choose_separation(f.stems, f.scope, f.dialogs, f.music.path()))), "null");
  const auto& asked = f.dialogs->opened.at(0);
  EXPECT_EQ(asked.title, "Open Stems");
  EXPECT_EQ(asked.message, "Choose a folder of stems, such as \u201cSong (karaoke)\u201d.");
  EXPECT_TRUE(asked.choose_directories);
  EXPECT_FALSE(asked.choose_files);
  EXPECT_EQ(asked.directory, f.music.path());

  const std::string takes = f.music.mkdir("Takes");
  // An audio file alone does not make a folder of stems: this name lacks the " - " part that tells
  // the song from the stem.
  f.music.write("Takes/take one.wav", "x");
  f.dialogs->open_answers.push_back(std::optional(takes));
  EXPECT_EQ(text_of(f.run(choose_separation(f.stems, f.scope, f.dialogs, std::nullopt)))
                .rfind("error: " + takes + " holds no stems", 0),
            0u);
  f.music.write("Takes/Tune - vocals.wav", "x");
  f.dialogs->open_answers.push_back(std::optional(takes));
  EXPECT_EQ(text_of(f.run(choose_separation(f.stems, f.scope, f.dialogs, std::nullopt))),
            R"({"folder":")" + takes + R"(","outputs":[{"stem":"vocals","path":")" + takes +
                R"(/Tune - vocals.wav"}],"opened":0})");
  // The answer above shows opened as 0, while the history entry made by the same call already
  // carries a time.
  EXPECT_GT((*f.run(separations(f.stems)))[0]["opened"].get<std::uint64_t>(), 0u);

  f.dialogs->open_answers.push_back(std::optional<std::string>(f.song));
  EXPECT_EQ(text_of(f.run(choose_song(f.dialogs, f.music.path()))), Json(f.song).dump());
  EXPECT_EQ(f.dialogs->opened.back().title, "Choose a Song");
  // Pins the number of file types offered, so adding or removing one means changing this count
  // too.
  EXPECT_EQ(f.dialogs->opened.back().file_types.size(), 13u);
}

TEST(StemsCommands, AttachStemBesideTheScore) {
  StemsFixture f;
  const std::string score = f.scores.write("Tune.ly", "{ c }");
  // The upper-case extension is deliberate: it must count as audio, and the answer must keep the
  // name as written.
  f.scores.write("take.WAV", "x");
  f.scores.write("notes.txt", "x");
  f.music.write("away.wav", "x");
  // The link lies beside the score but leads out of its folder, so a check of the name alone would
  // let it through.
  symlink((f.music / "away.wav").c_str(), (f.scores / "link.wav").c_str());
  // A folder with an audio extension, to show that the extension is not enough and a real file is
  // needed.
  f.scores.mkdir("sub.wav");
  EXPECT_EQ(text_of(attach_stem(*f.studio, *f.scope, score, "take.WAV")), Json(f.scores / "take.WAV").dump());
  EXPECT_TRUE(f.scope->allowed(f.scores / "take.WAV"));
  // The name has to be a plain file name in the score's own folder. That excludes steps upwards,
  // backslashes and other file types, as well as the link, the folder and the missing file. All of
  // them get the same message.
  for (const std::string name :
       {"../x.wav", "", ".", "..", "a\\b.wav", "notes.txt", "link.wav", "sub.wav", "missing.wav"})
    EXPECT_EQ(text_of(attach_stem(*f.studio, *f.scope, score, name)),
              "error: " + name + " is not a stem beside " + score + ".");
  // The refused link must not have admitted its target on the way.
  EXPECT_FALSE(f.scope->allowed(f.music / "away.wav"));
  // The score's path must be absolute; with a relative one the call ends here even though the
  // stem's name is a good one.
  EXPECT_EQ(text_of(attach_stem(*f.studio, *f.scope, "Tune.ly", "take.WAV")), "error: Expected an absolute path.");
}

TEST(StemsCommands, NewScoreForStemNeverOverwrites) {
  StemsFixture f;
  ASSERT_TRUE(f.separate_now("fake-4stem"));
  const std::string bass = f.stem("bass");
  EXPECT_EQ(text_of(f.run(new_score_for_stem(f.studio, f.stems, f.song, "Bass", "x"))),
            "error: " + f.song + " is not in a separated folder.");
  EXPECT_EQ(text_of(f.run(new_score_for_stem(f.studio, f.stems, f.folder, "Bass", "x"))),
            "error: " + f.folder + " is not a stem.");
  // The name becomes a file name, so the rule is narrow: not empty, no space or dash in front, no
  // dot or slash, no letter such as ß. Inner spaces, digits, underscores and dashes are accepted
  // further down.
  for (const std::string name : {"", " Bass", "-Bass", "bass.ly", "a/b", "Baß"})
    EXPECT_EQ(text_of(f.run(new_score_for_stem(f.studio, f.stems, bass, name, "x"))),
              "error: \u201c" + name + "\u201d cannot name a score.");
  f.music.write("Song (stems)/Bass line.ly", "first");
  // With the plain name and number 2 both taken, the next free number is 3, which the answer below
  // has to show.
  f.music.write("Song (stems)/Bass line 2.ly", "second");
  const std::string text = "\\version \"2.24.0\"\n{ g,4 b, d }";
  const auto opened = f.run(new_score_for_stem(f.studio, f.stems, bass, "Bass line", text));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["file"], f.folder + "/Bass line 3.ly");
  EXPECT_EQ((*opened)["listing"]["folder"], f.folder);
  EXPECT_EQ(read_all(f.folder + "/Bass line 3.ly"), text);
  // The score that was there first keeps its text: a taken name leads to a new number, never to a
  // replaced file.
  EXPECT_EQ(read_all(f.folder + "/Bass line.ly"), "first");
  EXPECT_TRUE(f.run(new_score_for_stem(f.studio, f.stems, bass, "bass_2-take", "y")));

  // Takes away the right to write in the folder, so that creating the score fails with an error
  // from the system instead of one about the name.
  chmod(f.folder.c_str(), 0555);
  if (access(f.folder.c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_EQ(text_of(f.run(new_score_for_stem(f.studio, f.stems, bass, "Vocals", "x"))),
              "error: " + f.folder + "/Vocals.ly: Permission denied (os error 13)");
  }
  // Write permission has to come back, or the files in the folder could not be deleted when the
  // temporary folder is cleaned up.
  chmod(f.folder.c_str(), 0755);
}

}  // namespace
}  // namespace stavel::commands::testing

namespace stavel::commands::testing {
namespace {

// Through the dispatcher: states looked up, arguments read in order.
TEST(StemsCommands, ThroughTheTable) {
  StemsFixture f;
  auto states = std::make_shared<shell::States>();
  states->manage(f.studio);
  states->manage(f.stems);
  states->manage(f.scope);
  auto revealer = std::make_shared<RecordingRevealer>();
  states->manage(
      std::make_shared<CommandPlatform>(CommandPlatform{f.dialogs, nullptr, nullptr, false, revealer, std::nullopt}));
  auto call = [&](const std::string& name, Json args) {
    // The promise is shared with the responder by value, so an answer that arrives after the wait
    // below has given up still finds it alive.
    auto answered = std::make_shared<std::promise<Json>>();
    auto future = answered->get_future();
    shell::dispatch_call(
        stems_command_table(),
        shell::Call{name, std::move(args), nullptr, states,
                    std::make_shared<shell::Responder>([answered](Json e) { answered->set_value(e); })});
    // A command that never answers becomes a failed comparison after 60 seconds instead of a test
    // that hangs.
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : Json("no answer");
  };
  EXPECT_EQ(call("separation_cancel", Json::object()).dump(), R"({"ok":false})");
  EXPECT_EQ(call("separation_status", Json::object())["ok"]["running"], false);
  // The dispatcher adds the names of the argument and the command in front of the decoder's own
  // message, and no separation starts.
  EXPECT_EQ(call("separate", Json{{"request", {{"input", f.song}, {"model", "fake-4stem"}}}}).dump(),
            R"({"err":"invalid args `request` for command `separate`: missing field `format`"})");
  const Json done =
      call("separate", Json{{"request", {{"input", f.song}, {"model", "fake-4stem"}, {"format", "wav"}}}});
  EXPECT_EQ(done.dump(), Json::object({{"ok", f.folder}}).dump());
  // The list is the right shape but holds a number where a path is needed, so it is refused while
  // the arguments are read.
  EXPECT_EQ(
      call("mix_stems", Json{{"files", Json::array({1})}})["err"].get<std::string>().rfind("invalid args `files`", 0),
      0u);
  // Works because the separation above went through the same managed states and left its folder
  // allowed there. A command without a result answers null under "ok".
  EXPECT_EQ(call("reveal_in_finder", Json{{"path", f.stem("vocals")}}).dump(), R"({"ok":null})");
  EXPECT_EQ(revealer->shown.size(), 1u);
  EXPECT_EQ(call("separations", Json::object())["ok"].size(), 1u);
  // Forgetting a folder that was never recorded is a success, so repeating the command does no
  // harm.
  EXPECT_EQ(call("forget_separation", Json{{"folder", "/nowhere"}}).dump(), R"({"ok":null})");
}

}  // namespace
}  // namespace stavel::commands::testing
