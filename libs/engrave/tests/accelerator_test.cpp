/*
 * Exercises warm LilyPond workers, their pool and the probe that decides whether a build may use
 * them. The first tests use shell scripts as workers: they write READY to descriptor 3, read
 * request lines from standard input and answer with DONE, the request's number and a status. Warm
 * holds what these need, with a clock moved by hand, and Probe adds a copy of LilyPond's SVG
 * backend. Engraving then runs the real LilyPond through two compilers, one with the worker
 * runtime and one without, and compares their results. Processes are watched through /proc, and
 * tests whose installed files are absent are skipped.
 */
#include "stavel/engrave/accelerator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "stavel/base/runtime.hpp"
#include "stavel/engrave/compiler.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "parse.hpp"
#include "stavel/testing/temp_dir.hpp"
#include "stavel/base/text.hpp"

namespace stavel::engrave {
namespace {

// A folder whose bwrap always fails, as where user namespaces are refused.
const std::string& no_sandbox_dir() {
  static const std::string dir = [] {
    // Static like the string, so that the folder lives on after this lambda returns; the path in
    // `dir` is used by tests until the program ends.
    static testing::TempDir stub;
    const std::string path = stub.write("bwrap", "#!/bin/sh\nexit 1\n");
    chmod(path.c_str(), 0755);
    return stub.path();
  }();
  return dir;
}

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLilyPondSvg = "/usr/share/lilypond/2.24.1/scm/lily/output-svg.scm";

// Waits for a condition that must come true soon; false if it never does.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the first sleep, so one that already holds costs no wait. The
  // limit is looked at only between tries and cannot interrupt a condition that blocks.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The process is gone (a zombie counts as gone: nothing here reaps orphans).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The line reads like "812 (worker.sh) S 800 ...", with the state two places after the
  // parenthesis. The command name may itself hold spaces and parentheses, so the last closing one
  // is searched for.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// Not even a zombie is left: the process has been waited for.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// A file that cannot be read gives the same empty string as an empty one. Conditions can therefore
// poll a log that is not written yet, but an empty result does not show that the file exists.
std::string slurp(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  return bytes ? *bytes : std::string();
}

// Live processes of ours whose command line holds `needle`.
std::vector<pid_t> live_children_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream stat(e.path() / "stat");
    std::string text;
    // A process listed a moment ago may have ended since, so a stat file that cannot be read is
    // passed over.
    if (!std::getline(stat, text) || process_gone(pid)) continue;
    const auto paren = text.rfind(')');
    std::istringstream rest(text.substr(paren + 2));
    char state;
    pid_t ppid;
    // Only direct children of this test process count. Processes of another test run, and helpers
    // that a worker started itself, are left out.
    if (!(rest >> state >> ppid) || ppid != getpid()) continue;
    const std::string cmdline = slurp(e.path() / "cmdline");
    // The arguments in cmdline are separated by zero bytes, so `needle` must lie within a single
    // argument.
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Descriptor 3 carries the protocol, which leaves the worker's standard output and error free for
// other text.
constexpr std::string_view kReady = "printf 'READY\\n' >&3";
// Takes the request number and the work folder out of a request line.
constexpr std::string_view kParse = R"SH(n=${line#(}; n=${n%% *}; wf=${line##* \"}; wf=${wf%\")})SH";
// DONE comes last, after both output files are complete, because the answer is what lets the
// request go on to read them.
constexpr std::string_view kServe =
    R"SH(printf 'out %s\n' "$n" > "$wf/worker.stdout"; printf 'err %s\n' "$n" > "$wf/worker.stderr"; printf 'DONE %s 0\n' "$n" >&3)SH";

// A worker that starts with `ready` and answers each request with `reply`.
std::string worker_body(std::string_view ready, std::string_view reply, std::string_view before = "") {
  std::string out(before);
  out += "\n";
  out += ready;
  // With -r, read keeps the backslashes of escaped paths. The loop ends when the input is closed,
  // and the script then exits by itself.
  out += "\nwhile read -r line; do\n";
  // For the line (2 "/t/in.ly" "/t/work-2") this leaves n as 2 and wf as /t/work-2: n is cut at
  // the first space, wf begins after the last space that a quote follows.
  out += kParse;
  out += "\n";
  out += reply;
  out += "\ndone\n";
  return out;
}

// The order of the members matters. `runtime` writes into `dir`, and `accel` is built from
// `runtime`, `search` and `skew`, so each must come after what it uses. Destruction runs the other
// way: the accelerator goes before the folder and the runtime that its workers need.
struct Warm {
  base::Runtime rt{4};
  TempDir dir;
  std::string runtime = make_runtime();
  // The stand-ins record what they were given beside themselves, which the
  // sandbox would refuse: a bubblewrap that cannot run lets them run as they are.
  std::shared_ptr<SharedSearchPath> search = std::make_shared<SharedSearchPath>(no_sandbox_dir() + ":/usr/bin:/bin");
  std::shared_ptr<std::atomic<long>> skew = std::make_shared<std::atomic<long>>(0);
  std::unique_ptr<Accelerator> accel = make_accelerator(runtime);
  int folders = 0;

  // Both files must exist for a build to qualify, but the shell workers never load them, so a
  // comment line is content enough.
  std::string make_runtime() {
    dir.write("runtime/worker.scm", ";; stand-in\n");
    dir.write("runtime/glyph-cache.scm", ";; stand-in\n");
    return dir / "runtime";
  }
  std::unique_ptr<Accelerator> make_accelerator(std::optional<std::string> folder) {
    // The workers' clock stands still until a test moves it on.
    return std::make_unique<Accelerator>(std::move(folder), search, [s = skew] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load()));
    });
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string root(const std::string& name) { return dir.mkdir(name) + "/score.ly"; }
  // Numbers the folders work-1, work-2 and so on, one for each call. Tests that compare whole
  // request lines rely on this count, including the calls whose request is never sent.
  std::string work() { return dir.mkdir("work-" + std::to_string(++folders)); }
  std::shared_ptr<WarmCompiler> spawn(const std::string& root, const std::string& program,
                                      std::vector<std::string> args = {"--svg"}) {
    return rt.block_on(accel->spawn_warm_compiler(root, "probe", program, std::move(args)));
  }
  Result<WarmRun> request(const std::shared_ptr<WarmCompiler>& worker, std::uint64_t ms = 20000,
                          std::optional<std::string> input = {}) {
    return rt.block_on(accel->warm_request(worker, input.value_or(dir / "in.ly"), work(), ms));
  }
  std::optional<std::string> qualify(const std::string& program) { return rt.block_on(accel->qualify(program)); }
};

// Gives a run that unexpectedly succeeds a text of its own, so that a comparison prints a readable
// mismatch instead of reading an error that is not there.
std::string failure_of(const Result<WarmRun>& run) { return run.ok() ? "(no failure)" : run.error(); }

