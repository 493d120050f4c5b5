/*
 * Translates the JSON lines agent programs print into the events of one turn, and builds the short
 * texts shown for their tools. handle_agent_line passes a line to the reader for its kind, which
 * parses it and emits entries, questions, session ids and the closing Done through the TurnSink.
 * The sink carries what must last from line to line: which tool calls were asked about, how many
 * reconnects were seen and whether the turn is over. Replies travel the other way, as lines queued
 * on the agent's stdin.
 */
#include "stavel/agents/protocol.hpp"

#include <signal.h>

#include <cstdlib>
#include <set>
#include <re2/re2.h>

#include "stavel/agents/failures.hpp"
#include "stavel/agents/js.hpp"
#include "stavel/base/log.hpp"

namespace stavel::agents {

namespace {
using SortedJson = nlohmann::json;

// A missing key and a value that is not a string both give an empty text, so callers test only for
// empty.
std::string as_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the object and is valid only while that object lives. Null covers both a
// missing key and a value that is not an object.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Nothing comes back for a blank line, for bad JSON or for JSON that is not an object, so the
// readers below can rely on having an object. Plain text mixed into the output is dropped without
// a log entry.
std::optional<Json> parse_line(std::string_view line) {
  const std::string_view trimmed = js_trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto value = base::parse_json(trimmed);
  if (!value) {
    // Only a line meant as JSON is worth a word.
    if (trimmed.front() == '{' || trimmed.front() == '[')
      base::log::warning("agents: a line of the agent's was not read: " + value.error() + ".");
    return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  return std::move(value).value();
}

ChatEntry entry(ChatRole role, std::string text) { return ChatEntry{role, std::move(text), {}}; }

// The first non-empty file key of a tool input.
std::string input_file(const Json& input) {
  // The order decides when an input carries more than one of these keys.
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    std::string v = as_text(input, key);
    if (!v.empty()) return v;
  }
  return {};
}

SortedJson sorted(const Json& value) {
  // Going through text rebuilds the value as nlohmann::json, which keeps object keys in sorted
  // order. Bytes that are not UTF-8 are replaced, since dump would otherwise throw on them.
  return SortedJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Returns true when the text was dropped. A leading "-" gives it the shape of a command-line
// option rather than of a rule or folder.
bool drop_option_like(const std::string& text, const char* what) {
  if (!text.starts_with('-')) return false;
  base::log::warning(std::string("agents: a suggested ") + what + " that begins with \"-\" was left out: " + text);
  return true;
}
}  // namespace

// Returns a reference, either to the caller's own value or to one shared empty object, so the
// value passed in must outlive its use. It lets lookups be chained without a null test at each
// level.
const Json& object_or_empty(const Json* value) {
  static const Json empty = Json::object();
  return value && value->is_object() ? *value : empty;
}

void TurnSink::emit(AgentEvent event) {
  // The id is noted before the event is moved away, so that a later result line can tell a refusal
  // the user was asked about from one made without asking.
  if (auto* ask = std::get_if<agent_event::Ask>(&event)) asked_.insert(ask->ask.tool_use_id);
  if (std::holds_alternative<agent_event::Done>(event)) {
    // Done closes the agent's input as well as marking the turn as over, and both happen before
    // the event is pushed.
    finished_ = true;
    control_->close_input();
  }
  // The state above is kept up to date even when there is no queue to receive events.
  if (events_) events_->push(std::move(event));
}

// Closes a turn that has not had its Done yet, with the error, if there is one, in front of it.
// After a Done it does nothing, so it can follow a normal end without reporting twice.
void TurnSink::finish(std::optional<std::string> error) {
  if (finished_) return;
  if (error) emit(agent_event::Entry{entry(ChatRole::Error, std::move(*error))});
  emit(agent_event::Done{false});
}

bool queue_agent_input(TurnControl& control, std::string line) {
  // Holding the lock over both the test and the push keeps stdin from being taken away between
  // them by code that uses the same mutex. False means the line was not queued.
  std::lock_guard lock(control.stdin_mutex);
  return control.stdin && control.stdin->push(std::move(line));
}

// Lists the folder as given and, if different, with its links resolved, because an agent may
// report paths in either form. For "/link/p" that resolves to "/disk/p", the file "/disk/p/a.txt"
// can then be shown as "a.txt".
FolderRoots folder_roots_of(const std::string& folder) {
  FolderRoots roots{folder};
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string canonical(real);
    std::free(real);
    if (canonical != folder) roots.push_back(std::move(canonical));
  }
  return roots;
}

std::string relative_to_roots(const FolderRoots& roots, const std::string& path) {
  for (const auto& root : roots) {
    std::string r = relative_path(root, path);
    // The first root that contains the path wins. The root itself gives an empty relative path and
    // is not accepted here, so it is shown in full, like a path outside the roots.
    if (!r.empty() && !r.starts_with("..") && !r.starts_with('/')) return r;
  }
  return path;
}

// Gives the line shown for a tool call, or nothing for tools that should leave no trace in the
// chat. File paths are shortened against the roots, and commands, patterns and addresses are
// brought down to one line.
std::optional<std::string> activity_line(const std::string& tool, const Json& input, const FolderRoots& roots) {
  const std::string raw = input_file(input);
  const std::string file = raw.empty() ? std::string() : relative_to_roots(roots, raw);
  if (tool == "Read") return "Read " + file;
  if (tool == "Write") return "Wrote " + file;
  if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") return "Edited " + file;
  // A listing without a path is shown as ".".
  if (tool == "LS") return "Listed " + (file.empty() ? std::string(".") : file);
  if (tool == "Bash") return "Ran " + command_summary(as_text(input, "command"));
  if (tool == "Glob" || tool == "Grep") return "Searched for " + command_summary(as_text(input, "pattern"));
  if (tool == "WebFetch") return "Fetched " + command_summary(as_text(input, "url"));
  if (tool == "WebSearch") return "Searched the web for " + command_summary(as_text(input, "query"));
  // The agent's own to-do list and tool loading are no work on the scores.
  static const std::set<std::string> quiet{"TodoWrite", "TaskCreate", "TaskUpdate",
                                           "TaskList",  "TaskGet",    "ToolSearch"};
  if (quiet.count(tool)) return std::nullopt;
  // A tool not known here still gets a line, so new tools do not go unseen.
  return "Used " + tool;
}

// Gives the question and its subject for a permission request. Paths and commands are given in
// full, unlike in activity_line, so the user sees exactly what is being asked for.
ToolQuestion describe_tool_request(const std::string& tool, const Json& input) {
  const std::string file = input_file(input);
  if (tool == "Bash") return {"run this command", as_text(input, "command")};
  // Without a file these tools fall through to the last return, which shows the whole input.
  if (!file.empty()) {
    if (tool == "Read") return {"read this file", file};
    if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") return {"edit this file", file};
    if (tool == "Write") return {"write this file", file};
    if (tool == "LS" || tool == "Glob" || tool == "Grep") return {"look in", file};
  }
  if (tool == "WebFetch") return {"fetch this page", as_text(input, "url")};
  if (tool == "WebSearch") return {"search the web for", as_text(input, "query")};
  // The keys are sorted and indented by two spaces, so the same input reads the same each time.
  return {"use " + tool, sorted(input).dump(2, ' ', false, SortedJson::error_handler_t::replace)};
}

// Picks out of the suggestions what can be granted: rules that allow something, and folders to
// add. Other types, and rules with a behavior other than "allow", are passed over, and a malformed
// item does not spoil its neighbours.
Suggested read_permission_suggestions(const Json& suggestions) {
  Suggested out;
  if (!suggestions.is_array()) return out;
  for (const auto& s : suggestions) {
    if (!s.is_object()) continue;
    const std::string type = as_text(s, "type");
    if (type == "addRules" && as_text(s, "behavior") == "allow") {
      const Json* rules = member(s, "rules");
      if (!rules || !rules->is_array()) continue;
      for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        const std::string tool = as_text(rule, "toolName");
        if (tool.empty()) continue;
        const std::string content = as_text(rule, "ruleContent");
        // toolName "Bash" with ruleContent "npm test" becomes "Bash(npm test)"; without content
        // the bare tool name stands for the whole tool.
        std::string text = content.empty() ? tool : tool + "(" + content + ")";
        if (!drop_option_like(text, "rule")) out.rules.push_back(std::move(text));
      }
    } else if (type == "addDirectories") {
      const Json* dirs = member(s, "directories");
      if (!dirs || !dirs->is_array()) continue;
      for (const auto& d : *dirs)
        if (d.is_string() && !d.get_ref<const std::string&>().empty() &&
            !drop_option_like(d.get<std::string>(), "folder"))
          out.folders.push_back(d.get<std::string>());
    }
  }
  return out;
}

