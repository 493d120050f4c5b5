// The agents panel's commands on a real Studio, with the self-check's
// substitute Claude Code program and stand-in shells.
#include <signal.h>
#include <sys/stat.h>

#include "dispatch.hpp"
#include "stavel/agents/images.hpp"
#include "stavel/base/base64.hpp"
#include "smoke/smoke_folder.hpp"
#include "stavel/testing/processes.hpp"

namespace stavel::commands::testing {
namespace {

// The execute permission is what makes the written script usable as an agent. The "notes.txt" case
// below writes its file without this helper to get one that cannot run.
std::string install(const TempDir& dir, const std::string& name, std::string_view body) {
  const std::string path = dir.write(name, std::string(body));
  chmod(path.c_str(), 0755);
  return path;
}

// Agent ids are matched with their case, so "Claude" is unknown while "claude" works.
TEST(AgentSetup, AgentArgumentAndModel) {
  Fixture f;
  f.load();
  EXPECT_EQ(text_of(f.run(set_agent_model(f.studio, "Claude", "opus"))), "error: Unknown agent: \"Claude\"");
  EXPECT_EQ(text_of(f.run(choose_agent(f.studio, f.dialogs, 5))), "error: Unknown agent: 5");
  // The bad id was refused before a panel was shown.
  EXPECT_TRUE(f.dialogs->opened.empty());
  // The spaces and the line break around the name are trimmed. The next two checks look at the
  // settings in memory and at the file on disk, since a save has to reach both.
  EXPECT_EQ(text_of(f.run(set_agent_model(f.studio, "claude", "  opus \n"))), "null");
  EXPECT_EQ(f.studio->settings.get().agents->claude->model, "opus");
  EXPECT_EQ(Json::parse(read_text(f.data / "settings.json"))["agents"]["claude"]["model"], "opus");
  // A model of nothing but spaces clears the choice. The last check of this test sees that as an
  // absent key, not as an empty string.
  EXPECT_EQ(text_of(f.run(set_agent_model(f.studio, "claude", "   "))), "null");
  const auto status = f.run(agent_status(f.studio));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0]["id"], "claude");
  EXPECT_EQ((*status)[1]["id"], "codex");
  EXPECT_FALSE((*status)[0].contains("model")) << status->dump();
}

// Three answers from the panel in turn: cancelled, a file that is not a program, and a working
// agent.
TEST(AgentSetup, ChooseAgentStoresThePath) {
  Fixture f;
  TempDir bin;
  f.load();
  // An answer that holds an empty optional stands for a cancelled panel, which is a success
  // without a path and not an error.
  f.dialogs->open_answers.push_back(std::optional<std::string>());
  EXPECT_EQ(text_of(f.run(choose_agent(f.studio, f.dialogs, "codex"))), "null");
  const shell::OpenPanelRequest& asked = f.dialogs->opened.at(0);
  EXPECT_EQ(asked.title, "Choose Codex");
  EXPECT_EQ(asked.message, "Choose the codex program. In a terminal, `which codex` prints where it is.");
  EXPECT_EQ(asked.prompt, "Choose");
  EXPECT_EQ(asked.directory, std::string(getenv("HOME") ? getenv("HOME") : "") + "/.local/bin");
  EXPECT_TRUE(asked.choose_files && !asked.choose_directories && !asked.create_directories && asked.show_hidden);
  EXPECT_FALSE(f.studio->settings.get().agents);

  // A file that cannot run is still a successful answer: the state is "missing" and the chosen
  // path comes back with it, so the page can show what was picked.
  const std::string text = bin.write("notes.txt", "not a program");
  f.dialogs->open_answers.push_back(std::optional<std::string>(text));
  EXPECT_EQ(text_of(f.run(choose_agent(f.studio, f.dialogs, "codex"))),
            "{\"id\":\"codex\",\"state\":\"missing\",\"chosen\":\"" + text +
                "\",\"message\":\"Codex could not be found at " + text + ". Choose it again.\"}");
  const std::string agent = install(bin, "claude", smoke::smoke_agent_program());
  f.dialogs->open_answers.push_back(std::optional<std::string>(agent));
  const auto ready = f.run(choose_agent(f.studio, f.dialogs, "claude"));
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["state"], "ready");
  EXPECT_EQ((*ready)["version"], "9.9.9");
  EXPECT_EQ((*ready)["message"], "Claude Code 9.9.9 is ready.");
}

