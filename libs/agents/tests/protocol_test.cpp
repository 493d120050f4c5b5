// Both line protocols: each agent line and the events (and replies) it gives.
#include "stavel/agents/protocol.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "stavel/agents/failures.hpp"
#include "stavel/base/text.hpp"

namespace stavel::agents {
namespace {

// Events as short texts: "session s1", "agent: hi", "ask r1", "done ok".
std::string describe(const AgentEvent& e) {
  // The alternatives are tried one after another. The last line takes Done for granted, and
  // std::get throws if an event of another kind gets that far.
  if (auto* s = std::get_if<agent_event::SessionId>(&e)) return "session " + s->id;
  if (auto* en = std::get_if<agent_event::Entry>(&e))
    return std::string(role_name(en->entry.role)) + ": " + en->entry.text;
  if (auto* a = std::get_if<agent_event::Ask>(&e)) return "ask " + a->ask.id;
  return std::get<agent_event::Done>(e).ok ? "done ok" : "done failed";
}

// One turn without a process: lines go into the sink, which puts events on one queue, while
// answers to the agent go through the control to the input queue. Call feed once and look at
// "seen" or replies() afterwards, since feed uses up the sink.
struct Turn {
  std::shared_ptr<EventQueue> events = EventQueue::make();
  std::shared_ptr<TurnControl> control = std::make_shared<TurnControl>();
  std::shared_ptr<InputQueue> input = InputQueue::make();
  std::unique_ptr<TurnSink> sink;
  // The full events in the order they came, filled by feed, for tests that need more than the
  // short texts.
  std::vector<AgentEvent> seen;
  // Two spellings of one song folder. Files below either are named relative to it:
  // "/real/song/a.ly" shows as "a.ly", while "/elsewhere/b.ly" keeps its full path.
  FolderRoots roots{"/song", "/real/song"};

  Turn() {
    // The control shares this queue, which is how replies() can read what the protocol code
    // answered.
    control->stdin = input;
    sink = std::make_unique<TurnSink>(events, control);
  }
  // Feeds the lines, closes the turn and gives what came out.
  std::vector<std::string> feed(AgentKind kind, const std::vector<std::string>& lines) {
    // All lines are handled before anything reads the events, so they wait in the queue until the
    // loop below.
    for (const auto& l : lines) handle_agent_line(*sink, kind, l, roots);
    // Ends the turn, so that the loop below comes to an end after the last event. The pointer is
    // null from here on, and a second feed with lines would dereference it.
    sink.reset();
    std::vector<std::string> out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          while (auto e = co_await events->next()) {
            // Described first, because the next line moves the event's content away.
            out.push_back(describe(*e));
            seen.push_back(std::move(*e));
          }
        },
        asio::detached);
    // Runs the coroutine to its end before returning, which keeps its references to "out" and to
    // the queue valid.
    io.run();
    return out;
  }
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    // Without the close, next() would go on waiting for another line once the queued ones are
    // read.
    input->close();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          while (auto l = co_await input->next()) out.push_back(*l);
        },
        asio::detached);
    io.run();
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST(ClaudeProtocol, LinesToEvents) {
  struct Case {
    Lines lines;
    Lines events;
  };
  // One message can give several entries, in the order of its content blocks. A tool without a
  // known wording falls back to "Used" and its name, and a listing without a path shows as ".". A
  // failed result gives its error entry first and then "done failed"; the text is the agent's own
  // if there is one, otherwise the subtype, or "error" without either.
  const std::vector<Case> cases{
      {{R"({"type":"system","subtype":"init","session_id":"s1"})"}, {"session s1"}},
      {{R"({"type":"system","subtype":"init","session_id":""})", "not json", "[1]", "", R"({"type":"user"})"}, {}},
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"tool_use","name":"TodoWrite"}]}})"},
       {}},
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":" Done. "},{"type":"tool_use","name":"Read","input":{"file_path":"/real/song/a.ly"}},{"type":"tool_use","name":"Edit","input":{"file_path":"/elsewhere/b.ly"}},{"type":"tool_use","name":"LS","input":{}},{"type":"tool_use","name":"Fancy"}]}})"},
       {"agent: Done.", "tool: Read a.ly", "tool: Edited /elsewhere/b.ly", "tool: Listed .", "tool: Used Fancy"}},
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskCreate","input":{"subject":"x"}},{"type":"tool_use","name":"ToolSearch"},{"type":"tool_use","name":"WebFetch","input":{"url":"https://lilypond.org/doc"}},{"type":"tool_use","name":"WebSearch","input":{"query":"slur\n shapes"}}]}})"},
       {"tool: Fetched https://lilypond.org/doc", "tool: Searched the web for slur shapes"}},
      // Not logged in: the made-up answer is left out, the result says it once with the way to log in.
      {{R"({"type":"assistant","error":"authentication_failed","is_api_error_message":true,"message":{"model":"<synthetic>","content":[{"type":"text","text":"Not logged in · Please run /login"}]}})",
        R"({"type":"result","subtype":"success","is_error":true,"api_error":"no_credential","result":"Not logged in · Please run /login"})"},
       {"error: Not logged in · Please run /login\nTo log in, run `claude auth login` in a terminal, then send your "
        "message again.",
        "done failed"}},
      {{R"({"type":"result","subtype":"success","is_error":false})"}, {"done ok"}},
      {{R"({"type":"result","subtype":"error_max_turns"})"},
       {"error: Claude Code stopped: error_max_turns", "done failed"}},
      {{R"({"type":"result","is_error":true,"result":"Rate limited"})"}, {"error: Rate limited", "done failed"}},
      {{R"({"type":"result","is_error":true})"}, {"error: Claude Code stopped: error", "done failed"}},
      // Two denials of one write give one text; one that was asked about is left out.
      {{R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm x"},"tool_use_id":"t9"}})",
        R"({"type":"result","subtype":"success","permission_denials":[{"tool_name":"Write","tool_use_id":"t1","tool_input":{"file_path":"/song/x.ly"}},{"tool_name":"Write","tool_use_id":"t2","tool_input":{"file_path":"/song/x.ly"}},{"tool_name":"Bash","tool_use_id":"t9","tool_input":{"command":"rm x"}},7]})"},
       {"ask q1", "error: Not allowed in Stavel Studio: Wrote x.ly; Used ", "done ok"}},
  };
  for (const auto& c : cases) {
    // A fresh turn for each row: the sink is used up by feed, and the questions already asked must
    // not affect the next row's denials.
    Turn t;
    EXPECT_EQ(t.feed(AgentKind::Claude, c.lines), c.events) << c.lines[0];
  }
}