std::string claude_line(const Json& value) {
  // An indent of -1 puts the value on one line and dump escapes line breaks inside strings, so the
  // newline at the end is the only one. That keeps one message to a line.
  return sorted(value).dump(-1, ' ', false, SortedJson::error_handler_t::replace) + "\n";
}

// Reads one line of Claude's output. Control requests other than can_use_tool are refused at once;
// the rest becomes events according to its type, and unknown types are ignored.
void handle_claude_line(TurnSink& sink, std::string_view line, const FolderRoots& roots) {
  auto parsed = parse_line(line);
  if (!parsed) return;
  const Json& v = *parsed;
  const std::string type = as_text(v, "type");
  const std::string request_id = as_text(v, "request_id");
  const Json& request = object_or_empty(member(v, "request"));
  const std::string subtype = as_text(request, "subtype");
  // The refusal repeats the request's id, so the agent can match it to its request and need not
  // wait for an answer.
  if (type == "control_request" && !request_id.empty() && subtype != "can_use_tool") {
    Json reply = {
        {"type", "control_response"},
        {"response",
         {{"subtype", "error"}, {"request_id", request_id}, {"error", "Stavel Studio does not answer " + subtype}}}};
    queue_agent_input(sink.control(), claude_line(reply));
    return;
  }
  if (type == "system") {
    const std::string session = as_text(v, "session_id");
    if (as_text(v, "subtype") == "init" && !session.empty()) sink.emit(agent_event::SessionId{session});
  } else if (type == "control_request") {
    // Without an id no reply could be matched to the question, so it is not shown.
    if (request_id.empty()) return;
    PendingAsk ask;
    ask.id = request_id;
    const std::string tool = as_text(request, "tool_name");
    ask.tool_input = object_or_empty(member(request, "input"));
    auto activity = activity_line(tool, ask.tool_input, roots);
    // Tools that activity_line keeps quiet about still need a text here, because the user has to
    // decide on them.
    ask.text = activity ? *activity : "Used " + tool;
    auto q = describe_tool_request(tool, ask.tool_input);
    ask.question = std::move(q.question);
    ask.subject = std::move(q.subject);
    ask.detail = std::string(js_trim(as_text(ask.tool_input, "description")));
    const Json* suggestions = member(request, "permission_suggestions");
    // The suggestions are kept as they came, next to the readable rules and folders taken from
    // them below.
    if (suggestions && suggestions->is_array())
      for (const auto& s : *suggestions) ask.suggestions.push_back(s);
    auto allowed = read_permission_suggestions(suggestions ? *suggestions : Json());
    ask.allows = std::move(allowed.rules);
    ask.allows.insert(ask.allows.end(), allowed.folders.begin(), allowed.folders.end());
    // True only if at least one rule or folder was left after filtering.
    ask.always = !ask.allows.empty();
    ask.tool_use_id = as_text(request, "tool_use_id");
    sink.emit(agent_event::Ask{std::move(ask)});
  } else if (type == "assistant") {
    // A failed request comes as a made-up answer too ("Not logged in"); the
    // result that follows says it once, as the error.
    const Json* api_error = member(v, "is_api_error_message");
    if (api_error && api_error->is_boolean() && api_error->get<bool>()) return;
    const Json& message = object_or_empty(member(v, "message"));
    const Json* content = member(message, "content");
    if (!content || !content->is_array()) return;
    for (const auto& item : *content) {
      const std::string kind = item.is_object() ? as_text(item, "type") : std::string();
      if (kind == "text") {
        const std::string text(js_trim(as_text(item, "text")));
        if (!text.empty()) sink.emit(agent_event::Entry{entry(ChatRole::Agent, text)});
      } else if (kind == "tool_use") {
        auto activity = activity_line(as_text(item, "name"), object_or_empty(member(item, "input")), roots);
        // Tools without an activity line add no entry to the chat.
        if (activity) sink.emit(agent_event::Entry{entry(ChatRole::Tool, *activity)});
      }
    }
  } else if (type == "result") {
    std::vector<std::string> denied;
    if (const Json* denials = member(v, "permission_denials"); denials && denials->is_array()) {
      for (const auto& d : *denials) {
        const Json& denial = object_or_empty(&d);
        // The user has already seen this call as a question, so its refusal is no news.
        if (sink.asked(as_text(denial, "tool_use_id"))) continue;
        const std::string tool = as_text(denial, "tool_name");
        auto activity = activity_line(tool, object_or_empty(member(denial, "tool_input")), roots);
        std::string text = activity ? *activity : tool;
        // Several refused calls with the same text are named once.
        if (std::find(denied.begin(), denied.end(), text) == denied.end()) denied.push_back(std::move(text));
      }
    }
    if (!denied.empty()) {
      std::string joined;
      for (const auto& d : denied) joined += (joined.empty() ? "" : "; ") + d;
      sink.emit(agent_event::Entry{entry(ChatRole::Error, "Not allowed in Stavel Studio: " + joined)});
    }
    const Json* is_error = member(v, "is_error");
    const Json* sub = member(v, "subtype");
    // Either sign is enough: is_error set to true, or a subtype other than "success". A line with
    // neither field counts as a success.
    const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                        (sub && sub->is_string() && sub->get_ref<const std::string&>() != "success");
    if (failed) {
      const std::string result = as_text(v, "result");
      const std::string subtext = as_text(v, "subtype");
      // Without a result text the subtype has to explain the stop: "timeout" gives "Claude Code
      // stopped: timeout".
      std::string text = !result.empty() ? result : "Claude Code stopped: " + (subtext.empty() ? "error" : subtext);
      if (as_text(v, "api_error") == "no_credential" || says_not_logged_in(result))
        text += "\n" + login_step(AgentKind::Claude);
      sink.emit(agent_event::Entry{entry(ChatRole::Error, std::move(text))});
    }
    // Done comes last because it ends the turn; the refusals and the error have to be in the chat
    // before it.
    sink.emit(agent_event::Done{!failed});
  }
}

