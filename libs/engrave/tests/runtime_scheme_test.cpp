// The runtime folder's Scheme files, run with the real LilyPond: the glyph
// cache, the warm worker and the playback side files of previews.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stavel/base/fs.hpp"
#include "stavel/base/json.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kLilyPond = "/usr/bin/lilypond";
// Every run gets this as GUILE_LOAD_COMPILED_PATH, so Guile can take compiled Scheme from here.
// The path carries both the machine architecture and the LilyPond release, so it has to follow
// kLilyPond when that changes.
constexpr const char* kCompiledScheme = "/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache";

std::string runtime_file(const std::string& name) { return std::string(STAVEL_RUNTIME_DIR) + "/" + name; }

// Inside single quotes the shell takes every character as it is, except the single quote itself.
// That one closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'. An empty text still gives '' and so stays an argument.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a Scheme string literal. Only the double quote and the backslash are escaped, so a"b\c
// becomes "a\"b\\c". A newline would pass through unchanged and split a request line in two.
std::string scheme_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The option and its expression are two separate arguments, each quoted on its own later by
// lilypond_command.
std::vector<std::string> load_arg(const std::string& file) {
  return {"-e", "(load " + scheme_string(runtime_file(file)) + ")"};
}

// Joins argument lists. The order of the operands is the order on LilyPond's command line. The
// left list is taken by value, so the caller's own list stays unchanged.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The arguments of a preview compile before the glyph cache and the output.
std::vector<std::string> preview_args() {
  // The settings file is named by its full path, because the runs start in the score's folder and
  // not in the runtime folder.
  return {"--loglevel=WARNING", "--svg", "-dpoint-and-click", "-dinclude-settings=" + runtime_file("settings.ly")};
}

std::vector<std::string> glyph_cache_args() { return load_arg("glyph-cache.scm"); }

// Runs `command` with bash in `folder` and gives its exit status.
int run_in(const std::string& folder, const std::string& command) {
  // With && a failed cd stops the command from running in the wrong folder and gives a non-zero
  // status instead.
  const std::string script = "cd " + shell_quoted(folder) + " && " + command;
  // std::system hands the text to sh, which starts bash. The arguments inside were already quoted
  // once for bash, so the whole script is quoted a second time for sh; each shell takes off one
  // layer.
  const int status = std::system(("bash -c " + shell_quoted(script)).c_str());
  // A shell that could not be started or was ended by a signal gives -1, which no normal exit
  // status equals.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The variable assignment comes first, as the shell requires. When text precedes this command,
// that text has to end where an assignment is still accepted, such as after other assignments or
// after env.
std::string lilypond_command(const std::vector<std::string>& args) {
  std::string command = std::string("GUILE_LOAD_COMPILED_PATH=") + kCompiledScheme + " " + kLilyPond;
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  return command;
}

// A file that cannot be read gives the same empty text as an empty file. Tests that compare two
// files therefore also check that one side has content.
std::string read_text(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  return bytes ? std::move(*bytes) : std::string();
}

// What one separate LilyPond process left behind, apart from its output files: the exit status
// from run_in and its two text streams.
struct Ordinary {
  int status;
  std::string stdout_text;
  std::string log;
};

// An ordinary run as the compile driver makes it: from the score's folder,
// outputs under `out`/`stem`, standard output and error kept beside `out`.
Ordinary engrave(const std::vector<std::string>& args, const std::string& score, const std::string& out,
                 const std::string& stem = "score") {
  fs::create_directories(out);
  const std::string command = lilypond_command(args + std::vector<std::string>{"-o", out + "/" + stem, score});
  // The streams go to out.stdout and out.log, next to the output folder and not in it, so
  // outputs(out) sees only what LilyPond wrote there.
  const std::string streams = "> " + shell_quoted(out + ".stdout") + " 2> " + shell_quoted(out + ".log");
  const int status = run_in(fs::path(score).parent_path(), command + " " + streams);
  return {status, read_text(out + ".stdout"), read_text(out + ".log")};
}

// One line of the worker's input, without its newline, which serve adds.
struct Request {
  std::string line;
  std::string folder;  // where the request's outputs go; empty for lines that are not requests
};

// Builds a line such as (1 "/tmp/a.ly" "/tmp/w1"): number, score, output folder. The folder is
// created here because the worker answers with a failure when it does not exist.
Request request(int n, const std::string& input, const std::string& folder) {
  fs::create_directories(folder);
  return {"(" + std::to_string(n) + " " + scheme_string(input) + " " + scheme_string(folder) + ")", folder};
}

// The result of a whole worker run. The replies come from descriptor 3. The error text is the
// worker's own; the messages of a request are in worker.stderr in that request's folder.
struct Session {
  int status;
  std::string replies;
  std::string stderr_text;
};

// Starts a worker in `folder` with `args` and the output name "score",
// feeds it the request lines and waits until it ends at the end of its input.
Session serve(const TempDir& dir, const std::string& folder, const std::vector<std::string>& args,
              const std::vector<Request>& requests, const std::string& wrapper = "") {
  // All requests are written to a file before the worker starts, so it can read them without
  // waiting for the test and meets the end of its input after the last one. The file names are
  // fixed, so a second call with the same TempDir overwrites the first one's files.
  std::string lines;
  for (const auto& r : requests) lines += r.line + "\n";
  const std::string input = dir.write("requests.txt", lines);
  const std::string replies = dir / "replies.txt";
  const std::string errors = dir / "worker-stderr.txt";
  // The collector as the accelerator sets it up for a worker.
  const std::string command = "GC_MARKERS=4 GC_INITIAL_HEAP_SIZE=256M STAVEL_FINALIZER_ROOM=140000 " + wrapper +
                              lilypond_command(args + std::vector<std::string>{"-o", "score"} + load_arg("worker.scm"));
  // The replies have descriptor 3 to themselves, apart from standard output, which is thrown away
  // here. What a score prints is looked for in the worker.stdout of its request.
  const std::string streams =
      "< " + shell_quoted(input) + " > /dev/null 3> " + shell_quoted(replies) + " 2> " + shell_quoted(errors);
  const int status = run_in(folder, command + " " + streams);
  return {status, read_text(replies), read_text(errors)};
}

// The files a compile left in a folder, by name, without the worker's logs.
std::map<std::string, std::string> outputs(const std::string& folder) {
  // The map is sorted by name, so two folders compare equal whatever order the directory is listed
  // in. A comparison covers both the set of names and every byte of the contents. Subfolders are
  // not entered.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "worker.stdout" && name != "worker.stderr")
      files[name] = read_text(entry.path().string());
  }
  return files;
}