// A line nested 100,000 deep (200 KB) is dropped with one sentence, and the
// lines after it are read as ever.
TEST(AgentProtocols, DeepLineIsDroppedWithAWarning) {
  // The brackets balance, so this is well-formed JSON and its depth is the only reason to drop it.
  // The "y" behind them makes the line go on after the nesting has closed.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})";
  const struct {
    AgentKind kind;
    std::string done;
  } cases[] = {
      {AgentKind::Claude, R"({"type":"result","subtype":"success","is_error":false})"},
      {AgentKind::Codex, R"({"type":"turn.completed"})"},
  };
  for (const auto& c : cases) {
    Turn t;
    ::testing::internal::CaptureStderr();
    // Both lines go through the same turn, so "done ok" shows that the dropped line neither ended
    // the turn nor stopped the reading.
    EXPECT_EQ(t.feed(c.kind, {deep, c.done}), Lines{"done ok"});
    // The whole captured output is compared: a second warning for the same line would fail too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "agents: a line of the agent's was not read: nested more than 256 levels deep.\n");
  }
}

TEST(ClaudeProtocol, LongCommandIsOneShortLine) {
  Turn t;
  std::string command;
  // The doubled backslash puts a JSON escape into the line, so the protocol line stays one line
  // and the newlines appear only in the parsed command. Thirty rounds make about 800 characters,
  // far beyond the summary's limit.
  for (int i = 0; i < 30; ++i) command += "lilypond -o out score" + std::to_string(i) + ".ly\\n";
  auto events =
      t.feed(AgentKind::Claude,
             {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" +
              command + R"("}}]}})"});
  // Checked first and fatally, as the next line reads seen[0].
  ASSERT_EQ(events.size(), 1u);
  const auto& text = std::get<agent_event::Entry>(t.seen[0]).entry.text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.ends_with("\u2026"));
  // The ellipsis is a single UTF-16 unit within the 160, so the total is 164.
  EXPECT_EQ(base::utf16_length(text), 4u + 160u);  // "Ran " and the summary
}

