/*
 * Feeds the line splitter and the tail buffer by hand, then runs real shell scripts that leave
 * helpers behind, ignore TERM or flood a pipe. In those runs ChildRun::start creates the child,
 * run() is spawned on the runtime and hands over lines through a handler, and the test thread
 * waits on futures and may call stop(). The tests make this program a subreaper before they start
 * a child, so that orphaned helpers come to it and can be found and reaped.
 */
#include "stavel/base/runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/memory.hpp"
#include "stavel/testing/own_processes.hpp"

namespace stavel::base {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(LineSplitter, LinesWithinLimits) {
  struct Case {
    std::vector<std::string> chunks;
    Lines lines;
    std::size_t dropped;
    bool cut;
    // More than the inputs that rely on it hold, so only the cases that set their own limit are
    // cut.
    std::size_t stream_limit = 100;
  };
  const Case cases[] = {
      {{"a\nb", "c\r\n", "", "d"}, {"a", "bc", "d"}, 0, false},
      {{"12345\n", "123456\nok\n"}, {"12345", "ok"}, 1, false},
      // Over the limit across chunks, and a line that ends in the next one.
      {{"123", "456", "78\nx", "y\n"}, {"xy"}, 1, false},
      {{"1234567", "89", "\n", "z"}, {"z"}, 1, false},
      // Past the stream's limit nothing more is read; the cut line is no line.
      {{"ab\ncd\nefghij\n"}, {"ab", "cd"}, 1, true, 12},
      {{"ab\ncd\nef"}, {"ab", "cd"}, 1, true, 7},
  };
  for (const Case& c : cases) {
    // Lines may hold 5 bytes: "12345" passes and "123456" is dropped. With a stream limit of 7,
    // "ab\ncd\nef" is read up to the "e"; that unfinished line counts as dropped and is not handed
    // over.
    LineSplitter splitter(5, c.stream_limit);
    Lines got;
    const LineSplitter::Handler keep = [&](std::string_view line) { got.emplace_back(line); };
    for (const std::string& chunk : c.chunks) splitter.feed(chunk, keep);
    // Must follow the last chunk: it delivers a final line that has no newline, such as the "d" of
    // the first case.
    splitter.finish(keep);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(splitter.lines_dropped(), c.dropped);
    EXPECT_EQ(splitter.stream_cut(), c.cut);
  }
}

TEST(LineSplitter, AHugeLineHoldsNoMoreThanTheLimit) {
  // The line limit is 1 MiB; the stream limit of 1 TiB is far out of reach, so only the line limit
  // acts here.
  LineSplitter splitter(std::size_t(1) << 20, std::size_t(1) << 40);
  const std::string chunk(65536, 'x');
  std::size_t most = 0, lines = 0;
  const LineSplitter::Handler count = [&](std::string_view) { ++lines; };
  for (int i = 0; i < 4600; ++i) {  // 300 MB
    splitter.feed(chunk, count);
    most = std::max(most, splitter.pending_size());
  }
  // The newline ends the huge line, which counts as one dropped line however many chunks it took.
  // The "{}" after it must still arrive.
  splitter.feed("\n{}\n", count);
  EXPECT_LE(most, std::size_t(1) << 20);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(splitter.lines_dropped(), 1u);

  TailText tail(1000);
  std::size_t held = 0;
  for (int i = 0; i < 6000; ++i) {  // 400 MB
    tail.add(chunk);
    held = std::max(held, tail.held());
  }
  tail.add("\xC3\xA9nd");  // the cut falls inside the character
  // The buffer may grow to twice the 1000 bytes it keeps, but no further, whatever the amount
  // added.
  EXPECT_LE(held, 2000u);
  const std::string kept = tail.take();
  EXPECT_TRUE(tail.cut());
  EXPECT_EQ(kept.size(), 1000u);
  EXPECT_TRUE(kept.ends_with("x\xC3\xA9nd"));
}

// Background helpers in these scripts all end up as a sleep, by exec where a shell starts them, so
// zero means that no helper is left.
int own_sleeps() { return testing::own_processes_with("sleep"); }

// Stand-in programs that misbehave the way real ones do.
TEST(ChildRun, EveryRunEndsAndLeavesNothing) {
  // Without this an orphaned helper would go to another ancestor or to init, and would not be
  // counted among this program's own processes.
  become_child_subreaper();
  struct Case {
    const char* name;
    std::string script;
    bool stop;  // stopped once it said "ready"
    Lines lines;
  };
  const Case cases[] = {
      {"background helper holding stdout", "sleep 600 & echo one; echo two", false, {"one", "two"}},
      {"child ignoring TERM after the leader exits",
       "trap 'exit 143' TERM; sh -c 'trap \"\" TERM; exec sleep 600' >/dev/null 2>&1 & echo ready; wait",
       true,
       {"ready"}},
      {"setsid child holding stdout", "setsid sleep 600 & echo ready; wait", true, {"ready"}},
      {"setsid child that closed its pipes", "setsid sleep 600 >/dev/null 2>&1 & echo done", false, {"done"}},
      {"300 MB line", "head -c 300000000 /dev/zero | tr '\\0' x; echo; echo after", false, {"after"}},
      {"400 MB on stderr", "head -c 400000000 /dev/zero | tr '\\0' e >&2; echo done", false, {"done"}},
  };
  Runtime rt(2);
  for (const Case& c : cases) {
    // The peak only ever grows, so it is reset to measure each case by itself.
    testing::reset_peak_memory();
    const long before = testing::peak_memory_mb();
    const auto started = std::chrono::steady_clock::now();
    ChildSpec spec{.program = "/bin/sh", .args = {"-c", c.script}};
    auto run = ChildRun::start(rt.executor(), spec);
    ASSERT_TRUE(run) << c.name;
    std::promise<void> ready;
    bool said_ready = false;
    Lines lines;
    OutputLimits limits;
    limits.line = std::size_t(1) << 20;
    // 1 GiB lets the whole 300 MB line through the stream limit, so the "after" behind it is still
    // read.
    limits.out = std::size_t(1) << 30;
    // Called by the spawned run while this thread waits. `lines` is read only after `output` is
    // ready, so it needs no lock.
    const LineSplitter::Handler on_line = [&](std::string_view line) {
      lines.emplace_back(line);
      // A promise may be set only once; a second set_value would throw.
      if (line == "ready" && !said_ready) {
        said_ready = true;
        ready.set_value();
      }
    };
    auto output = rt.spawn((*run)->run(limits, on_line));
    if (c.stop) {
      // Stopping earlier could hit the shell before it has set its trap or started its helper.
      ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready) << c.name;
      (*run)->stop(60s);  // the kill comes from the end of the run, not the timer
    }
    ASSERT_EQ(output.wait_for(60s), std::future_status::ready) << c.name << " did not end";
    auto result = output.get();
    ASSERT_TRUE(result) << c.name;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%s: ended in %.1f s, peak memory +%ld MB, stderr kept %zu bytes\n", c.name, took.count(),
                testing::peak_memory_mb() - before, result->err.size());
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(result->stopped, c.stop) << c.name;
    EXPECT_LE(result->err.size(), limits.err_tail) << c.name;
    // Only the flood on stderr fills the tail, so a full tail and the cut flag must go together.
    EXPECT_EQ(result->err_cut, result->err.size() == limits.err_tail) << c.name;
    // {"after"} singles out the case with the 300 MB line, the only one that drops a line.
    EXPECT_EQ(result->lines_dropped, c.lines == Lines{"after"} ? 1u : 0u) << c.name;
    EXPECT_LT(testing::peak_memory_mb() - before, 100) << c.name;
    EXPECT_EQ(own_sleeps(), 0) << c.name;
    EXPECT_FALSE((*run)->anything_left()) << c.name;
  }
}

