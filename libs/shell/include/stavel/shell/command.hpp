// One call of the page: a command name, its arguments, the web view it came
// from and a responder that answers it exactly once. The argument readers and
// state lookups answer the dispatch failures themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stavel/shell/channel.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/shell/states.hpp"

namespace stavel::shell {

// Answers one call: {"ok": value} or {"err": value} goes to `deliver`, once.
// A responder dropped without an answer still answers, so no call hangs.
class Responder {
 public:
  using Deliver = std::function<void(Json envelope)>;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void ok(Json value);
  void err(Json value);
  bool answered() const { return !deliver_; }

 private:
  void finish(const char* key, Json value);
  Deliver deliver_;
};

// A payload that arrived as raw bytes rather than JSON.
struct BytesPayload {
  std::string bytes;
};

struct Call {
  std::string name;
  std::variant<Json, BytesPayload> args;
  std::shared_ptr<PageLink> page;  // the calling web view
  std::shared_ptr<States> states;  // the application's shared state objects
  std::shared_ptr<Responder> responder;
};

// Dispatch failure texts.
std::string not_managed_text(std::string_view key, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string wrong_type_reason(const Json& value, std::string_view expected);
std::string invalid_channel_text(std::string_view received);
std::string not_found_text(std::string_view command);

// Each reader yields the argument, or the failure text to answer.
Result<std::string> read_string(const Call& call, std::string_view key);
Result<std::optional<std::string>> read_optional_string(const Call& call, std::string_view key);
Result<std::string> read_path(const Call& call, std::string_view key);
Result<bool> read_bool(const Call& call, std::string_view key);
Result<std::vector<std::string>> read_path_list(const Call& call, std::string_view key);
Result<Json> read_value(const Call& call, std::string_view key);
Result<std::uint32_t> read_channel(const Call& call, std::string_view key);

// A record: the command's decoder turns the JSON into its type or says why not.
template <class T>
Result<T> read_record(const Call& call, std::string_view key, const std::function<Result<T>(const Json&)>& decode) {
  const Json value = TRY(read_value(call, key));
  auto record = decode(value);
  if (!record) return fail(invalid_args_text(key, call.name, record.error()));
  return record;
}

template <class T>
Result<std::shared_ptr<T>> lookup_state(const Call& call, std::string_view key) {
  auto state = call.states ? call.states->template try_get<T>() : nullptr;
  if (!state) return fail(not_managed_text(key, call.name));
  return state;
}

// Keeps what a reader or lookup gave, or answers the call with its failure. A
// body chains its steps with && so the first failure is the one answered:
//   if (!take(call, read_bool(call, "on"), on)) return;
template <class T>
bool take(Call& call, Result<T> read, T& out) {
  if (!read) {
    call.responder->err(std::move(read).error());
    return false;
  }
  out = std::move(*read);
  return true;
}

// A task command: `work` runs on `executor` and its result answers the call;
// work that throws still answers, with "background task failed".
void answer_when_done(const asio::any_io_executor& executor, std::shared_ptr<Responder> responder,
                      Task<Result<Json>> work);
// Answers a command's result at once.
void answer(Responder& responder, Result<Json> result);

// The command table: names with their bodies. A body reads, runs and answers
// the call (or hands it to a task that answers later).
struct CommandEntry {
  std::string_view name;
  void (*body)(Call&);
};

// Runs the command the call names and answers true, or answers false without
// touching the responder when the table has no such name.
bool invoke_handler(std::span<const CommandEntry> table, Call& call);

// The shell's side of a call: the dispatcher, then "not found" for any other name.
void dispatch_call(std::span<const CommandEntry> table, Call call);

}  // namespace stavel::shell
