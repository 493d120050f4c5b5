#include "stavel/base/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/own_processes.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::base {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ChildSpec shell(std::string script) { return ChildSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

ChildSpec group_shell(std::string script) {
  ChildSpec spec = shell(std::move(script));
  spec.new_process_group = true;
  return spec;
}

struct Ran {
  IoResult<ChildOutput> output = fail(IoError{});
  pid_t pid = 0;
};

// Runs the child to its end; `stop_after` raises a stop, before the start
// for zero, else from another thread after that long.
Ran run(Runtime& rt, const ChildSpec& spec, std::chrono::milliseconds limit = 0ms,
        std::optional<std::chrono::milliseconds> stop_after = std::nullopt) {
  return rt.block_on([&]() -> Task<Ran> {
    auto ex = co_await asio::this_coro::executor;
    auto child = Child::spawn(ex, spec);
    if (!child) co_return Ran{fail(child.error())};
    StopSignal stop(ex);
    std::thread raiser;
    if (stop_after == 0ms)
      stop.request();
    else if (stop_after)
      raiser = std::thread([&] {
        std::this_thread::sleep_for(*stop_after);
        stop.request();
      });
    Ran ran{fail(IoError{}), child->pid()};
    ran.output = co_await collect_output(*child, limit, stop_after ? &stop : nullptr);
    if (raiser.joinable()) raiser.join();
    co_return ran;
  }());
}

// Waits for a condition that must come true soon; false if it never does.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    usleep(10000);
  }
  return condition();
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Live (not zombie) processes whose group is `pgid` or, of this program's
// own, whose command line holds `marker`.
int live_processes(pid_t pgid, const std::string& marker = {}) {
  int n = 0;
  for (const auto& p : testing::live_processes())
    if (p.pgrp == pgid || (!marker.empty() && p.ours && p.cmdline.find(marker) != std::string::npos)) ++n;
  return n;
}

TEST(Process, ExitCodesAndOutput) {
  Runtime rt(2);
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"printf out; printf err >&2; exit 1", 1, "out", "err"},
      {"exit 255", 255, "", ""},
      {"cat; echo $?", 0, "0\n", ""},  // stdin is the null device
  };
  for (const Case& c : cases) {
    auto ran = run(rt, shell(c.script));
    ASSERT_TRUE(ran.output.ok()) << c.script;
    EXPECT_EQ(ran.output->status.code, c.code) << c.script;
    EXPECT_EQ(ran.output->status.signal, 0);
    EXPECT_EQ(ran.output->out, c.out) << c.script;
    EXPECT_EQ(ran.output->err, c.err) << c.script;
    EXPECT_EQ(ran.output->stopped, StopReason::None);
    EXPECT_FALSE(process_exists(ran.pid)) << "reaped when the handle goes";
  }
}

// A child that floods a pipe: what is kept stops at the limit, the rest is
// drained so that the child still ends by itself, and the other pipe is whole.
TEST(Process, OutputPastTheLimitIsDrainedAndDropped) {
  Runtime rt(2);
  auto ran = run(rt, shell("head -c 276824064 /dev/zero | tr '\\0' o; printf done >&2; exit 3"));
  ASSERT_TRUE(ran.output.ok());
  EXPECT_EQ(ran.output->status.code, 3);
  EXPECT_EQ(ran.output->out.size(), kOutputLimit);
  EXPECT_EQ(ran.output->out.find_first_not_of('o'), std::string::npos);
  EXPECT_TRUE(ran.output->out_cut);
  EXPECT_EQ(ran.output->err, "done");
  EXPECT_FALSE(ran.output->err_cut);
}

TEST(Process, BothPipesAreDrainedTogether) {
  Runtime rt(2);
  auto ran = run(rt, shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 5 /dev/zero"));
  ASSERT_TRUE(ran.output.ok());
  EXPECT_EQ(ran.output->out.size(), 1000005u);
  EXPECT_EQ(ran.output->err.size(), 700000u);
}

TEST(Process, SignalEndsWithoutExitCode) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto child = Child::spawn(ex, shell("exec sleep 30"));
    EXPECT_TRUE(child.ok());
    EXPECT_FALSE(child->signal_group(SIGTERM).ok()) << "not a group leader";
    EXPECT_EQ(child->signal_group(SIGTERM).error().code, EINVAL);
    EXPECT_TRUE(child->signal(SIGTERM).ok());
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(status->code.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_FALSE(status->success());
    // Still unreaped, so signalling it again is harmless.
    EXPECT_TRUE(child->signal(SIGKILL).ok());
    EXPECT_EQ((co_await child->wait())->signal, SIGTERM);
  }());
}