// Collects the distinct point-and-click targets of all SVG pages in a folder. A set is enough,
// because the tests ask only whether a link occurs, not how often.
std::set<std::string> svg_links(const std::string& folder) {
  static const std::string kOpen = "xlink:href=\"textedit://";
  std::set<std::string> links;
  for (const auto& [name, text] : outputs(folder)) {
    if (!name.ends_with(".svg")) continue;
    for (auto at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
      const auto start = at + kOpen.size() - std::string("textedit://").size();
      links.insert(text.substr(start, text.find('"', start) - start));
    }
  }
  return links;
}

// Track names of a standard MIDI file, in chunk order ("" for a track
// without one); LilyPond writes the name as the first event of a track.
std::vector<std::string> midi_track_names(const std::string& bytes) {
  std::vector<std::string> names;
  // The first track chunk follows the header chunk, which has 8 bytes of type and length and 6
  // bytes of data, so reading starts at byte 14. A file too short for another chunk header ends
  // the loop, and an empty text gives no names.
  for (std::size_t at = 8 + 6; at + 8 <= bytes.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Chunk lengths are stored with the highest byte first. The bytes are read as unsigned, since
    // a negative char would spoil the sum.
    const std::size_t length = (byte(at + 4) << 24) | (byte(at + 5) << 16) | (byte(at + 6) << 8) | byte(at + 7);
    const std::size_t body = at + 8;
    if (bytes.compare(at, 4, "MTrk") == 0) {
      // A name event at the very start is a zero delta time, then ff 03, then the length of the
      // name, then its characters. For upper:sop the bytes are 00 ff 03 09 and the nine characters
      // start at body + 4. The length is read as one byte, which holds for names up to 127 bytes.
      const bool named = length > 4 && byte(body) == 0 && byte(body + 1) == 0xff && byte(body + 2) == 0x03;
      names.push_back(named ? bytes.substr(body + 4, byte(body + 3)) : "");
    }
    // The step uses the stored length for every chunk, so chunks of another type are passed over
    // without adding a name.
    at = body + length;
  }
  return names;
}

// Point-and-click links name the file with every byte outside
// [A-Za-z0-9/._~-] written as %xx in lower case.
std::string percent_encoded(const std::string& path) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned, so bytes from 0x80 up are valid for isalnum and give a table
  // index between 0 and 15. A space becomes %20, and the two UTF-8 bytes c3 a9 become %c3%a9.
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/._~-").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Json read_json(const std::string& path) {
  const std::string text = read_text(path);
  // The side files are expected to be one single line without even a newline at the end.
  EXPECT_EQ(text.find('\n'), std::string::npos) << path;
  // With exceptions off, text that does not parse, including the empty text of a missing file,
  // gives a discarded value. The is_array checks of the callers then fail the test instead of an
  // exception ending it.
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The plain score that should always engrave. Several tests send it after a troublesome request to
// see whether the worker still gives normal pages.
constexpr const char* kOnePage = R"(\version "2.24.0"
\header { title = "One page" composer = "Test" }
\relative c' { \key g \major \time 3/4 g4 a b | c2. | d4( e) fis-> | g2. \bar "|." }
)";

