/*
 * Drives the compile service end to end with the installed LilyPond: edits while typing, include
 * roots, shared exports, playback data and changes on disk. The Service fixture plays the
 * surrounding program: its hooks supply the score list, unsaved texts, paths and watched root from
 * plain members, and they collect the events and file reports that come back. Hooks may run on
 * runtime threads, so they take one mutex around the members they share with the tests. Tests that
 * wait for background work poll finished() for a bounded number of rounds.
 */
#include "stavel/engrave/compile_service.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <set>
#include <thread>

#include "stavel/base/runtime.hpp"
#include "stavel/engrave/files.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

// A compile service on the real LilyPond, recording its events.
struct Service {
  // Stopped first at the end, so no task outlives the members its hooks use.
  std::unique_ptr<base::Runtime> runtime = std::make_unique<base::Runtime>(4);
  base::Runtime& rt = *runtime;
  TempDir scores;
  TempDir work;
  std::shared_ptr<SharedSearchPath> search = std::make_shared<SharedSearchPath>("/usr/bin:/bin");
  std::shared_ptr<LiveState> live_state = std::make_shared<LiveState>();
  std::optional<std::string> lilypond_path;
  std::atomic<bool> missing{false};
  std::mutex mutex;
  std::vector<CompileEvent> events;
  std::shared_ptr<CompileService> service;
  PathState paths;
  std::vector<std::vector<FileChange>> reported;
  std::optional<std::string> watched;

  // The warm workers' clock; it stands still until a test moves it on.
  std::shared_ptr<std::atomic<long>> skew = std::make_shared<std::atomic<long>>(0);

  explicit Service(std::optional<std::string> runtime = std::nullopt) {
    // Here runtime is the constructor's parameter, the folder of runtime files, and hides the
    // member of the same name; the executor is therefore reached through rt. The clock holds its
    // own reference to skew and reads it as whole seconds, so storing 100 moves it from 0 s to 100
    // s.
    auto accelerator = std::make_shared<Accelerator>(
        runtime, search, [s = skew] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); });
    auto compiler = std::make_shared<Compiler>(work.path(), search, accelerator);
    CompileServiceHooks hooks;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
    // the hook has to stay alive while a listing is under way.
    hooks.score_list = [this]() -> Task<std::vector<std::string>> {
      FolderListing listing = co_await scan_folder(scores.path());
      std::vector<std::string> out;
      for (auto& f : listing.files) out.push_back(f.path);
      co_return out;
    };
    hooks.event_sink = [this](CompileEvent e) {
      // Remembers whether the latest outcome found no LilyPond, which the missing_lilypond hook
      // hands back to the service. A started event leaves the flag as it was. This has to happen
      // before the event is moved into the list.
      if (auto* o = std::get_if<CompileOutcome>(&e)) missing = o->state == CompileState::NoLilypond;
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
    hooks.lilypond_path = [this] { return lilypond_path; };
    hooks.unsaved_texts = [this] { return std::optional<base::PathTextMap>(live_state->unsaved_texts()); };
    hooks.missing_lilypond = [this] { return missing.load(); };
    hooks.path_state = [this] {
      std::lock_guard lock(mutex);
      return paths;
    };
    hooks.files_changed = [this](std::vector<FileChange> changes) {
      std::lock_guard lock(mutex);
      reported.push_back(std::move(changes));
    };
    hooks.watched_root = [this] {
      std::lock_guard lock(mutex);
      return watched;
    };
    service = std::make_shared<CompileService>(rt.executor(), compiler, search, std::move(hooks));
    service->set_temp_base(work.path());
  }
  // Shutdown is a coroutine and needs the runtime, so it comes before the reset. Members are
  // destroyed in reverse order, which would leave the runtime, declared first, until last; the
  // explicit reset stops it while the mutex, the events and the folders still exist.
  ~Service() {
    rt.block_on(service->shutdown());
    runtime.reset();
  }

  // Copies the outcomes out under the lock, in order of arrival and without the started events, so
  // a test can look at them while more come in. It takes the mutex itself and must not be called
  // with the lock held.
  std::vector<CompileOutcome> finished() {
    std::lock_guard lock(mutex);
    std::vector<CompileOutcome> out;
    for (auto& e : events)
      if (auto* o = std::get_if<CompileOutcome>(&e)) out.push_back(*o);
    return out;
  }
  std::optional<CompileOutcome> compile(const std::string& root) {
    // The lambda captures nothing and takes the service and the root as parameters, because
    // parameters are copied into the coroutine's frame while captures would stay in this temporary
    // lambda.
    return rt.block_on([](std::shared_ptr<CompileService> s, std::string r) -> Task<std::optional<CompileOutcome>> {
      co_return co_await s->request_job(std::move(r));
    }(service, root));
  }
  std::optional<PdfOutcome> export_pdf(const SharedExport& job) { return rt.block_on(job->wait()); }
};

