/*
 * Runs WarmCompiler against small shell scripts that play the worker, and checks which kind and
 * text of failure each sort of misbehaviour gives. Stand writes a script, starts it and sends
 * requests, blocking on its own runtime until each has a result. A worker announces itself with
 * READY, then reads a request line on standard input and answers with DONE and that request's
 * number. The later tests send several requests to one worker, because the outcome depends on what
 * it has done before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "stavel/base/runtime.hpp"
#include "stavel/engrave/warm_compiler.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using Kind = WarmFailure::Kind;
using testing::TempDir;

// Stand-in workers speak the protocol's lines on descriptor 3 from a shell.
struct Stand {
  base::Runtime rt{2};
  TempDir dir;
  // Counts scripts and work folders together, so no two names in the temporary folder clash.
  int scripts = 0;

  std::shared_ptr<WarmCompiler> start(const std::string& body) {
    const std::string program = dir.write("worker-" + std::to_string(++scripts), "#!/bin/sh\n" + body + "\n");
    // The script is executed directly, which needs the execute bit.
    chmod(program.c_str(), 0755);
    return start_program(program);
  }
  std::shared_ptr<WarmCompiler> start_program(const std::string& program) {
    base::ChildSpec spec;
    spec.program = program;
    spec.cwd = dir.path();
    spec.stdin_mode = base::Stdio::Pipe;
    spec.stdout_mode = base::Stdio::Null;
    spec.stderr_mode = base::Stdio::Pipe;
    spec.new_process_group = true;
    spec.kill_on_drop = false;
    return WarmCompiler::start(rt.executor(), std::move(spec), [] { return std::chrono::steady_clock::now(); });
  }
  Result<WarmRun, WarmFailure> request(const std::shared_ptr<WarmCompiler>& worker, std::uint64_t ms = 20000,
                                       std::function<bool()> cancelled = {}) {
    const std::string work = dir.mkdir("work-" + std::to_string(++scripts));
    return rt.block_on(WarmCompiler::request(worker, dir / "in.ly", work, ms, std::move(cancelled)));
  }
};

// The loop answers until standard input closes. It cuts the number out of the request by dropping
// the opening parenthesis and then everything from the first space, so a line that starts with
// "(12 " is answered with DONE 12 0.
constexpr const char* kServe =
    "printf 'READY\\n' >&3\n"
    "while read -r line; do n=${line#(}; n=${n%% *}; printf 'DONE %s 0\\n' \"$n\" >&3; done";

// Callers branch on these kinds: a request's time-out is the score's
// outcome, a worker that exits is started again, any other failure keeps
// its key from being used again.
TEST(WarmFailure, EachWayAWorkerFailsHasItsKindAndItsText) {
  Stand s;
  struct Case {
    const char* name;
    std::string body;  // empty: the program does not exist
    std::uint64_t ms;
    Kind kind;
    std::string text;
  } cases[] = {
      {"another first line", "printf 'HELLO\\n' >&3; exec sleep 30", 20000, Kind::Unsupported,
       "Unsupported warm compiler"},
      {"exits during the request", "printf 'READY\\n' >&3; read -r line; printf 'gone' >&2; exit 0", 20000,
       Kind::Exited, "Warm compiler exited. gone"},
      {"answers another request", "printf 'READY\\n' >&3; read -r line; printf 'DONE 7 0\\n' >&3; exec sleep 30", 20000,
       Kind::UnexpectedReply, "Warm compiler failed: DONE 7 0"},
      {"a reply too long", "printf 'READY\\n' >&3; read -r line; printf '%0400d\\n' 0 >&3; exec sleep 30", 20000,
       Kind::InvalidReply, "Invalid warm compiler response"},
      {"runs out of time", "printf 'READY\\n' >&3; read -r line; exec sleep 30", 300, Kind::RequestTimedOut,
       "Warm compiler timed out"},
      {"cannot start", "", 20000, Kind::Io, "No such file or directory (os error 2)"},
  };
  // The long limit of 20000 ms keeps a time-out from hiding the failure under test; only the
  // time-out case uses 300 ms, against a sleep of 30 seconds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting a missing program still returns a worker; the error comes out of the first request.
    auto worker = c.body.empty() ? s.start_program(s.dir / "missing") : s.start(c.body);
    const auto run = s.request(worker, c.ms);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, c.kind);
    EXPECT_EQ(run.error().text, c.text);
    worker->stop();
  }
}

TEST(WarmFailure, CancelledBeforeSendingAndStoppedAreTheirOwnKinds) {
  Stand s;
  auto worker = s.start(kServe);
  const auto unsent = s.request(worker, 20000, [] { return true; });
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().kind, Kind::Cancelled);
  EXPECT_FALSE(worker->failure()) << "a request not sent leaves the worker sound";
  // The same worker must still serve after the cancelled request.
  ASSERT_TRUE(s.request(worker).ok());

  worker->stop();
  const auto stopped = s.request(worker);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, Kind::Stopped);
  EXPECT_EQ(stopped.error().text, "Warm compiler stopped");
}

// Only a worker that exits after it has served a request was ended from
// outside; one that exits on its first request does so by itself.
TEST(WarmFailure, AnExitAfterServingIsToldApartFromAnExitOnTheFirstRequest) {
  Stand s;
  // Answers one request, then exits on reading the second, so the exit falls within a request and
  // not between two.
  const std::string serve_once =
      "printf 'READY\\n' >&3\nread -r line; n=${line#(}; n=${n%% *}; printf 'DONE %s 0\\n' \"$n\" >&3\n"
      "read -r line; exit 0";
  auto served = s.start(serve_once);
  ASSERT_TRUE(s.request(served).ok());
  EXPECT_EQ(s.request(served).error().kind, Kind::Exited);
  EXPECT_TRUE(served->ended_after_serving());

  auto first = s.start("printf 'READY\\n' >&3; read -r line; exit 0");
  EXPECT_EQ(s.request(first).error().kind, Kind::Exited);
  EXPECT_FALSE(first->ended_after_serving());

  // A time-out is no exit, even after serving.
  auto slow = s.start(
      "printf 'READY\\n' >&3\nread -r line; n=${line#(}; n=${n%% *}; printf 'DONE %s 0\\n' \"$n\" >&3\n"
      "read -r line; exec sleep 30");
  ASSERT_TRUE(s.request(slow).ok());
  // The worker has read the request but sleeps on, so the limit of 300 ms ends the wait while the
  // process is still alive.
  EXPECT_EQ(s.request(slow, 300).error().kind, Kind::RequestTimedOut);
  EXPECT_FALSE(slow->ended_after_serving());
}

}  // namespace
}  // namespace stavel::engrave
