/*
 * Checks running LilyPond as a child process: how its end, output, environment and time limit are
 * reported, and that no process is left behind. Small shell scripts stand in for LilyPond where
 * the outcome must be exact, and the installed program is used for real scores. A run that started
 * gives an ok result even if the child failed or was stopped; a program that cannot start gives an
 * error. The last tests need no process and check the building of a request, the include-only test
 * for arguments, and the wording of errors and notices.
 */
#include "stavel/engrave/run_lilypond.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/own_processes.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The execute bits are needed: a file written without them fails to start with EACCES, as
// AProgramThatCannotStart shows.
std::string write_program(const TempDir& dir, const std::string& relative, const std::string& script) {
  const std::string path = dir.write(relative, "#!/bin/sh\n" + script + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Each request gets its own cancel token, so cancelling one run does not touch another. A timeout
// of 0 means no limit.
RunRequest request_for(const std::string& program, const std::string& cwd, std::uint64_t timeout_ms,
                       std::vector<std::string> args = {}) {
  RunRequest request;
  request.args = std::move(args);
  request.search_path = std::make_shared<SharedSearchPath>("/usr/bin:/bin");
  request.cancel = std::make_shared<CompileToken>();
  request.program = program;
  request.cwd = cwd;
  request.timeout_ms = timeout_ms;
  return request;
}

// Whether every process of this test's own that names `marker` has ended
// within a few seconds (a killed group takes a moment to be reaped).
bool eventually_none(const std::string& marker) {
  // At most 100 rounds of 50 ms, so about five seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    if (testing::own_processes_with(marker) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Tries the sandbox for real: the status is 0 only if bwrap is installed and may run here. The
// expected exit code of a killed child depends on it.
bool sandboxed_here() { return system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0; }

// The thread is detached and may outlive the test, so it holds its own share of the token.
void cancel_later(std::shared_ptr<CompileToken> token, std::chrono::milliseconds after) {
  std::thread([token, after] {
    std::this_thread::sleep_for(after);
    token->cancel();
  }).detach();
}

TEST(RunLilyPond, HowTheChildEnded) {
  base::Runtime rt(2);
  TempDir dir;
  struct Case {
    const char* script;
    std::uint64_t timeout_ms;
    // Cancels the token before the run begins, so the child's sleep must not be waited for.
    bool cancelled_first;
    // Empty when the child was stopped or, outside the sandbox, killed by a signal.
    std::optional<std::int32_t> exit_code;
    std::string out;
    std::string err;
    base::StopReason stopped = base::StopReason::None;
  } cases[] = {
      {"echo out; echo 'x.ly:1:1: error: bad' >&2; exit 1", 60000, false, 1, "out\n", "x.ly:1:1: error: bad\n"},
      {"sleep 0.3; exit 0", 0, false, 0, "", ""},  // no limit: waits
      {"printf '\\377 ok \\303'; printf 'caf\\303\\251' >&2", 0, false, 0, "\xEF\xBF\xBD ok \xEF\xBF\xBD",
       "caf\xC3\xA9"},
      {"echo partial >&2; exec sleep 100", 500, false, std::nullopt, "",
       "partial\n\nfatal error: LilyPond compile timed out.\n", base::StopReason::TimedOut},
      {"exec sleep 100", 60000, true, std::nullopt, "", "", base::StopReason::Stopped},
      // The sandbox reports a program's death by a signal as 128 + the signal.
      {"kill -KILL $$", 60000, false, sandboxed_here() ? std::optional<std::int32_t>(128 + SIGKILL) : std::nullopt, "",
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string program = write_program(dir, "fake-" + std::to_string(n++), c.script);
    RunRequest request = request_for(program, dir.path(), c.timeout_ms);
    if (c.cancelled_first) request.cancel->cancel();
    auto run = rt.block_on(run_lilypond(request));
    // Holds for every row, as a bad exit is part of the result and not an error.
    ASSERT_TRUE(run.ok()) << c.script;
    EXPECT_EQ(run->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(run->stdout_text, c.out) << c.script;
    EXPECT_EQ(run->stderr_text, c.err) << c.script;
    EXPECT_EQ(run->stopped, c.stopped) << c.script;
  }
}

TEST(RunLilyPond, CancelWhileRunning) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string program = write_program(dir, "slow", "echo started >&2; exec sleep 100");
  RunRequest request = request_for(program, dir.path(), 60000);
  // 300 ms is far below the limit of 60 seconds, so the cancel is what ends this run.
  cancel_later(request.cancel, std::chrono::milliseconds(300));
  auto run = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, std::nullopt);
  // A cancelled run must not carry the notice of a timeout.
  EXPECT_EQ(run->stderr_text.find("timed out"), std::string::npos);
}

TEST(RunLilyPond, ChildEnvironmentArgumentsAndFolder) {
  base::Runtime rt(2);
  TempDir dir;
  // printf repeats '[%s]' for each argument, so the empty one shows as [] and "a b" stays whole.
  // /bin/pwd asks the system for the folder instead of relying on the shell's own idea of it.
  const std::string program = write_program(dir, "prefix/bin/lilypond",
                                            "printf '%s|%s|%s|%s|' \"$PATH\" \"$LANGUAGE\" "
                                            "\"$GUILE_LOAD_COMPILED_PATH\" \"$(/bin/pwd)\"; printf '[%s]' \"$@\"");
  // Made before the run, because the compiled path the child sees is this folder under the prefix
  // that holds bin/lilypond.
  dir.mkdir("prefix/lib/lilypond/2.24.1/ccache");
  dir.mkdir("root");
  auto run = rt.block_on(run_lilypond(request_for(program, dir / "root", 0, {"--svg", "a b", ""})));
  ASSERT_TRUE(run.ok());
  // The slash binds tighter than the plus, so each path is joined before the text is put together.
  EXPECT_EQ(run->stdout_text,
            "/usr/bin:/bin|en|" + dir / "prefix/lib/lilypond/2.24.1/ccache" + "|" + dir / "root" + "|[--svg][a b][]");
}

TEST(RunLilyPond, AProgramThatCannotStart) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string missing = dir / "bin/lilypond";
  auto run = rt.block_on(run_lilypond(request_for(missing, dir.path(), 0)));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text, "spawn " + missing + " ENOENT");
  EXPECT_EQ(run.error().code, ENOENT);

  // Exists but has no execute bit, which gives EACCES instead of ENOENT.
  const std::string plain = dir.write("plain", "x");
  auto not_executable = rt.block_on(run_lilypond(request_for(plain, dir.path(), 0)));
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error().text, "spawn " + plain + " EACCES");
}