// Takes off the shell an agent wraps around its commands: "/bin/zsh -lc 'ls -la'" gives "ls -la".
// The shell has to be written with a path, and what stands between the quotes is returned as it
// is, without undoing escapes.
std::string unwrap_shell_command(const std::string& command) {
  static const RE2 wrapper(R"re(^\S*/(?:ba|z)?sh\s+-l?c\s+(?:'([\s\S]*)'|"([\s\S]*)")$)re");
  const std::string trimmed(js_trim(command));
  std::optional<std::string> single, dbl;
  std::string a, b;
  const re2::StringPiece input(trimmed);
  re2::StringPiece groups[3];
  // A command that is not wrapped comes back unchanged, blanks at its ends included.
  if (!wrapper.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) return command;
  // RE2 leaves a group that took no part with a null pointer. Testing the pointer and not the
  // length tells an empty '' from the double-quoted form.
  if (groups[1].data() != nullptr) return std::string(groups[1]);
  return std::string(groups[2]);
}

std::vector<std::string> file_change_entries(const Json& changes, const FolderRoots& roots) {
  std::vector<std::string> out;
  if (!changes.is_array()) return out;
  for (const auto& c : changes) {
    const Json& change = object_or_empty(&c);
    const std::string kind = as_text(change, "kind");
    // A kind that is missing or unknown reads as an edit.
    const char* verb = kind == "delete" ? "Deleted" : kind == "add" ? "Wrote" : "Edited";
    out.push_back(std::string(verb) + " " + relative_to_roots(roots, as_text(change, "path")));
  }
  return out;
}

