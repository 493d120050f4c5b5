/*
 * Sends commands by name through a command table and compares the JSON envelopes that come back,
 * down to the exact error text. Harness builds a Call from a name, arguments, a fake page, shared
 * states and a Responder that collects the envelopes; dispatch_call finds the handler, which reads
 * its arguments and answers through that Responder. A successful subscribe ties the event slot to
 * a channel id, and events emitted from then on reach the page as scripts. The argument readers
 * and the Responder are also tested without a dispatch.
 */
#include <gtest/gtest.h>

#include "stavel/shell/command.hpp"
#include "stavel/shell/commands.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/opening.hpp"

namespace stavel::shell {
namespace {

// Keeps the scripts in the order they were run. While broken is set a script fails and is not
// recorded, so scripts holds only what got through.
struct FakePage : PageLink {
  std::vector<std::string> scripts;
  bool broken = false;
  Result<Unit> run_script(std::string script) override {
    if (broken) return fail("the page is gone");
    scripts.push_back(std::move(script));
    return Unit{};
  }
};

// The Responders made here write into replies through this, so a Harness must stay in place and
// outlive its calls: a Responder may answer as late as in its destructor.
struct Harness {
  std::shared_ptr<States> states = std::make_shared<States>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::vector<Json> replies;

  Call call(std::string name, Json args) {
    return Call{std::move(name), std::move(args), page, states,
                std::make_shared<Responder>([this](Json envelope) { replies.push_back(std::move(envelope)); })};
  }
  // Expects exactly one reply by the time dispatch_call returns, so it suits only handlers that
  // answer at once. The list is cleared for the next run. With no reply at all it returns null, so
  // that the caller's comparison fails instead of back() being called on an empty vector.
  Json run(std::string name, Json args) {
    dispatch_call(command_table(), call(std::move(name), std::move(args)));
    EXPECT_EQ(replies.size(), 1u);
    Json last = replies.empty() ? Json() : replies.back();
    replies.clear();
    return last;
  }
};

Json err(std::string text) { return Json{{"err", std::move(text)}}; }
Json ok(Json value) { return Json{{"ok", std::move(value)}}; }

TEST(Dispatch, NamesAreMatchedWhole) {
  Harness h;
  h.states->manage(std::make_shared<EventSinkSlot>());
  // Mostly near misses of subscribe: cut short, in other case, with a trailing space or a longer
  // tail. A prefix or a case-blind match would let one of them through.
  for (std::string name : {"", "sub", "subscrib", "Subscribe", "subscribe ", "subscribe_me", "read_file", "abcdefg",
                           "a_name_longer_than_18"}) {
    {
      auto call = h.call(name, Json::object());
      // invoke_handler only reports that no handler fits and leaves the call unanswered; the
      // not-found text asked for below comes from dispatch_call.
      EXPECT_FALSE(invoke_handler(command_table(), call)) << name;
      EXPECT_TRUE(h.replies.empty());
      // Answers the call so that its Responder stays silent when it is destroyed at the end of
      // this block. Otherwise its closing error would land in replies after the clear and be
      // counted by the next run.
      call.responder->err("dropped");
      h.replies.clear();
    }
    EXPECT_EQ(h.run(name, Json::object()), err("Command " + name + " not found"));
  }
}

// The length rule holds even for names a table might carry: 6 bytes or 8 to 18.
TEST(Dispatch, NameLengthRule) {
  // Static, because the unary plus turns the lambda below into a plain function pointer, which
  // allows no captures. It is set back to 0 for each case.
  static int ran = 0;
  auto body = +[](Call& call) {
    ++ran;
    call.responder->ok(nullptr);
  };
  // Names of refused lengths are in the table too, so their refusal comes from the length rule and
  // not from a missing entry. The edges are covered: abcdefg has 7 bytes, set_live 8,
  // new_score_for_stem 18, and the same with an underscore 19.
  const std::vector<std::string> names = {"",
                                          "open",
                                          "abcde",
                                          "edited",
                                          "abcdefg",
                                          "set_live",
                                          "new_score_for_stem",
                                          "new_score_for_stem_",
                                          "a_name_longer_than_18"};
  std::vector<CommandEntry> table;
  for (const auto& n : names) table.push_back({n, body});
  struct Case {
    std::string name;
    bool handled;
  };
  // The last three names are not in the table: Edited has a good length but the wrong case, and
  // the other two have 7 bytes.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"open", false},
                                         {"abcde", false},
                                         {"edited", true},
                                         {"abcdefg", false},
                                         {"set_live", true},
                                         {"new_score_for_stem", true},
                                         {"new_score_for_stem_", false},
                                         {"a_name_longer_than_18", false},
                                         {"Edited", false},
                                         {"edited ", false},
                                         {"set_liv", false}}) {
    ran = 0;
    bool answered = false;
    // Page and states are null, since the handler body uses neither.
    Call call{c.name, Json::object(), nullptr, nullptr, std::make_shared<Responder>([&](Json) { answered = true; })};
    EXPECT_EQ(invoke_handler(table, call), c.handled) << c.name;
    EXPECT_EQ(ran, c.handled ? 1 : 0) << c.name;
    EXPECT_EQ(answered, c.handled) << c.name;
    // Settles a refused call before its Responder is destroyed. For a handled call this is a
    // second answer and is ignored.
    call.responder->err("dropped");
  }
}