// Collects the distinct point-and-click links of the given pages. Being a set, it counts a source
// place once even if several drawn signs link to it, so its size tells how many notes the engraved
// text had.
std::set<std::string> links_in(const std::vector<std::string>& pages) {
  static const re2::RE2 link("(textedit://[^\"]+)");
  std::set<std::string> out;
  for (const auto& svg : pages) {
    re2::StringPiece in(svg);
    std::string one;
    while (re2::RE2::FindAndConsume(&in, link, &one)) out.insert(one);
  }
  return out;
}

// Puts its notes on one line, each at a column of its own: notes(20) gives 20 different links and
// notes(5) gives 5. That lets a test tell from the count which text an outcome belongs to.
std::string notes(int count) {
  std::string music = "\\version \"2.24.0\"\n{ ";
  for (int i = 0; i < count; ++i) music += "c'4 ";
  return music + "}\n";
}

TEST(CompileService, TypingLeadsToOneRunningAndOneWaitingCompileAndTheLastText) {
  Service s;
  const std::string root = s.scores.write("song.ly", notes(1));
  auto live = std::make_shared<LivePreview>(s.rt.executor(), s.service, s.live_state);
  base::Guarded<PathState> paths(PathState{s.scores.path(), {}, std::nullopt});
  // Twenty edits 100 ms apart take about two seconds, so newer text can arrive while older text is
  // still being engraved.
  for (int i = 1; i <= 20; ++i) {
    live->note_edited_text(paths, root, notes(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Wait until the outcome of the last text arrives.
  std::optional<CompileOutcome> last;
  // At most 600 rounds of 50 ms, about 30 seconds. Outcomes of earlier texts have fewer than 20
  // links and are passed over.
  for (int i = 0; i < 600 && !last; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& o : s.finished())
      if (links_in(o.svg).size() == 20) last = o;
  }
  ASSERT_TRUE(last) << "no outcome with the last text";
  EXPECT_EQ(last->state, CompileState::Ok);
  // Unsaved text is engraved from copies in a sources folder; a link that still named a copy would
  // lead the user away from the real score.
  for (const auto& link : links_in(last->svg)) EXPECT_EQ(link.find("/sources/"), std::string::npos);
  // Started and finished alternate: never two compiles of the root at once.
  std::lock_guard lock(s.mutex);
  bool running = false;
  // While running is false the next event must be a start, and while it is true it must be an
  // outcome. Two starts or two outcomes in a row make both sides equal and fail here.
  for (const auto& e : s.events) {
    const bool started = std::holds_alternative<CompileStarted>(e);
    EXPECT_NE(started, running);
    running = started;
  }
  live->shutdown();
}

TEST(CompileService, IncludeFilesResolveToTheLatestRoot) {
  Service s;
  const std::string a = s.scores.write("a.ly", "\\include \"part.ily\"\n{ \\tune }\n");
  const std::string b = s.scores.write("b.ly", "\\include \"part.ily\"\n{ \\tune \\tune }\n");
  const std::string part = s.scores.write("part.ily", "tune = { c'4 }\n");
  const std::string lone = s.scores.write("lone.ily", "x = { d'4 }\n");
  auto resolve = [&](const std::string& f) { return s.rt.block_on(s.service->resolve_root(f)); };
  EXPECT_EQ(resolve(a), a);
  EXPECT_EQ(resolve(part), a);  // folder order without a latest root
  // Both scores include part.ily. Compiling b.ly makes it the latest root, which then wins over
  // a.ly, the first in folder order.
  s.compile(b);
  EXPECT_EQ(resolve(part), b);
  EXPECT_EQ(resolve(lone), std::nullopt);

  // A file that no score includes still gets an outcome, both returned to the caller and sent as
  // an event, with the requested file as its root_file. The count is taken beforehand because the
  // compile of b.ly has already left an outcome.
  const std::size_t before = s.finished().size();
  auto outcome = s.rt.block_on(s.service->compile_request_task(lone));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, CompileState::NoRoot);
  EXPECT_EQ(outcome->root_file, lone);
  const auto finished = s.finished();
  ASSERT_EQ(finished.size(), before + 1);
  EXPECT_EQ(finished.back().state, CompileState::NoRoot);
}

TEST(CompileService, ExportsAreSharedUntilTheNextPreview) {
  Service s;
  const std::string root = s.scores.write("song.ly", notes(4));
  // Neither job is awaited before the second call, so that call has to join an export that may
  // still be running and get the same object.
  auto first = s.service->spawn_export_job(root);
  auto second = s.service->spawn_export_job(root);
  EXPECT_EQ(first, second);
  auto one = s.export_pdf(first), two = s.export_pdf(second);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->state, PdfState::Ok);
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].name, "song.pdf");
  EXPECT_EQ(one->files[0].bytes, two->files[0].bytes);  // one LilyPond run, one buffer
  EXPECT_TRUE(one->files[0].bytes->starts_with("%PDF"));
  EXPECT_EQ(s.service->spawn_export_job(root), first);  // still cached

  // A preview of the root ends the sharing even though the file on disk has not changed; the next
  // export is a new job.
  s.compile(root);
  auto after = s.service->spawn_export_job(root);
  EXPECT_NE(after, first);
  ASSERT_TRUE(s.export_pdf(after));
  // No temporary folder is left behind by the exports.
  for (const auto& e : std::filesystem::directory_iterator(s.work.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("stavel-studio-pdf-")) << e.path();

  const auto json = pdf_outcome_json(*one);
  ASSERT_TRUE(json);
  // The beginning is compared as text, so the order of the keys counts: state, rootFile, files,
  // and in each file name before data.
  EXPECT_TRUE(json->starts_with("{\"state\":\"ok\",\"rootFile\":\"" + root +
                                "\",\"files\":[{\"name\":\"song.pdf\",\"data\":\"JVBER"));
}