TEST(RunLilyPond, RealScoreToSvg) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string score = dir.write("score.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  dir.mkdir("work");
  auto search = std::make_shared<SharedSearchPath>(search_path_dirs("/usr/bin", std::nullopt));
  // The flag after the base arguments is false, so the "-e" pair is left out. The output name has
  // no extension; LilyPond adds .svg.
  RunRequest request = ordinary_run_request({"--loglevel=WARNING", "--svg", "-dpoint-and-click"}, false,
                                            {"-e", "(unused)"}, dir / "work/score", score, "/usr/bin/lilypond",
                                            dir.path(), 60000, std::make_shared<CompileToken>(), search);
  auto run = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  EXPECT_EQ(run->stderr_text, "");
  auto svg = base::read_file_bytes(dir / "work/score.svg");
  ASSERT_TRUE(svg.ok());
  EXPECT_NE(svg->find("textedit://" + dir.path()), std::string::npos);

  // A score error is a result, not a failure.
  const std::string broken = dir.write("broken.ly", "{ c'4 \\undefinedThing }\n");
  // The score is the last argument, so replacing it reuses the rest of the request.
  request.args.back() = broken;
  auto failed = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exit_code, 1);
  // Columns count from 1 here: the backslash is the seventh character of the line.
  EXPECT_NE(failed->stderr_text.find(broken + ":1:7: error:"), std::string::npos) << failed->stderr_text;
}