TEST(Dispatch, StateNotManaged) {
  Harness h;
  // The channel value is valid, so the state that was never managed is the only thing that can
  // fail.
  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:1"}}),
            err("state not managed for field `studio` on command `subscribe`. You must call `.manage()` before using "
                "this command"));
}

TEST(Dispatch, ChannelIds) {
  Harness h;
  h.states->manage(std::make_shared<EventSinkSlot>());
  // The id is a decimal number of 32 bits without sign: a leading plus is accepted, 4294967295 is
  // the largest, and 4294967296 below is refused rather than wrapped to 0. Unknown keys such as
  // extra are ignored.
  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:+7"}, {"extra", 1}}), ok(nullptr));
  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:4294967295"}}), ok(nullptr));
  // A minus, no digits, overflow, trailing text, a missing or lower-case prefix and a leading
  // space all fail, and the message quotes the value as given.
  for (std::string bad : {"__CHANNEL__:-7", "__CHANNEL__:", "__CHANNEL__:+", "__CHANNEL__:4294967296", "__CHANNEL__:7x",
                          "7", "__channel__:7", " __CHANNEL__:7"}) {
    EXPECT_EQ(h.run("subscribe", {{"channel", bad}}),
              err("invalid channel value `" + bad + "`, expected a string in the `__CHANNEL__:ID` format"))
        << bad;
  }
  // A number fails on its type, with the text that string arguments use, before any look at the
  // channel format.
  EXPECT_EQ(h.run("subscribe", {{"channel", 7}}),
            err("invalid args `channel` for command `subscribe`: invalid type: integer `7`, expected a string"));
  EXPECT_EQ(h.run("subscribe", Json::object()),
            err("invalid args `channel` for command `subscribe`: command subscribe missing required key channel"));
  EXPECT_EQ(h.run("subscribe", Json::array()),
            err("invalid args `channel` for command `subscribe`: command subscribe missing required key channel"));
  // Harness::call takes only Json, so the bytes payload is put in afterwards. This goes round run,
  // so the reply is still in replies.
  auto bytes = h.call("subscribe", Json());
  bytes.args = BytesPayload{"\x01\x02"};
  dispatch_call(command_table(), std::move(bytes));
  EXPECT_EQ(h.replies.at(0), err("invalid args `channel` for command `subscribe`: command subscribe expected a value "
                                 "for key channel but the IPC call used a bytes payload"));
}

TEST(Dispatch, SecondSubscribeReplacesTheSinkAndOpensNothing) {
  Harness h;
  auto slot = std::make_shared<EventSinkSlot>();
  auto opening = std::make_shared<Opening>();
  std::vector<std::vector<std::string>> spawned;
  h.states->manage(slot);
  h.states->manage(opening);
  h.states->manage(std::make_shared<OpenFilesTask>(
      OpenFilesTask{[&](std::vector<std::string> paths) { spawned.push_back(std::move(paths)); }}));
  // Stands for files handed over before the page was ready. The list is optional: while it has a
  // value files wait in it, and once it is gone they are opened at once.
  opening->waiting.with([](auto& w) {
    w->push_back("/a.ly");
    w->push_back("/b.ly");
  });

  slot->emit(command_event("dropped"));  // nobody subscribed yet
  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:1"}}), ok(nullptr));
  // Both waiting files go to the task in one batch and in their order.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"/a.ly", "/b.ly"}));
  // The list must be gone and not merely empty, or files that come later would go on waiting with
  // no subscription left to fetch them.
  EXPECT_FALSE(opening->waiting.copy().has_value());
  slot->emit(command_event("save"));
  slot->emit(command_event("save-all"));

  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:2"}}), ok(nullptr));
  // Still one batch: the first subscription took the list, so the second has nothing to open.
  EXPECT_EQ(spawned.size(), 1u);
  slot->emit(command_event("welcome"));
  // The number after the channel id counts the events of that channel from 0: save and save-all
  // are 0 and 1 on channel 1, and welcome starts at 0 again on channel 2. The event emitted before
  // any subscription left no script.
  EXPECT_EQ(h.page->scripts, (std::vector<std::string>{
                                 R"(window.__stavelChannel(1,0,{"type":"command","command":"save"}))",
                                 R"(window.__stavelChannel(1,1,{"type":"command","command":"save-all"}))",
                                 R"(window.__stavelChannel(2,0,{"type":"command","command":"welcome"}))",
                             }));
}