TEST(SchemeStringLiteral, EscapesBackslashQuoteAndLineBreaks) {
  EXPECT_EQ(scheme_string_literal("/tmp/a\"b\\c\nd\re"), "\"/tmp/a\\\"b\\\\c\\nd\\re\"");
  EXPECT_EQ(scheme_string_literal(""), "\"\"");
  for (const std::string text : {"", "/tmp/a b", "/tmp/a\"b\\c\nd\re"})
    EXPECT_EQ(scheme_string_value(scheme_string_literal(text)), text);
  // None of these is exactly one literal as the writer makes it: nothing at all, a lone quote, no
  // quotes, a bare quote inside, a closing quote that is escaped away, and an escape the writer
  // does not produce.
  for (const std::string_view other : {"", "\"", "/tmp/a b", "\"a\"b\"", "\"a\\\"", "\"a\\t\""})
    EXPECT_EQ(scheme_string_value(other), std::nullopt) << other;
}

TEST(WarmCompiler, ServesRequestsWithTheirNumbersArgumentsAndFolder) {
  Warm w;
  const std::string log = w.dir / "log";
  const std::string program = w.script(
      "worker.sh", worker_body(kReady, "printf '%s\\n' \"$line\" >> '" + log + ".lines'\n" + std::string(kServe),
                               "printf '%s\\n' \"$@\" > '" + log + ".args'; pwd > '" + log +
                                   ".cwd'; printf '%s\\n' \"$LANGUAGE\" \"$PATH\" > '" + log + ".env'"));
  const std::string root = w.root("song");
  auto worker = w.spawn(root, program, {"--svg", "-o", "score"});
  ASSERT_TRUE(worker);
  EXPECT_GT(worker->pid(), 0);

  // A quote and a backslash in the name show that the path is escaped on its way into the request
  // line, where a bare quote would end the string early.
  const std::string odd_input = w.dir / "we\"ird\\in.ly";
  auto first = w.request(worker, 20000, odd_input);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->stdout_text, "out 1\n");
  EXPECT_EQ(first->stderr_text, "err 1\n");
  EXPECT_EQ(first->exit_code, 0);
  auto second = w.request(worker);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->stdout_text, "out 2\n");
  EXPECT_EQ(worker->requests(), 2u);
  EXPECT_FALSE(worker->failure());

  // The same root and arguments keep their worker.
  EXPECT_EQ(w.spawn(root, program, {"--svg", "-o", "score"}), worker);

  // The caller's arguments come first and unchanged, followed by the expression that loads the
  // worker script from the runtime folder.
  EXPECT_EQ(slurp(log + ".args"), "--svg\n-o\nscore\n-e\n(load \"" + w.runtime + "/worker.scm\")\n");
  EXPECT_EQ(slurp(log + ".cwd"), w.dir / "song\n");
  // LANGUAGE is set to "en" for the worker, and PATH is the shared search path rather than that of
  // the test process.
  EXPECT_EQ(slurp(log + ".env"), "en\n" + w.search->get() + "\n");
  // The numbers start at 1 and rise by one with each request, and each line holds the number, the
  // input and the work folder. The odd name shows up with its quote and backslash escaped.
  EXPECT_EQ(slurp(log + ".lines"), "(1 \"" + w.dir.path() + "/we\\\"ird\\\\in.ly\" \"" + w.dir.path() +
                                       "/work-1\")\n(2 \"" + w.dir.path() + "/in.ly\" \"" + w.dir.path() +
                                       "/work-2\")\n");
}

// The worker's collector settings, each replaced by the user's own value
// when the user's environment has one.
TEST(WarmCompiler, CollectorSettingsYieldToTheUsersOwn) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"GC_MARKERS", "4"}, {"GC_INITIAL_HEAP_SIZE", "256M"}, {"STAVEL_FINALIZER_ROOM", "140000"}};
  // Runs one round more than there are settings: in the last, `own` equals the size, no variable
  // is set, and all three defaults are expected.
  for (std::size_t own = 0; own <= defaults.size(); ++own) {
    SCOPED_TRACE(own < defaults.size() ? defaults[own].first : "none of the user's own");
    if (own < defaults.size()) setenv(defaults[own].first.c_str(), "7", 1);
    Warm w;
    const std::string log = w.dir / "env";
    std::string dump = "printf '%s\\n'";
    for (const auto& [name, value] : defaults) dump += " \"$" + name + "\"";
    const std::string program = w.script("worker.sh", worker_body(kReady, kServe, dump + " > '" + log + "'"));
    auto worker = w.spawn(w.root("song"), program);
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // variable set for later rounds and tests. The worker has been given its environment by then.
    if (own < defaults.size()) unsetenv(defaults[own].first.c_str());
    ASSERT_TRUE(worker);
    // A served request shows that the worker has passed READY, and the dump is written ahead of
    // that, so the log is complete when it is read.
    ASSERT_TRUE(w.request(worker).ok());
    std::string expected;
    // The setting under test must read 7 while the others keep their defaults, so one value of the
    // user's does not switch off the rest.
    for (std::size_t i = 0; i < defaults.size(); ++i) expected += (i == own ? "7" : defaults[i].second) + "\n";
    EXPECT_EQ(slurp(log), expected);
  }
}