TEST(ClaudeProtocol, UnservedControlRequestGetsErrorReply) {
  Turn t;
  // No event comes of these requests: they are settled with the agent and the user sees nothing.
  EXPECT_EQ(
      t.feed(AgentKind::Claude, {R"({"type":"control_request","request_id":"r7","request":{"subtype":"interrupt"}})",
                                 R"({"type":"control_request","request_id":"r8"})",
                                 R"({"type":"control_request","request":{"subtype":"interrupt"}})"}),
      Lines{});
  // A reply needs an id to refer to, so the third request gets none. The second has an id but no
  // subtype, which leaves the end of its sentence empty. Each reply is one JSON object closed by a
  // newline, as the line protocol needs.
  EXPECT_EQ(t.replies(),
            (Lines{"{\"response\":{\"error\":\"Stavel Studio does not answer "
                   "interrupt\",\"request_id\":\"r7\",\"subtype\":\"error\"},\"type\":\"control_response\"}\n",
                   "{\"response\":{\"error\":\"Stavel Studio does not answer "
                   "\",\"request_id\":\"r8\",\"subtype\":\"error\"},\"type\":\"control_response\"}\n"}));
}

TEST(ClaudeProtocol, PermissionQuestion) {
  Turn t;
  // The events are read from t.seen below, so the short texts that feed returns are not used.
  t.feed(
      AgentKind::Claude,
      {R"({"type":"control_request","request_id":"a1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"lilypond x.ly","description":"  Compile it "},"tool_use_id":"tu","permission_suggestions":[{"type":"addRules","behavior":"allow","rules":[{"toolName":"Bash","ruleContent":"lilypond:*"},{"toolName":""},{"toolName":"--dangerous"}]},{"type":"addDirectories","directories":["/extra","","-rf"]},{"type":"setMode"}]}})",
       R"({"type":"control_request","request_id":"a2","request":{"subtype":"can_use_tool","tool_name":"Frobnicate","input":{"b":[1],"a":"x"}}})",
       R"({"type":"control_request","request_id":"a3","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/song/n.ly"}}})"});
  ASSERT_EQ(t.seen.size(), 3u);
  // The first question has every optional part: a description, a tool use id and suggestions.
  const PendingAsk& a = std::get<agent_event::Ask>(t.seen[0]).ask;
  EXPECT_EQ(a.text, "Ran lilypond x.ly");
  EXPECT_EQ(a.question, "run this command");
  EXPECT_EQ(a.subject, "lilypond x.ly");
  // The agent's description without the spaces around it.
  EXPECT_EQ(a.detail, "Compile it");
  // What an "always allow" would cover, written out. Names that are empty or begin with a dash are
  // left out, so three rules give one entry and three directories give one.
  EXPECT_EQ(a.allows, (std::vector<std::string>{"Bash(lilypond:*)", "/extra"}));
  EXPECT_TRUE(a.always);
  // The suggestions themselves are all kept, including the setMode one that adds nothing to the
  // list above.
  EXPECT_EQ(a.suggestions.size(), 3u);
  EXPECT_EQ(a.tool_use_id, "tu");
  const PendingAsk& b = std::get<agent_event::Ask>(t.seen[1]).ask;
  EXPECT_EQ(b.question, "use Frobnicate");
  // For a tool without a wording of its own the subject is its whole input as indented JSON. The
  // keys come out sorted, although the agent sent "b" first.
  EXPECT_EQ(b.subject, "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}");
  // This request came without suggestions, so there is nothing that could be allowed for good.
  EXPECT_FALSE(b.always);
  const PendingAsk& c = std::get<agent_event::Ask>(t.seen[2]).ask;
  EXPECT_EQ(c.question, "write this file");
  // The question shows the full path, while the entry's text below uses the short name within the
  // song folder.
  EXPECT_EQ(c.subject, "/song/n.ly");
  EXPECT_EQ(c.text, "Wrote n.ly");
}

TEST(ClaudeProtocol, DoneClosesTheInput) {
  Turn t;
  t.feed(AgentKind::Claude, {R"({"type":"result","subtype":"success"})"});
  // After the result line the turn takes no more input, and the caller learns it from the return
  // value instead of the text being queued unread.
  EXPECT_FALSE(queue_agent_input(*t.control, "late\n"));
}

TEST(TurnSinkFinish, EndMessageOnlyWithoutTheAgentsOwnEnd) {
  Turn a;
  // No line from the agent has ended this turn, so finish supplies both the error entry and the
  // failed end. The feed without lines then only collects the events.
  a.sink->finish("Codex ended unexpectedly.");
  EXPECT_EQ(a.feed(AgentKind::Codex, {}), (Lines{"error: Codex ended unexpectedly.", "done failed"}));
  Turn b;
  // Called directly rather than through feed, which would destroy the sink before finish could run
  // on it.
  handle_agent_line(*b.sink, AgentKind::Codex, R"({"type":"turn.completed"})", b.roots);
  b.sink->finish("Codex ended unexpectedly.");
  // The agent's own end came first, so finish must add neither an entry nor a second end.
  EXPECT_EQ(b.feed(AgentKind::Codex, {}), Lines{"done ok"});
}

