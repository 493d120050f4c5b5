/*
 * Carries one chat message through an agent process and back into the stored chat. start_chat_turn
 * reserves the chat, records the message, builds the prompt and starts the child; run_agent then
 * feeds the child's output lines to a sink, and pump_agent_output takes the resulting events,
 * stores them and tells the page. Questions from the agent wait in the asks map until chat_answer
 * writes a reply to the child's input. The store is reached through on_blocking, while the running
 * and asks maps are guarded by their own mutexes. A chat has at most one entry in the running map,
 * first a bare reservation and then the real turn.
 */
#include "stavel/agents/turns.hpp"

#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "stavel/agents/failures.hpp"
#include "stavel/agents/js.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/base/text.hpp"

namespace stavel::agents {

const char* const kNoFolder = "Open a score or a folder first; the agent works on its files.";

namespace {
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Accepts 3 and 3.0 alike, since a JSON number may arrive as either; 3.5, infinities and values
// outside the signed 64-bit range give nullopt.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values count as integers too, and one above INT64_MAX would turn negative in the
    // conversion below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive because INT64_MAX has no exact double: the nearest is 2^63,
    // already one too large. -2^63 is exact and allowed. Casting a double outside this range would
    // be undefined behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The pointer looks into the given object and lasts no longer than it does. A member whose value
// is null still gives a non-null pointer, so callers check the type as well.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The tail of at most 4000 UTF-16 units, cut at a character boundary.
std::string utf16_tail(const std::string& text) {
  std::size_t units = 0, cut = text.size();
  std::size_t pos = text.size();
  while (pos > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the first byte of the character, so that a
    // cut never splits one.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    // Characters of four bytes in UTF-8 take a surrogate pair in UTF-16. With 3999 units counted,
    // one more of them would make 4001, so the tail stops at 3999.
    const std::size_t u = lead >= 0xF0 ? 2 : 1;
    if (units + u > 4000) break;
    units += u;
    cut = start;
    pos = start;
  }
  return text.substr(cut);
}

// Events are built here, outside the coroutines: g++ 12 destroys some
// temporaries of a coroutine's statements twice.
void publish(AgentChats& agents, ChatEvent event) {
  // The callback is optional; without one the event is dropped.
  if (agents.services.publish) agents.services.publish(std::move(event));
}
void publish_entry(AgentChats& agents, const std::string& id, const ChatEntry& entry) {
  publish(agents, chat_event::Entry{id, entry});
}
void publish_ask(AgentChats& agents, const std::string& id, const PendingAsk& ask) {
  publish(agents, chat_event::Ask{id, ask});
}
void publish_running(AgentChats& agents, const std::string& id, bool running) {
  publish(agents, chat_event::Running{id, running});
}
void publish_answered(AgentChats& agents, const std::string& id, const std::string& ask) {
  publish(agents, chat_event::Answered{id, ask});
}
void register_turn(AgentChats& agents, const std::string& id, std::shared_ptr<TurnControl> control,
                   std::shared_ptr<TurnOver> turn_over) {
  std::lock_guard lock(agents.running_mutex);
  // Overwrites the chat's entry, which is how a reservation becomes the real turn.
  agents.running[id] = RunningAgent{std::move(control), std::move(turn_over)};
}
ChatEntry make_entry(ChatRole role, std::string text, std::vector<std::string> images = {}) {
  return ChatEntry{role, std::move(text), std::move(images)};
}
ChatEntry line_dropped_entry(AgentKind kind) {
  return make_entry(ChatRole::Error,
                    std::string(agent_display_name(kind)) + " wrote a line too long to read; it was left out.");
}

// Gives back a reservation that never became a turn.
void release_reservation(AgentChats& agents, const std::string& chat_id, const std::shared_ptr<TurnControl>& mark) {
  std::lock_guard lock(agents.running_mutex);
  auto it = agents.running.find(chat_id);
  // The pointer comparison leaves the entry alone if another turn has taken the chat's place in
  // the map.
  if (it != agents.running.end() && it->second.control == mark) agents.running.erase(it);
}
// The control response for Claude Code: compact, keys sorted.
std::string permission_reply(const PendingAsk& ask, const std::string& choice) {
  Json decided = Json::object();
  if (choice == "deny") {
    decided["behavior"] = "deny";
    decided["message"] = "The user did not allow this in Stavel Studio.";
  } else {
    decided["behavior"] = "allow";
    // The tool's input goes back as the agent sent it; an allow changes nothing in the call.
    decided["updatedInput"] = ask.tool_input;
    if (choice == "always") {
      Json permissions = Json::array();
      // Each suggestion is copied, so the ask keeps its own. The destination is forced to the
      // session whatever the agent proposed; the lasting record of an "always" is the chat's own
      // list, filled by allow_for_chat.
      for (Json s : ask.suggestions) {
        if (s.is_object()) s["destination"] = "session";
        permissions.push_back(std::move(s));
      }
      decided["updatedPermissions"] = std::move(permissions);
    }
  }
  Json reply = {{"type", "control_response"},
                {"response", {{"request_id", ask.id}, {"response", decided}, {"subtype", "success"}}}};
  return claude_line(reply);
}

// Adds the ask's rules and folders that the chat does not allow yet.
bool allow_for_chat(std::vector<Chat>& chats, const std::string& id, const Suggested& allowed) {
  // Duplicates are skipped, so repeated answers do not grow the lists. False means that the chat
  // is no longer in the store, and the caller then has nothing to save.
  for (auto& c : chats)
    if (c.id == id) {
      for (const auto& r : allowed.rules)
        if (std::find(c.allowed_tools.begin(), c.allowed_tools.end(), r) == c.allowed_tools.end())
          c.allowed_tools.push_back(r);
      for (const auto& d : allowed.folders)
        if (std::find(c.allowed_dirs.begin(), c.allowed_dirs.end(), d) == c.allowed_dirs.end())
          c.allowed_dirs.push_back(d);
      return true;
    }
  return false;
}
}  // namespace

// Only the text is required. An optional field of the wrong type is treated as absent instead of
// failing the whole message.
Result<ChatMessage> read_chat_message(const Json& message) {
  const std::string* text = string_member(message, "text");
  if (!text) return fail("Expected the text of a message.");
  ChatMessage m;
  m.text = *text;
  if (const std::string* id = string_member(message, "chatId")) m.chat_id = *id;
  if (const std::string* agent = string_member(message, "agent")) m.agent = agent_from_id(*agent);
  if (const std::string* file = string_member(message, "file")) m.file = *file;
  if (const Json* sel = member(message, "selection"); sel && sel->is_object()) {
    const Json* start = member(*sel, "startLine");
    const Json* end = member(*sel, "endLine");
    const std::string* stext = string_member(*sel, "text");
    std::optional<std::int64_t> s = start ? whole_number(*start) : std::nullopt;
    std::optional<std::int64_t> e = end ? whole_number(*end) : std::nullopt;
    // A selection counts only when both line numbers and its text are usable; otherwise the
    // message goes on without one.
    if (s && e && stext) m.selection = Selection{*s, *e, *stext};
  }
  if (const std::string* p = string_member(message, "permission")) m.permission = permission_from(*p);
  if (const Json* images = member(message, "images")) m.images = pasted_images_from_json(*images);
  return m;
}

// Hands out a copy, usable after the store's lock is gone but not updated by later changes. A chat
// that belongs to another folder looks the same as one that does not exist, and callers rely on
// this as their folder check.
Task<std::optional<Chat>> find_chat_record(AgentsRef agents, std::string chat_id, std::string folder) {
  co_return co_await base::on_blocking([&]() -> std::optional<Chat> {
    return agents->store.with([&](std::vector<Chat>& chats) -> std::optional<Chat> {
      for (const auto& c : chats)
        if (c.id == chat_id) return c.folder == folder ? std::optional<Chat>(c) : std::nullopt;
      return std::nullopt;
    });
  });
}

// The write that a paced save left for later.
Task<void> flush_chats_after(AgentsRef agents, std::chrono::milliseconds wait) {
  asio::steady_timer timer(agents->executor, wait);
  // With as_tuple a timer error comes back as a value, not an exception, and it is ignored: the
  // flush then simply happens sooner.
  co_await timer.async_wait(as_tuple);
  co_await base::on_blocking([&] { agents->store.flush(); });
}

// Appends one entry to a chat and announces it. If the chat was deleted in the meantime, nothing
// is stored and no save is scheduled, so late output from a stopped agent cannot bring it back.
Task<void> update_chat(AgentsRef agents, std::string chat_id, ChatEntry entry) {
  const std::int64_t now = now_ms();
  const bool found = co_await base::on_blocking([&] {
    return agents->store.with([&](std::vector<Chat>& chats) {
      bool kept = false;
      for (auto& c : chats)
        if (c.id == chat_id) {
          c.entries.push_back(entry);
          c.updated = now;
          kept = true;
          break;
        }
      // Told under the store's lock, before the save: a chat read that holds
      // the entry is answered after its event, so the page, which reads a
      // chat again when an event came during the read, never shows it twice.
      publish_entry(*agents, chat_id, entry);
      return kept;
    });
  });
  if (!found) co_return;
  // Paced: a turn's entries rewrite the whole file at most once a second.
  const std::optional<std::chrono::milliseconds> later =
      co_await base::on_blocking([&] { return agents->store.save_soon(); });
  // save_soon gives a wait when it put the write off. The detached task owns its reference to
  // agents, so it does not depend on this coroutine's frame.
  if (later) asio::co_spawn(agents->executor, flush_chats_after(agents, *later), asio::detached);
}

// The single writer of the child's input: lines go out whole and in queue order, so the prompt and
// later answers never mix. It owns the descriptor, and returning closes it, which the agent sees
// as end of input.
Task<void> stdin_writer_task(asio::posix::stream_descriptor input, std::shared_ptr<InputQueue> queue) {
  for (;;) {
    std::optional<std::string> line = co_await queue->next();
    if (!line) break;
    auto [ec, n] = co_await asio::async_write(input, asio::buffer(*line), as_tuple);
    if (ec || n == 0) break;
  }
  // Reached on a closed queue and on a failed write alike; from here on nobody takes lines from
  // the queue.
  queue->drop_receiver();
}

// Ends a turn that never had a process with the same steps as run_agent: finish, close turn_over,
// release the sink. The pump therefore needs no separate path for a failed start.
Task<void> report_agent_not_started(std::unique_ptr<TurnSink> sink, AgentKind kind, std::string error,
                                    std::shared_ptr<TurnOver> turn_over) {
  sink->finish(std::string(agent_display_name(kind)) + " did not start: " + error);
  turn_over->close();
  sink.reset();
  co_return;
}

// Follows the child from its first line to its exit. It owns the sink, and on_line borrows it by
// reference, so the sink must outlive the run.
Task<void> run_agent(std::unique_ptr<TurnSink> sink, AgentKind kind, FolderRoots roots,
                     std::shared_ptr<base::ChildRun> run, std::shared_ptr<TurnOver> turn_over) {
  base::OutputLimits limits;
  limits.line = kAgentLineLimit;
  limits.out = kAgentOutputLimit;
  const base::LineSplitter::Handler on_line = [&](std::string_view line) {
    // An agent's output may hold invalid UTF-8, so each line is repaired before it is parsed.
    handle_agent_line(*sink, kind, base::lossy_utf8(line), roots);
  };
  auto ran = co_await run->run(limits, on_line);
  run.reset();
  TurnControl& control = sink->control();
  // One entry covers the whole run, however many lines were dropped.
  if (ran && ran->lines_dropped > 0) sink->emit(agent_event::Entry{line_dropped_entry(kind)});
  std::string message;
  // Tested before the exit status: an agent killed on request would otherwise be reported as
  // having ended unexpectedly.
  if (control.stop_requested.load()) {
    message = "Stopped.";
  } else {
    // Stays empty when the run itself failed or its status carries no exit code.
    std::optional<int> code;
    if (ran && ran->status.code) code = *ran->status.code;
    message = ended_unexpectedly(kind, code, utf16_tail(base::lossy_utf8(ran ? ran->err : std::string())));
  }
  // Closing the queue lets stdin_writer_task leave its loop and release the pipe; without it that
  // task would wait for a next line.
  control.close_input();
  // The message is worked out for every ending, even one where the agent has already reported that
  // it was done.
  sink->finish(message);
  // The pump waits for this before it frees the chat, so it must come after the child has exited.
  turn_over->close();
  sink.reset();
}

namespace {
Task<void> keep_session_id(AgentsRef agents, std::string chat_id, std::string id) {
  co_await base::on_blocking([&] {
    const bool changed = agents->store.with([&](std::vector<Chat>& chats) {
      for (auto& c : chats)
        if (c.id == chat_id) {
          // An unchanged id reports no change and so spares a rewrite of the chats file.
          if (c.session_id == id) return false;
          c.session_id = id;
          return true;
        }
      return false;
    });
    if (changed) agents->store.save();
  });
}
}  // namespace

// The consumer side of a turn: runs until the event queue ends, then waits for the process to be
// over and frees the chat for the next message.
Task<void> pump_agent_output(AgentsRef agents, std::string chat_id, std::shared_ptr<EventQueue> events,
                             std::shared_ptr<TurnControl> control, std::shared_ptr<TurnOver> turn_over) {
  // A session is kept only once the turn has answered: one that failed (not
  // logged in, offline) would be resumed by every later turn, which would
  // then never carry the opening instructions.
  std::optional<std::string> session;
  bool answered = false;
  for (;;) {
    std::optional<AgentEvent> event = co_await events->next();
    if (!event) break;
    if (auto* s = std::get_if<agent_event::SessionId>(&*event)) {
      session = s->id;
    } else if (auto* e = std::get_if<agent_event::Entry>(&*event)) {
      // Tool and error entries do not count as an answer; text from the agent does, and so does a
      // Done marked ok below.
      answered = answered || e->entry.role == ChatRole::Agent;
      co_await update_chat(agents, chat_id, std::move(e->entry));
    } else if (auto* d = std::get_if<agent_event::Done>(&*event)) {
      answered = answered || d->ok;
    } else if (auto* a = std::get_if<agent_event::Ask>(&*event)) {
      {
        std::lock_guard lock(agents->asks_mutex);
        // Stored before it is published, so that a page reacting to the event finds the ask, and
        // chat_answer does too.
        agents->asks[chat_id].push_back(a->ask);
      }
      publish_ask(*agents, chat_id, a->ask);
    }
    // The id and the answer may come in either order. If the id comes first, it is held until an
    // agent entry arrives and is saved then; once the turn has answered, a new id is saved at
    // once. The reset keeps later events from saving it again.
    if (answered && session) {
      co_await keep_session_id(agents, chat_id, *session);
      session.reset();
    }
  }
  // The queue can end before the process is known to be over. Freeing the chat earlier could let a
  // second child start beside the first.
  co_await turn_over->next();
  // Writes what paced saves still hold, so the turn is on disk before the page hears that it has
  // ended.
  co_await base::on_blocking([&] { agents->store.flush(); });
  {
    std::lock_guard lock(agents->running_mutex);
    auto it = agents->running.find(chat_id);
    // Only this turn's own entry is removed, and the asks go with it since nobody can receive
    // their answers now. asks_mutex is taken inside running_mutex here; code that needs both at
    // once must keep that order, or the two can deadlock.
    if (it != agents->running.end() && it->second.control == control) {
      agents->running.erase(it);
      std::lock_guard asks_lock(agents->asks_mutex);
      agents->asks.erase(chat_id);
    }
  }
  publish_running(*agents, chat_id, false);
}

// Returns the chat's id once the turn is under way. An agent that is not ready or does not start
// also gives the id, with the reason written into the chat as an error entry; a failure result is
// for a message that could not be taken that far.
Task<Result<std::string>> start_chat_turn(AgentsRef agents, std::string folder, ChatMessage message) {
  const std::string text(js_trim(message.text));
  if (text.empty() && message.images.empty()) co_return fail("Write a message first.");
  if (message.images.size() > kMaxImages)
    co_return fail("A message can carry at most " + std::to_string(kMaxImages) + " images.");
  std::vector<DecodedImage> decoded;
  for (const auto& image : message.images) {
    // Images are decoded before anything is reserved or stored, so a bad one fails the send and
    // leaves no trace.
    CO_TRY(DecodedImage d, decode_pasted_image(image));
    decoded.push_back(std::move(d));
  }

  // The running check and the reservation are one step, so that two sends
  // for one chat never both start a child.
  auto mark = std::make_shared<TurnControl>();
  Chat chat;
  if (message.chat_id) {
    std::optional<Chat> found = co_await find_chat_record(agents, *message.chat_id, folder);
    if (!found) co_return fail("This chat belongs to another folder.");
    chat = std::move(*found);
    {
      std::lock_guard lock(agents->running_mutex);
      if (agents->running.count(chat.id))
        co_return fail(std::string(agent_display_name(chat.agent)) + " is still working on the last message.");
      // The mark has no run yet; it merely makes the chat count as busy. Each early return from
      // here on must release it, or the chat would refuse every later message.
      agents->running[chat.id].control = mark;
    }
  } else {
    if (!message.agent) co_return fail("Choose an agent first.");
    chat.id = new_uuid();
    chat.agent = *message.agent;
    chat.folder = folder;
    // A message with images alone has no text to name the chat after, hence the fixed title.
    chat.title = shorten_utf16(collapse_whitespace(text.empty() ? std::string("Image") : text), 60);
    chat.created = chat.updated = now_ms();
    // Registered before the record reaches the store, so another send that finds the new chat also
    // finds it busy.
    register_turn(*agents, chat.id, mark, nullptr);
    co_await base::on_blocking([&] {
      agents->store.with([&](std::vector<Chat>& chats) {
        chats.push_back(chat);
        // Sorted oldest first, the surplus is dropped from the front. With update times 5, 9 and 7
        // and one chat too many, 5 goes and 7 and 9 stay.
        if (chats.size() > kMaxChats) {
          std::stable_sort(chats.begin(), chats.end(),
                           [](const Chat& a, const Chat& b) { return a.updated < b.updated; });
          // The new chat always stays.
          std::size_t drop = chats.size() - kMaxChats;
          std::vector<Chat> kept;
          for (auto& c : chats) {
            // Skipping the new chat matters when the clock was set back, as it could then sort
            // among the oldest.
            if (drop > 0 && c.id != chat.id) {
              --drop;
              continue;
            }
            kept.push_back(std::move(c));
          }
          chats = std::move(kept);
        }
      });
      agents->store.save();
    });
  }

  std::vector<std::string> saved;
  if (!decoded.empty()) {
    // Saved under the chat's id, the folder that chat_delete later removes.
    auto written = co_await base::on_blocking([&] { return save_chat_images(agents->store.path(), chat.id, decoded); });
    if (!written) {
      release_reservation(*agents, chat.id, mark);
      co_return fail(written.error());
    }
    saved = std::move(*written);
  }
  ChatEntry user = make_entry(ChatRole::User, text, saved);
  // Recorded before the agent's status is known, so the user's words stay in the chat even if the
  // agent cannot run.
  co_await update_chat(agents, chat.id, user);

  AgentStatus status = co_await agents->services.status(chat.agent);
  if (status.state != AgentState::Ready || !status.path || status.path->empty()) {
    release_reservation(*agents, chat.id, mark);
    ChatEntry error = make_entry(ChatRole::Error, status.message + " Open Agent setup below to set it up.");
    co_await update_chat(agents, chat.id, error);
    co_return chat.id;
  }
  LilyPondForAgents lily;
  if (agents->services.lilypond) lily = co_await agents->services.lilypond();
  // An empty path is treated like a missing one.
  const std::optional<std::string> lilypond = lily.path && !lily.path->empty() ? lily.path : std::nullopt;
  // Codex compiles inside its own sandbox, where ours may not start.
  const std::optional<std::string> check = chat.agent == AgentKind::Claude ? lily.check_command : std::nullopt;
  Result<std::string> scratch = co_await base::on_blocking([&] { return agents->services.scratch_folder(); });
  if (!scratch) {
    release_reservation(*agents, chat.id, mark);
    co_return fail(scratch.error());
  }

  std::optional<std::string> file;
  std::optional<Selection> selection;
  // A file outside the chat's folder is left out without an error, and its selection with it, as
  // line numbers mean nothing without the file.
  if (message.file && !message.file->empty() && is_inside_folder(folder, *message.file)) {
    file = message.file;
    if (message.selection) {
      selection = message.selection;
      selection->text = truncate_utf16(selection->text, 4000);
    }
  }
  PromptInput prompt_in;
  // Without a session to resume, the agent knows nothing of the chat, so the prompt must carry the
  // opening instructions.
  prompt_in.first_turn = !resumable_session(chat.session_id);
  prompt_in.lilypond = lilypond;
  prompt_in.check_command = check;
  prompt_in.scratch = *scratch;
  prompt_in.folder = folder;
  prompt_in.file = file;
  prompt_in.selection = selection;
  prompt_in.images = saved;
  prompt_in.read_only = message.permission == Permission::Read;
  prompt_in.text = text;
  const std::string prompt = build_prompt(prompt_in);

  TurnArgs args;
  args.kind = chat.agent;
  args.permission = message.permission;
  args.session_id = chat.session_id;
  args.model = std::string(js_trim(status.model.value_or("")));
  args.images = saved;
  args.check_command = check;
  args.scratch = *scratch;
  // Permissions granted with "always" in earlier turns are handed to the new process here; it
  // would otherwise ask again.
  args.allowed_tools = chat.allowed_tools;
  args.allowed_dirs = chat.allowed_dirs;
  args.prompt = prompt;

  FolderRoots roots = co_await base::on_blocking([&] { return folder_roots_of(folder); });
  EnvMap env = co_await agents->services.environment();
  // Setting cwd does not change PWD, and programs that read the variable would see the folder
  // Stavel itself was started in.
  env["PWD"] = folder;

  base::ChildSpec spec;
  spec.program = *status.path;
  spec.args = agent_arguments(args);
  spec.cwd = folder;
  spec.env = exact_environment_changes(env);
  // Claude gets its prompt and the permission replies over the pipe. The null device gives the
  // other agent end of input at once.
  spec.stdin_mode = chat.agent == AgentKind::Claude ? base::Stdio::Pipe : base::Stdio::Null;
  // Puts the agent and the processes it starts in one group, which can be signalled as a whole.
  spec.new_process_group = true;
  auto ex = co_await asio::this_coro::executor;
  {
    static std::once_flag ignore_sigpipe;
    // A write to an agent that has gone must fail, not end the program.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  }
  auto spawned = base::ChildRun::start(ex, spec);

  auto events = EventQueue::make();
  auto turn_over = TurnOver::make();
  // A new control, distinct from the mark, so the reservation and the turn can be told apart by
  // pointer.
  auto control = std::make_shared<TurnControl>();
  // A failed start still gets a sink, a registration and a pump, so its error reaches the chat the
  // way any other ending does.
  if (!spawned) {
    auto sink = std::make_unique<TurnSink>(events, control);
    asio::co_spawn(agents->executor,
                   report_agent_not_started(std::move(sink), chat.agent, spawned.error().text, turn_over),
                   asio::detached);
  } else {
    control->run = *spawned;
    auto input = InputQueue::make();
    control->stdin = input;
    std::optional<asio::posix::stream_descriptor> in = control->run->take_input();
    if (chat.agent == AgentKind::Claude && in) {
      // The prompt is queued before the writer starts and is therefore the first line the agent
      // reads. The queue stays open afterwards for permission replies.
      queue_agent_input(*control, claude_input_line(prompt));
      asio::co_spawn(agents->executor, stdin_writer_task(std::move(*in), input), asio::detached);
    } else {
      input->drop_receiver();  // Codex reads nothing from us
    }
    auto sink = std::make_unique<TurnSink>(events, control);
    asio::co_spawn(agents->executor, run_agent(std::move(sink), chat.agent, roots, *spawned, turn_over),
                   asio::detached);
  }
  // Must come before the pump is spawned: the pump removes only an entry that holds its own
  // control, and one registered after that check would leave the chat busy for good.
  register_turn(*agents, chat.id, control, turn_over);
  // Sent before the pump exists, so that "running" cannot arrive after the pump's "not running".
  publish_running(*agents, chat.id, true);
  asio::co_spawn(agents->executor, pump_agent_output(agents, chat.id, events, control, turn_over), asio::detached);
  co_return chat.id;
}

// Lists a folder's chats, newest first and without their entries, which chat_get delivers. No open
// folder gives an empty list.
Task<Json> chat_list(AgentsRef agents, std::optional<std::string> folder) {
  Json out = Json::array();
  if (!folder) co_return out;
  std::vector<Chat> chats = co_await base::on_blocking([&] {
    return agents->store.with([&](std::vector<Chat>& all) {
      std::vector<Chat> mine;
      for (const auto& c : all)
        if (c.folder == *folder) {
          Chat copy = c;
          copy.entries.clear();
          mine.push_back(std::move(copy));
        }
      std::stable_sort(mine.begin(), mine.end(), [](const Chat& a, const Chat& b) { return a.updated > b.updated; });
      return mine;
    });
  });
  // Running state and asks are looked up after the store's lock is released, so the store is never
  // held while waiting for those mutexes.
  for (const auto& c : chats)
    out.push_back(chat_info_json(c, is_chat_running(*agents, c.id), !pending_asks(*agents, c.id).empty()));
  co_return out;
}

// Answers null for a missing folder, a malformed id and an unknown chat alike.
Task<Json> chat_get(AgentsRef agents, std::optional<std::string> folder, Json chat_id) {
  if (!folder || !chat_id.is_string()) co_return Json();
  std::optional<Chat> chat = co_await find_chat_record(agents, chat_id.get<std::string>(), *folder);
  if (!chat) co_return Json();
  co_return open_chat_json(*chat, is_chat_running(*agents, chat->id), pending_asks(*agents, chat->id));
}

Task<Result<Json>> chat_delete(AgentsRef agents, std::optional<std::string> folder, Json chat_id) {
  if (!chat_id.is_string()) co_return Json();
  if (!folder) co_return fail(kNoFolder);
  const std::string id = chat_id.get<std::string>();
  // Comes before the stop, so that an id from another folder neither ends an agent nor deletes
  // anything.
  std::optional<Chat> chat = co_await find_chat_record(agents, id, *folder);
  if (!chat) co_return Json();
  // Only asks the agent to stop and does not wait. The pump finishes later, finds no record to
  // update and clears the running entry itself.
  stop_running_agent(*agents, id);
  co_await base::on_blocking([&] {
    agents->store.with(
        [&](std::vector<Chat>& chats) { std::erase_if(chats, [&](const Chat& c) { return c.id == id; }); });
    agents->store.save();
    // The id is a UUID: it cannot leave the images folder.
    std::error_code ec;
    // The error code overload does not throw, and a chat that never had images has no folder to
    // remove.
    std::filesystem::remove_all(chat_image_path(agents->store.path()) + "/" + id, ec);
  });
  co_return Json();
}

Task<Json> chat_image(AgentsRef agents, std::string file) {
  std::optional<std::string> data =
      co_await base::on_blocking([&] { return read_chat_image(agents->store.path(), file); });
  if (!data) co_return Json();
  co_return Json(*data);
}

Json chat_stop(AgentChats& agents, const Json& chat_id) {
  if (chat_id.is_string()) stop_running_agent(agents, chat_id.get<std::string>());
  return Json();
}

// Settles one question: takes the ask out of the map, stores a lasting permission if asked to,
// notes the answer in the chat and sends the reply to the agent.
Task<Result<Json>> chat_answer(AgentsRef agents, std::optional<std::string> folder, Json chat_id, Json ask_id,
                               Json decision) {
  const bool valid = chat_id.is_string() && ask_id.is_string() && decision.is_string() &&
                     (decision == "allow" || decision == "always" || decision == "deny");
  if (!valid) co_return fail("Expected a chat, a question and an answer.");
  if (!folder) co_return fail(kNoFolder);
  const std::string id = chat_id.get<std::string>();
  const std::string ask_name = ask_id.get<std::string>();
  const std::string choice = decision.get<std::string>();
  std::optional<Chat> chat = co_await find_chat_record(agents, id, *folder);
  if (!chat) co_return fail("This chat belongs to another folder.");
  std::optional<PendingAsk> ask;
  {
    std::lock_guard lock(agents->asks_mutex);
    auto list = agents->asks.find(id);
    if (list != agents->asks.end()) {
      auto it =
          std::find_if(list->second.begin(), list->second.end(), [&](const PendingAsk& a) { return a.id == ask_name; });
      if (it != list->second.end()) {
        // Finding and removing happen under one lock, so of two answers to the same ask the second
        // finds nothing and fails.
        ask = std::move(*it);
        list->second.erase(it);
        if (list->second.empty()) agents->asks.erase(list);
      }
    }
  }
  if (!ask) co_return fail("The agent is no longer waiting for this answer.");
  std::shared_ptr<TurnControl> control;
  {
    // The asks lock is already released here, so the two mutexes are not nested in the opposite
    // order to the pump.
    std::lock_guard lock(agents->running_mutex);
    auto it = agents->running.find(id);
    if (it != agents->running.end()) control = it->second.control;
  }
  if (!control) co_return fail("The agent is no longer waiting for this answer.");
  // The reply covers the session that is running now; the rules and folders stored here are what
  // later turns start with.
  if (choice == "always") {
    const Suggested allowed = read_permission_suggestions(Json(ask->suggestions));
    co_await base::on_blocking([&] {
      const bool found =
          agents->store.with([&](std::vector<Chat>& chats) { return allow_for_chat(chats, id, allowed); });
      if (found) agents->store.save();
    });
  }
  const char* label = choice == "allow" ? "Allowed" : choice == "always" ? "Allowed for this chat" : "Denied";
  ChatEntry answer = make_entry(ChatRole::Tool, std::string(label) + ": " + ask->text);
  co_await update_chat(agents, id, answer);
  publish_answered(*agents, id, ask_name);
  const std::string reply = permission_reply(*ask, choice);
  // False means the input no longer takes lines, as when the agent ended between the lookup above
  // and this point.
  if (!queue_agent_input(*control, reply)) co_return fail("The agent stopped before it heard the answer.");
  co_return Json();
}

}  // namespace stavel::agents