// Reads one line of Codex's output. The turn ends on turn.completed, on turn.failed or on too many
// reconnects, while other errors are shown and the turn goes on.
void handle_codex_line(TurnSink& sink, std::string_view line, const FolderRoots& roots) {
  auto parsed = parse_line(line);
  if (!parsed) return;
  const Json& v = *parsed;
  const std::string type = as_text(v, "type");
  auto emit_entry = [&](ChatRole role, std::string text) {
    sink.emit(agent_event::Entry{entry(role, std::move(text))});
  };
  if (type == "thread.started") {
    const std::string id = as_text(v, "thread_id");
    if (!id.empty()) sink.emit(agent_event::SessionId{id});
  } else if (type == "turn.completed") {
    sink.emit(agent_event::Done{true});
  } else if (type == "turn.failed") {
    const std::string message = as_text(object_or_empty(member(v, "error")), "message");
    // A failure without a message still gets an entry, so the turn does not end without a word.
    emit_entry(ChatRole::Error, message.empty() ? "Codex stopped with an error." : message);
    sink.emit(agent_event::Done{false});
  } else if (type == "error") {
    const std::string message = as_text(v, "message");
    if (message.starts_with("Reconnecting")) {
      // Retries are not failures yet; only giving up is, once.
      if (sink.finished() || ++sink.reconnects < kReconnectLimit) return;
      // Reached once in a turn: the Done that follows marks the sink as finished, and the test
      // above then returns for each later notice.
      emit_entry(ChatRole::Error, gave_up_reconnecting(AgentKind::Codex, message));
      sink.emit(agent_event::Done{false});
      // Giving up also stops the program, which would otherwise go on retrying after its turn was
      // closed.
      if (const auto& run = sink.control().run) run->stop(base::kKillAfter);
    } else if (!message.empty()) {
      // Shown without a Done, because the line that ends the turn comes separately.
      emit_entry(ChatRole::Error, message);
    }
  } else if (type == "item.completed") {
    const Json& item = object_or_empty(member(v, "item"));
    const std::string kind = as_text(item, "type");
    if (kind == "agent_message") {
      const std::string text(js_trim(as_text(item, "text")));
      if (!text.empty()) emit_entry(ChatRole::Agent, text);
    } else if (kind == "command_execution") {
      std::string exit_part;
      // An exit code that is null or missing adds nothing to the entry.
      if (const Json* code = member(item, "exit_code"); code && code->is_number()) {
        // Comparing the printed form treats 0 and 0.0 alike, and neither is mentioned.
        const std::string n = number_to_js_string(*code);
        if (n != "0") exit_part = " (exit code " + n + ")";
      }
      emit_entry(ChatRole::Tool, "Ran " + command_summary(unwrap_shell_command(as_text(item, "command"))) + exit_part);
    } else if (kind == "file_change") {
      // Without changes an empty value is passed, which gives no entries.
      for (auto& text : file_change_entries(item.contains("changes") ? item["changes"] : Json(), roots))
        emit_entry(ChatRole::Tool, std::move(text));
    } else if (kind == "mcp_tool_call") {
      // The tool's own name is preferred, then its server's, then a general word, so the entry is
      // never left blank.
      std::string tool = as_text(item, "tool");
      if (tool.empty()) tool = as_text(item, "server");
      if (tool.empty()) tool = "a tool";
      emit_entry(ChatRole::Tool, "Used " + tool);
    } else if (kind == "web_search") {
      emit_entry(ChatRole::Tool, "Searched the web for " + command_summary(as_text(item, "query")));
    } else if (kind == "error") {
      const std::string message = as_text(item, "message");
      // A change of transport is a notice, not a failure.
      if (!message.empty() && !message.starts_with("Falling back from")) emit_entry(ChatRole::Error, message);
    }
  }
}

// Every kind other than Claude is read as Codex, so a new kind of agent needs its own branch here.
void handle_agent_line(TurnSink& sink, AgentKind kind, std::string_view line, const FolderRoots& roots) {
  if (kind == AgentKind::Claude)
    handle_claude_line(sink, line, roots);
  else
    handle_codex_line(sink, line, roots);
}

}  // namespace stavel::agents