TEST(WarmCompiler, ProtocolAnswers) {
  std::string units100 = "DONE 1 0";
  for (int i = 0; i < 46; ++i) units100 += "\xC3\xA9";          // é: one unit
  for (int i = 0; i < 23; ++i) units100 += "\xF0\x9F\x98\x80";  // 😀: two units
  // "DONE 1 0" is 8 units, 46 accented letters add 46 and 23 emoji add 2 each: 8 + 46 + 46 = 100.
  // The same text takes 192 bytes, so a limit counted in bytes would give another answer.
  ASSERT_EQ(base::utf16_length(units100), 100u);
  const std::string units101 = units100 + "x";
  const std::string long_line = "DONE 1 0" + std::string(400, 'x');
  const auto say = [](const std::string& line) { return "printf '%s\\n' '" + line + "' >&3"; };

  // `exit_code` decides how `text` is read: with a value, the request succeeds and `text` is the
  // worker's standard output; without one, `text` is the exact failure.
  struct Case {
    std::string name;
    std::string ready;
    std::string reply;
    std::optional<int> exit_code;  // none: the request fails
    std::string text;              // the failure, or the worker's standard output
    bool killed = false;           // the group is killed on the spot
  };
  // An answer must carry the number of the request in flight and a single 0 or 1; one carriage
  // return at its end is accepted. Another line of up to 100 units fails the request and is quoted
  // in the error, while a longer one is not quoted and costs the worker its life. A worker that
  // exits has its standard error added to the message.
  const std::vector<Case> cases = {
      {"ready with a space", "printf 'READY \\n' >&3", std::string(kServe), {}, "Unsupported warm compiler"},
      {"ready in lower case", "printf 'ready\\n' >&3", std::string(kServe), {}, "Unsupported warm compiler"},
      {"another number",
       std::string(kReady),
       "printf 'DONE %s 0\\n' $((n + 1)) >&3",
       {},
       "Warm compiler failed: DONE 2 0"},
      {"two digits", std::string(kReady), "printf 'DONE %s 00\\n' \"$n\" >&3", {}, "Warm compiler failed: DONE 1 00"},
      {"no digit", std::string(kReady), "printf 'DONE %s \\n' \"$n\" >&3", {}, "Warm compiler failed: DONE 1 "},
      {"no space", std::string(kReady), "printf 'DONE %s\\n' \"$n\" >&3", {}, "Warm compiler failed: DONE 1"},
      {"digit 2", std::string(kReady), "printf 'DONE %s 2\\n' \"$n\" >&3", {}, "Warm compiler failed: DONE 1 2"},
      {"100 units", std::string(kReady), say(units100), {}, "Warm compiler failed: " + units100},
      {"101 units", std::string(kReady), say(units101), {}, "Invalid warm compiler response", true},
      {"a very long line", std::string(kReady), say(long_line), {}, "Invalid warm compiler response", true},
      {"carriage return", std::string(kReady),
       R"SH(printf 'out\n' > "$wf/worker.stdout"; printf 'DONE %s 0\r\n' "$n" >&3)SH", 0, "out\n"},
      {"failed compile, no output files", std::string(kReady), "printf 'DONE %s 1\\n' \"$n\" >&3", 1, ""},
      {"exits before ready", "printf 'boom\\n' >&2; exit 3", "", {}, "Warm compiler exited. boom\n"},
      {"exits during a request", std::string(kReady), "printf 'bye' >&2; exit 0", {}, "Warm compiler exited. bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pool and worker, because several of them end the worker and a failed
    // one serves nothing more.
    Warm w;
    auto worker = w.spawn(w.root("song"), w.script("worker.sh", worker_body(c.ready, c.reply)));
    ASSERT_TRUE(worker);
    auto run = w.request(worker);
    if (c.exit_code) {
      ASSERT_TRUE(run.ok()) << run.error();
      EXPECT_EQ(run->exit_code, *c.exit_code);
      EXPECT_EQ(run->stdout_text, c.text);
      // Checked for the failed compile too: a worker that writes no output files yields empty
      // texts, not an error.
      EXPECT_EQ(run->stderr_text, "");
    } else {
      EXPECT_EQ(failure_of(run), c.text);
    }
    if (c.killed) {
      EXPECT_EQ(worker->failure(), c.text);
      EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
    }
  }
}

TEST(WarmCompiler, LineWithoutRequestKillsTheWorker) {
  Warm w;
  auto worker = w.spawn(w.root("song"),
                        w.script("worker.sh", worker_body(kReady, std::string(kServe) + "; printf 'surprise\\n' >&3")));
  auto first = w.request(worker);
  // The stray line is written after DONE, so this request has its valid answer and succeeds. The
  // worker fails only when the next line is read, which is why the failure is waited for below.
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(eventually([&] { return worker->failure().has_value(); }));
  EXPECT_EQ(worker->failure(), "Invalid warm compiler response");
  EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
  // The reason is kept: a request to a worker that has failed returns the first failure instead of
  // a new one.
  EXPECT_EQ(failure_of(w.request(worker)), "Invalid warm compiler response");
}

TEST(WarmCompiler, RequestTimeOutKillsTheWholeGroup) {
  Warm w;
  const std::string helper = w.dir / "helper.pid";
  // The reply ":" does nothing, so the request is never answered. The background sleep belongs to
  // the worker's process group, as a script's shell runs without job control, and must die with it
  // although it is not the process that was started.
  auto worker =
      w.spawn(w.root("song"), w.script("worker.sh", worker_body(kReady, ":", "sleep 60 & echo $! > '" + helper + "'")));
  EXPECT_EQ(failure_of(w.request(worker, 300)), "Warm compiler timed out");
  EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
  // The helper's number is written ahead of READY, so a worker that took the request has already
  // left it in the file.
  const pid_t sleeper = std::stoi(slurp(helper));
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
  // Dead for good.
  EXPECT_EQ(failure_of(w.request(worker)), "Warm compiler timed out");
}

TEST(WarmCompiler, NeverReadyTimesOutAfterTenSeconds) {
  Warm w;
  // With exec, sleep takes over the shell's process, so worker->pid() is the sleeper itself. The
  // request allows 20 s, but the shorter limit on reaching READY ends it first.
  auto worker = w.spawn(w.root("song"), w.script("worker.sh", "exec sleep 60\n"));
  EXPECT_EQ(failure_of(w.request(worker)), "Warm compiler timed out");
  EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
}

TEST(WarmCompiler, StartFailureFailsTheFirstRequest) {
  Warm w;
  // Spawning returns a worker even when the program cannot be started. Its pid is 0, and the
  // system's error waits for the first request, so callers handle a failed start where they handle
  // other failures.
  auto worker = w.spawn(w.root("song"), w.dir / "no-such-lilypond");
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->pid(), 0);
  EXPECT_EQ(failure_of(w.request(worker)), "No such file or directory (os error 2)");
}

TEST(WarmPool, RetiresAWorkerAfter32RequestsOrWhenTooOld) {
  Warm w;
  const std::string program = w.script("worker.sh", worker_body(kReady, kServe));
  const std::string root = w.root("song");
  auto first = w.spawn(root, program);
  // A spawn before each request shows that the pool still offers the same worker for the 32nd. The
  // spawn after the loop is the one that finds it used up and stops it.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(w.spawn(root, program), first) << i;
    ASSERT_TRUE(w.request(first).ok()) << i;
  }
  auto second = w.spawn(root, program);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->failure(), "Warm compiler stopped");
  EXPECT_TRUE(eventually([&] { return process_gone(first->pid()); }));

  // Exactly 300 s of age still counts; 301 s does not.
  *w.skew = 300;
  // The second worker was started while the clock stood at 0, so the value of `skew` is its age in
  // seconds.
  EXPECT_EQ(w.spawn(root, program), second);
  *w.skew = 301;
  auto third = w.spawn(root, program);
  EXPECT_NE(third, second);
  EXPECT_EQ(second->failure(), "Warm compiler stopped");
  EXPECT_FALSE(third->failure());
}

// The replacement starts while the old worker serves its last request, and
// an age limit within a minute starts one too; stopping the root stops both.
TEST(WarmPool, ReplacementStartsBeforeTheWorkerRetires) {
  Warm w;
  const std::string program = w.script("worker.sh", worker_body(kReady, kServe));
  const std::string root = w.root("song");
  auto first = w.spawn(root, program);
  // For the first 31 requests a single process must exist, so a replacement started too early
  // fails here by its count.
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(w.spawn(root, program), first) << i;
    ASSERT_TRUE(w.request(first).ok()) << i;
    ASSERT_EQ(live_children_with(program).size(), 1u) << i;
  }
  // This spawn hands out the worker for its 32nd and last request, and that is what sets the
  // replacement going. The caller still gets the old worker and waits for nothing.
  ASSERT_EQ(w.spawn(root, program), first);
  ASSERT_TRUE(eventually([&] { return live_children_with(program).size() == 2; }));
  ASSERT_TRUE(w.request(first).ok());
  std::vector<pid_t> spare = live_children_with(program);
  // Taking the old worker's pid out of the list leaves the replacement's, which is compared below
  // to show that the pool hands out that very process and does not start a third.
  spare.erase(std::remove(spare.begin(), spare.end(), first->pid()), spare.end());
  ASSERT_EQ(spare.size(), 1u);

  auto second = w.spawn(root, program);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pid(), spare.front());
  EXPECT_EQ(first->failure(), "Warm compiler stopped");
  EXPECT_TRUE(w.request(second).ok());

  *w.skew = 240;  // exactly a minute before the age limit: no replacement yet
  EXPECT_EQ(w.spawn(root, program), second);
  // The retired worker has to be gone before the count, or its process could pass for an early
  // replacement.
  EXPECT_TRUE(eventually([&] { return process_gone(first->pid()); }));
  EXPECT_EQ(live_children_with(program).size(), 1u);
  *w.skew = 241;
  // At 241 s, 59 s are left before the limit of 300, so a replacement starts while the present
  // worker is still handed out.
  EXPECT_EQ(w.spawn(root, program), second);
  EXPECT_TRUE(eventually([&] { return live_children_with(program).size() == 2; }));

  // Without a worker named, the call covers the whole root, the replacement that was never handed
  // out included.
  w.accel->stop_warm_compiler(root);
  EXPECT_TRUE(eventually([&] { return live_children_with(program).empty(); }));
}