TEST(CompileService, FailedExportsAreNotCached) {
  Service s;
  const std::string root = s.scores.write("bad.ly", "\\version \"2.24.0\"\n{ c'4 \\nosuch }\n");
  auto job = s.service->spawn_export_job(root);
  auto outcome = s.export_pdf(job);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, PdfState::Failed);
  EXPECT_GE(outcome->error_count, 1u);
  // Asking again has to give a new job, or the export would go on reporting the old errors after
  // the score was mended.
  EXPECT_NE(s.service->spawn_export_job(root), job);
}

TEST(CompileService, MissingLilyPondThenFound) {
  Service s;
  const std::string root = s.scores.write("song.ly", notes(2));
  // A configured path is taken at its word: if nothing is there, the outcome is NoLilypond,
  // although the search path holds other folders.
  s.lilypond_path = s.scores / "no/lilypond";
  auto outcome = s.compile(root);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, CompileState::NoLilypond);
  EXPECT_EQ(outcome->message,
            "The configured LilyPond path \"" + s.scores / "no/lilypond" + "\" is not an executable file.");
  std::string json;
  ASSERT_TRUE(write_compile_outcome(*outcome, json));
  EXPECT_TRUE(json.starts_with("{\"state\":\"no-lilypond\""));

  // With the configured path cleared, the ready status tells the service which LilyPond to use.
  // Its folder, /usr/bin, has to stand first in the search path. The missing_lilypond hook still
  // answers true at this point, from the outcome above.
  s.lilypond_path.reset();
  LilyPondStatus ready;
  ready.state = LilyPondState::Ready;
  ready.path = "/usr/bin/lilypond";
  s.service->update_child_path(ready);
  EXPECT_EQ(s.search->get().substr(0, 9), "/usr/bin:");
  // The latest root compiles again by itself.
  for (int i = 0; i < 600 && s.finished().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.finished().size(), 2u);
  EXPECT_EQ(s.finished().back().state, CompileState::Ok);
}