// Follows one chat through two turns, a question, a stored answer and its deletion. The steps
// build on each other, so their order matters.
TEST(ChatCommands, TurnsWithTheSubstituteAgent) {
  Fixture f;
  TempDir bin;
  const std::string agent = install(bin, "claude", smoke::smoke_agent_program());
  f.load();
  f.dialogs->open_answers.push_back(std::optional<std::string>(agent));
  ASSERT_TRUE(f.run(choose_agent(f.studio, f.dialogs, "claude")));

  // A bare string is refused; the message has to be an object with a `text`.
  EXPECT_EQ(text_of(f.run(chat_send(f.studio, "hello"))), "error: Expected the text of a message.");
  const auto sent = f.run(chat_send(f.studio, {{"text", "Write a new score"}, {"agent", "claude"}}));
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = sent->get<std::string>();
  // `chat_send` answers with the chat's id while the turn may still be running. The event with
  // `running` false marks the end, so the file and the entries are read only after it.
  ASSERT_TRUE(f.eventually(
      [&] { return f.events_with("\"kind\":\"running\",\"chatId\":\"" + id + "\",\"running\":false") == 1; }));
  EXPECT_EQ(read_text(f.scores / "agent.ly"), "\\version \"2.24.0\"\n{ a4 b c d }\n");
  auto chat = f.run(chat_get(f.studio, Json(id)));
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["sessionId"], "smoke-session");
  EXPECT_EQ((*chat)["entries"].dump(),
            "[{\"role\":\"user\",\"text\":\"Write a new score\"},{\"role\":\"tool\",\"text\":\"Wrote agent.ly\"},"
            "{\"role\":\"agent\",\"text\":\"Wrote agent.ly (resumed: no)\"}]");
  // One event for each of the three entries above: the user's, the tool's and the agent's.
  EXPECT_EQ(f.events_with("{\"type\":\"chat\",\"event\":{\"kind\":\"entry\",\"chatId\":\"" + id + "\""), 3u);

  // The second turn resumes the session and asks before it runs a command.
  ASSERT_TRUE(f.run(chat_send(f.studio, {{"text", "Convert the PDF"}, {"chatId", id}})));
  // The turn now stands still until it is answered, so the list shows the chat as asking.
  ASSERT_TRUE(f.eventually([&] { return f.events_with("\"kind\":\"ask\"") == 1; }));
  auto listed = f.run(chat_list(f.studio));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["asking"], true);
  // "always" does more than allow this one command: it also leaves a rule in the chat's
  // `allowedTools`, checked below.
  EXPECT_EQ(text_of(f.run(chat_answer(f.studio, Json(id), "smoke-ask", "always"))), "null");
  // The count covers the whole test: the first turn's end is one match, so the second turn's end
  // makes two.
  ASSERT_TRUE(f.eventually([&] { return f.events_with("\"running\":false") == 2; }));
  chat = f.run(chat_get(f.studio, Json(id)));
  EXPECT_EQ((*chat)["entries"].back()["text"], "The command was allowed (resumed: yes)");
  EXPECT_EQ((*chat)["allowedTools"], Json::array({"Bash(magick:*)"}));
  // The question was settled above, so answering the same id again is an error.
  EXPECT_EQ(text_of(f.run(chat_answer(f.studio, Json(id), "smoke-ask", "allow"))),
            "error: The agent is no longer waiting for this answer.");

  // The chat is stored; deleting it leaves no trace in the list.
  EXPECT_NE(read_text(f.data / "chats.json").find(id), std::string::npos);
  EXPECT_EQ(text_of(f.run(chat_delete(f.studio, Json(id)))), "null");
  EXPECT_EQ(text_of(f.run(chat_list(f.studio))), "[]");
  // Stopping a chat that no longer exists is not an error.
  EXPECT_EQ(text_of(chat_stop(f.studio, Json(id))), "null");
}