TEST(ChildRun, TheKillFollowsTheTermWhenTheLeaderIgnoresIt) {
  become_child_subreaper();
  Runtime rt(2);
  // An ignored signal stays ignored across exec, so the sleep ignores TERM too. The loop calls
  // wait again even when no child is left, so the leader never ends by itself.
  ChildSpec spec{.program = "/bin/sh",
                 .args = {"-c", "trap '' TERM; setsid sleep 600 & echo ready; while :; do wait; done"}};
  auto run = ChildRun::start(rt.executor(), spec);
  ASSERT_TRUE(run);
  std::promise<void> ready;
  // No guard is needed here, as the script prints a single line.
  const LineSplitter::Handler on_line = [&](std::string_view) { ready.set_value(); };
  auto output = rt.spawn((*run)->run(OutputLimits{}, on_line));
  ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);
  (*run)->stop(200ms);
  (*run)->stop(200ms);  // once only
  ASSERT_EQ(output.wait_for(20s), std::future_status::ready);
  auto result = output.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_EQ(own_sleeps(), 0);
}

// Zombies whose parent is this program.
int own_zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Only the all-digit names in /proc are processes.
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold ")" or blanks, so the fields are
    // counted from the last one. The state and the parent's pid come next.
    const auto close = text.rfind(')');
    // A process that ended since the listing gives an empty text and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && state == 'Z' && ppid == getpid()) ++n;
  }
  return n;
}

TEST(ChildRun, AHelperThatLeftAndEndedByItselfIsReaped) {
  become_child_subreaper();
  Runtime rt(2);
  // Orphaned at once, as its parent ends; it ends while the run goes on.
  ChildSpec spec{.program = "/bin/sh", .args = {"-c", "(setsid sleep 0.5 >/dev/null 2>&1 &); sleep 2"}};
  auto run = ChildRun::start(rt.executor(), spec);
  ASSERT_TRUE(run);
  const LineSplitter::Handler ignore = [](std::string_view) {};
  auto output = rt.spawn((*run)->run(OutputLimits{}, ignore));
  ASSERT_EQ(output.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(output.get());
  // The helper ended about 1.5 s before the leader. Had nobody waited for it, it would still be
  // listed as a zombie.
  EXPECT_EQ(own_zombies(), 0);
}

TEST(ChildRun, TheExitEndsEveryRun) {
  become_child_subreaper();
  Runtime rt(2);
  std::vector<std::future<IoResult<RunOutput>>> outputs;
  std::vector<std::shared_ptr<ChildRun>> runs;
  const LineSplitter::Handler ignore = [](std::string_view) {};
  // The first leader ignores TERM and has to be killed; the second has a helper in a session of
  // its own.
  for (const char* script : {"trap '' TERM; sleep 600 & while :; do wait; done", "setsid sleep 600 & wait"}) {
    ChildSpec spec{.program = "/bin/sh", .args = {"-c", script}};
    auto run = ChildRun::start(rt.executor(), spec);
    ASSERT_TRUE(run);
    runs.push_back(*run);
    outputs.push_back(rt.spawn((*run)->run(OutputLimits{}, ignore)));
  }
  while (own_sleeps() < 2) std::this_thread::sleep_for(10ms);
  // Both helpers are up by now, so the call has to find and end them as well as the leaders.
  EXPECT_TRUE(end_all_runs(300ms));
  EXPECT_EQ(own_sleeps(), 0);
  // A run ended this way still delivers a result, not an error.
  for (auto& output : outputs) EXPECT_TRUE(output.get());
}

}  // namespace
}  // namespace stavel::base