// Whether a request is worth cancelling for newer work, by the worker's
// clock: its last request took 10 s, so the request in flight is let finish
// only when it is due to end now; one that outran that is cut short.
TEST(WarmPool, RequestIsWorthCancellingUnlessItIsDueToEnd) {
  Warm w;
  const std::string go = w.dir / "go";
  // Request N is answered once `go-N` exists, and `go-got-N` says that it came.
  const std::string program =
      w.script("worker.sh", worker_body(kReady, "touch '" + go + "-got-'\"$n\"; while [ ! -e '" + go +
                                                    "-'\"$n\" ]; do sleep 0.01; done; " + std::string(kServe)));
  auto worker = w.spawn(w.root("song"), program);
  ASSERT_TRUE(worker);
  // Spawned, not awaited, so that the test can move the clock and ask questions while the request
  // is in flight.
  const auto send = [&] { return w.rt.spawn(w.accel->warm_request(worker, w.dir / "in.ly", w.work(), 60000)); };
  // Waiting for this file makes sure the worker holds the request. Without it the clock could move
  // before the request was sent, and its start time would be wrong.
  const auto came = [&](int n) { return eventually([&] { return fs::exists(go + "-got-" + std::to_string(n)); }); };
  const auto answer = [&](int n) { w.dir.write("go-" + std::to_string(n), ""); };

  *w.skew = 2;
  EXPECT_TRUE(w.accel->worth_stopping(*worker)) << "a request not sent yet costs nothing";
  auto first = send();
  ASSERT_TRUE(came(1));
  EXPECT_TRUE(w.accel->worth_stopping(*worker)) << "nothing is expected of a first request";
  *w.skew = 12;
  // The clock was moved to 12 before the answer is let through, so the first request, sent at 2,
  // is measured as 10 s long.
  answer(1);
  ASSERT_TRUE(first.get().ok());

  auto second = send();
  ASSERT_TRUE(came(2));
  // The second request was sent at 12 and is expected to take 10 s as the first did, so it is due
  // at 22. At 21 a second is still to be saved, at 22 it should be ending, and from 23 on the
  // estimate has proved wrong.
  const std::vector<std::pair<long, bool>> cases = {
      {12, true}, {19, true}, {21, true}, {22, false}, {23, true}, {40, true},
  };
  for (const auto& [at, stop] : cases) {
    *w.skew = at;
    EXPECT_EQ(w.accel->worth_stopping(*worker), stop) << "at " << at << " s";
  }
  answer(2);
  ASSERT_TRUE(second.get().ok());
  worker->fail("Warm compiler stopped");
  // A failed worker has nothing left to interrupt, so the answer is no even at a time that gave
  // yes before.
  EXPECT_FALSE(w.accel->worth_stopping(*worker));
}

// A cancel names the request in flight; the worker answers that request and
// serves the next one. A cancel with nothing in flight writes nothing, and a
// request cancelled before it is sent is not sent.
TEST(WarmCompiler, CancelEndsOnlyTheRequestInFlight) {
  Warm w;
  const std::string log = w.dir / "lines";
  // A request for a file named "hold..." is answered, as failed, when the
  // next line comes.
  const std::string program = w.script(
      "worker.sh",
      worker_body(kReady, "printf '%s\\n' \"$line\" >> '" + log + "'\ncase \"$line\" in\n  \"(cancel \"*) ;;\n" +
                              "  *hold*) read -r next; printf '%s\\n' \"$next\" >> '" + log +
                              "'; printf 'DONE %s 1\\n' \"$n\" >&3 ;;\n  *) " + std::string(kServe) + " ;;\nesac"));
  auto worker = w.spawn(w.root("song"), program);
  ASSERT_TRUE(worker);
  const std::string plain = w.dir / "in.ly", hold = w.dir / "hold.ly";

  // Nothing is in flight yet. Had this written a line, it would stand before request 1 in the log
  // compared at the end.
  w.accel->cancel_request(*worker);
  ASSERT_TRUE(w.request(worker, 20000, plain).ok());
  auto held = w.rt.spawn(w.accel->warm_request(worker, hold, w.work(), 20000));
  // Once the line is in the log, the worker is in or about to enter its second read, so the cancel
  // is the line that ends the wait.
  ASSERT_TRUE(eventually([&] { return slurp(log).find("hold") != std::string::npos; }));
  w.accel->cancel_request(*worker);
  const Result<WarmRun> cut = held.get();
  ASSERT_TRUE(cut.ok()) << cut.error();
  // The cancelled request ends as a compile that failed, with an answer from the worker, and not
  // as a failure of the worker.
  EXPECT_EQ(cut->exit_code, 1);

  // The last argument is asked before sending and says that the request is already cancelled. Its
  // work folder, work-3, has been made by then, but no request number is used up.
  const Result<WarmRun> unsent =
      w.rt.block_on(w.accel->warm_request(worker, plain, w.work(), 20000, [] { return true; }));
  EXPECT_EQ(failure_of(unsent), "Warm request cancelled");
  const Result<WarmRun> next = w.request(worker, 20000, plain);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->stdout_text, "out 3\n");
  EXPECT_FALSE(worker->failure());
  EXPECT_EQ(worker->requests(), 3u);
  const std::string d = w.dir.path();
  // The log shows both counts at once: the request after the cancelled ones is number 3, as the
  // unsent one took no number, yet its folder is work-4. Only one cancel line is there, and it
  // names request 2.
  EXPECT_EQ(slurp(log), "(1 \"" + d + "/in.ly\" \"" + d + "/work-1\")\n(2 \"" + d + "/hold.ly\" \"" + d +
                            "/work-2\")\n(cancel 2)\n(3 \"" + d + "/in.ly\" \"" + d + "/work-4\")\n");
}

