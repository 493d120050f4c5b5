/*
 * Checks the JSON text made from studio events and the sink that passes it on. Each event becomes
 * an object with its type first and its content after it. The sink converts an event, hands the
 * text to a send function, and prints a line to stderr if either step fails.
 */
#include "stavel/session/studio_event.hpp"

#include <gtest/gtest.h>

#include "stavel/agents/registry.hpp"

namespace stavel::session {
namespace {

std::string json_of(StudioEvent e) { return studio_event_json(e).value(); }

// Arrays are written even when empty, as in filesChanged without changes, while optional fields
// without a value are left out. Separation, transcription and chat events carry ready-made Json
// that goes in unchanged: the keys b and a keep their order, and a bare string is accepted as
// well.
TEST(StudioEventJson, Forms) {
  EXPECT_EQ(json_of(studio_event::RecentChanged{}), "{\"type\":\"recentChanged\"}");
  EXPECT_EQ(json_of(studio_event::Command{"save-all"}), "{\"type\":\"command\",\"command\":\"save-all\"}");
  EXPECT_EQ(json_of(studio_event::Compile{engrave::CompileStarted{"/s/main.ly"}}),
            "{\"type\":\"compile\",\"event\":{\"kind\":\"started\",\"rootFile\":\"/s/main.ly\"}}");
  engrave::CompileOutcome o;
  // Sets just the state and the root, so the expected text also fixes what the other outcome
  // fields look like at their defaults.
  o.state = engrave::CompileState::NoRoot;
  o.root_file = "/s/a.ily";
  EXPECT_EQ(json_of(studio_event::Compile{o}),
            "{\"type\":\"compile\",\"event\":{\"kind\":\"finished\",\"outcome\":{\"state\":\"no-root\",\"rootFile\":"
            "\"/s/a.ily\",\"diagnostics\":[],\"errorCount\":0,\"warningCount\":0,\"pages\":[],\"svg\":[],\"midi\":[],"
            "\"durationMs\":0}}}");
  EXPECT_EQ(json_of(studio_event::FilesChanged{}), "{\"type\":\"filesChanged\",\"changes\":[]}");
  EXPECT_EQ(json_of(studio_event::FilesChanged{{{"/s/a.ly", true}, {"/s/b.ily", false}}}),
            "{\"type\":\"filesChanged\",\"changes\":[{\"file\":\"/s/a.ly\",\"exists\":true},"
            "{\"file\":\"/s/b.ily\",\"exists\":false}]}");
  EXPECT_EQ(json_of(studio_event::OpenRecent{"/s/\"q\".ly"}), "{\"type\":\"openRecent\",\"path\":\"/s/\\\"q\\\".ly\"}");
  EXPECT_EQ(json_of(studio_event::OpenedScore{engrave::Opened{{"/s", "s", {}, false}, std::string("/s/a.ly")}}),
            "{\"type\":\"opened\",\"opened\":{\"listing\":{\"folder\":\"/s\",\"name\":\"s\",\"files\":[],"
            "\"truncated\":false},\"file\":\"/s/a.ly\"}}");
  EXPECT_EQ(json_of(studio_event::Separation{Json::parse(R"({"b":1,"a":[true]})")}),
            "{\"type\":\"separation\",\"event\":{\"b\":1,\"a\":[true]}}");
  EXPECT_EQ(json_of(studio_event::Transcription{Json("x")}), "{\"type\":\"transcription\",\"event\":\"x\"}");
  EXPECT_EQ(json_of(studio_event::Chat{agents::chat_event_json(agents::chat_event::Running{"c1", true})}),
            "{\"type\":\"chat\",\"event\":{\"kind\":\"running\",\"chatId\":\"c1\",\"running\":true}}");
  EXPECT_EQ(json_of(studio_event::Chat{agents::chat_event_json(agents::chat_event::Answered{"c1", "a1"})}),
            "{\"type\":\"chat\",\"event\":{\"kind\":\"answered\",\"chatId\":\"c1\",\"askId\":\"a1\"}}");
  EXPECT_EQ(json_of(studio_event::Chat{agents::chat_event_json(
                agents::chat_event::Entry{"c1", agents::ChatEntry{agents::ChatRole::Error, "x", {}}})}),
            "{\"type\":\"chat\",\"event\":{\"kind\":\"entry\",\"chatId\":\"c1\",\"entry\":{\"role\":\"error\","
            "\"text\":\"x\"}}}");
}

// The bytes 0xFF and 0xFE never occur in UTF-8. The whole event is refused, where the recent list
// would put U+FFFD in their place: with a replaced byte, the path would name another file.
TEST(StudioEventJson, InvalidPathsAreNotSent) {
  for (StudioEvent e : {StudioEvent(studio_event::Compile{engrave::CompileStarted{"/s/\xFF.ly"}}),
                        StudioEvent(studio_event::FilesChanged{{{"/s/\xFE", true}}})})
    EXPECT_EQ(studio_event_json(e).error(), "path contains invalid UTF-8 characters");
}

TEST(StudioSink, SendsTheTextAndReportsFailures) {
  std::vector<std::string> sent;
  auto sink = send_studio_event([&](const std::string& json) -> Result<Unit> {
    sent.push_back(json);
    // The text is recorded before the failure, so the second event counts as sent. The third fails
    // during conversion and never gets here, which leaves two texts but two error lines. The sink
    // goes on working after a failure.
    if (sent.size() == 2) return fail("the page is gone");
    return Unit{};
  });
  ::testing::internal::CaptureStderr();
  sink(studio_event::RecentChanged{});
  sink(studio_event::Command{"x"});
  sink(studio_event::Compile{engrave::CompileStarted{"/\xFF"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(err, "studio channel: the page is gone\nstudio channel: path contains invalid UTF-8 characters\n");
}

}  // namespace
}  // namespace stavel::session
