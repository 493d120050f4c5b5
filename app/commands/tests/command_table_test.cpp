// The commands as the page reaches them: through the dispatcher, with their
// states looked up by type and their arguments read by key.
#include <future>

#include "dispatch.hpp"

namespace stavel::commands::testing {
namespace {

// Each case goes through the full dispatcher, and the whole envelope is compared, so the wording
// of a failure is part of what the page relies on. Three kinds of answer mix here: a key missing
// or of the wrong type, a refusal by the command body itself, and an unknown command. Keys a
// command doesn't read, such as `extra`, are ignored.
TEST(CommandTable, ArgumentsAreReadInOrderAndTheirFailuresAnswered) {
  Dispatch d;
  // Written into the open folder so that the path check lets it through. Both `save_file` cases
  // fail while their arguments are read, so the later `read_file` case still finds this text. In
  // the same way `muted` is refused before the empty `midi` is judged.
  const std::string score = d.scores.write("a.ly", "{ c4 }\n");
  struct Case {
    std::string name;
    Json args;
    Json answer;
  };
  for (const Case& c : std::vector<Case>{
           {"read_file", Json::object(),
            err("invalid args `file` for command `read_file`: command read_file missing required key file")},
           {"save_file", Json{{"file", score}},
            err("invalid args `text` for command `save_file`: command save_file missing required key text")},
           {"save_file", Json{{"file", score}, {"text", 7}},
            err("invalid args `text` for command `save_file`: invalid type: integer `7`, expected a string")},
           {"set_dirty", Json{{"dirty", "yes"}},
            err("invalid args `dirty` for command `set_dirty`: invalid type: string \"yes\", expected a boolean")},
           {"export_midi", Json{{"rootFile", score}, {"midi", ""}, {"muted", 3}},
            err("invalid args `muted` for command `export_midi`: invalid type: integer `3`, expected a sequence")},
           {"read_file", Json{{"file", "relative.ly"}}, err("Expected an absolute path.")},
           {"read_file", Json{{"file", score}, {"extra", true}}, ok("{ c4 }\n")},
           {"templates", Json{{"anything", 1}},
            ok(Json::array({{{"id", "melody"}, {"label", "Melody"}},
                            {{"id", "song"}, {"label", "Song with Lyrics"}},
                            {{"id", "piano"}, {"label", "Piano"}}}))},
           {"no_such_command", Json::object(), err("Command no_such_command not found")},
       })
    EXPECT_EQ(d.call(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
}

// A missing key and a null one differ: `chat_stop` without `chatId` fails while its arguments are
// read, but a null `chatId` answers null. Values of the right type that make no sense get a
// sentence from the command instead, without the "invalid args" prefix. An unknown chat is no
// failure for `chat_get` and `chat_delete`.
TEST(CommandTable, AgentCommandsReadTheirArguments) {
  Dispatch d;
  struct Case {
    std::string name;
    Json args;
    Json answer;
  };
  // The two `chat_send` cases show the order of its checks: a bare string is no message at all,
  // while an object with a `text` gets as far as the choice of agent.
  for (const Case& c : std::vector<Case>{
           {"chat_image", Json{{"file", 7}},
            err("invalid args `file` for command `chat_image`: invalid type: integer `7`, expected a string")},
           {"chat_image", Json{{"file", d.scores / "a.ly"}}, ok(nullptr)},
           {"chat_stop", Json::object(),
            err("invalid args `chatId` for command `chat_stop`: command chat_stop missing required key chatId")},
           {"chat_stop", Json{{"chatId", nullptr}}, ok(nullptr)},
           {"chat_answer", Json{{"chatId", "c"}, {"askId", "a"}},
            err("invalid args `decision` for command `chat_answer`: command chat_answer missing required key "
                "decision")},
           {"chat_answer", Json{{"chatId", "c"}, {"askId", "a"}, {"decision", "Deny"}},
            err("Expected a chat, a question and an answer.")},
           {"chat_send", Json{{"message", "hi"}}, err("Expected the text of a message.")},
           {"chat_send", Json{{"message", {{"text", "hi"}, {"agent", "Codex"}}}}, err("Choose an agent first.")},
           {"chat_get", Json{{"chatId", 42}}, ok(nullptr)},
           {"chat_delete", Json{{"chatId", "nope"}}, ok(nullptr)},
           {"chat_list", Json::object(), ok(Json::array())},
           {"set_agent_model", Json{{"agent", "Claude"}, {"model", "x"}}, err("Unknown agent: \"Claude\"")},
           {"choose_agent", Json{{"agent", nullptr}}, err("Unknown agent: null")},
       })
    EXPECT_EQ(d.call(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
}

TEST(CommandTable, AStateThatIsNotManagedIsNamedByItsKey) {
  Fixture f;
  // Left empty on purpose, so the lookup of the `studio` state fails before the path `/a.ly` is
  // judged. The null page doesn't matter to this command.
  auto states = std::make_shared<shell::States>();
  // The responder captures this by reference, so the test must block on the future below before
  // the promise goes out of scope. There is no time limit here, unlike in `Dispatch::call`.
  std::promise<Json> answered;
  shell::dispatch_call(
      score_command_table(),
      shell::Call{"confirm_reload", Json{{"file", "/a.ly"}}, nullptr, states,
                  std::make_shared<shell::Responder>([&](Json envelope) { answered.set_value(envelope); })});
  EXPECT_EQ(answered.get_future().get(),
            err("state not managed for field `studio` on command `confirm_reload`. You must call `.manage()` before "
                "using this command"));
}

TEST(CommandTable, UnsavedMarkReachesTheStudioAndTheCallingWindow) {
  Dispatch d;
  // One call has two effects, checked apart: the flag kept by the Studio and the mark on the
  // window, which `RecordingMark` notes.
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", true}}), ok(nullptr));
  EXPECT_TRUE(d.studio->dirty());
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", false}}), ok(nullptr));
  EXPECT_FALSE(d.studio->dirty());
  // One entry for each accepted call, in order. This stands before the call without a window,
  // which must not add a third.
  EXPECT_EQ(d.mark->marks, (std::vector<bool>{true, false}));
  // A call that came from no window changes nothing.
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", true}}, nullptr), err("current webview is not a WebviewWindow"));
  // The refused call asked for true while the flag was false, so a false here shows that the
  // refusal came before anything was written.
  EXPECT_FALSE(d.studio->dirty());
}

// A call from no window is refused for that before its flag or the Studio is looked at.
TEST(CommandTable, TheCallingWindowIsTakenFirst) {
  Dispatch d;
  const Json refused = err("current webview is not a WebviewWindow");
  // With a window this argument would be answered by the "expected a boolean" failure, and the
  // empty object below by a missing key. Getting the window's refusal instead proves the order.
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", "yes"}}, nullptr), refused);
  EXPECT_EQ(d.call("set_dirty", Json::object(), nullptr), refused);
  std::promise<Json> answered;
  // Sent by hand because `Dispatch::call` passes its own filled states. With these empty ones, a
  // lookup of the Studio ahead of the window would answer "state not managed".
  shell::dispatch_call(
      score_command_table(),
      shell::Call{"set_dirty", Json{{"dirty", true}}, nullptr, std::make_shared<shell::States>(),
                  std::make_shared<shell::Responder>([&](Json envelope) { answered.set_value(envelope); })});
  EXPECT_EQ(answered.get_future().get(), refused);
  EXPECT_FALSE(d.studio->dirty());
  EXPECT_TRUE(d.mark->marks.empty());
}

// The page names a link by an id such as `download`, and the command turns it into what is opened.
// A full address is refused like any unknown id, so the page can't choose the target itself.
TEST(CommandTable, LinksAreOpenedByIdOnly) {
  Dispatch d;
  EXPECT_EQ(d.call("open_link", Json{{"link", "download"}}), ok(nullptr));
  EXPECT_EQ(d.opener->opened.size(), 1u);
  EXPECT_TRUE(d.call("open_link", Json{{"link", "https://example.com"}}).contains("err"));
  EXPECT_TRUE(d.call("open_link", Json{{"link", 3}}).contains("err"));
  // Still the one entry from the first call: neither refused value reached the opener.
  EXPECT_EQ(d.opener->opened.size(), 1u);
}

// The self-check keeps the user's edits without asking; a normal run asks.
TEST(CommandTable, ReloadQuestionDependsOnTheSelfCheck) {
  Dispatch d;
  const std::string score = d.scores.write("a.ly", "{ c4 }\n");
  // A single answer is scripted, the button with index 1, which the command reports as true. If
  // the second call asked as well, it would find the queue empty and fail.
  d.dialogs->alert_answers.push_back(std::size_t{1});
  EXPECT_EQ(d.call("confirm_reload", Json{{"file", score}}), ok(true));
  EXPECT_EQ(d.dialogs->alerts.size(), 1u);
  // The managed state is this same object, so the change is seen by the next call without managing
  // it again.
  d.platform->self_check = true;
  EXPECT_EQ(d.call("confirm_reload", Json{{"file", score}}), ok(false));
  EXPECT_EQ(d.dialogs->alerts.size(), 1u);
}

// The sample opens as the shown score and its preview is engraved with pages.
TEST(CommandTable, TheSampleOpensAndItsPreviewIsEngraved) {
  Dispatch d;
  // The path comes from the answer and goes back in unchanged, as the page would do it.
  // `show_score` has to accept it although the test never picked it in a panel.
  Json opened = d.call("open_sample", Json::object());
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string file = opened["ok"]["file"].get<std::string>();
  Json shown = d.call("show_score", Json{{"file", file}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  EXPECT_EQ(shown["ok"]["rootFile"], file);
  // `show_score` answers without waiting for the engraving, whose end is known only from the
  // event.
  ASSERT_TRUE(d.eventually([&] { return d.events_with("\"kind\":\"finished\"") > 0; }));
  // Taken after the wait, because `events_with` locks the same mutex on each poll. It is held from
  // here on so that no new event can move the strings while `finished` points at one.
  std::lock_guard lock(d.mutex);
  const auto finished = std::find_if(d.events.begin(), d.events.end(),
                                     [](const std::string& e) { return e.find("\"finished\"") != e.npos; });
  Json outcome = Json::parse(*finished)["event"]["outcome"];
  EXPECT_EQ(outcome["rootFile"], file);
  EXPECT_FALSE(outcome["pages"].empty()) << outcome.dump();
  EXPECT_EQ(outcome["errorCount"], 0) << outcome.dump();
}

// The score workspace's commands and the session's, as the page reaches both.
std::span<const shell::CommandEntry> workspace_and_session() {
  // `Dispatch` keeps a span and not a copy, so the joined entries need to live as long as the
  // program. A local vector would leave the span dangling.
  static const std::vector<shell::CommandEntry> table = [] {
    std::vector<shell::CommandEntry> all(score_command_table().begin(), score_command_table().end());
    all.insert(all.end(), session_command_table().begin(), session_command_table().end());
    return all;
  }();
  return table;
}

// Gives the outcome of the finished event at `index`, counted from zero, or null if there aren't
// that many. For index 1 the first match compares 0 with 1 and raises `seen`, and the second
// compares 1 with 1 and is returned. Call it only after waiting for index + 1 finished events.
Json finished_outcome(Dispatch& d, std::size_t index) {
  std::lock_guard lock(d.mutex);
  std::size_t seen = 0;
  for (const std::string& e : d.events)
    if (e.find("\"kind\":\"finished\"") != e.npos && seen++ == index) return Json::parse(e)["event"]["outcome"];
  return nullptr;
}

// Unsaved text reaches the preview while it is live; switched off, the saved
// file is engraved again and the unsaved text is kept back; null forgets it.
TEST(CommandTable, EditedTextIsEngravedOnlyWhileTheProgramIsLive) {
  // The finished events add up over the whole test, so each step waits for one more than the step
  // before and then reads the newest by its index: 0 for the saved file, 1 for the edit, 2 after
  // live is switched off.
  Dispatch d(workspace_and_session());
  const std::string score = d.scores.write("a.ly", "{ c4 }\n");
  ASSERT_TRUE(d.call("show_score", Json{{"file", score}}).contains("ok"));
  ASSERT_TRUE(d.eventually([&] { return d.events_with("\"kind\":\"finished\"") >= 1; }));
  EXPECT_EQ(finished_outcome(d, 0)["errorCount"], 0);

  // The unknown command `\noSuchMusic` makes LilyPond report an error. The file on disk is still
  // correct, so errors in the next outcome can come only from the unsaved text.
  EXPECT_EQ(d.call("edited", Json{{"file", score}, {"text", "{ c4 \\noSuchMusic }\n"}}), ok(nullptr));
  ASSERT_TRUE(d.eventually([&] { return d.events_with("\"kind\":\"finished\"") >= 2; }));
  EXPECT_GT(finished_outcome(d, 1)["errorCount"], 0) << finished_outcome(d, 1).dump();
  EXPECT_EQ(d.studio->live->state()->unsaved_texts().size(), 1u);

  EXPECT_EQ(d.call("set_live", Json{{"on", false}}), ok(nullptr));
  ASSERT_TRUE(d.eventually([&] { return d.events_with("\"kind\":\"finished\"") >= 3; }));
  // No errors again, though the faulty text was not withdrawn: this run read the disk.
  EXPECT_EQ(finished_outcome(d, 2)["errorCount"], 0) << finished_outcome(d, 2).dump();
  EXPECT_TRUE(d.studio->live->state()->unsaved_texts().empty());

  // Forgetting the text while live is off is what keeps it from returning when live is switched on
  // in the next call.
  EXPECT_EQ(d.call("edited", Json{{"file", score}, {"text", nullptr}}), ok(nullptr));
  EXPECT_EQ(d.call("set_live", Json{{"on", true}}), ok(nullptr));
  EXPECT_TRUE(d.studio->live->state()->unsaved_texts().empty());
  // None of the edits were written to the score.
  EXPECT_EQ(read_text(score), "{ c4 }\n");
}

TEST(CommandTable, RevealSourceAnswersThePlaceALinkLeadsTo) {
  Dispatch d(workspace_and_session());
  const std::string score = d.scores.write("My Song.ly", "{ c4 }\n");
  // The space is percent-encoded as in a link, and the answer must hold the decoded path, equal to
  // `score`.
  const std::string encoded = d.scores.path() + "/My%20Song.ly";
  struct Case {
    Json href;
    Json answer;
  };
  for (const Case& c : std::vector<Case>{
           {"textedit://" + encoded + ":3:4:5", ok(Json{{"file", score}, {"line", 3}, {"char", 4}})},
           {"textedit:///elsewhere/a.ly:1:2:3", err("/elsewhere/a.ly is outside the open folder.")},
           {"https://example.org/", ok(nullptr)},
           {7, ok(nullptr)},
       })
    EXPECT_EQ(d.call("reveal_source", Json{{"href", c.href}}), c.answer) << c.href.dump();
}

}  // namespace
}  // namespace stavel::commands::testing