TEST(WarmPool, FifthRootEvictsTheFirstIdleWorker) {
  Warm w;
  const std::string held = w.dir / "held";
  const std::string serving = w.script("serving.sh", worker_body(kReady, kServe));
  // Notes that the request came and never answers, which keeps this worker busy until it is
  // stopped.
  const std::string holding = w.script("holding.sh", worker_body(kReady, "echo got >> '" + held + "'"));
  std::vector<std::shared_ptr<WarmCompiler>> workers;
  workers.push_back(w.spawn(w.root("a"), holding));
  for (const char* name : {"b", "c", "d"}) {
    workers.push_back(w.spawn(w.root(name), serving));
    ASSERT_TRUE(w.request(workers.back()).ok());
  }
  // a's request stays in flight.
  auto in_flight = w.rt.spawn(w.accel->warm_request(workers[0], w.dir / "in.ly", w.work(), 60000));
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }));

  // Four workers exist, so a fifth needs room. The oldest, a, is busy and is passed over; b is the
  // first idle one and is stopped, while c and d stay.
  auto e = w.spawn(w.root("e"), serving);
  ASSERT_TRUE(e);
  EXPECT_FALSE(workers[0]->failure());
  EXPECT_EQ(workers[1]->failure(), "Warm compiler stopped");
  EXPECT_FALSE(workers[2]->failure());
  // Asking for c again returns the same worker, so making room for e cost one worker and no more.
  EXPECT_EQ(w.spawn(w.dir / "c/score.ly", serving), workers[2]);

  // Shutting down fails the request in flight and leaves no process.
  w.accel->shutdown();
  EXPECT_EQ(failure_of(in_flight.get()), "Warm compiler stopped");
  // Worker b is left out, as it was stopped earlier to make room for e.
  for (auto& worker : {workers[0], workers[2], workers[3], e}) {
    EXPECT_EQ(worker->failure(), "Warm compiler stopped");
    EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
  }
  EXPECT_TRUE(live_children_with(w.dir.path()).empty());
}

TEST(WarmPool, NoWorkerWhenAllFourAreBusy) {
  Warm w;
  const std::string starting = w.script("starting.sh", "exec sleep 60\n");  // never READY
  std::vector<std::shared_ptr<WarmCompiler>> workers;
  // A worker that is not ready yet counts as busy, so none of the four may be stopped for a
  // newcomer.
  for (const char* name : {"a", "b", "c", "d"}) workers.push_back(w.spawn(w.root(name), starting));
  // The caller gets a null pointer here, not a worker with a failure, and the four keep running.
  EXPECT_FALSE(w.spawn(w.root("e"), starting));
  for (auto& worker : workers) EXPECT_FALSE(worker->failure());
  EXPECT_EQ(w.spawn(w.dir / "a/score.ly", starting), workers[0]);
  w.accel.reset();  // the pool going stops its workers too
  for (auto& worker : workers) EXPECT_TRUE(eventually([&] { return process_gone(worker->pid()); }));
}

TEST(WarmPool, BlockedKeysAreNotUsedAgainUntilSixteenNewerOnes) {
  Warm w;
  const std::string program = w.script("worker.sh", worker_body(kReady, kServe));
  const std::string root = w.root("song");
  auto worker = w.spawn(root, program, {"--svg"});
  // Blocking stops the worker and also bars its key, so the spawn below returns null instead of
  // starting another.
  w.accel->block_warm_key(root, worker);
  EXPECT_EQ(worker->failure(), "Warm compiler stopped");
  EXPECT_FALSE(w.spawn(root, program, {"--svg"}));

  // A worker that is not in the pool blocks nothing.
  auto other = w.spawn(root, program, {"--svg", "-dother"});
  ASSERT_TRUE(other);
  w.accel->block_warm_key(w.dir / "elsewhere.ly", other);
  EXPECT_FALSE(other->failure());
  EXPECT_EQ(w.spawn(root, program, {"--svg", "-dother"}), other);

  for (int i = 0; i < 15; ++i) {
    const std::vector<std::string> args{"--svg", "-d" + std::to_string(i)};
    // Each of these workers is stopped as it is blocked, so they do not fill the pool, and `other`
    // is still in it when it is blocked below.
    w.accel->block_warm_key(root, w.spawn(root, program, args));
  }
  EXPECT_FALSE(w.spawn(root, program, {"--svg"}));  // 16 blocked keys: still among them
  // The first block and the 15 of the loop make 16. This one is the 17th and pushes out the
  // oldest, the plain "--svg" key, which may then start a worker again.
  w.accel->block_warm_key(root, other);
  EXPECT_TRUE(w.spawn(root, program, {"--svg"}));  // the oldest was dropped
}

TEST(WarmPool, StopOnlyTheGivenWorker) {
  Warm w;
  const std::string program = w.script("worker.sh", worker_body(kReady, kServe));
  const std::string root = w.root("song");
  auto worker = w.spawn(root, program);
  auto elsewhere = w.spawn(w.root("other"), program);
  // The worker named here belongs to another root, so nothing is stopped. This guards a caller
  // that holds an old worker from ending the one that took its place.
  w.accel->stop_warm_compiler(root, elsewhere.get());
  EXPECT_FALSE(worker->failure());
  EXPECT_EQ(w.spawn(root, program), worker);
  // The path is spelled with an extra "." on purpose: roots are compared in a normalized form, so
  // both spellings mean the same worker.
  w.accel->stop_warm_compiler(w.dir / "song/./score.ly", worker.get());
  EXPECT_EQ(worker->failure(), "Warm compiler stopped");
  // Reaped while the stopped worker is still held.
  EXPECT_TRUE(eventually([&] { return reaped(worker->pid()); }));
  auto fresh = w.spawn(root, program);
  EXPECT_NE(fresh, worker);
  w.accel->stop_warm_compiler(root);
  EXPECT_EQ(fresh->failure(), "Warm compiler stopped");
  EXPECT_FALSE(elsewhere->failure());
}

// ---- the probe ----

struct Probe : Warm {
  std::string svg_copy;
  // Works on a copy of the installed file, so that tests can change it and so change its digest.
  // Returns false when LilyPond's file is not there, and the test is then skipped.
  bool setup() {
    auto svg = base::read_file_bytes(kLilyPondSvg);
    if (!svg) return false;
    svg_copy = dir.write("lily/output-svg.scm", *svg);
    return true;
  }
  // A stand-in LilyPond whose probe prints `output` (written to a file first).
  std::string program(const std::string& name, const std::string& output, const std::string& tail = "") {
    // Printed with cat from a file, so the bytes arrive exactly as given, with no shell quoting
    // and no line break added.
    const std::string out = dir.write(name + ".out", output);
    // The runs file grows by a line at each start, which lets tests count probes, while the args
    // file holds the latest arguments only. `tail` runs after the output is printed, for an exit
    // status, error output or a hang.
    return script(name, "echo run >> '" + dir / name + ".runs'\nprintf '%s\\n' \"$@\" > '" + dir / name +
                            ".args'\ncat '" + out + "'\n" + tail);
  }
};

