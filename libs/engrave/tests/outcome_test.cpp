/*
 * Pins the exact JSON text that write_compile_outcome produces, including the order of keys and
 * which ones are absent. The tests of good outcomes go through json_of, which also expects the
 * write to succeed; the last test calls the writer directly to see it refuse. Outcomes are filled
 * in by hand, so nothing is compiled and the paths need not exist.
 */
#include "stavel/engrave/outcome.hpp"

#include <gtest/gtest.h>

namespace stavel::engrave {
namespace {

std::string json_of(const CompileOutcome& o) {
  std::string out;
  EXPECT_TRUE(write_compile_outcome(o, out));
  return out;
}

TEST(CompileOutcomeJson, NoRootHasNoOptionalKeys) {
  CompileOutcome o;
  o.state = CompileState::NoRoot;
  o.root_file = "/s/parts/violin.ily";
  // Lists and counts are written even when empty or zero, while midiData, timing, moreDiagnostics
  // and message appear when they hold something.
  EXPECT_EQ(json_of(o),
            "{\"state\":\"no-root\",\"rootFile\":\"/s/parts/violin.ily\",\"diagnostics\":[],\"errorCount\":0,"
            "\"warningCount\":0,\"pages\":[],\"svg\":[],\"midi\":[],\"durationMs\":0}");
}

TEST(CompileOutcomeJson, EveryFieldInOrder) {
  CompileOutcome o;
  o.state = CompileState::Failed;
  o.root_file = "/s/a.ly";
  o.diagnostics = {{"/s/a.ly", 3, 7, Severity::Error, "unknown \"x\""},
                   {"/s/b.ily", 1, std::nullopt, Severity::Warning, "w"}};
  o.error_count = 1;
  o.warning_count = 1;
  o.pages = {"/w/a.svg"};
  o.svg = {"<svg>\n</svg>"};
  o.midi = {"/w/a.midi"};
  // Three bytes fill one base64 group, so TVRo has no padding; the fourth byte added further down
  // gives TVRoZA==.
  o.midi_data = std::string("MTh");
  // Staves and lyrics are empty at first and leave no key; they are filled in below to show their
  // place after bars.
  o.timing =
      PlaybackTiming{{Json::parse(R"({"href":"textedit:///s/a.ly:1:2:3","at":0.25})")}, {Json::parse("[1,2]")}, {}, {}};
  o.duration_ms = 1234;
  o.message = "Accelerated compile failed; retried with ordinary LilyPond.";
  EXPECT_EQ(json_of(o),
            "{\"state\":\"failed\",\"rootFile\":\"/s/a.ly\",\"diagnostics\":["
            "{\"file\":\"/s/a.ly\",\"line\":3,\"column\":7,\"severity\":\"error\",\"message\":\"unknown \\\"x\\\"\"},"
            "{\"file\":\"/s/b.ily\",\"line\":1,\"severity\":\"warning\",\"message\":\"w\"}],"
            "\"errorCount\":1,\"warningCount\":1,\"pages\":[\"/w/a.svg\"],\"svg\":[\"<svg>\\n</svg>\"],"
            "\"midi\":[\"/w/a.midi\"],\"midiData\":\"TVRo\","
            "\"timing\":{\"events\":[{\"href\":\"textedit:///s/a.ly:1:2:3\",\"at\":0.25}],\"bars\":[[1,2]]},"
            "\"durationMs\":1234,\"message\":\"Accelerated compile failed; retried with ordinary LilyPond.\"}");
  o.timing->staves = {Json::parse(R"({"name":"Violin"})")};
  o.timing->lyrics = {Json("la")};
  EXPECT_NE(json_of(o).find("\"bars\":[[1,2]],\"staves\":[{\"name\":\"Violin\"}],\"lyrics\":[\"la\"]}"),
            std::string::npos);
  o.midi_data = std::string("MThd");
  EXPECT_NE(json_of(o).find("\"midiData\":\"TVRoZA==\""), std::string::npos);
}

TEST(CompileOutcomeJson, LeftOutDiagnosticsAreCountedAfterTheList) {
  CompileOutcome o;
  o.root_file = "/s/a.ly";
  o.diagnostics = {{"/s/a.ly", 1, std::nullopt, Severity::Warning, "w"}};
  // One warning listed and 99999 left out make the 100000 in warning_count, which covers both.
  o.more_diagnostics = 99999;
  o.warning_count = 100000;
  EXPECT_NE(json_of(o).find("\"message\":\"w\"}],\"moreDiagnostics\":99999,\"errorCount\":0,\"warningCount\":100000,"),
            std::string::npos);
}

TEST(CompileOutcomeJson, StateTexts) {
  const std::pair<CompileState, std::string> states[] = {{CompileState::Ok, "ok"},
                                                         {CompileState::Failed, "failed"},
                                                         {CompileState::NoRoot, "no-root"},
                                                         {CompileState::NoLilypond, "no-lilypond"},
                                                         {CompileState::Error, "error"}};
  for (const auto& [state, text] : states) {
    CompileOutcome o;
    o.state = state;
    EXPECT_TRUE(json_of(o).starts_with("{\"state\":\"" + text + "\",")) << text;
  }
}

TEST(CompileOutcomeJson, PathThatIsNotUtf8FailsTheWholeWrite) {
  // Each round puts the byte FF, which UTF-8 never uses, into one path: root, diagnostic, page or
  // MIDI file.
  for (int field = 0; field < 4; ++field) {
    CompileOutcome o;
    o.root_file = "/s/a.ly";
    const std::string bad = "/s/\xFF.ly";
    if (field == 0) o.root_file = bad;
    if (field == 1) o.diagnostics = {{bad, 1, std::nullopt, Severity::Error, "m"}};
    if (field == 2) o.pages = {bad};
    if (field == 3) o.midi = {bad};
    // The text set beforehand shows that a failed write leaves the caller's string untouched, with
    // no half-written JSON.
    std::string out = "keep";
    EXPECT_FALSE(write_compile_outcome(o, out)) << field;
    EXPECT_EQ(out, "keep");
  }
}

}  // namespace
}  // namespace stavel::engrave