TEST(CompileService, MidiDataAndPlaybackTiming) {
  const std::string runtime = STAVEL_RUNTIME_DIR;
  // The timing depends on settings.ly from the runtime folder, so without that file there is
  // nothing to check.
  if (!std::filesystem::exists(runtime + "/settings.ly")) GTEST_SKIP() << "no runtime settings.ly";
  Service s(runtime);
  const std::string with_midi = s.scores.write("with.ly",
                                               "\\version \"2.24.0\"\n\\score {\n  \\new Staff = \"Flute\" { c'4 d' e' "
                                               "f' | g'1 }\n  \\layout { }\n  \\midi { }\n}\n");
  const std::string without = s.scores.write("without.ly", notes(4));
  auto played = s.compile(with_midi);
  ASSERT_TRUE(played);
  ASSERT_EQ(played->state, CompileState::Ok);
  ASSERT_TRUE(played->midi_data);
  EXPECT_TRUE(played->midi_data->starts_with("MThd"));
  ASSERT_TRUE(played->timing);
  const auto links = links_in(played->svg);
  // Four quarter notes and a whole note make five events, and the bar check divides them into two
  // bars. Each event's href must be one of the links in the pages, so that a sounding note can be
  // matched with its drawn one.
  EXPECT_EQ(played->timing->events.size(), 5u);
  for (const auto& event : played->timing->events) {
    ASSERT_TRUE(event.contains("href"));
    EXPECT_TRUE(links.contains(event["href"].get<std::string>())) << event.dump();
  }
  EXPECT_GE(played->timing->bars.size(), 2u);

  auto silent = s.compile(without);
  ASSERT_TRUE(silent);
  // Without a \midi block both fields stay empty, and the JSON leaves their keys out instead of
  // writing null.
  EXPECT_FALSE(silent->midi_data);
  EXPECT_FALSE(silent->timing);
  std::string json;
  ASSERT_TRUE(write_compile_outcome(*silent, json));
  EXPECT_EQ(json.find("\"midiData\""), std::string::npos);
  EXPECT_EQ(json.find("\"timing\""), std::string::npos);
}

// LilyPond reads the settings option as Scheme, so a program installed
// under a folder with a space in its name must still preview.
TEST(CompileService, RuntimeFolderWithASpacePreviews) {
  const std::string runtime = STAVEL_RUNTIME_DIR;
  if (!std::filesystem::exists(runtime + "/settings.ly")) GTEST_SKIP() << "no runtime settings.ly";
  TempDir install;
  const std::string copied = install.path() + "/Stavel Studio/runtime";
  std::filesystem::create_directories(copied);
  std::filesystem::copy(runtime, copied, std::filesystem::copy_options::recursive);
  Service s(copied);
  const std::string root = s.scores.write(
      "song.ly", "\\version \"2.24.0\"\n\\score {\n  { c'4 d' e' f' }\n  \\layout { }\n  \\midi { }\n}\n");
  for (int round = 0; round < 2; ++round) {  // the first may be cold, the second warm
    auto outcome = s.compile(root);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, CompileState::Ok) << outcome->message.value_or("");
    // Timing serves as the sign that settings.ly was read; an Ok state alone would not show it.
    EXPECT_TRUE(outcome->timing) << "the settings were not read";
  }
}

// A warm request that would hold newer text back for long is cut short: an
// edit that makes the score loop for ever is followed by one that mends it,
// and the mended text comes out (on a fresh worker) well before the loop's
// time-out, without an outcome for the loop.
TEST(CompileService, NewerTextCutsAWarmRequestThatWouldHoldItBackShort) {
  const std::string runtime = STAVEL_RUNTIME_DIR;
  if (!std::filesystem::exists(runtime + "/worker.scm")) GTEST_SKIP() << "no runtime worker.scm";
  Service s(runtime);
  const std::string root = s.scores.write("song.ly", notes(2));
  auto first = s.compile(root);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->state, CompileState::Ok);
  // A message can carry the notice that an accelerated run was repeated plainly. The test is about
  // a warm request, so it goes on only without one.
  ASSERT_FALSE(first->message) << *first->message;

  auto live = std::make_shared<LivePreview>(s.rt.executor(), s.service, s.live_state);
  base::Guarded<PathState> paths(PathState{s.scores.path(), {}, std::nullopt});
  // The worker engraves in the request's work folder; the mark says the loop runs.
  live->note_edited_text(paths, root,
                         "\\version \"2.24.0\"\n"
                         "#(begin (with-output-to-file \"looping\" (lambda () (display 1))) (let loop () (loop)))\n"
                         "{ c'4 }\n");
  // Searches the whole work tree, since the test does not know the request's folder. The tree
  // changes meanwhile, so the forms with an error code are used: an entry that vanishes ends this
  // round and the caller tries again, where a throwing iterator would end the test.
  const auto looping = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(s.work.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "looping") return true;
    return false;
  };
  for (int i = 0; i < 600 && !looping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(looping());
  *s.skew = 100;  // the loop has outrun the last request by far
  // Sent only after the mark was seen and the clock was moved on, so the service finds a request
  // that is running and, by that clock, has taken 100 seconds. The test itself does not wait that
  // long.
  live->note_edited_text(paths, root, notes(5));

  std::optional<CompileOutcome> mended;
  for (int i = 0; i < 600 && !mended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& o : s.finished())
      if (links_in(o.svg).size() == 5) mended = o;
  }
  ASSERT_TRUE(mended) << "no outcome with the mended text";
  EXPECT_EQ(mended->state, CompileState::Ok);
  EXPECT_FALSE(mended->message) << *mended->message;
  EXPECT_EQ(s.finished().size(), 2u);  // the first compile's and the mended text's
  live->shutdown();
}