TEST(WarmProbe, QualifiesOnlyTheBuildsOurRuntimeWasWrittenFor) {
  Probe p;
  if (!p.setup()) GTEST_SKIP() << kLilyPondSvg << " is not installed";
  // Differs from the good copy by one short comment line, which changes the digest and nothing
  // else.
  const std::string other_svg = p.dir.write("other/output-svg.scm", slurp(p.svg_copy) + ";\n");
  const std::string good = "2.24.1\n" + p.svg_copy + "\n";
  // `size` must be at least the length of `text`, as the unsigned difference would wrap round
  // otherwise.
  const auto padded = [](std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
  struct Case {
    std::string name;
    std::string output;
    std::string tail;
    bool qualifies;
  };
  // The version must match exactly, so a newer patch release or text after the number is refused,
  // though line ends may be CRLF. The size limit applies to each stream by itself: 16384 bytes
  // pass and one more does not, even when the first lines are right.
  const std::vector<Case> cases = {
      {"debian", good, "", true},
      {"crlf", "2.24.1\r\n" + p.svg_copy + "\r\n", "", true},
      {"2.26.1", "2.26.1\n" + p.svg_copy + "\n", "", false},
      {"2.24.4", "2.24.4\n" + p.svg_copy + "\n", "", false},
      {"extra text", "2.24.1 (Debian)\n" + p.svg_copy + "\n", "", false},
      {"no second line", "2.24.1\n", "", false},
      {"other digest", "2.24.1\n" + other_svg + "\n", "", false},
      {"missing file", "2.24.1\n" + p.dir / "none.scm" + "\n", "", false},
      {"exit 1", good, "exit 1\n", false},
      {"16384 bytes", padded(good, 16384), "", true},
      {"16385 bytes", padded(good, 16385), "", false},
      {"16384 bytes of errors", good, "head -c 16384 /dev/zero >&2\n", true},
      {"16385 bytes of errors", good, "head -c 16385 /dev/zero >&2\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name holds the index of the case, so each has its own program and logs; "lilypond-0" is
    // the first case, whose arguments are compared after the loop.
    const std::string program = p.program("lilypond-" + std::to_string(&c - cases.data()), c.output, c.tail);
    EXPECT_EQ(p.qualify(program).has_value(), c.qualifies);
  }
  EXPECT_EQ(slurp(p.dir / "lilypond-0.args"),
            "--loglevel=ERROR\n-e\n(begin (display (lilypond-version)) (newline) (display (search-path %load-path "
            "\"lily/output-svg.scm\")) (newline) (primitive-exit 0))\n");
}

TEST(WarmProbe, RunsOncePerIdentity) {
  Probe p;
  if (!p.setup()) GTEST_SKIP() << kLilyPondSvg << " is not installed";
  const std::string program = p.program("lilypond", "2.24.1\n" + p.svg_copy + "\n");
  const std::string runs = p.dir / "lilypond.runs";
  const auto key = p.qualify(program);
  ASSERT_TRUE(key);
  // The same key comes back and the runs file still has one line, so the second answer was
  // remembered and the program was not started.
  EXPECT_EQ(p.qualify(program), key);
  EXPECT_EQ(slurp(runs), "run\n");
  // A changed program file, or a changed search path, probes again.
  std::ofstream(program, std::ios::app) << "# changed\n";
  const auto changed = p.qualify(program);
  EXPECT_TRUE(changed);
  EXPECT_NE(changed, key);
  EXPECT_EQ(slurp(runs), "run\nrun\n");
  // Both orders find the same tools. The text of the path alone has changed, and that is enough to
  // probe again.
  p.search->set(no_sandbox_dir() + ":/bin:/usr/bin");
  EXPECT_TRUE(p.qualify(program));
  EXPECT_EQ(slurp(runs), "run\nrun\nrun\n");
  // The digest is checked on every compile.
  std::ofstream(p.svg_copy, std::ios::app) << ";\n";
  // The runs count stays at three, so the refusal comes from reading the SVG file again and not
  // from a new probe. A remembered answer does not outlive a change to that file.
  EXPECT_FALSE(p.qualify(program));
  EXPECT_EQ(slurp(runs), "run\nrun\nrun\n");
}

TEST(WarmProbe, NothingQualifiesWithoutTheRuntimeFiles) {
  Probe p;
  if (!p.setup()) GTEST_SKIP() << kLilyPondSvg << " is not installed";
  const std::string program = p.program("lilypond", "2.24.1\n" + p.svg_copy + "\n");
  // One of the two runtime files is enough to refuse, since the worker needs both.
  fs::remove(p.runtime + "/glyph-cache.scm");
  EXPECT_FALSE(p.qualify(program));

  p.accel = p.make_accelerator(std::nullopt);
  const std::string unprobed = p.program("unprobed", "2.24.1\n" + p.svg_copy + "\n");
  EXPECT_FALSE(p.qualify(unprobed));
  // No runs file means that the program was never started: without a runtime folder, the answer is
  // no before any probe.
  EXPECT_FALSE(fs::exists(p.dir / "unprobed.runs"));
  EXPECT_FALSE(p.rt.block_on(p.accel->spawn_warm_compiler(p.root("song"), "probe", unprobed, {})));
}

TEST(WarmProbe, HangingProbeIsKilledAfterFiveSeconds) {
  Probe p;
  if (!p.setup()) GTEST_SKIP() << kLilyPondSvg << " is not installed";
  const std::string pid_file = p.dir / "probe.pid";
  // The right answer is printed before the hang, so this also shows that good output does not
  // count until the probe has ended. Through exec the written pid stays that of the sleeping
  // process.
  const std::string program =
      p.program("lilypond", "2.24.1\n" + p.svg_copy + "\n", "echo $$ > '" + pid_file + "'\nexec sleep 60\n");
  EXPECT_FALSE(p.qualify(program));
  EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(slurp(pid_file))); }));
}

// ---- through the compile driver, with the real LilyPond and runtime ----

const std::string kRuntimeDir = STAVEL_RUNTIME_DIR;

// Both compilers share the work folder and the search path and get the same requests. `plain`
// differs only in an accelerator without a runtime folder, which can start no worker, so a
// difference between their results comes from the warm path.
struct Engraving {
  base::Runtime rt{4};
  TempDir work;
  TempDir scores;
  // The stand-ins record what they were given beside themselves, which the
  // sandbox would refuse: a bubblewrap that cannot run lets them run as they are.
  std::shared_ptr<SharedSearchPath> search = std::make_shared<SharedSearchPath>(no_sandbox_dir() + ":/usr/bin:/bin");
  Compiler warm{work.path(), search, std::make_shared<Accelerator>(kRuntimeDir, search)};
  Compiler plain{work.path(), search, std::make_shared<Accelerator>(std::nullopt, search)};

  static bool available() { return fs::exists(kRuntimeDir + "/worker.scm"); }

  static CompileRequest request_of(const std::string& root, std::optional<std::uint64_t> limit = {}) {
    CompileRequest request;
    request.root = root;
    request.acceleration = Acceleration::WarmWorker;
    request.time_limit_ms = limit;
    return request;
  }
  static CompileJobOptions options_of(const std::string& root) {
    CompileJobOptions options;
    // The root serves as the job's key, so a second preview of the same score cancels one that is
    // still running.
    options.key = root;
    options.mode_args = {"--svg", "-dpoint-and-click"};
    if (fs::exists(kRuntimeDir + "/settings.ly"))
      options.mode_args.push_back("-dinclude-settings=" + kRuntimeDir + "/settings.ly");
    options.preview = true;
    return options;
  }
  Task<CompileJobResult> preview_task(Compiler& compiler, const std::string& root,
                                      std::optional<std::uint64_t> limit = {}) {
    return compiler.compile_job(request_of(root, limit), options_of(root));
  }
  CompileJobResult preview(Compiler& compiler, const std::string& root, std::optional<std::uint64_t> limit = {}) {
    return rt.block_on(preview_task(compiler, root, limit));
  }
  // Returns the contents and not the paths, which can differ between two compiles of the same
  // score. A compile without a result gives an empty list, so tests also check that there are
  // pages, as two empty lists would be equal.
  std::vector<std::string> pages(const CompileJobResult& job) {
    std::vector<std::string> out;
    if (job.result.ok())
      for (const auto& page : job.result->page_files) out.push_back(slurp(page));
    return out;
  }
  // Finds the workers by the load expression among their arguments, which holds the path of the
  // worker script.
  std::vector<pid_t> workers() { return live_children_with(kRuntimeDir + "/worker.scm"); }
};

