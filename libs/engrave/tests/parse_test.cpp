/*
 * Feeds log text to parse_log_line and parse_log and compares the diagnostics, counts and message
 * that come out. A RunRecord carries the log, the root file, the success flag and, where copies of
 * the sources were compiled, a Snapshot; parse_log turns it into a CompileOutcome. Most logs are
 * typed in by hand, but the last tests run the installed LilyPond in a temporary folder and hand
 * its log to the same function. The texts and columns expected there depend on the LilyPond
 * release.
 */
#include "parse.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <ostream>

#include "snapshot.hpp"
#include "stavel/base/text.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {

// googletest finds this by argument-dependent lookup, so it must stand in the namespace of the
// type and not in the unnamed one below. A dash marks a missing column.
void PrintTo(const LyDiagnostic& d, std::ostream* os) {
  *os << d.file << ':' << d.line << ':' << (d.column ? std::to_string(*d.column) : "-") << ' '
      << (d.severity == Severity::Error ? "error" : "warning") << " [" << d.message << ']';
}

void PrintTo(const LogLine& l, std::ostream* os) {
  *os << l.file.value_or("-") << ':' << (l.line ? std::to_string(*l.line) : "-") << ':'
      << (l.column ? std::to_string(*l.column) : "-") << ' ' << l.severity << " [" << l.message << ']';
}