// Two forced page breaks give three pages, each in an SVG file of its own, so one run draws the
// same glyphs on several pages.
constexpr const char* kThreePages = R"(\version "2.24.0"
\header { title = "Three pages" }
music = \relative c'' { c8 d e f g a b c | c,4 e g c | }
{ \music \pageBreak \music \pageBreak \music \bar "|." }
)";

// Text in several font styles, dynamics and hyphenated lyrics. It has no \midi block, which
// SideFilesOnlyWithMidi relies on.
constexpr const char* kWords = R"(\version "2.24.0"
\header { title = "Words" subtitle = \markup \italic "in italics" composer = \markup \sans "Sans" }
melody = \relative c'' { c4\p d e f\< | g2\! g\f | a4^\markup \bold "bold" a a a | g1_\markup \typewriter "mono" }
text = \lyricmode { Twin -- kle twin -- kle lit -- tle star, how I won -- der }
\score { << \new Voice = "m" \melody \new Lyrics \lyricsto "m" \text >> \layout { } }
)";

// An unusual staff size, a staff shrunk to two thirds, a grace note and enlarged markup make the
// same music font appear at several scales in one run.
constexpr const char* kFonts = R"(\version "2.24.0"
#(set-global-staff-size 23)
\new PianoStaff <<
  \new Staff \relative c'' { c4 d \grace e8 f4 g | \tuplet 3/2 { a8 b c } d2.\fermata }
  \new Staff \with { \magnifyStaff #2/3 } \relative c { \clef bass c2\trill g | c1\mordent }
>>
\markup { \musicglyph "scripts.segno" \fontsize #5 \musicglyph "clefs.F" }
)";

// Two staves, lyrics between them, and MIDI.
constexpr const char* kDuet = R"(\version "2.24.0"
\header { title = "Duet" }
sop = \relative c'' { \time 4/4 c4 d e f | g2 g | a4 a a a | g1 }
words = \lyricmode { Do re mi fa sol sol la la la la sol }
bass = \relative c { \clef bass c1 | e2 g | f1 | c1 }
\score {
  <<
    \new Staff = "upper" \with { instrumentName = "Soprano" } { \new Voice = "sop" \sop }
    \new Lyrics \lyricsto "sop" \words
    \new Staff = "lower" \bass
  >>
  \layout { }
  \midi { }
}
)";

// Chord names (with their accidentals) over a staff, and a drum staff.
constexpr const char* kChordsDrums = R"(\version "2.24.0"
\header { title = "Chords and drums" }
<<
  \new ChordNames \chordmode { c1:m7 g:7/b f:maj9 bes:dim }
  \new Staff \relative c'' { c1 b a bes }
  \new DrumStaff \drummode { bd4 sn8 hh hh4 cymc | bd4 tomh tomml toml | hh8 hh hho hhc sn4 sn | bd1 }
>>
)";

// The first bar holds three quarters of a 4/4 bar, so the bar check complains although the score
// still engraves. The display call puts text on standard output, which gives both streams
// something to compare.
constexpr const char* kWarns = R"(\version "2.24.0"
#(display "to stdout\n")
{ c'4 c'2 | c'4 c'2. | }
)";

// The undefined name is an error in the input, and LilyPond ends such a run with a failure status.
constexpr const char* kBroken = R"(\version "2.24.0"
{ c'4 d'4 \undefinedThing e'4 }
)";

// Fails while the book is engraved, where LilyPond itself would exit.
constexpr const char* kThrows = R"(\version "2.24.0"
{ \override NoteHead.stencil = #(lambda (grob) (error "thrown on purpose")) c'4 }
)";

TEST(GlyphCache, SvgPagesStayByteIdentical) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> scores = {{"one-page.ly", kOnePage},
                                                                   {"three-pages.ly", kThreePages},
                                                                   {"words.ly", kWords},
                                                                   {"fonts.ly", kFonts},
                                                                   {"chords-drums.ly", kChordsDrums}};
  for (const auto& [name, text] : scores) {
    SCOPED_TRACE(name);
    // Both runs read the same score file. The pages contain links with its path, so a copy under
    // another path would make them differ.
    const std::string score = dir.write("scores/" + name, text);
    const Ordinary plain = engrave(preview_args(), score, dir / ("plain-" + name));
    const Ordinary cached = engrave(preview_args() + glyph_cache_args(), score, dir / ("cached-" + name));
    EXPECT_EQ(plain.status, 0) << plain.log;
    EXPECT_EQ(cached.status, 0) << cached.log;
    EXPECT_EQ(cached.log, plain.log);
    const auto expected = outputs(dir / ("plain-" + name));
    // Two empty folders would also compare equal, so the plain run has to have written something.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(outputs(dir / ("cached-" + name)), expected);
  }
  // Makes sure that the three-page score really covers drawing across pages: one SVG file for each
  // page and nothing else.
  EXPECT_EQ(outputs(dir / "plain-three-pages.ly").size(), 3u);
}

