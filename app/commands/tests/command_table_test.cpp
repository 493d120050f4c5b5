// The commands as the page reaches them: through the dispatcher, with their
// states looked up by type and their arguments read by key.
#include <future>

#include "commands/command_table.hpp"
#include "fixture.hpp"
#include "smoke/smoke_folder.hpp"

namespace stavel::commands::testing {
namespace {

struct RecordingOpener : Opener {
  std::vector<std::string> opened;
  Result<Unit> open_url(const std::string& url) override {
    opened.push_back(url);
    return Unit{};
  }
};

struct RecordingMark : EditedMark {
  std::vector<bool> marks;
  void set_edited_mark(bool edited) override { marks.push_back(edited); }
};

struct SomePage : shell::PageLink {
  Result<Unit> run_script(std::string) override { return Unit{}; }
};

struct Dispatch : Fixture {
  std::shared_ptr<shell::States> states = std::make_shared<shell::States>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingMark> mark = std::make_shared<RecordingMark>();
  std::shared_ptr<smoke::Smoke> smoke = std::make_shared<smoke::Smoke>();

  Dispatch() {
    load();
    states->manage(studio);
    states->manage(smoke);
    states->manage(std::make_shared<CommandPlatform>(CommandPlatform{dialogs, opener, mark}));
  }

  // The call's answer envelope, {"ok": …} or {"err": …}, once it comes.
  Json call(const std::string& name, Json args, std::shared_ptr<shell::PageLink> page = std::make_shared<SomePage>()) {
    auto answered = std::make_shared<std::promise<Json>>();
    auto future = answered->get_future();
    shell::dispatch_call(score_command_table(),
                  shell::Call{name, std::move(args), std::move(page), states,
                       std::make_shared<shell::Responder>([answered](Json envelope) { answered->set_value(envelope); })});
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "no answer";
    return future.get();
  }
};

Json err(const std::string& text) { return Json{{"err", text}}; }
Json ok(Json value) { return Json{{"ok", std::move(value)}}; }

TEST(CommandTable, ArgumentsAreReadInOrderAndTheirFailuresAnswered) {
  Dispatch d;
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

TEST(CommandTable, AgentCommandsReadTheirArguments) {
  Dispatch d;
  struct Case {
    std::string name;
    Json args;
    Json answer;
  };
  for (const Case& c : std::vector<Case>{
           {"chat_image", Json{{"file", 7}},
            err("invalid args `file` for command `chat_image`: invalid type: integer `7`, expected a string")},
           {"chat_image", Json{{"file", d.scores / "a.ly"}}, ok(nullptr)},
           {"chat_stop", Json::object(),
            err("invalid args `chatId` for command `chat_stop`: command chat_stop missing required key chatId")},
           {"chat_stop", Json{{"chatId", nullptr}}, ok(nullptr)},
           {"chat_answer", Json{{"chatId", "c"}, {"askId", "a"}},
            err("invalid args `decision` for command `chat_answer`: command chat_answer missing required key decision")},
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
  auto states = std::make_shared<shell::States>();
  std::promise<Json> answered;
  shell::dispatch_call(score_command_table(),
                shell::Call{"confirm_reload", Json{{"file", "/a.ly"}}, nullptr, states,
                     std::make_shared<shell::Responder>([&](Json envelope) { answered.set_value(envelope); })});
  EXPECT_EQ(answered.get_future().get(),
            err("state not managed for field `studio` on command `confirm_reload`. You must call `.manage()` before "
                "using this command"));
}

TEST(CommandTable, UnsavedMarkReachesTheStudioAndTheCallingWindow) {
  Dispatch d;
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", true}}), ok(nullptr));
  EXPECT_TRUE(d.studio->dirty());
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", false}}), ok(nullptr));
  EXPECT_FALSE(d.studio->dirty());
  EXPECT_EQ(d.mark->marks, (std::vector<bool>{true, false}));
  // A call that came from no window changes nothing.
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", true}}, nullptr), err("current webview is not a WebviewWindow"));
  EXPECT_FALSE(d.studio->dirty());
}

// A call from no window is refused for that before its flag or the Studio is looked at.
TEST(CommandTable, TheCallingWindowIsTakenFirst) {
  Dispatch d;
  const Json refused = err("current webview is not a WebviewWindow");
  EXPECT_EQ(d.call("set_dirty", Json{{"dirty", "yes"}}, nullptr), refused);
  EXPECT_EQ(d.call("set_dirty", Json::object(), nullptr), refused);
  std::promise<Json> answered;
  shell::dispatch_call(score_command_table(),
                shell::Call{"set_dirty", Json{{"dirty", true}}, nullptr, std::make_shared<shell::States>(),
                     std::make_shared<shell::Responder>([&](Json envelope) { answered.set_value(envelope); })});
  EXPECT_EQ(answered.get_future().get(), refused);
  EXPECT_FALSE(d.studio->dirty());
  EXPECT_TRUE(d.mark->marks.empty());
}

TEST(CommandTable, LinksAreOpenedByIdOnly) {
  Dispatch d;
  EXPECT_EQ(d.call("open_link", Json{{"link", "download"}}), ok(nullptr));
  EXPECT_EQ(d.opener->opened.size(), 1u);
  EXPECT_TRUE(d.call("open_link", Json{{"link", "https://example.com"}}).contains("err"));
  EXPECT_TRUE(d.call("open_link", Json{{"link", 3}}).contains("err"));
  EXPECT_EQ(d.opener->opened.size(), 1u);
}

// The self-check keeps the user's edits without asking; a normal run asks.
TEST(CommandTable, ReloadQuestionDependsOnTheSelfCheck) {
  Dispatch d;
  const std::string score = d.scores.write("a.ly", "{ c4 }\n");
  d.dialogs->alert_answers.push_back(std::size_t{1});
  EXPECT_EQ(d.call("confirm_reload", Json{{"file", score}}), ok(true));
  EXPECT_EQ(d.dialogs->alerts.size(), 1u);
  d.smoke->folder = smoke::SmokeFolder{d.scores.path(), score, "", d.data.path(), std::nullopt};
  EXPECT_EQ(d.call("confirm_reload", Json{{"file", score}}), ok(false));
  EXPECT_EQ(d.dialogs->alerts.size(), 1u);
}

// The sample opens as the shown score and its preview is engraved with pages.
TEST(CommandTable, TheSampleOpensAndItsPreviewIsEngraved) {
  Dispatch d;
  Json opened = d.call("open_sample", Json::object());
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string file = opened["ok"]["file"].get<std::string>();
  Json shown = d.call("show_score", Json{{"file", file}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  EXPECT_EQ(shown["ok"]["rootFile"], file);
  ASSERT_TRUE(d.eventually([&] { return d.events_with("\"kind\":\"finished\"") > 0; }));
  std::lock_guard lock(d.mutex);
  const auto finished = std::find_if(d.events.begin(), d.events.end(),
                                     [](const std::string& e) { return e.find("\"finished\"") != e.npos; });
  Json outcome = Json::parse(*finished)["event"]["outcome"];
  EXPECT_EQ(outcome["rootFile"], file);
  EXPECT_FALSE(outcome["pages"].empty()) << outcome.dump();
  EXPECT_EQ(outcome["errorCount"], 0) << outcome.dump();
}

}  // namespace
}  // namespace stavel::commands::testing