namespace {

using testing::TempDir;

LyDiagnostic diag(std::string file, std::uint32_t line, std::optional<std::uint32_t> column, Severity severity,
                  std::string message) {
  return {std::move(file), line, column, severity, std::move(message)};
}

constexpr auto E = Severity::Error;
constexpr auto W = Severity::Warning;
constexpr auto kNone = std::nullopt;

// success and exit_status are set separately because they show up in different places: success
// decides the state, and the exit status appears in the message of a failed run with a blank log.
// The default root makes /s the folder for relative names.
RunRecord record_of(std::string log, bool success, std::optional<std::int32_t> exit_status = 1,
                    std::string root = "/s/main.ly") {
  RunRecord r;
  r.root_file = std::move(root);
  r.log = std::move(log);
  r.success = success;
  r.exit_status = exit_status;
  return r;
}

TEST(ParseLogLine, ReadsHeadLines) {
  struct Case {
    std::string line;
    std::optional<LogLine> expected;
  };
  // The largest 32-bit number. Line and column are clamped to it, so 99999999999 and 4294967296,
  // one above it, both come out as this.
  const std::uint32_t max = 4294967295u;
  const Case cases[] = {
      {"/s/a.ly:12:5: error: bad thing", LogLine{"error", "bad thing", "/s/a.ly", 12, 5}},
      {"a.ly:3: warning: no column", LogLine{"warning", "no column", "a.ly", 3, kNone}},
      {"error: unlocated", LogLine{"error", "unlocated", kNone, kNone, kNone}},
      {"fatal error: failed files: \"x.ly\"", LogLine{"fatal error", "failed files: \"x.ly\"", kNone, kNone, kNone}},
      {"programming error: boom", LogLine{"programming error", "boom", kNone, kNone, kNone}},
      {"/s/a.ly:1:2: warning: ", LogLine{"warning", "", "/s/a.ly", 1, 2}},
      // The file is the shortest text that lets the rest match.
      {"C:/m/a.ly:3:4: error: m", LogLine{"error", "m", "C:/m/a.ly", 3, 4}},
      {"/s/a.ly:x:2: error: m", LogLine{"error", "m", "/s/a.ly:x", 2, kNone}},
      {"/s/a:1:2:3: error: m", LogLine{"error", "m", "/s/a:1", 2, 3}},
      {"/s/a.ly:99999999999:4294967296: error: m", LogLine{"error", "m", "/s/a.ly", max, max}},
      {"<string>:7: error: unbound", LogLine{"error", "unbound", "<string>", 7, kNone}},
      {"/s/a.ly:1:2: error: m\r", kNone},
      {"/s/a.ly:1:2: error:", kNone},
      {"/s/a.ly:1:2: note: m", kNone},
      {"/s/a.ly: error: m", kNone},
      {"/s/a.ly:1:2: error: m\xE2\x80\xA8more", kNone},
      {"Error: capitalised", kNone},
      {"  c4 d e", kNone},
      {"", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_line(c.line), c.expected) << c.line;
}

TEST(ParseLog, TurnsLogsIntoDiagnostics) {
  struct Case {
    const char* name;
    RunRecord record;
    std::vector<LyDiagnostic> diagnostics;
    // Set when a failed run has no error among its diagnostics: the end of the log, or the exit
    // code when the log is blank.
    std::optional<std::string> message;
  };
  std::string fifteen;
  for (int i = 1; i <= 15; ++i) fifteen += "line " + std::to_string(i) + "\n";
  // A source excerpt is a line as wide as column - 1, followed by one indented just as far, and
  // that pair is dropped. Column 5 drops abcd and the line behind four blanks. A tab counts to
  // eight, so tab plus x is 9 wide and fits column 10 but not column 3, where both lines stay.
  // Column 0 matches no excerpt and is reported as 1. Other lines that are not blank join the
  // message, trimmed.
  const Case cases[] = {
      {"excerpt pair dropped",
       record_of("/s/main.ly:12:5: error: bad\nabcd\n    efg\n", false),
       {diag("/s/main.ly", 12, 5, E, "bad")},
       kNone},
      {"column 0 keeps the lines",
       record_of("/s/main.ly:12:0: error: bad\n\n  abcd  \n", false),
       {diag("/s/main.ly", 12, 1, E, "bad\nabcd")},
       kNone},
      {"tab counts to eight",
       record_of("/s/main.ly:3:10: warning: w\n\tx\n         y\n/s/main.ly:4:3: warning: v\n\tx\n  y\n", true),
       {diag("/s/main.ly", 3, 10, W, "w"), diag("/s/main.ly", 4, 3, W, "v\nx\ny")},
       kNone},
      {"other continuation lines kept",
       record_of("junk before\n/s/main.ly:2:3: error: head\n   more text  \nab\nxy\nab\n  c\n", false),
       {diag("/s/main.ly", 2, 3, E, "head\nmore text\nab\nxy")},
       kNone},
      {"unlocated warning at the root",
       record_of("warning: plain\n", true),
       {diag("/s/main.ly", 1, kNone, W, "plain")},
       kNone},
      {"angle-bracket file",
       record_of("<string>:3: error: unbound\n<port>:2:6: error: x\n", false),
       {diag("/s/main.ly", 1, kNone, E, "unbound\n(in <string>, line 3, column undefined)"),
        diag("/s/main.ly", 1, kNone, E, "x\n(in <port>, line 2, column 6)")},
       kNone},
      {"programming error",
       record_of("programming error: boom 1\ncontinuing, cross fingers\n", true),
       {diag("/s/main.ly", 1, kNone, W, "programming error: boom 1")},
       kNone},
      {"relative names against the root's folder, line 0 to 1",
       record_of("parts/v.ily:2:3: error: x\n../o.ly:0:0: warning: y\n./main.ly:4: error: z\n", false),
       {diag("/s/parts/v.ily", 2, 3, E, "x"), diag("/o.ly", 1, 1, W, "y"), diag("/s/main.ly", 4, kNone, E, "z")},
       kNone},
      {"duplicates dropped",
       record_of("a.ly:1:2: error: x\nmore\na.ly:1:2: error: x\nmore\n/s/a.ly:1:2: warning: x\nmore\n", false),
       {diag("/s/a.ly", 1, 2, E, "x\nmore"), diag("/s/a.ly", 1, 2, W, "x\nmore")},
       kNone},
      {"summary alone stays",
       record_of("fatal error: failed files: \"main.ly\"\n", false),
       {diag("/s/main.ly", 1, kNone, E, "failed files: \"main.ly\"")},
       kNone},
      {"summary removed beside a real error",
       record_of("warning: failed files: \"w\"\nerror: real\nfatal error: failed files: \"main.ly\"\n", false),
       {diag("/s/main.ly", 1, kNone, E, "real")},
       kNone},
      {"located summary is a real error",
       record_of("main.ly:1:1: error: failed files: x\nfatal error: failed files: \"main.ly\"\n", false),
       {diag("/s/main.ly", 1, 1, E, "failed files: x")},
       kNone},
      {"failed empty log", record_of("", false, 1), {}, "lilypond exited with code 1"},
      {"failed blank log, negative code", record_of(" \n\t\n", false, -2), {}, "lilypond exited with code -2"},
      {"failed without exit code", record_of("", false, kNone), {}, "lilypond exited with code null"},
      {"failed with warnings only: the log's tail",
       record_of("warning: w\n" + fifteen + " \n\n", false),
       {diag("/s/main.ly", 1, kNone, W,
             "w\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline "
             "9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15")},
       "line 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15"},
      {"a carriage return ends no head line",
       record_of("  first\n/s/main.ly:1:1: error: x\r\n", false),
       {},
       "  first\n/s/main.ly:1:1: error: x"},
      {"success with errors: no message",
       record_of("error: x\n", true, 0),
       {diag("/s/main.ly", 1, kNone, E, "x")},
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompileOutcome out = parse_log(c.record);
    EXPECT_EQ(out.diagnostics, c.diagnostics);
    EXPECT_EQ(out.message, c.message);
    // The success flag alone sets the state: a run marked successful stays Ok even with errors in
    // its log.
    EXPECT_EQ(out.state, c.record.success ? CompileState::Ok : CompileState::Failed);
    // The expected counts come from the listed diagnostics, which works because these cases stay
    // below the limit on how many are listed.
    std::uint64_t errors = 0;
    for (const LyDiagnostic& d : c.diagnostics) errors += d.severity == E;
    EXPECT_EQ(out.error_count, errors);
    EXPECT_EQ(out.warning_count, c.diagnostics.size() - errors);
  }
}

TEST(ParseLog, CopiesTheRunAndReadsBrokenText) {
  // The stray bytes FF and C3 are not valid UTF-8 here, and each becomes U+FFFD. The root keeps
  // its /./ in the outcome.
  RunRecord r = record_of("/s/m\xFF.ly:2:1: error: bad \xC3\n", true, 0, "/s/./main.ly");
  r.page_files = {"/w/main.svg", "/w/main-2.svg"};
  r.midi_files = {"/w/main.midi"};
  r.duration_ms = 1234;
  const CompileOutcome out = parse_log(r);
  EXPECT_EQ(out.root_file, "/s/./main.ly");
  EXPECT_EQ(out.pages, r.page_files);
  EXPECT_EQ(out.midi, r.midi_files);
  // parse_log leaves SVG text, MIDI bytes and timing empty; of the output it carries over the file
  // names.
  EXPECT_TRUE(out.svg.empty());
  EXPECT_FALSE(out.midi_data || out.timing || out.message);
  EXPECT_EQ(out.duration_ms, 1234u);
  EXPECT_EQ(out.diagnostics, (std::vector{diag("/s/m\uFFFD.ly", 2, 1, E, "bad \uFFFD")}));
}

// A score can print a million warnings: the outcome counts them all but carries
// only the first ones, and the first error wherever it comes.
TEST(ParseLog, FloodsAreCountedButBounded) {
  constexpr std::size_t kFlood = 100000, kShown = shown_diagnostics_limit;
  const auto flood = [](std::size_t n) {
    std::string log;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string head = "/s/main.ly:" + std::to_string(i + 2) + ":3: warning: flood " + std::to_string(i) + "\n";
      log += head + "ab\n  c\n" + head + "ab\n  c\n";  // each one twice
    }
    return log;
  };
  const std::string warnings = flood(kFlood);
  const auto first_warnings = [&](std::size_t n) {
    std::vector<LyDiagnostic> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(diag("/s/main.ly", static_cast<std::uint32_t>(i + 2), 3, W, "flood " + std::to_string(i)));
    return out;
  };
  struct Case {
    const char* name;
    std::string log;
    std::optional<LyDiagnostic> last;  // after the first warnings
    std::uint64_t errors;
  };
  const Case cases[] = {
      {"warnings only", warnings, kNone, 0},
      {"an error after them, and the summary that goes",
       warnings + "/s/main.ly:1:1: error: late\nfatal error: failed files: \"main.ly\"\n",
       diag("/s/main.ly", 1, 1, E, "late"), 1},
      {"the summary alone, which stays", warnings + "fatal error: failed files: \"main.ly\"\n",
       diag("/s/main.ly", 1, kNone, E, "failed files: \"main.ly\""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord r = record_of(c.log, false);
    const CompileOutcome out = parse_log(r);
    std::vector<LyDiagnostic> expected = first_warnings(kShown);
    if (c.last) expected.push_back(*c.last);
    EXPECT_EQ(out.diagnostics, expected);
    EXPECT_EQ(out.warning_count, kFlood);
    EXPECT_EQ(out.error_count, c.errors);
    // The late error is listed on top of the limit, so the number left out is kFlood - kShown in
    // all three cases: with the error, 100001 counted less kShown + 1 listed.
    EXPECT_EQ(out.more_diagnostics, kFlood + c.errors - expected.size());
  }

  // Below the bound nothing is left out, and a leading error changes nothing.
  RunRecord few = record_of("error: first\n" + flood(9), false);
  const CompileOutcome out = parse_log(few);
  EXPECT_EQ(out.diagnostics.size(), 10u);
  EXPECT_EQ(out.more_diagnostics, 0u);
  few.log = "error: first\n" + warnings;
  EXPECT_EQ(parse_log(few).diagnostics.size(), kShown);
}

// One warning followed by any amount of continuation: the text is cut near
// 4 KiB, where a character starts, and says so.
TEST(ParseLog, OneDiagnosticsTextIsCutAndSaysSo) {
  const std::string note = "[The rest of this message is not shown: it is longer than 4 KiB.]";
  const struct {
    const char* name;
    std::string continuation;
  } cases[] = {
      {"many lines",
       [] {
         std::string lines;
         for (int i = 0; i < 200000; ++i) lines += "more text of the flood\n";
         return lines;
       }()},
      {"one line of control bytes", std::string(30u << 20, '\x01') + "\n"},
      {"two-byte characters across the cut",
       [] {
         // The word flood, its line break and x take 7 bytes, so every é begins at an odd offset
         // and one lies on bytes 4095 and 4096. A cut after 4096 bytes would split it, so the cut
         // has to move.
         std::string line;
         for (int i = 0; i < 5000; ++i) line += "\xC3\xA9";
         return "x" + line + "\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompileOutcome out = parse_log(record_of("/s/main.ly:2:3: warning: flood\n" + c.continuation, true, 0));
    ASSERT_EQ(out.diagnostics.size(), 1u);
    const std::string& text = out.diagnostics[0].message;
    EXPECT_TRUE(text.starts_with("flood\n"));
    EXPECT_LE(text.size(), 4096 + note.size() + 1);
    EXPECT_TRUE(text.ends_with("\n" + note)) << text.substr(text.size() - 100);
    EXPECT_TRUE(base::is_valid_utf8(text));
  }
  // A short text is whole.
  EXPECT_EQ(parse_log(record_of("/s/main.ly:2:3: warning: short\nsecond line\n", true, 0)).diagnostics[0].message,
            "short\nsecond line");
}

TEST(ParseLog, TheTailOfAFailedLogIsBounded) {
  std::string huge(1 << 20, 'x');
  // Two é and ab are 6 bytes, so the length stays 1 MiB. The literal is in two pieces because
  // \xA9ab would be read as one hex escape.
  huge.replace(huge.size() - 6, 6,
               "\xC3\xA9\xC3\xA9"
               "ab");  // ends in two é and "ab"
  const CompileOutcome out = parse_log(record_of("first line\n" + huge + "\n", false));
  ASSERT_TRUE(out.message);
  // The bound of 16 KiB applies to the log text; the 3 bytes more are the … in front, which marks
  // that something was cut.
  EXPECT_LE(out.message->size(), 16u * 1024 + 3);
  EXPECT_TRUE(out.message->starts_with("…x"));
  EXPECT_TRUE(
      out.message->ends_with("xx\xC3\xA9\xC3\xA9"
                             "ab"));
  // A multi-byte character at the cut is not split.
  std::string cut_in_char(1 << 15, 'y');
  for (int i = 0; i < 10000; ++i) cut_in_char += "\xC3\xA9";
  // 32768 + 20000 + 1 = 52769 bytes. The last 16384 start at 36385, which is 3617 bytes into the
  // run of é: an odd offset, so the second half of one. That half is left out.
  cut_in_char += 'z';  // the cut falls inside an é
  const CompileOutcome split = parse_log(record_of(cut_in_char, false));
  ASSERT_TRUE(split.message);
  EXPECT_TRUE(base::is_valid_utf8(*split.message));
  EXPECT_TRUE(split.message->starts_with("…\xC3\xA9"));
}

// The copy of /s/main.ly names the copy of a.ily instead of "a.ily".
std::shared_ptr<Snapshot> hand_snapshot(const std::string& sources, const std::string& folder) {
  const std::string source = "\\include \"a.ily\" \\foo\n\t{ c4 \\bar }\n\\version \"2.24.1\"\n";
  const std::string replacement = "\"" + sources + "/1/a.ily\"";
  auto snapshot = std::make_shared<Snapshot>();
  // Bytes 9 to 16, end not included, are the quoted name "a.ily". Edit offsets count in the source
  // text, not in the copy, as the next line shows.
  SnapshotFile root{folder + "/main.ly", "", source, "", {SnapshotEdit{replacement, 9, 16}}};
  root.copy_text = source.substr(0, 9) + replacement + source.substr(16);
  snapshot->root = sources + "/0/main.ly";
  snapshot->files[snapshot->root] = root;
  const std::string a = "mus = { d'4 \\baz }\n";
  snapshot->files[sources + "/1/a.ily"] = SnapshotFile{folder + "/a.ily", "", a, a, {}};
  return snapshot;
}

TEST(ParseLog, MovesDiagnosticsOutOfTheSnapshot) {
  const std::string copy = "/w/sources/0/main.ly";
  // Copy line 1: \include "/w/sources/1/a.ily" \foo (the name spans columns 10 to 29).
  const std::string log = copy + ":1:31: error: after the include\n" + copy + ":1:20: error: inside the name\n" + copy +
                          ":2:14: error: after a tab\n" + copy + ":2: warning: no column\n" +
                          "/w/sources/1/../1/a.ily:1:13: error: no edits\n" + "/w/other.ly:3:4: error: elsewhere\n";
  RunRecord r = record_of(log, false);
  r.snapshot = hand_snapshot("/w/sources", "/s");
  EXPECT_EQ(parse_log(r).diagnostics, (std::vector{
                                          diag("/s/main.ly", 1, 18, E, "after the include"),
                                          diag("/s/main.ly", 1, 10, E, "inside the name"),
                                          diag("/s/main.ly", 2, 14, E, "after a tab"),
                                          diag("/s/main.ly", 2, kNone, W, "no column"),
                                          diag("/s/a.ily", 1, 13, E, "no edits"),
                                          diag("/w/other.ly", 3, 4, E, "elsewhere"),
                                      }));
}

// The real LilyPond, run as the compile driver runs it: in the root's folder.
class RealLilyPond : public ::testing::Test {
 protected:
  // root_name is the source that the outcome is reported against; input is what LilyPond reads.
  // They differ when a copy from a snapshot is compiled.
  CompileOutcome compile(const std::string& root_name, std::shared_ptr<Snapshot> snapshot = nullptr,
                         std::string input = {}) {
    if (input.empty()) input = root_name;
    const auto run = testing::run_lilypond_svg(dir_.path(), input, dir_ / "page");
    RunRecord r = record_of(run.log, run.exit_status == 0, run.exit_status, dir_ / root_name);
    r.snapshot = std::move(snapshot);
    return parse_log(r);
  }
  TempDir dir_;
};

TEST_F(RealLilyPond, ErrorsInTheRootAndAnIncludedFile) {
  // \foo stands at column 10. In main.ly the tab counts for eight columns, so the c after \bar,
  // the 20th character behind the tab, is at 28.
  dir_.write("sub/inc.ily", "music = \\relative c' {\n  c4 d e \\foo f\n}\n");
  dir_.write("main.ly",
             "\\version \"2.24.1\"\n\\include \"sub/inc.ily\"\n{\n\t\\music g4 a b \\bar c\n  c2 c4 c4 c4 | c1\n}\n");
  const CompileOutcome out = compile("main.ly");
  EXPECT_EQ(out.state, CompileState::Failed);
  const std::string inc = dir_ / "sub/inc.ily", main = dir_ / "main.ly";
  EXPECT_EQ(out.diagnostics,
            (std::vector{
                diag(inc, 2, 10, E, "unknown escaped string: `\\foo'"),
                diag(inc, 2, 10, E, "string outside of text script or \\lyricmode"),
                diag(main, 4, 28, E, "wrong type for argument 1.  Expecting string, found (ly:make-pitch -1 0)"),
                diag(main, 5, 15, W, "barcheck failed at: 1/4"),
            }));
  EXPECT_EQ(out.error_count, 3u);
  EXPECT_EQ(out.warning_count, 1u);
  EXPECT_FALSE(out.message);
}

TEST_F(RealLilyPond, CleanScoreIsOk) {
  dir_.write("clean.ly", "\\version \"2.24.1\"\n{ c'4 d' e'2 }\n");
  const CompileOutcome out = compile("clean.ly");
  EXPECT_EQ(out.state, CompileState::Ok);
  EXPECT_TRUE(out.diagnostics.empty());
  EXPECT_EQ(out.error_count + out.warning_count, 0u);
  EXPECT_FALSE(out.message);
}

TEST_F(RealLilyPond, SnapshotCopiesReportTheSources) {
  const std::string sources = dir_ / "w/sources";
  const auto snapshot = hand_snapshot(sources, dir_.path());
  for (const auto& [copy, file] : snapshot->files) {
    dir_.write(copy.substr(dir_.path().size() + 1), file.copy_text);
    dir_.write(file.source.substr(dir_.path().size() + 1), file.source_text);
  }
  // The copy is compiled while main.ly stays the root, so a diagnostic in either copy must come
  // back under its source name.
  const CompileOutcome out = compile("main.ly", snapshot, snapshot->root);
  EXPECT_EQ(out.state, CompileState::Failed);
  // The copy of main.ly has a longer first line; every place is where the text stands in the source.
  const std::string a = dir_ / "a.ily", main = dir_ / "main.ly";
  EXPECT_EQ(out.diagnostics, (std::vector{
                                 diag(a, 1, 13, E, "unknown escaped string: `\\baz'"),
                                 diag(a, 1, 13, E, "string outside of text script or \\lyricmode"),
                                 diag(main, 1, 18, E, "unknown escaped string: `\\foo'"),
                                 diag(main, 2, 9, E, "syntax error, unexpected '{', expecting '.' or '='"),
                                 diag(main, 2, 19, E, "syntax error, unexpected '}', expecting \\header"),
                                 diag(main, 2, 9, E, "errors found, ignoring music expression"),
                             }));
}

}  // namespace
}  // namespace stavel::engrave