// A score whose Scheme leaves a process behind that keeps LilyPond's pipes
// open: a second after LilyPond has exited the group is ended and its result
// taken, long before the time limit; the whole process group is gone.
TEST(RunLilyPond, ALingeringGrandchildNeitherHoldsTheRunNorStays) {
  base::Runtime rt(2);
  TempDir dir;
  // Ours alone: the same test may run in another process at the same time.
  const std::string marker = "300." + std::to_string(getpid()) + "2";
  const std::string score =
      dir.write("linger.ly", "\\version \"2.24.0\"\n#(system \"sleep " + marker + " &\")\n{ c'4 }\n");
  RunRequest request = request_for("/usr/bin/lilypond", dir.path(), 60000, {"--svg", score});
  // No -o is given, so LilyPond writes its SVG into the working folder, which the sandbox has to
  // leave writable.
  request.sandbox.writable = {dir.path()};
  const auto started = std::chrono::steady_clock::now();
  auto run = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(run.ok());
  // Less than both the limit of 60 seconds and the sleep of 300, so neither can have been waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  EXPECT_FALSE(run->stderr_text.ends_with(kTimedOutLine)) << run->stderr_text;
  EXPECT_TRUE(eventually_none(marker));
  // The score's path is on LilyPond's own command line, so this looks for LilyPond itself, while
  // the marker finds the sleep.
  EXPECT_TRUE(eventually_none(score));
}

// A score that floods the log: the run ends as LilyPond does, and what is
// kept of the log stops at the limit with a line that says so.
TEST(RunLilyPond, ALogPastTheLimitIsCut) {
  base::Runtime rt(2);
  TempDir dir;
  // Writes 264 blocks of 1 MiB to the error port. That is far more than a pipe holds, so the
  // reader has to go on emptying it after the limit or LilyPond would never exit.
  const std::string score = dir.write("flood.ly",
                                      "\\version \"2.24.0\"\n"
                                      "#(let loop ((i 0)) (if (< i 264) (begin (display (make-string 1048576 #\\x) "
                                      "(current-error-port)) (loop (1+ i)))))\n"
                                      "{ c'4 }\n");
  RunRequest request = request_for("/usr/bin/lilypond", dir.path(), 60000, {"--svg", score});
  request.sandbox.writable = {dir.path()};
  auto run = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0);
  // The kept part is exactly the limit, with the notice added on top of it.
  EXPECT_EQ(run->stderr_text.size(), base::kOutputLimit + kLogCutLine.size());
  EXPECT_TRUE(run->stderr_text.ends_with(kLogCutLine));
}

// The cancel still ends a run whose LilyPond has not finished.
TEST(RunLilyPond, ACancelEndsTheRunAndLeavesNothing) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string marker = "300." + std::to_string(getpid()) + "3";
  const std::string score =
      dir.write("loop.ly", "\\version \"2.24.0\"\n#(system \"sleep " + marker + " &\")\n#(let loop () (loop))\n");
  // No time limit and an endless Scheme loop, so only the cancel can end this run.
  RunRequest request = request_for("/usr/bin/lilypond", dir.path(), 0, {"--svg", score});
  request.sandbox.writable = {dir.path()};
  // Three seconds give LilyPond time to start the sleep; with an earlier cancel the check for the
  // marker could pass without a process to end.
  cancel_later(request.cancel, std::chrono::milliseconds(3000));
  auto run = rt.block_on(run_lilypond(request));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, std::nullopt);
  EXPECT_FALSE(run->stderr_text.ends_with(kTimedOutLine)) << run->stderr_text;
  EXPECT_TRUE(eventually_none(marker));
  EXPECT_TRUE(eventually_none(score));
}