TEST(Dispatch, FailedChannelSendIsReportedAndNothingBreaks) {
  Harness h;
  auto slot = std::make_shared<EventSinkSlot>();
  h.states->manage(slot);
  EXPECT_EQ(h.run("subscribe", {{"channel", "__CHANNEL__:3"}}), ok(nullptr));
  h.page->broken = true;
  testing::internal::CaptureStderr();
  slot->emit(command_event("save"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "studio channel: the page is gone\n");
  h.page->broken = false;
  slot->emit(command_event("save"));
  // The message is again number 0, so a failed send uses up no number, and the sink stays in place
  // after the failure.
  EXPECT_EQ(h.page->scripts.back(), R"(window.__stavelChannel(3,0,{"type":"command","command":"save"}))");
}

// Each argument kind with its failure texts, through a table of its own.
std::string read_all(const Call& call) {
  // The readers run in a fixed order and the first failure ends the function with its text. A test
  // therefore spoils one key and leaves the others good to see that key's message.
  auto s = read_string(call, "s");
  if (!s) return s.error();
  auto o = read_optional_string(call, "o");
  if (!o) return o.error();
  auto p = read_path(call, "p");
  if (!p) return p.error();
  auto b = read_bool(call, "b");
  if (!b) return b.error();
  auto l = read_path_list(call, "l");
  if (!l) return l.error();
  auto v = read_value(call, "v");
  if (!v) return v.error();
  // The decoder decides what a record must look like. Its text follows the common prefix with key
  // and command, which read_record adds.
  std::function<Result<int>(const Json&)> decode = [](const Json& j) -> Result<int> {
    if (!j.is_object() || !j.contains("n")) return fail("missing field `n`");
    return j["n"].get<int>();
  };
  auto r = read_record<int>(call, "r", decode);
  if (!r) return r.error();
  return "ok " + *s + " " + o->value_or("-") + " " + *p + " " + (*b ? "t" : "f") + " " + std::to_string(l->size()) +
         " " + v->dump() + " " + std::to_string(*r);
}

TEST(ArgumentReaders, EachKindAndItsFailure) {
  // A null for o reads as no text, just like an absent key, and shows as a dash in the result.
  const Json good = {{"s", "x"},          {"o", nullptr}, {"p", "/p"},       {"b", true},
                     {"l", {"/a", "/b"}}, {"v", 42},      {"r", {{"n", 5}}}, {"extra", "ignored"}};
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
    std::string expected;
  };
  const std::string pre = "invalid args `";
  // Paths have a wording of their own, expected path string, also inside a list. There the message
  // names the bad element, integer 2, and not the list as a whole.
  const std::vector<Case> cases = {
      {"s", 1, pre + "s` for command `cmd_args`: invalid type: integer `1`, expected a string"},
      {"s", Json(), pre + "s` for command `cmd_args`: command cmd_args missing required key s"},
      {"o", Json::array(), pre + "o` for command `cmd_args`: invalid type: sequence, expected a string"},
      {"p", false, pre + "p` for command `cmd_args`: invalid type: boolean `false`, expected path string"},
      {"b", "yes", pre + "b` for command `cmd_args`: invalid type: string \"yes\", expected a boolean"},
      {"l", "/a", pre + "l` for command `cmd_args`: invalid type: string \"/a\", expected a sequence"},
      {"l", Json::array({"/a", 2}), pre + "l` for command `cmd_args`: invalid type: integer `2`, expected path string"},
      {"v", Json(), pre + "v` for command `cmd_args`: command cmd_args missing required key v"},
      {"r", Json::object(), pre + "r` for command `cmd_args`: missing field `n`"},
  };
  // Page, states and Responder are null: the readers work from the command name and the arguments
  // alone.
  auto call_with = [](Json args) { return Call{"cmd_args", std::move(args), nullptr, nullptr, nullptr}; };
  // In order: s, o or a dash, p, t or f for b, the length of l, v as JSON text, and n out of r.
  EXPECT_EQ(read_all(call_with(good)), "ok x - /p t 2 42 5");
  Json optional_absent = good;
  optional_absent.erase("o");
  optional_absent["o"] = "given";
  EXPECT_EQ(read_all(call_with(optional_absent)), "ok x given /p t 2 42 5");
  optional_absent.erase("o");
  EXPECT_EQ(read_all(call_with(optional_absent)), "ok x - /p t 2 42 5");
  for (const auto& c : cases) {
    Json args = good;
    if (c.value.is_null())
      args.erase(c.key);
    else
      args[c.key] = c.value;
    EXPECT_EQ(read_all(call_with(args)), c.expected) << c.key;
  }
}

