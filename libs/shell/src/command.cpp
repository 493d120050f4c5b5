/*
 * Carries a command call from lookup in a table to a single answer. The handler reads its
 * arguments through the read functions, which give back either a typed value or a finished error
 * text, and the answer leaves through the Responder as an object with one key, "ok" or "err". Work
 * that takes longer runs as a coroutine that shares ownership of the Responder until it has
 * answered.
 */
#include "stavel/shell/command.hpp"
#include "stavel/base/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "fill.hpp"
#include "stavel/base/blocking_io.hpp"

namespace stavel::shell {

// A Responder dropped without an answer still sends an error, so the caller is not left waiting.
Responder::~Responder() {
  if (deliver_) finish("err", "The command ended without an answer.");
}

void Responder::ok(Json value) { finish("ok", std::move(value)); }
void Responder::err(Json value) { finish("err", std::move(value)); }

void Responder::finish(const char* key, Json value) {
  if (!deliver_) return;
  // The callback is moved out and cleared before it runs, so a second ok or err, or the
  // destructor, finds nothing to call. The first answer wins.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  Json envelope = Json::object();
  envelope[key] = std::move(value);
  deliver(std::move(envelope));
}

void answer(Responder& responder, Result<Json> result) {
  if (result)
    responder.ok(std::move(*result));
  else
    responder.err(std::move(result).error());
}

namespace {

// Both parameters are taken by value because the coroutine is started detached: they live in its
// frame, while references could outlast what they refer to.
Task<void> run_and_answer(std::shared_ptr<Responder> responder, Task<Result<Json>> work) {
  Result<Json> result = fail(base::background_task_failed().text);
  try {
    result = co_await std::move(work);
  } catch (...) {
    // The caller still gets its answer: the failure above.
    base::log::error("command failed: " + base::log::current_exception_text());
  }
  answer(*responder, std::move(result));
}

}  // namespace

void answer_when_done(const asio::any_io_executor& executor, std::shared_ptr<Responder> responder,
                      Task<Result<Json>> work) {
  asio::co_spawn(executor, run_and_answer(std::move(responder), std::move(work)), asio::detached);
}

std::string not_managed_text(std::string_view key, std::string_view command) {
  return fill("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
              {key, command});
}

// The reason is itself a finished sentence from one of the helpers below. A missing key "channel"
// on "subscribe" gives: invalid args `channel` for command `subscribe`: command subscribe missing
// required key channel.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fill("invalid args `{}` for command `{}`: {}", {key, command, reason});
}

// Takes the command before the key, the reverse of invalid_args_text. Both are string views, so
// swapped arguments would compile and only garble the message.
std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fill("command {} missing required key {}", {command, key});
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fill("command {} expected a value for key {} but the IPC call used a bytes payload", {command, key});
}

namespace {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // No backticks here, because dump already puts the string in quotes and escapes it.
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The argument's JSON, or the failure text for a missing key or a bytes payload.
Result<const Json*> argument(const Call& call, std::string_view key) {
  if (auto* bytes = std::get_if<BytesPayload>(&call.args)) {
    (void)bytes;
    return fail(invalid_args_text(key, call.name, bytes_payload_reason(call.name, key)));
  }
  const Json& args = std::get<Json>(call.args);
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // Points into call.args, so the result is good only while the call lives and its arguments
    // stay unchanged.
    if (it != args.end()) return &*it;
  }
  return fail(invalid_args_text(key, call.name, missing_key_reason(call.name, key)));
}

Result<std::string> string_of(const Call& call, std::string_view key, const Json& value, std::string_view expected) {
  if (!value.is_string()) return fail(invalid_args_text(key, call.name, wrong_type_reason(value, expected)));
  return value.get<std::string>();
}

}  // namespace

std::string wrong_type_reason(const Json& value, std::string_view expected) {
  // The temporary text from describe lives until fill returns, and fill copies it into its own
  // string.
  return fill("invalid type: {}, expected {}", {describe(value), expected});
}

std::string invalid_channel_text(std::string_view received) {
  return fill("invalid channel value `{}`, expected a string in the `{}ID` format", {received, kChannelPrefix});
}

std::string not_found_text(std::string_view command) { return fill("Command {} not found", {command}); }

Result<std::string> read_string(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  return string_of(call, key, *arg, "a string");
}

Result<std::optional<std::string>> read_optional_string(const Call& call, std::string_view key) {
  if (std::holds_alternative<Json>(call.args)) {
    const Json& args = std::get<Json>(call.args);
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    // Arguments that are not an object, a missing key and an explicit null all count as "not
    // given". A bytes payload skips this block and fails in read_string, as does a value of the
    // wrong type.
    if (!args.is_object() || it == args.end() || it->is_null()) return std::optional<std::string>();
  }
  return std::optional<std::string>(TRY(read_string(call, key)));
}

Result<std::string> read_path(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  return string_of(call, key, *arg, "path string");
}

Result<bool> read_bool(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  if (!arg->is_boolean()) return fail(invalid_args_text(key, call.name, wrong_type_reason(*arg, "a boolean")));
  return arg->get<bool>();
}

Result<std::vector<std::string>> read_path_list(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  if (!arg->is_array()) return fail(invalid_args_text(key, call.name, wrong_type_reason(*arg, "a sequence")));
  std::vector<std::string> paths;
  for (const Json& item : *arg) {
    // The first item that is not a string fails the whole list; no partial list is returned.
    paths.push_back(TRY(string_of(call, key, item, "path string")));
  }
  return paths;
}

Result<Json> read_value(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  return *arg;
}

Result<std::uint32_t> read_channel(const Call& call, std::string_view key) {
  const Json* arg = TRY(argument(call, key));
  const std::string text = TRY(string_of(call, key, *arg, "a string"));
  auto id = parse_channel_id(text);
  // The error quotes the received text itself, since the type was right and only the format or the
  // range was not.
  if (!id) return fail(invalid_channel_text(text));
  return *id;
}

bool invoke_handler(std::span<const CommandEntry> table, Call& call) {
  // Command names have 6 or 8 to 18 bytes.
  const std::size_t n = call.name.size();
  // A table entry with a name outside these lengths could never be reached, so this test has to
  // change together with the table.
  if (n < 6 || n == 7 || n > 18) return false;
  for (const CommandEntry& entry : table) {
    if (entry.name.size() == n && entry.name == call.name) {
      entry.body(call);
      // True means a handler ran, not that it succeeded; failures travel through the responder.
      return true;
    }
  }
  return false;
}

void dispatch_call(std::span<const CommandEntry> table, Call call) {
  // The call is read again only when no handler ran, so a handler is free to move things out of
  // it.
  if (!invoke_handler(table, call)) call.responder->err(not_found_text(call.name));
}

}  // namespace stavel::shell