// The memo's extract-glyph against LilyPond's own, called directly: paths
// at several scales, glyph strings with offsets (and the advance they leave
// behind), a glyph without path data, repeated calls and a missing glyph;
// and the element writers.
TEST(GlyphCache, ExtractGlyphAnswersAsLilyPondDoes) {
  TempDir dir;
  // The score calls the procedures itself and writes each result with the running advance to
  // standard output, so one text comparison covers them all. The catch turns an error into its
  // key, so a failing call becomes part of the output and does not end the list. The order
  // matters, because calls with offsets change the advance seen by later ones.
  const std::string score = dir.write("calls.ly", R"ly(\version "2.24.0"
\book { { c'4 } }
#(let* ((m (resolve-module '(lily output-svg)))
        (extract (lambda args (apply (module-ref m 'extract-glyph) args)))
        (all ((module-ref m 'svg-defs) (cached-file-contents (ly:find-file "emmentaler-20.svg")))))
   (for-each
    (lambda (call)
      (write (list call
                   (catch #t (lambda () (apply extract all call)) (lambda (key . _) key))
                   (module-ref m 'next-horiz-adv)))
      (newline))
    '(("noteheads.s2" 4.0) ("noteheads.s2" 4.0) ("noteheads.s2" 3.5)
      ("noteheads.s2" 4.0 1.5 0 0.25 -0.5) ("noteheads.s1" 4.0 2.0 0 0 0)
      ("space" 4.0) ("space" 4.0 0.75 0 0 0) ("noteheads.s1" 4.0 2.0 0 0 0)
      ("no-such-glyph" 4.0) ("no-such-glyph" 4.0 1 0 0 0)))
   (write (list ((module-ref m 'eo) 'g #t '(transform . "scale(2)"))
                ((module-ref m 'eo) 'a #f)
                ((module-ref m 'eoc) 'rect '(x . 1.5) '(y . -2) '(fill . none) '(xlink:href . "a&b"))
                ((module-ref m 'ec) 'g))))
)ly");
  const Ordinary plain = engrave(preview_args(), score, dir / "plain");
  const Ordinary cached = engrave(preview_args() + glyph_cache_args(), score, dir / "cached");
  EXPECT_EQ(plain.status, 0) << plain.log;
  // 4.2500 is the sum of the advances 1.5, 2.0 and 0.75 of the earlier calls with offsets. The
  // last of these belongs to the glyph named space, so this also shows that a glyph without path
  // data moves the advance.
  EXPECT_NE(plain.stdout_text.find("translate(4.2500, 0) scale(0.0040, -0.0040)"), std::string::npos)
      << plain.stdout_text;
  // An error key has to occur in the plain output, otherwise the comparison below would not cover
  // failing calls.
  EXPECT_NE(plain.stdout_text.find("wrong-type-arg"), std::string::npos);
  // The quotes have backslashes because write prints strings as Scheme literals. The expected
  // element also fixes the number format, 1.5 as 1.5000 but the integer -2 as it is, and the
  // ampersand left unescaped.
  EXPECT_NE(plain.stdout_text.find(R"(<rect x=\"1.5000\" y=\"-2\" fill=\"none\" xlink:href=\"a&b\"/>)"),
            std::string::npos)
      << plain.stdout_text;
  EXPECT_EQ(cached.stdout_text, plain.stdout_text);
  EXPECT_EQ(cached.log, plain.log);
}

// LilyPond loads its SVG output module only for the first page; the memo
// must be in place from then on.
TEST(GlyphCache, InstallsItselfWhenTheSvgOutputLoads) {
  TempDir dir;
  // The names are asked for after the \book, when a page has been written and the SVG module is
  // loaded. The lookup sits in a procedure body, so defining it earlier in the score does not look
  // anything up yet.
  const std::string score = dir.write("book.ly", R"(\version "2.24.0"
#(define (shown name) (procedure-name (module-ref (resolve-module '(lily output-svg)) name)))
\book { { c'4 } }
#(format #t "~a ~a\n" (shown 'svg-defs) (shown 'extract-glyph))
)");
  const Ordinary plain = engrave(preview_args(), score, dir / "plain");
  const Ordinary cached = engrave(preview_args() + glyph_cache_args(), score, dir / "cached");
  // The procedure names tell the two apart: LilyPond's own procedures carry their names, while the
  // replacements have none and print #f.
  EXPECT_EQ(plain.stdout_text, "svg-defs extract-glyph\n") << plain.log;
  EXPECT_EQ(cached.stdout_text, "#f #f\n") << cached.log;
}

TEST(WarmWorker, AnswersEveryRequestAndSurvivesFailures) {
  TempDir dir;
  const std::string good = dir.write("scores/good.ly", kOnePage);
  const std::string broken = dir.write("scores/broken.ly", kBroken);
  const std::string throws = dir.write("scores/throws.ly", kThrows);
  const std::string missing = dir / "scores/missing.ly";
  // Good scores come before, between and after the failing lines, so each kind of failure has a
  // later request that shows the worker going on.
  const Session session = serve(dir, dir / "scores", preview_args() + glyph_cache_args(),
                                {request(1, good, dir / "w1"),
                                 request(2, broken, dir / "w2"),
                                 request(3, throws, dir / "w3"),
                                 request(4, missing, dir / "w4"),
                                 request(5, good, dir / "w5"),
                                 {"(6 " + scheme_string(good) + " " + scheme_string(dir / "no/such/folder") + ")", ""},
                                 {"(7 \"only an input\")", ""},
                                 {"hello", ""},
                                 request(8, good, dir / "w8")});
  // A line with a number gets an answer even when the rest is unusable, as with requests 6 and 7.
  // The line hello has no number to answer with and leaves no reply at all.
  EXPECT_EQ(session.replies, "READY\nDONE 1 0\nDONE 2 1\nDONE 3 1\nDONE 4 1\nDONE 5 0\nDONE 6 1\nDONE 7 1\nDONE 8 0\n")
      << session.stderr_text;
  // Failed requests do not change the exit status of the worker itself.
  EXPECT_EQ(session.status, 0);
  EXPECT_NE(read_text(dir / "w3/worker.stderr").find("thrown on purpose"), std::string::npos);
  EXPECT_NE(read_text(dir / "w4/worker.stderr").find("cannot find file"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "w8/score.svg"));
}

// Against LilyPond's own run, without the glyph memo.
TEST(WarmWorker, PagesAndLogsEqualOrdinaryRuns) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> scores = {
      {"one-page.ly", kOnePage}, {"warns.ly", kWarns},      {"three-pages.ly", kThreePages},
      {"broken.ly", kBroken},    {"duet.ly", kDuet},        {"words.ly", kWords},
      {"fonts.ly", kFonts},      {"one-page.ly", kOnePage}, {"chords-drums.ly", kChordsDrums}};
  // Only the worker gets the glyph memo. The ordinary runs below use preview_args alone, so a
  // difference made by either the worker or the memo shows up.
  const auto args = preview_args() + glyph_cache_args();
  std::vector<Request> requests;
  std::vector<Ordinary> ordinary;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const std::string score = dir.write("scores/" + scores[i].first, scores[i].second);
    // The folders are named by index and not by score, because one-page.ly is in the list twice.
    ordinary.push_back(engrave(preview_args(), score, dir / ("ordinary/" + std::to_string(i))));
    requests.push_back(request(static_cast<int>(i + 1), score, dir / ("warm/" + std::to_string(i))));
  }
  const Session session = serve(dir, dir / "scores", args, requests);
  EXPECT_EQ(session.status, 0) << session.stderr_text;
  std::string expected_replies = "READY\n";
  for (std::size_t i = 0; i < scores.size(); ++i)
    expected_replies += "DONE " + std::to_string(i + 1) + (ordinary[i].status == 0 ? " 0\n" : " 1\n");
  // The replies must come in request order, and each carries 1 where the ordinary run of the same
  // score failed.
  EXPECT_EQ(session.replies, expected_replies);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    SCOPED_TRACE(scores[i].first);
    const std::string warm = requests[i].folder;
    EXPECT_EQ(outputs(warm), outputs(dir / ("ordinary/" + std::to_string(i))));
    EXPECT_EQ(read_text(warm + "/worker.stderr"), ordinary[i].log);
    EXPECT_EQ(read_text(warm + "/worker.stdout"), ordinary[i].stdout_text);
  }
  // Each request's log holds its own messages only.
  EXPECT_NE(read_text(requests[1].folder + "/worker.stderr").find("barcheck failed"), std::string::npos);
  // Request index 1 is warns.ly and 3 is broken.ly. The scores right after them, 2 and 4, give no
  // messages of their own, so an empty log there shows that nothing was carried over.
  EXPECT_EQ(read_text(requests[1].folder + "/worker.stdout"), "to stdout\n");
  EXPECT_EQ(read_text(requests[2].folder + "/worker.stderr"), "");
  EXPECT_NE(read_text(requests[3].folder + "/worker.stderr").find("fatal error: failed files"), std::string::npos);
  EXPECT_EQ(read_text(requests[4].folder + "/worker.stderr"), "");
}

TEST(WarmWorker, NothingLeaksIntoTheNextRequest) {
  TempDir dir;
  // Changes three kinds of state: a variable, a program option and the global staff size. The
  // scores after it look for each of them.
  const std::string defines = dir.write("scores/defines.ly", R"(\version "2.24.0"
leaked = { c'1 }
#(ly:set-option 'point-and-click #f)
#(set-global-staff-size 30)
{ \leaked }
)");
  // This score fails exactly when \leaked is unknown, so DONE 2 1 is the wanted answer here.
  const std::string uses = dir.write("scores/uses.ly", "\\version \"2.24.0\"\n{ \\leaked }\n");
  const std::string plain = dir.write("scores/plain.ly", kOnePage);
  const auto args = preview_args() + glyph_cache_args();
  const Session session =
      serve(dir, dir / "scores", args,
            {request(1, defines, dir / "w1"), request(2, uses, dir / "w2"), request(3, plain, dir / "w3")});
  EXPECT_EQ(session.replies, "READY\nDONE 1 0\nDONE 2 1\nDONE 3 0\n") << session.stderr_text;
  // No links in the first result proves that the option did take effect there. Without this check
  // the links in w3 would say nothing about a reset.
  EXPECT_TRUE(svg_links(dir / "w1").empty());
  EXPECT_NE(read_text(dir / "w2/worker.stderr").find("\\leaked"), std::string::npos);
  EXPECT_FALSE(svg_links(dir / "w3").empty());
  engrave(args, plain, dir / "ordinary");
  // A staff size left at 30 would change the drawing, so equal bytes cover that as well as the
  // links.
  EXPECT_EQ(outputs(dir / "w3"), outputs(dir / "ordinary"));
}

// Every process a request started ends before its answer: its group, and,
// where the worker has a PID namespace of its own, also one that left the
// group. The next request keeps the worker running meanwhile.
TEST(WarmWorker, ARequestsProcessesEndWithIt) {
  for (const bool own_namespace : {false, true}) {
    SCOPED_TRACE(own_namespace ? "in a PID namespace of its own" : "without one");
    // The skip leaves the whole test, but the round without a namespace comes first and has
    // already run by then.
    if (own_namespace && std::system("bwrap --unshare-pid --dev-bind / / true > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "bubblewrap cannot make a PID namespace here";
    TempDir dir;
    const std::string late = dir / "late", left = dir / "left";
    // Both commands end in &, so system returns at once and the request can finish while they
    // sleep. After two seconds each would create its file. The first stays in the request's
    // process group; setsid moves the second into a new session and so out of that group.
    const std::string spawns = dir.write("scores/spawns.ly", R"(\version "2.24.0"
#(system "(sleep 2; echo late > )" + late + R"() &")
#(system "setsid sh -c \"sleep 2; echo left > )" + left + R"(\" &")
{ c'4 }
)");
    // Four seconds is longer than the two the leftover processes sleep. They would write their
    // files while the worker is still running, so its own end cannot be what stopped them.
    const std::string waits = dir.write("scores/waits.ly", "\\version \"2.24.0\"\n#(sleep 4)\n{ c'4 }\n");
    // The prefix ends with env and an assignment because lilypond_command begins with another
    // assignment. Directly after the bwrap arguments that would be taken for the name of a
    // program.
    const std::string wrapper =
        own_namespace ? "bwrap --unshare-pid --dev-bind / / --proc /proc -- env STAVEL_OWN_PID_NAMESPACE=1 " : "";
    const Session session = serve(dir, dir / "scores", preview_args(),
                                  {request(1, spawns, dir / "w1"), request(2, waits, dir / "w2")}, wrapper);
    EXPECT_EQ(session.replies, "READY\nDONE 1 0\nDONE 2 0\n") << session.stderr_text;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(late));
    // The process started with setsid is outside the group, so its end is only expected where the
    // worker has its own namespace.
    if (own_namespace) {
      EXPECT_FALSE(fs::exists(left));
    }
  }
}

// Scores that change LilyPond itself in place, which no reset undoes: each
// request runs in its own process, so the clean score after each one comes
// out as an ordinary run makes it, and the worker serves on.
TEST(WarmWorker, ChangesInPlaceReachNoLaterRequest) {
  // The text is the score without its version line, which is added later. The last field tells
  // whether the request itself should be answered with 0.
  struct Case {
    std::string name;
    std::string text;
    bool engraves;
  };
  // The first three change grob descriptions or core procedures, the others go for the process and
  // its descriptors. The forged DONE 99 must not appear among the replies, and the read on
  // standard input must not swallow the line of the next request.
  const std::vector<Case> cases = {
      {"three staff lines", "#(set-cdr! (assq 'line-count (assq-ref all-grob-descriptions 'StaffSymbol)) 3)\n{ c'4 }\n",
       true},
      {"no note heads", "#(set-cdr! (assq 'stencil (assq-ref all-grob-descriptions 'NoteHead)) #f)\n{ c'4 }\n", true},
      {"a core procedure unbound", "#(set! ly:make-moment #f)\n{ c'4 }\n", true},
      {"the process ended", "#(primitive-exit 3)\n", false},
      {"replies forged", "#(let ((p (fdopen 3 \"w\"))) (display \"DONE 99 0\\n\" p) (force-output p))\n{ c'4 }\n",
       true},
      {"the next request read", "#(read (current-input-port))\n{ c'4 }\n", true},
  };
  TempDir dir;
  const std::string plain = dir.write("scores/plain.ly", kOnePage);
  const auto args = preview_args() + glyph_cache_args();
  engrave(args, plain, dir / "ordinary");
  const auto expected = outputs(dir / "ordinary");
  ASSERT_FALSE(expected.empty());
  std::vector<Request> requests;
  std::string expected_replies = "READY\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case takes two numbers, the odd one for itself and the even one for the clean score:
    // case 0 has 1 and 2, case 1 has 3 and 4. In the vector, counted from 0, the clean score of
    // case i is at 2 * i + 1.
    const int n = static_cast<int>(2 * i + 1);
    const std::string score =
        dir.write("scores/case-" + std::to_string(i) + ".ly", "\\version \"2.24.0\"\n" + cases[i].text);
    requests.push_back(request(n, score, dir / ("w" + std::to_string(n))));
    requests.push_back(request(n + 1, plain, dir / ("w" + std::to_string(n + 1))));
    expected_replies += "DONE " + std::to_string(n) + (cases[i].engraves ? " 0\n" : " 1\n");
    expected_replies += "DONE " + std::to_string(n + 1) + " 0\n";
  }
  const Session session = serve(dir, dir / "scores", args, requests);
  EXPECT_EQ(session.status, 0) << session.stderr_text;
  EXPECT_EQ(session.replies, expected_replies) << session.stderr_text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outputs(requests[2 * i + 1].folder), expected);
  }
}

// The worker loads settings.ly's Scheme half once, before its first
// request: a request that deletes the file leaves the next one's side files
// as an ordinary run writes them.
TEST(PreviewSettings, WorkerLoadsThePlaybackMapOnce) {
  TempDir dir;
  const std::string runtime = dir / "runtime";
  fs::create_directories(runtime);
  // The test deletes one of these files, so it works on copies and leaves the real runtime folder
  // alone.
  for (const char* name : {"settings.ly", "playback-map.scm"}) fs::copy_file(runtime_file(name), runtime + "/" + name);
  const std::vector<std::string> args = {"--loglevel=WARNING", "--svg", "-dpoint-and-click",
                                         "-dinclude-settings=" + runtime + "/settings.ly"};
  const std::string duet = dir.write("scores/duet.ly", kDuet);
  // This has to run before the worker, because the first request removes the playback map that a
  // fresh process would load.
  const Ordinary ordinary = engrave(args + glyph_cache_args(), duet, dir / "ordinary");
  ASSERT_EQ(ordinary.status, 0) << ordinary.log;
  const std::string deletes =
      dir.write("scores/deletes.ly",
                "\\version \"2.24.0\"\n#(delete-file " + scheme_string(runtime + "/playback-map.scm") + ")\n{ c'4 }\n");
  const Session session = serve(dir, dir / "scores", args + glyph_cache_args(),
                                {request(1, deletes, dir / "w1"), request(2, duet, dir / "w2")});
  EXPECT_EQ(session.replies, "READY\nDONE 1 0\nDONE 2 0\n") << session.stderr_text;
  // Shows that the file was really gone when the second request ran; otherwise equal side files
  // would prove nothing.
  EXPECT_FALSE(fs::exists(runtime + "/playback-map.scm"));
  const std::string timing = read_text(dir / "ordinary/score.timing.json");
  EXPECT_FALSE(timing.empty());
  EXPECT_EQ(read_text(dir / "w2/score.timing.json"), timing);
  // Compared as a plain truth value, so a difference does not print both sets of files in full.
  EXPECT_TRUE(outputs(dir / "w2") == outputs(dir / "ordinary"));
}

TEST(PreviewSettings, SideFilesOnlyWithMidi) {
  TempDir dir;
  const std::string without = dir.write("without.ly", kWords);
  EXPECT_EQ(engrave(preview_args(), without, dir / "without").status, 0);
  EXPECT_FALSE(fs::exists(dir / "without/score.timing.json"));
  EXPECT_FALSE(fs::exists(dir / "without/score.words.json"));

  // One element per \score with \midi, in order; the layout-only one between
  // them adds none.
  const std::string several = dir.write("several.ly", R"(\version "2.24.0"
\score { { c'4 d' e'2 } \midi { } }
\score { { g'1 } \layout { } }
\score { { f'2 a' | b'1 } \layout { } \midi { } }
)");
  EXPECT_EQ(engrave(preview_args(), several, dir / "several").status, 0);
  const Json timing = read_json(dir / "several/score.timing.json");
  const Json words = read_json(dir / "several/score.words.json");
  ASSERT_TRUE(timing.is_array());
  // Three scores but two elements: an index counts the scores with \midi, not all scores of the
  // file.
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_EQ(timing[0]["events"].size(), 3u);
  EXPECT_EQ(timing[1]["events"].size(), 3u);
  // Positions are in whole notes from the start of the score, so the second 4/4 bar is at 1. Both
  // positions and bar numbers start again for each score.
  EXPECT_EQ(timing[1]["bars"], Json::parse(R"([{"at":0,"number":1},{"at":1,"number":2}])"));
  // A score without lyrics keeps an empty list, so both side files have the same number of
  // elements.
  EXPECT_EQ(words, Json::parse("[[],[]]"));
}

TEST(PreviewSettings, LeavesPagesMidiAndLogAlone) {
  TempDir dir;
  const std::string score = dir.write("duet.ly", kDuet);
  // The same as preview_args but without the settings file, so any difference between the two runs
  // comes from that file.
  const std::vector<std::string> bare = {"--loglevel=WARNING", "--svg", "-dpoint-and-click"};
  const Ordinary without = engrave(bare, score, dir / "without");
  const Ordinary with = engrave(preview_args(), score, dir / "with");
  EXPECT_EQ(with.log, without.log);
  auto files = outputs(dir / "with");
  // Each erase returns 1 if the name was there. The sum of 2 proves that both side files were
  // written, and it takes them out before the rest, MIDI included, is compared.
  EXPECT_EQ(files.erase("score.timing.json") + files.erase("score.words.json"), 2u);
  EXPECT_EQ(files, outputs(dir / "without"));
}

TEST(PreviewSettings, TimingOfATwoStaffScoreWithLyrics) {
  TempDir dir;
  // Spaces and non-ASCII letters are percent-encoded in the links.
  const std::string score = dir.write("my scores \xc3\xa9/duet.ly", kDuet);
  const std::string out = dir / "out";
  const Ordinary run = engrave(preview_args() + glyph_cache_args(), score, out, "duet");
  ASSERT_EQ(run.status, 0) << run.log;

  const Json timing = read_json(out + "/duet.timing.json");
  ASSERT_TRUE(timing.is_array());
  ASSERT_EQ(timing.size(), 1u);
  const Json& events = timing[0]["events"];
  // The soprano has 4 + 2 + 4 + 1 = 11 notes and the bass 1 + 2 + 1 + 1 = 5.
  ASSERT_EQ(events.size(), 16u);
  const std::set<std::string> links = svg_links(out);
  for (const auto& event : events) {
    SCOPED_TRACE(event.dump());
    ASSERT_TRUE(event["href"].is_string());
    // Each event must point to a link that is also in the engraved pages, with identical spelling,
    // or the note could not be found from the playback data.
    EXPECT_TRUE(links.contains(event["href"].get<std::string>()));
    EXPECT_TRUE(event["at"].is_number());
    EXPECT_EQ(event["grace"], 0);
    EXPECT_TRUE(event["length"].is_number());
  }
  // The first soprano note, the whole-bar bass note under it, and the last one.
  const std::string file_link = "textedit://" + percent_encoded(score) + ":";
  EXPECT_TRUE(events[0]["href"].get<std::string>().starts_with(file_link + "3:"));
  EXPECT_TRUE(events[1]["href"].get<std::string>().starts_with(file_link + "5:"));
  // Lengths are in whole notes too: a quarter is 0.25 and the whole note in the bass is 1.
  EXPECT_EQ(events[0]["length"], 0.25);
  EXPECT_EQ(events[1]["length"], 1);
  EXPECT_EQ(events[15]["at"], 3);

  EXPECT_EQ(timing[0]["bars"],
            Json::parse(R"([{"at":0,"number":1},{"at":1,"number":2},{"at":2,"number":3},{"at":3,"number":4}])"));

  // The lyrics have a MIDI track of their own, between the two staves.
  EXPECT_EQ(timing[0]["staves"], Json::parse(R"([{"name":"Soprano","track":1},{"name":"lower","track":3}])"));
  const auto tracks = midi_track_names(read_text(out + "/duet.midi"));
  // The track numbers in staves are indexes into this list. Track 2 lies between the staves, so
  // the lower staff is 3 and not 2.
  ASSERT_EQ(tracks.size(), 4u);
  // The track name joins the staff's and the voice's names with a colon, and the unnamed voice
  // leaves nothing after it. The side file instead calls the upper staff Soprano, its instrument
  // name, and uses the context name lower where none is set.
  EXPECT_EQ(tracks[1], "upper:sop");
  EXPECT_EQ(tracks[3], "lower:");

  const Json words = read_json(out + "/duet.words.json");
  ASSERT_TRUE(words.is_array());
  ASSERT_EQ(words.size(), 1u);
  // One entry for each syllable, matching the eleven soprano notes.
  ASSERT_EQ(words[0].size(), 11u);
  // One lyric line, named by its context's number; no syllable is followed by a hyphen.
  ASSERT_TRUE(words[0][0]["line"].is_number_integer());
  // The number itself is not fixed by the test; only that all syllables share it.
  const Json line = words[0][0]["line"];
  for (const auto& word : words[0]) EXPECT_EQ(word["line"], line) << word.dump();
  EXPECT_EQ(words[0][0], Json({{"at", 0}, {"text", "Do"}, {"line", line}}));
  // Index 5 is the second sol, on the second half note of bar 2: 1 + 0.5 = 1.5. The whole object
  // is compared, so an additional key would fail the test as well.
  EXPECT_EQ(words[0][5], Json({{"at", 1.5}, {"text", "sol"}, {"line", line}}));
  EXPECT_EQ(words[0][10], Json({{"at", 3}, {"text", "sol"}, {"line", line}}));
}

}  // namespace
}  // namespace stavel::engrave