TEST(CompileService, ChangesOnDiskAreFilteredAndRecompileTheWatchedScore) {
  Service s;
  const std::string root = s.scores.write("song.ly", notes(3));
  s.paths.open_folder = s.scores.path();
  s.watched = root;
  // The second change lies outside the open folder and has to be missing from the report. The flag
  // true asks for a compile of the watched score as well.
  s.service->on_watch_event({{root, true}, {"/elsewhere/x.ly", false}}, true);
  for (int i = 0; i < 600 && s.finished().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.finished().size(), 1u);
  EXPECT_EQ(s.finished()[0].root_file, root);
  ASSERT_EQ(s.reported.size(), 1u);
  EXPECT_EQ(s.reported[0], (std::vector<FileChange>{{root, true}}));

  // Without an open folder only the files opened one by one count; nothing
  // kept means no report, and no recompile without the flag.
  s.paths.open_folder.reset();
  s.paths.open_files = {"/t/alone.ly"};
  s.service->on_watch_event({{root, true}}, false);
  // The opened file is /t/alone.ly and the event says /t//alone.ly: the two must match in spite of
  // the doubled slash, yet the report keeps the spelling of the event. The call before it names a
  // file no longer covered, so it adds no report.
  s.service->on_watch_event({{"/t//alone.ly", false}}, false);
  ASSERT_EQ(s.reported.size(), 2u);
  EXPECT_EQ(s.reported[1], (std::vector<FileChange>{{"/t//alone.ly", false}}));
  // Half a second gives a wrongly started compile time to show up; the count must still be the one
  // from before.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.finished().size(), 1u);
}

TEST(PlaybackTiming, ReadsTheFirstScoreOnly) {
  // The second score's values, the 9s, must not appear, nor may its staves fill the gap in the
  // first. Lyrics whose first element is not an array are taken as none, without spoiling the
  // rest.
  const auto t = read_playback_timing(R"([{"events":[1],"bars":[2]},{"events":[9],"bars":[9],"staves":[9]}])",
                                      std::string(R"([{"not":"an array"}])"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->events, std::vector<Json>{Json(1)});
  EXPECT_TRUE(t->staves.empty());
  EXPECT_TRUE(t->lyrics.empty());
  // Events and bars are both required: events alone give nothing, just like an empty list or text
  // that is not JSON. Staves and lyrics may be missing, as above.
  EXPECT_EQ(read_playback_timing(R"([{"events":[]}])", std::nullopt), std::nullopt);
  EXPECT_EQ(read_playback_timing("[]", std::nullopt), std::nullopt);
  EXPECT_EQ(read_playback_timing("not json", std::nullopt), std::nullopt);
  // Empty arrays count as present, so this score is accepted where the one without bars was not.
  // The lyrics text is an array of arrays, and its first element holds the one entry.
  const auto words = read_playback_timing(R"([{"events":[],"bars":[],"staves":[{"name":"a"}]}])",
                                          std::string(R"([[{"at":0,"text":"la"}]])"));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->lyrics.size(), 1u);
  EXPECT_EQ(words->staves.size(), 1u);
}

}  // namespace
}  // namespace stavel::engrave
