/*
 * Runs a fake separation tool as real child processes through run_tool_job and checks what comes
 * back: the stream of events, the final result and the processes that remain. A job runs on the
 * fixture's runtime and sends its events to a catcher, which stores them under a mutex, while the
 * test thread polls them through locked readers. Tests that cancel first wait for the tool to
 * report itself, then cancel through the slot, then take the future's value. That value has to be
 * there before the last events and the slot are judged.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fakes.hpp"
#include "stavel/base/runner.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/separate/jobs.hpp"
#include "stavel/testing/memory.hpp"

namespace stavel::separate::testing {
namespace {

using namespace std::chrono_literals;

// Member order matters: slot takes its executor from rt, and song is written into dir, so rt and
// dir have to be built first.
struct JobFixture {
  TempDir dir;
  base::Runtime rt{2};
  // The 500 ms are the time a cancelled tool gets before it is killed; the test of the stubborn
  // tool measures against this number.
  JobSlot slot{rt.executor(), 500ms};
  std::mutex mutex;
  std::vector<Json> events;
  std::string song = write_song(dir);

  // The callback keeps a pointer to the fixture and is called while the test thread may be reading
  // events, hence the lock. The fixture has to outlive the job.
  ToolEvents catcher() {
    return [this](const Json& value, std::string_view) {
      std::lock_guard lock(mutex);
      events.push_back(value);
    };
  }
  std::vector<std::string> args(const std::string& model) {
    return {"separate", song, "--model", model, "--format", "wav"};
  }
  // Returns at once, so a test can watch or cancel the job while it runs; run() is the blocking
  // form.
  std::future<Result<Json>> start(const std::string& model) {
    return rt.spawn(run_tool_job(kSeparationJob, slot, fake_rendlo(), args(model), catcher()));
  }
  Result<Json> run(const std::string& model) { return start(model).get(); }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("event", "?"));
    return out;
  }
  // Hands out a copy, because a reference into the vector could dangle once the catcher appends
  // another event. Before the first event it gives a default Json.
  Json last_event() {
    std::lock_guard lock(mutex);
    return events.empty() ? Json() : events.back();
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

TEST(ToolJob, EventsInOrderAndWarningsInTheResult) {
  JobFixture f;
  auto done = f.run("fake-4stem");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"status", "progress", "warning", "progress", "progress", "done"}));
  // The text of the warning event is collected into the final result as well as being sent as an
  // event.
  EXPECT_EQ((*done)["warnings"], Json::array({"The song is quiet."}));
  EXPECT_EQ((*done)["outputs"].size(), 4u);
  EXPECT_FALSE(f.slot.is_running());
  // cancel() tells whether there was a job to stop: false here after the end, true in the tests
  // below that cancel a running one.
  EXPECT_FALSE(f.slot.cancel());
}

TEST(ToolJob, Outcomes) {
  struct Case {
    std::string model;
    std::string result;  // "ok" or the failure
    std::string last;    // the last event's message, when the run made one
  };
  // Going by the fakes' names, the later of "done" and "error" decides, and a "done" outweighs a
  // failing exit. An exit without either gives a message built from the exit status, which is also
  // sent as an event.
  const Case cases[] = {
      {"fake-done-then-error", "The model ran out of memory.", ""},
      {"fake-error-then-done", "ok", ""},
      {"fake-done-then-fail", "ok", ""},
      {"fake-exit1", "rendlo ended without a result (exit status: 1).",
       "rendlo ended without a result (exit status: 1)."},
      {"fake-binary", "ok", ""},
      {"no-such-model", "Unknown model no-such-model.", ""},
  };
  for (const Case& c : cases) {
    JobFixture f;
    auto result = f.run(c.model);
    EXPECT_EQ(result ? "ok" : result.error(), c.result) << c.model;
    // An empty `last` means that the event is not checked, not that none was sent.
    if (!c.last.empty()) {
      EXPECT_EQ(f.last_event()["message"], c.last) << c.model;
      EXPECT_EQ(f.last_event()["cancelled"], false) << c.model;
    }
  }
  // Unreadable lines are skipped and the reading goes on past a full pipe.
  JobFixture f;
  ASSERT_TRUE(f.run("fake-binary"));
  // The exact count shows that no readable line was lost or delivered twice.
  EXPECT_EQ(f.event_count(), 2001u);
}

TEST(ToolJob, OneAtATimeAndCancelledWithItsChildren) {
  JobFixture f;
  const std::string pids = f.dir / "pids";
  // Set before the start, so that the tool finds the variable in the environment it inherits.
  ScopedEnv env("FAKE_RENDLO_PIDS", pids);
  const std::string log = f.dir / "uv.log";
  ScopedEnv uv_log("FAKE_UV_LOG", log);
  auto running = f.start("fake-hang");
  // Waiting for the first event and both process ids makes sure the cancel below meets a tool that
  // is fully up, with its child.
  ASSERT_TRUE(eventually([&] { return f.event_count() == 1 && pids_in(pids).size() == 2; }));
  EXPECT_TRUE(f.slot.is_running());

  // The busy test comes before any start.
  EXPECT_EQ(f.run("fake-4stem").error(), "A separation is already running.");
  // Read before the transcription starts: the one line belongs to the first job, and a second
  // would mean the refused run had started uv.
  const std::string logged = read_all(log);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);

  // Another slot is free: a transcription may run beside it.
  JobSlot other(f.rt.executor());
  const std::string stem = write_song(f.dir, "Song - bass.wav");
  auto transcribed =
      f.rt.spawn(run_tool_job(kTranscriptionJob, other, fake_transcriber(),
                              {"transcribe", stem, "--instrument", "bass"}, [](const Json&, std::string_view) {}));
  EXPECT_TRUE(transcribed.get());

  EXPECT_TRUE(f.slot.cancel());
  EXPECT_EQ(running.get().error(), "Cancelled.");
  EXPECT_EQ(f.last_event(), Json::parse(R"({"event":"error","message":"Cancelled.","cancelled":true})"));
  for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_FALSE(f.slot.is_running());
}

TEST(ToolJob, AToolThatIgnoresTermIsKilled) {
  JobFixture f;
  const std::string pids = f.dir / "pids";
  ScopedEnv env("FAKE_RENDLO_PIDS", pids);
  auto running = f.start("fake-stubborn");
  ASSERT_TRUE(eventually([&] { return f.event_count() == 1 && pids_in(pids).size() == 2; }));
  // Taken before the cancel so that the measured time covers the slot's whole 500 ms; the check
  // asks for 450 ms to leave some room.
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.slot.cancel());
  EXPECT_EQ(running.get().error(), "Cancelled.");
  // Not before the grace time: SIGTERM alone did not end it.
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled_at, 450ms);
  for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
}

// Tools that misbehave the way real programs do: each run ends, leaves no
// process behind and keeps its memory bounded.
TEST(ToolJob, MisbehavingToolsEndAndLeaveNothing) {
  // Orphaned descendants of a tool then become children of this process instead of init's, as the
  // Linux child subreaper setting works.
  base::become_child_subreaper();
  struct Case {
    std::string model;
    bool cancel;         // cancelled once its child runs
    std::string result;  // "ok", or how the failure starts
  };
  const Case cases[] = {
      {"fake-helper", false, "ok"},    {"fake-setsid", false, "ok"},      {"fake-term-child", true, "Cancelled."},
      {"fake-long-line", false, "ok"}, {"fake-err-flood", false, "eeee"},
  };
  for (const Case& c : cases) {
    JobFixture f;
    const std::string pids = f.dir / "pids";
    ScopedEnv env("FAKE_RENDLO_PIDS", pids);
    // Resets the peak for each case, so that one tool's memory use does not hide or inflate the
    // next one's.
    stavel::testing::reset_peak_memory();
    const long before = stavel::testing::peak_memory_mb();
    const auto started = std::chrono::steady_clock::now();
    auto running = f.start(c.model);
    if (c.cancel) {
      ASSERT_TRUE(eventually([&] { return f.event_count() == 1 && pids_in(pids).size() == 1; })) << c.model;
      EXPECT_TRUE(f.slot.cancel());
    }
    // A bounded wait turns a hanging tool into a failure that names its model; get() alone would
    // block the test run.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << c.model << " did not end";
    const Result<Json> result = running.get();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const long peak = stavel::testing::peak_memory_mb() - before;
    std::printf("%s: ended in %.1f s, peak memory +%ld MB\n", c.model.c_str(), took.count(), peak);
    // The error is cut to the length of the expected text, so "eeee" matches the start of a much
    // longer flood.
    EXPECT_EQ(result ? "ok" : result.error().substr(0, c.result.size()), c.result) << c.model;
    if (!result) {
      EXPECT_LE(result.error().size(), 5000u) << c.model;
    }
    if (c.model == "fake-long-line") {
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["warnings"], Json::array({"The tool wrote a line too long to read; it was left out."}));
    }
    EXPECT_LT(peak, 100) << c.model;
    for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.model << " left " << pid;
    EXPECT_FALSE(f.slot.is_running());
  }
}

TEST(ToolJob, UvThatCannotStart) {
  JobFixture f;
  UvProject project = fake_rendlo();
  project.uv = f.dir / "missing-uv";
  auto result = f.rt.spawn(run_tool_job(kSeparationJob, f.slot, project, f.args("fake-4stem"), f.catcher())).get();
  EXPECT_EQ(result.error(), "uv did not start: No such file or directory (os error 2)");
  EXPECT_FALSE(f.slot.is_running());
  // A tool that never started sends no error event; the failure is found in the result alone,
  // unlike "fake-exit1" above.
  EXPECT_EQ(f.event_count(), 0u);
}

}  // namespace
}  // namespace stavel::separate::testing