TEST(Process, EnvironmentAndWorkingFolder) {
  Runtime rt(2);
  TempDir dir;
  setenv("STAVEL_PROCESS_TEST_KEPT", "kept", 1);
  setenv("STAVEL_PROCESS_TEST_GONE", "x", 1);
  ChildSpec spec = shell(
      "printf '%s|%s|%s|%s' \"$STAVEL_PROCESS_TEST_KEPT\" \"${STAVEL_PROCESS_TEST_GONE-unset}\" "
      "\"$NEW\" \"$(/bin/pwd)\"");
  spec.cwd = dir.path();
  spec.env = {{"NEW", "first"}, {"STAVEL_PROCESS_TEST_GONE", std::nullopt}, {"NEW", "a=b c"}};
  auto ran = run(rt, spec);
  ASSERT_TRUE(ran.output.ok());
  EXPECT_EQ(ran.output->out, "kept|unset|a=b c|" + dir.path());
}

TEST(Process, SpawnFailuresCarryTheErrno) {
  Runtime rt(2);
  TempDir dir;
  const std::string plain = dir.write("plain", "#!/bin/sh\n");
  ChildSpec missing_cwd = shell("true");
  missing_cwd.cwd = dir / "nope";
  struct Case {
    ChildSpec spec;
    int code;
  } cases[] = {
      {ChildSpec{.program = dir / "missing"}, ENOENT}, {ChildSpec{.program = plain}, EACCES},
      {ChildSpec{.program = dir.path()}, EACCES},      {missing_cwd, ENOENT},
      {shell(std::string("a\0b", 3)), EINVAL},
  };
  for (const Case& c : cases) {
    auto ran = run(rt, c.spec);
    ASSERT_FALSE(ran.output.ok()) << c.spec.program;
    EXPECT_EQ(ran.output.error().code, c.code) << c.spec.program;
    EXPECT_TRUE(ran.output.error().os);
  }
}

TEST(Process, InheritedDescriptorAtChosenNumberAndNothingElse) {
  Runtime rt(2);
  auto pipe = cloexec_pipe();
  ASSERT_TRUE(pipe.ok());
  ChildSpec spec = shell("echo reply >&3; ls /proc/$$/fd");
  spec.inherit = {{3, pipe->write.get()}};
  auto ran = run(rt, spec);
  pipe->write.reset();
  ASSERT_TRUE(ran.output.ok());
  EXPECT_EQ(ran.output->out, "0\n1\n2\n3\n");
  char buf[64];
  const ssize_t n = read(pipe->read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "reply\n");

  // A source that already sits at its target number is inherited too.
  auto again = cloexec_pipe();
  ASSERT_TRUE(again.ok());
  UniqueFd high(fcntl(again->write.get(), F_DUPFD_CLOEXEC, 40));
  ASSERT_TRUE(high);
  const std::string number = std::to_string(high.get());
  spec = ChildSpec{.program = "/bin/bash", .args = {"-c", "echo forty >&" + number}};
  spec.inherit = {{high.get(), high.get()}};
  ASSERT_TRUE(run(rt, spec).output.ok());
  again->write.reset();
  high.reset();
  const ssize_t m = read(again->read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, m > 0 ? m : 0), "forty\n");
}

TEST(Process, PipedStandardInput) {
  Runtime rt(2);
  ChildSpec spec{.program = "/bin/cat", .stdin_mode = Stdio::Pipe, .stderr_mode = Stdio::Null};
  const std::string out = rt.block_on([&]() -> Task<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    auto child = Child::spawn(ex, spec);
    EXPECT_TRUE(child.ok());
    EXPECT_FALSE(child->err().has_value());
    co_await asio::async_write(*child->in(), asio::buffer(std::string("through cat")), asio::use_awaitable);
    child->in().reset();
    auto output = co_await collect_output(*child, 0ms, nullptr);
    co_return output.ok() ? output->out : "failed";
  }());
  EXPECT_EQ(out, "through cat");
}