TEST(WarmEngraving, WarmPagesEqualOrdinaryPages) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::vector<std::string> roots = {
      e.scores.write("melody/melody.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' | g'2 g' | a'4 a' a' a' | g'1 }\n"),
      e.scores.write("song/song.ly",
                     "\\version \"2.24.0\"\n\\header { title = \"Song\" }\n"
                     "<<\n  \\new Staff { \\clef treble \\time 3/4 c''4 b' a' | g'2. }\n"
                     "  \\addlyrics { la la la lo }\n"
                     "  \\new Staff { \\clef bass c2. | g,2. }\n>>\n"),
      e.scores.write("long/long.ly", "\\version \"2.24.0\"\n\\repeat unfold 64 { c'8 d' e' f' g' a' b' c'' }\n"),
  };
  // The second round meets workers that have already engraved something, so anything one request
  // leaves behind for the next would show as a difference in the pages.
  for (int round = 0; round < 2; ++round) {
    for (const auto& root : roots) {
      SCOPED_TRACE(root + " round " + std::to_string(round));
      auto ordinary = e.preview(e.plain, root);
      auto warm = e.preview(e.warm, root);
      ASSERT_TRUE(warm.result.ok()) << warm.result.error().message;
      EXPECT_TRUE(warm.result->success) << warm.result->log;
      EXPECT_FALSE(warm.result->message) << *warm.result->message;
      EXPECT_FALSE(e.pages(warm).empty());
      EXPECT_EQ(e.pages(warm), e.pages(ordinary));
    }
  }
  // One worker per root, each of which served both rounds.
  EXPECT_EQ(e.workers().size(), roots.size());

  e.rt.block_on(e.warm.shutdown());
  EXPECT_TRUE(eventually([&] { return e.workers().empty(); }));
}

// A flood of warnings whose log is longer than any file that is read whole:
// cold or warm, every warning is counted and the first ones are kept.
TEST(WarmEngraving, AFloodOfWarningsIsCountedWhole) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  constexpr int kWarnings = 100000;
  const std::string root = e.scores.write(
      "flood/flood.ly", "\\version \"2.24.0\"\n#(do ((i 0 (1+ i))) ((= i " + std::to_string(kWarnings) +
                            ")) (ly:input-warning (*location*) \"flood ~a ~a\" i (make-string 300 #\\x)))\n{ c'4 }\n");
  // The warm compiler comes twice: the first run may start the worker, the second uses one that
  // has already been through a flood.
  for (Compiler* compiler : {&e.plain, &e.warm, &e.warm}) {
    SCOPED_TRACE(compiler == &e.plain ? "ordinary" : "warm");
    auto preview = e.preview(*compiler, root);
    ASSERT_TRUE(preview.result.ok()) << preview.result.error().message;
    // The warm runs are served warm, not retried ordinarily.
    EXPECT_NE(preview.result->message, std::optional<std::string>(kAcceleratedFallbackNotice));
    // Makes sure that the test does what it is for. Each message has 300 filler characters, so
    // 100000 of them come to more than 30 million bytes.
    EXPECT_GT(preview.result->log.size(), base::kReadLimit);
    const CompileOutcome outcome = parse_log(*preview.result);
    EXPECT_EQ(outcome.warning_count, std::uint64_t(kWarnings));
    ASSERT_EQ(outcome.diagnostics.size(), shown_diagnostics_limit);
    EXPECT_EQ(outcome.more_diagnostics, kWarnings - shown_diagnostics_limit);
    // The count in the score starts at 0, so the 500th warning is number 499: the diagnostics
    // shown are the first ones, in order and with their full text.
    EXPECT_EQ(outcome.diagnostics.back().message, "flood 499 " + std::string(300, 'x'));
  }
  EXPECT_EQ(e.workers().size(), 1u);
  e.rt.block_on(e.warm.shutdown());
}

// A score's own errors are the worker's answer: kept, without a notice, and
// the same as the ordinary run's; the worker stays.
TEST(WarmEngraving, ScoreWithErrorsKeepsTheWarmOutcome) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string root = e.scores.write("bad/bad.ly", "\\version \"2.24.0\"\n{ c'4 \\notACommand d' }\n");
  auto ordinary = e.preview(e.plain, root);
  ASSERT_TRUE(ordinary.result.ok());
  // The second round shows that a score's errors leave the worker fit to give the same answer
  // again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto warm = e.preview(e.warm, root);
    ASSERT_TRUE(warm.result.ok()) << warm.result.error().message;
    // A result that is ok means that the compile ran and was reported; `success` tells how the
    // score itself fared. Here the first holds and the second does not.
    EXPECT_FALSE(warm.result->success);
    EXPECT_EQ(warm.result->exit_status, 1);
    EXPECT_FALSE(warm.result->message) << *warm.result->message;
    EXPECT_NE(warm.result->log.find("notACommand"), std::string::npos) << warm.result->log;
    EXPECT_EQ(warm.result->log, ordinary.result->log);
    // LilyPond goes on after such an error and still engraves pages, and these too must equal the
    // ordinary ones.
    EXPECT_FALSE(e.pages(warm).empty());
    EXPECT_EQ(e.pages(warm), e.pages(ordinary));
  }
  EXPECT_EQ(e.workers().size(), 1u);
}

// An include found only through the root's folder is missing in the worker;
// the ordinary run that follows finds it, without a notice.
TEST(WarmEngraving, IncludeFoundOnlyFromTheRootFolderIsEngravedOrdinarily) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string root =
      e.scores.write("nest/main.ly", "\\version \"2.24.0\"\n\\include \"parts/a.ly\"\n{ \\tune }\n");
  // a.ly lies in parts/ but names notes.ly, which lies one level up beside main.ly. It is found
  // only when the root's own folder is searched, and this is where the two ways of running differ.
  e.scores.write("nest/parts/a.ly", "\\include \"notes.ly\"\n");
  e.scores.write("nest/notes.ly", "tune = { c'4 d' e' f' }\n");
  auto ordinary = e.preview(e.plain, root);
  ASSERT_TRUE(ordinary.result.ok());
  ASSERT_TRUE(ordinary.result->success) << ordinary.result->log;
  auto warm = e.preview(e.warm, root);
  ASSERT_TRUE(warm.result.ok()) << warm.result.error().message;
  EXPECT_TRUE(warm.result->success) << warm.result->log;
  EXPECT_FALSE(warm.result->message) << *warm.result->message;
  EXPECT_EQ(e.pages(warm), e.pages(ordinary));
}