// Every kind fails alike on a missing key, on arguments that are not an object
// and on a bytes payload.
TEST(ArgumentReaders, MissingKeyAndBytesPayloadForEveryKind) {
  using Reader = std::function<std::string(const Call&)>;
  // Brings results of different types to one text type so that all the readers fit one table. A
  // reader that wrongly succeeds gives read, which matches neither expected message.
  auto text = [](auto result) { return result ? std::string("read") : result.error(); };
  // The optional string reader is not in this table, because a missing key is no failure for it;
  // it is checked at the end.
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"string", [&](const Call& c) { return text(read_string(c, "k")); }},
      {"path", [&](const Call& c) { return text(read_path(c, "k")); }},
      {"boolean", [&](const Call& c) { return text(read_bool(c, "k")); }},
      {"path list", [&](const Call& c) { return text(read_path_list(c, "k")); }},
      {"value", [&](const Call& c) { return text(read_value(c, "k")); }},
      {"channel", [&](const Call& c) { return text(read_channel(c, "k")); }},
      {"record",
       [&](const Call& c) {
         std::function<Result<int>(const Json&)> decode = [](const Json&) -> Result<int> { return 1; };
         return text(read_record<int>(c, "k", decode));
       }},
  };
  const std::string missing = "invalid args `k` for command `cmd_k`: command cmd_k missing required key k";
  const std::string bytes =
      "invalid args `k` for command `cmd_k`: command cmd_k expected a value for key k but the "
      "IPC call used a bytes payload";
  for (const auto& [kind, read] : readers) {
    EXPECT_EQ(read(Call{"cmd_k", Json::object(), nullptr, nullptr, nullptr}), missing) << kind;
    EXPECT_EQ(read(Call{"cmd_k", Json{{"other", 1}}, nullptr, nullptr, nullptr}), missing) << kind;
    EXPECT_EQ(read(Call{"cmd_k", Json::array({1}), nullptr, nullptr, nullptr}), missing) << kind;
    EXPECT_EQ(read(Call{"cmd_k", BytesPayload{"\x01"}, nullptr, nullptr, nullptr}), bytes) << kind;
  }
  // An optional string reads a missing key as no text, but not a bytes payload.
  auto absent = read_optional_string(Call{"cmd_k", Json::object(), nullptr, nullptr, nullptr}, "k");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto from_bytes = read_optional_string(Call{"cmd_k", BytesPayload{"\x01"}, nullptr, nullptr, nullptr}, "k");
  ASSERT_FALSE(from_bytes);
  EXPECT_EQ(from_bytes.error(), bytes);
}

TEST(Responder, AnswersExactlyOnceEvenWhenDropped) {
  std::vector<Json> got;
  {
    // The first answer counts and the late one is ignored. The destructor at the end of the block
    // adds nothing, since an answer was already given.
    Responder r([&](Json e) { got.push_back(std::move(e)); });
    r.ok(1);
    r.err("late");
  }
  {
    // Never answered, so the destructor sends the closing error. A caller thus gets one envelope
    // even when a handler forgets its call.
    Responder r([&](Json e) { got.push_back(std::move(e)); });
  }
  EXPECT_EQ(got, (std::vector<Json>{ok(1), err("The command ended without an answer.")}));
}

}  // namespace
}  // namespace stavel::shell