TEST(Process, KillOnDropLeavesNoProcess) {
  Runtime rt(2);
  const auto [pid, group_was_alive] = rt.block_on([]() -> Task<std::pair<pid_t, bool>> {
    const auto ex = co_await asio::this_coro::executor;
    auto child = Child::spawn(ex, group_shell("sleep 300 & sleep 300"));
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(eventually([&] { return live_processes(child->pid()) == 3; }));
    co_return std::pair{child->pid(), child->group_alive()};
  }());
  EXPECT_TRUE(group_was_alive);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(eventually([&] { return live_processes(pid) == 0; }));
}

TEST(Process, WithoutKillOnDropTheChildRunsOnAndIsReaped) {
  Runtime rt(2);
  TempDir dir;
  ChildSpec spec = shell("sleep 0.3; echo done > " + dir / "mark");
  spec.kill_on_drop = false;
  spec.stdout_mode = spec.stderr_mode = Stdio::Null;
  pid_t pid = 0;
  {
    auto child = Child::spawn(rt.executor(), spec);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));  // gone for good: not left as a zombie
  EXPECT_TRUE(std::filesystem::exists(dir / "mark"));
}

TEST(Process, TimeLimitKillsTheGroupWhoeverHoldsThePipes) {
  Runtime rt(2);
  // The leader exits at once; a background job of its group holds the pipes:
  // a second later the group is killed and the leader's result taken, long
  // before the limit.
  const auto started = std::chrono::steady_clock::now();
  auto lingering = run(rt, group_shell("echo before; (sleep 300; : stavel-marker-1) & exit 3"), 60000ms);
  ASSERT_TRUE(lingering.output.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(lingering.output->stopped, StopReason::None);
  EXPECT_EQ(lingering.output->out, "before\n");
  EXPECT_EQ(lingering.output->status.code, 3);
  EXPECT_TRUE(eventually([&] { return live_processes(lingering.pid, "stavel-marker-1") == 0; }));

  // setsid leaves the group and keeps the pipes open: once the group is gone
  // the collection ends anyway. The escaped one prints its pid first.
  auto escaped = run(rt, group_shell("setsid sh -c 'echo $$; exec sleep 300' & exec sleep 300"), 3000ms);
  ASSERT_TRUE(escaped.output.ok());
  EXPECT_EQ(escaped.output->stopped, StopReason::TimedOut);
  const pid_t holder = std::atoi(escaped.output->out.c_str());
  ASSERT_GT(holder, 0) << escaped.output->out;
  EXPECT_TRUE(process_exists(holder));
  kill(holder, SIGKILL);
}

// A child that puts its own children in groups of their own (as the warm
// worker does with each request) takes them with it, and their children that
// stayed in their groups. A group made further down is no child's of the
// leader and stays (the sandbox's PID namespace ends those).
TEST(Process, KillingTheGroupTakesTheGroupsOfItsChildren) {
  Runtime rt(2);
  TempDir dir;
  const std::string escaped = dir / "escaped";
  const std::string script = dir.write("tree.sh",
                                       "setsid sh -c 'sleep 300.101 & exec sleep 300.102' &\n"
                                       "sh -c 'setsid sh -c \"echo \\$\\$ > " +
                                           escaped +
                                           "; exec sleep 300.103\" & exec sleep 300.104' &\n"
                                           "exec sleep 300.100\n");
  const auto live = [](const char* marker) { return live_processes(-1, marker); };
  rt.block_on([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto child = Child::spawn(ex, group_shell(". " + script));
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(eventually([&] {
      for (const char* marker : {"300.100", "300.101", "300.102", "300.103", "300.104"})
        if (live(marker) != 1) return false;
      return true;
    }));
    EXPECT_TRUE(child->kill_group_and_child_groups().ok());
    EXPECT_EQ((co_await child->wait())->signal, SIGKILL);
    for (const char* gone : {"300.100", "300.101", "300.102", "300.104"})
      EXPECT_TRUE(eventually([&] { return live(gone) == 0; })) << gone;
    EXPECT_EQ(live("300.103"), 1);
  }());
  std::ifstream in(escaped);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
}

TEST(Process, StopKillsAtOnceOrWhileWaiting) {
  Runtime rt(2);
  for (const auto after : {0ms, 100ms}) {
    auto ran = run(rt, group_shell("exec sleep 300"), 0ms, after);
    ASSERT_TRUE(ran.output.ok());
    EXPECT_EQ(ran.output->stopped, StopReason::Stopped);
    EXPECT_EQ(ran.output->status.signal, SIGKILL);
    EXPECT_FALSE(ran.output->status.code.has_value());
  }
}

}  // namespace
}  // namespace stavel::base