// A warm-up starts the worker that the first preview then uses, so that the
// preview pays no start; without a runtime, or for an export, it starts none.
TEST(WarmEngraving, WarmUpStartsTheWorkerThatTheFirstPreviewUses) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string root = e.scores.write("first/first.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  e.rt.block_on(e.plain.warm_up(Engraving::request_of(root), Engraving::options_of(root)));
  CompileRequest exported = Engraving::request_of(root);
  exported.acceleration = Acceleration::None;
  e.rt.block_on(e.warm.warm_up(exported, Engraving::options_of(root)));
  // Covers both calls above: the compiler without a runtime and the request without acceleration.
  EXPECT_TRUE(e.workers().empty());

  e.rt.block_on(e.warm.warm_up(Engraving::request_of(root), Engraving::options_of(root)));
  ASSERT_TRUE(eventually([&] { return e.workers().size() == 1; }));
  const std::vector<pid_t> started = e.workers();
  auto job = e.preview(e.warm, root);
  ASSERT_TRUE(job.result.ok()) << job.result.error().message;
  EXPECT_TRUE(job.result->success) << job.result->log;
  // The first record of a run without the sandbox says so, once.
  EXPECT_EQ(job.result->message.value_or(std::string(kNoSandboxNotice)), kNoSandboxNotice);
  // The same pid before and after the preview shows that the warmed-up worker served it and no
  // second one was started.
  EXPECT_EQ(e.workers(), started);
}

// A score ends only its own request's process; a worker killed from outside
// during a request is started again by the next compile.
TEST(WarmEngraving, AWorkerKilledDuringARequestIsStartedAgain) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string root = e.scores.write("song/song.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  // Ends the process that runs the score. The list of workers staying the same below shows that
  // this is not the worker but a process of the request's own.
  const std::string ends = "\\version \"2.24.0\"\n#(primitive-exit 3)\n";
  const std::string started = e.scores / "song/started";
  // Creates a file first and then sleeps, which gives the test a sign that the request is under
  // way and time to kill the worker in the middle of it.
  const std::string slow =
      "\\version \"2.24.0\"\n#(begin (close-port (open-output-file \"" + started + "\")) (sleep 5))\n{ c'4 }\n";
  ASSERT_TRUE(e.preview(e.warm, root).result.ok());
  const auto first = e.workers();
  ASSERT_EQ(first.size(), 1u);

  e.scores.write("song/song.ly", ends);
  auto ended = e.preview(e.warm, root);
  ASSERT_TRUE(ended.result.ok()) << ended.result.error().message;
  EXPECT_FALSE(ended.result->success);
  EXPECT_EQ(e.workers(), first);

  e.scores.write("song/song.ly", slow);
  auto killed = e.rt.spawn(e.preview_task(e.warm, root));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  const CompileJobResult after_kill = killed.get();
  // Losing the worker does not cost the caller a result: the job still has one, and its message
  // begins with why the worker was lost.
  ASSERT_TRUE(after_kill.result.ok()) << after_kill.result.error().message;
  ASSERT_TRUE(after_kill.result->message);
  EXPECT_TRUE(after_kill.result->message->starts_with("Warm compiler exited.")) << *after_kill.result->message;

  e.scores.write("song/song.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' g'1 }\n");
  auto again = e.preview(e.warm, root);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message;
  EXPECT_TRUE(again.result->success) << again.result->log;
  EXPECT_FALSE(again.result->message) << *again.result->message;
  const auto second = e.workers();
  ASSERT_EQ(second.size(), 1u);
  // One worker again, with another pid, so the next compile replaced the dead one and needed no
  // notice.
  EXPECT_NE(second, first);
}

// A newer job of the same key cancels the running one: only the request's
// own process ends, and the same worker engraves the newer text.
TEST(WarmEngraving, ACancelledRequestLeavesTheWorkerServingTheNext) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string root = e.scores.write("song/song.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  const std::string started = e.scores / "song/started";
  ASSERT_TRUE(e.preview(e.warm, root).result.ok());
  const auto first = e.workers();
  ASSERT_EQ(first.size(), 1u);

  // Longer than the preview's time limit, which would end the worker.
  e.scores.write("song/song.ly", "\\version \"2.24.0\"\n#(begin (close-port (open-output-file \"" + started +
                                     "\")) (sleep 120))\n{ c'4 }\n");
  auto slow = e.rt.spawn(e.preview_task(e.warm, root));
  // The newer preview must not start before the slow score is running, or there would be no
  // request in flight to cancel.
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  e.scores.write("song/song.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' g'1 }\n");
  auto newer = e.preview(e.warm, root);
  const CompileJobResult cut = slow.get();
  ASSERT_TRUE(cut.result.ok()) << cut.result.error().message;
  // The older job ends with a result marked as cancelled, and not with an error.
  EXPECT_TRUE(cut.result->cancelled);
  ASSERT_TRUE(newer.result.ok()) << newer.result.error().message;
  EXPECT_TRUE(newer.result->success) << newer.result->log;
  EXPECT_FALSE(newer.result->message) << *newer.result->message;
  EXPECT_FALSE(e.pages(newer).empty());
  // The pid has not changed, so the cancel ended the request and left the worker alive for the
  // newer text.
  EXPECT_EQ(e.workers(), first);
}

// A score that runs out of time in the worker has that as its outcome: no
// ordinary run pays the limit again, the request's own process ends with the
// worker (without a sandbox too), and the next preview is warm again.
TEST(WarmEngraving, TimeOutIsTheOutcomeAndRunsNothingElse) {
  if (!Engraving::available()) GTEST_SKIP() << "no worker.scm in " << kRuntimeDir;
  Engraving e;
  const std::string runs = e.scores / "loop/runs";
  // The score adds its process number to the file and then loops for ever. The file gets one line
  // for each time the score is run, and the number tells which process to look for.
  const std::string root =
      e.scores.write("loop/loop.ly", "\\version \"2.24.0\"\n#(let ((p (open-file \"" + runs +
                                         "\" \"a\"))) (display (getpid) p) (newline p) (close-port p))\n#(let loop () "
                                         "(loop))\n{ c'4 }\n");
  // The 4 s have to cover the worker's start and the score's first lines, as the file is read
  // below.
  auto job = e.preview(e.warm, root, 4000);
  ASSERT_TRUE(job.result.ok()) << job.result.error().message;
  EXPECT_FALSE(job.result->success);
  // No notice of a failed acceleration; a run without the sandbox says so once.
  EXPECT_EQ(job.result->message.value_or(std::string(kNoSandboxNotice)), kNoSandboxNotice);
  EXPECT_NE(job.result->log.find(kTimedOutLine), std::string::npos) << job.result->log;
  const std::string ran = slurp(runs);
  // One line means one run: after the time-out no ordinary run started the score again.
  ASSERT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
  const pid_t request = std::stoi(ran);
  EXPECT_TRUE(eventually([&] { return e.workers().empty(); }));
  EXPECT_TRUE(eventually([&] { return process_gone(request); })) << "the looping request " << request;

  e.scores.write("loop/loop.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  auto again = e.preview(e.warm, root);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message;
  EXPECT_TRUE(again.result->success) << again.result->log;
  // The timed-out worker was gone, so this one was started by the last preview, which shows that a
  // time-out does not bar the score from warm runs.
  EXPECT_EQ(e.workers().size(), 1u);
}

}  // namespace
}  // namespace stavel::engrave