// Offline, Codex retries for ever: at the limit the turn ends with one entry.
TEST(CodexProtocol, GivesUpAfterAFewReconnects) {
  Turn t;
  // Three lines more than the limit: those arriving after the turn was given up must not add
  // another entry or another end.
  Lines lines(kReconnectLimit + 3, R"({"type":"error","message":"Reconnecting... waiting for network"})");
  EXPECT_EQ(t.feed(AgentKind::Codex, lines),
            (Lines{"error: Codex cannot reach its service (Reconnecting... waiting for network). Check the internet "
                   "connection, then send your message again.",
                   "done failed"}));
}

// Codex reports finished items one by one, and only turn.completed or turn.failed ends the turn
// here. An error in between is shown as an entry and the turn can still end with "done ok"; an
// error without a message shows nothing, and neither does an item that has only started.
TEST(CodexProtocol, LinesToEvents) {
  struct Case {
    Lines lines;
    Lines events;
  };
  // A shell given by its full path is unwrapped to the command inside it, while a bare "bash -c"
  // stays as it is. An exit code is mentioned only if it is there and not 0, and 2.0 prints as 2.
  // A file change gives one entry for each changed file. A tool call is named after its tool, then
  // its server if the tool is empty, and otherwise "a tool".
  const std::vector<Case> cases{
      {{R"({"type":"thread.started","thread_id":"t1"})"}, {"session t1"}},
      {{R"({"type":"item.completed","item":{"type":"command_execution","command":"/bin/zsh -lc 'lilypond -o /tmp/x score.ly'","exit_code":1}})"},
       {"tool: Ran lilypond -o /tmp/x score.ly (exit code 1)"}},
      {{R"({"type":"item.completed","item":{"type":"command_execution","command":"bash -c \"ls\"","exit_code":0}})"},
       {"tool: Ran bash -c \"ls\""}},
      {{R"({"type":"item.completed","item":{"type":"command_execution","command":"/usr/bin/bash -c \"ls -l\"","exit_code":2.0}})"},
       {"tool: Ran ls -l (exit code 2)"}},
      {{R"({"type":"item.completed","item":{"type":"command_execution","command":"lilypond\n   score.ly"}})"},
       {"tool: Ran lilypond score.ly"}},
      {{R"({"type":"item.completed","item":{"type":"file_change","changes":[{"kind":"add","path":"/song/a.ly"},{"kind":"update","path":"/real/song/b.ily"},{"kind":"delete","path":"/other/c.ly"}]}})"},
       {"tool: Wrote a.ly", "tool: Edited b.ily", "tool: Deleted /other/c.ly"}},
      {{R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"","server":"docs"}})",
        R"({"type":"item.completed","item":{"type":"mcp_tool_call"}})"},
       {"tool: Used docs", "tool: Used a tool"}},
      {{R"({"type":"item.completed","item":{"type":"web_search","query":"lilypond\n slurs"}})"},
       {"tool: Searched the web for lilypond slurs"}},
      {{R"({"type":"item.completed","item":{"type":"agent_message","text":" Fixed. "}})",
        R"({"type":"item.completed","item":{"type":"error","message":"careful"}})",
        R"({"type":"error","message":"hiccup"})", R"({"type":"error"})", R"({"type":"turn.completed"})"},
       {"agent: Fixed.", "error: careful", "error: hiccup", "done ok"}},
      {{R"({"type":"turn.failed"})"}, {"error: Codex stopped with an error.", "done failed"}},
      {{R"({"type":"turn.failed","error":{"message":"quota"}})"}, {"error: quota", "done failed"}},
      {{R"({"type":"item.started","item":{"type":"agent_message","text":"early"}})"}, {}},
      // Reconnect notices and a change of transport are no entries while Codex retries.
      {{R"j({"type":"error","message":"Reconnecting... 2/5 (stream disconnected)"})j",
        R"({"type":"item.completed","item":{"type":"error","message":"Falling back from WebSockets to HTTPS transport."}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"Back."}})", R"({"type":"turn.completed"})"},
       {"agent: Back.", "done ok"}},
  };
  for (const auto& c : cases) {
    // As with Claude, each row starts a new turn, so reconnect notices from one row do not count
    // towards the limit in another.
    Turn t;
    EXPECT_EQ(t.feed(AgentKind::Codex, c.lines), c.events) << c.lines[0];
  }
}

}  // namespace
}  // namespace stavel::agents