TEST(OrdinaryRun, ArgumentOrder) {
  auto token = std::make_shared<CompileToken>();
  auto search = std::make_shared<SharedSearchPath>("/p");
  const std::vector<std::string> base{"--loglevel=WARNING", "--svg", "-Ilib"};
  const std::vector<std::string> glyphs{"-e", "(load \"g.scm\")"};
  // The extra arguments follow the base ones, then come -o with the output name and the score at
  // the end.
  RunRequest with =
      ordinary_run_request(base, true, glyphs, "/w/score", "/s/score.ly", "/bin/lilypond", "/s", 7, token, search);
  EXPECT_EQ(with.args, (std::vector<std::string>{"--loglevel=WARNING", "--svg", "-Ilib", "-e", "(load \"g.scm\")", "-o",
                                                 "/w/score", "/s/score.ly"}));
  EXPECT_EQ(with.program, "/bin/lilypond");
  EXPECT_EQ(with.cwd, "/s");
  EXPECT_EQ(with.timeout_ms, 7u);
  EXPECT_EQ(with.cancel, token);
  EXPECT_EQ(with.search_path, search);
  // With the flag off the extra arguments are dropped. The byte FF in the output name is not UTF-8
  // and becomes U+FFFD.
  RunRequest without = ordinary_run_request(base, false, glyphs, "/w/\xFF", "/s/a.ly", "p", "/s", 0, token, search);
  EXPECT_EQ(without.args,
            (std::vector<std::string>{"--loglevel=WARNING", "--svg", "-Ilib", "-o", "/w/\xEF\xBF\xBD", "/s/a.ly"}));
}

TEST(OrdinaryRun, OnlyIncludeArguments) {
  struct Case {
    std::vector<std::string> args;
    bool only;
  } cases[] = {
      {{}, true},
      {{"-I", "lib", "--include=ext", "-Ivendor"}, true},
      {{"--include", "lib", "-I"}, true},
      {{"-I", "lib", "--pdf"}, false},
      {{"lib"}, false},
      {{"--include=", "x"}, false},
      {{"-dfoo"}, false},
      {{"-i", "lib"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(only_include_args(c.args), c.only) << ::testing::PrintToString(c.args);
}

TEST(OrdinaryRun, ErrorCodesAndMessages) {
  struct Case {
    base::IoError error;
    std::string code;
    std::string message;
  } cases[] = {
      {base::IoError::from_errno(ENOENT), "ENOENT", "no such file or directory"},
      {base::IoError::from_errno(EPERM), "EPERM", "operation not permitted"},
      {base::IoError::from_errno(EACCES), "EACCES", "permission denied"},
      {base::IoError::from_errno(ENOTDIR), "ENOTDIR", "not a directory"},
      {base::IoError::from_errno(EISDIR), "EISDIR", "is a directory"},
      {base::IoError::from_errno(ELOOP), "ELOOP", "too many levels of symbolic links"},
      {base::IoError::from_errno(ENAMETOOLONG), "ENAMETOOLONG", "file name too long"},
      {base::IoError::from_errno(28), "E28", "no space left on device"},
      {base::IoError::from_errno(62), "E62", "timer expired"},
      {base::IoError::with_text(0, "Background task failed"), "EUNKNOWN", "background task failed"},
      {base::IoError::with_text(ENOENT, "\xC3\x89tat (os error 2) rest"), "EUNKNOWN", "\xC3\xA9tat"},
      {base::IoError::with_text(0, ""), "EUNKNOWN", ""},
  };
  for (const Case& c : cases) {
    const IoErrorCode got = io_error_code(c.error);
    EXPECT_EQ(got.code, c.code) << c.error.text;
    EXPECT_EQ(got.message, c.message) << c.error.text;
  }
  // Only the first character changes; the rest is passed on as it is.
  EXPECT_EQ(lowercase_first(U'A', "BC"), "aBC");
  EXPECT_EQ(lowercase_first(U'\u0130', "x"), "i\xCC\x87x");  // İ lower-cases to two characters
  EXPECT_EQ(lowercase_first(U'\u03A3', ""), "\xCF\x83");
  EXPECT_EQ(lowercase_first(U'1', "st"), "1st");

  std::optional<std::string> message;
  accelerated_fallback_notice(message);
  EXPECT_EQ(message, "Accelerated compile failed; retried with ordinary LilyPond.");
  // A message that is already set stays, so the more exact reason is not overwritten by the
  // general notice.
  message = "Warm compiler timed out";
  accelerated_fallback_notice(message);
  EXPECT_EQ(message, "Warm compiler timed out");
}

}  // namespace
}  // namespace stavel::engrave