// With no folder open, reading gives an empty result, while sending, deleting and answering give
// an error.
TEST(ChatCommands, NoOpenFolder) {
  Fixture f;
  f.load(std::nullopt);
  EXPECT_EQ(text_of(f.run(chat_send(f.studio, {{"text", "hi"}, {"agent", "claude"}}))),
            "error: Open a score or a folder first; the agent works on its files.");
  EXPECT_EQ(text_of(f.run(chat_list(f.studio))), "[]");
  EXPECT_EQ(text_of(f.run(chat_get(f.studio, "x"))), "null");
  EXPECT_EQ(text_of(f.run(chat_delete(f.studio, "x"))),
            "error: Open a score or a folder first; the agent works on its files.");
  // A null id is answered before the folder is looked at, unlike the "x" above.
  EXPECT_EQ(text_of(f.run(chat_delete(f.studio, nullptr))), "null");
  EXPECT_EQ(text_of(f.run(chat_image(f.studio, f.scores / "a.ly"))), "null");
  EXPECT_EQ(text_of(f.run(chat_answer(f.studio, "x", "y", "allow"))),
            "error: Open a score or a folder first; the agent works on its files.");
  // "Allow" is not one of the accepted words, and the arguments are checked before the folder. The
  // call above, with "allow", gets as far as the folder error.
  EXPECT_EQ(text_of(f.run(chat_answer(f.studio, "x", "y", "Allow"))),
            "error: Expected a chat, a question and an answer.");
}

// An image of exactly the limit passes and one byte more fails. An image without bytes counts as
// no image. The four bytes of "\x89PNG" encode to eight characters, the last two of them padding.
TEST(ChatCommands, ClipboardImageWithinAChatsLimit) {
  Fixture f;
  const std::string limit(agents::kMaxImageBytes, 'x');
  using Held = std::optional<ClipboardImage>;
  const struct {
    Result<Held> held;
    std::string answer;
  } cases[] = {
      {Held(), "null"},
      {Held(ClipboardImage{"image/png", ""}), "null"},
      {Held(ClipboardImage{"image/png", "\x89PNG"}), R"({"mediaType":"image/png","data":"iVBORw=="})"},
      {Held(ClipboardImage{"image/webp", limit}),
       Json{{"mediaType", "image/webp"}, {"data", base::base64_encode(limit)}}.dump()},
      {Held(ClipboardImage{"image/png", limit + "x"}), "error: The image is too large; the limit is 10 MB."},
      {fail(std::string(kDialogClosed)), std::string("error: ") + kDialogClosed},
  };
  // Compared inside EXPECT_TRUE, with the message cut to 80 characters, because EXPECT_EQ would
  // print megabytes of base64 when a case fails.
  for (const auto& c : cases)
    EXPECT_TRUE(text_of(f.run(clipboard_image(std::make_shared<HeldClipboard>(c.held)))) == c.answer)
        << c.answer.substr(0, 80);
}

// Shutting the Studio down stops every running turn.
TEST(ChatCommands, ShutdownStopsRunningTurns) {
  Fixture f;
  TempDir bin;
  // The script answers the `--version` and `--help` calls at once, so it can be chosen as an
  // agent. Any other call writes its process id into the working folder and waits on a background
  // sleep, which keeps the turn running until something stops it.
  const std::string agent =
      install(bin, "claude",
              "#!/bin/sh\ncase \"$1\" in --version) echo 1.0; exit 0;; --help) exit 0;; esac\necho $$ > "
              "\"$PWD/pid\"\nsleep 60 &\nwait\n");
  f.load();
  f.dialogs->open_answers.push_back(std::optional<std::string>(agent));
  ASSERT_TRUE(f.run(choose_agent(f.studio, f.dialogs, "claude")));
  ASSERT_TRUE(f.run(chat_send(f.studio, {{"text", "one"}, {"agent", "claude"}})));
  ASSERT_TRUE(f.run(chat_send(f.studio, {{"text", "two"}, {"agent", "claude"}})));
  // The events alone do not show that a program has started. The pid file does, for at least one
  // turn, as both write the same file.
  ASSERT_TRUE(f.eventually(
      [&] { return f.events_with("\"running\":true") == 2 && std::filesystem::exists(f.scores / "pid"); }));
  f.run(f.studio->shutdown());
  ASSERT_TRUE(f.eventually([&] { return f.events_with("\"running\":false") == 2; }));
  EXPECT_EQ(f.events_with("Stopped."), 2u);
  // Checks the processes as well as the events: no child of the test may still be alive, and
  // ending can take a moment.
  EXPECT_TRUE(f.eventually([] { return stavel::testing::live_children_of(getpid()) == 0; }));
}

}  // namespace
}  // namespace stavel::commands::testing
