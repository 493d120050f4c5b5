#include "stavel/separate/jobs.hpp"

#include <signal.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <limits>

#include "stavel/base/strand.hpp"
#include "stavel/base/text.hpp"

namespace stavel::separate {

const JobKind kSeparationJob{"rendlo", "A separation is already running.", "The separation failed."};
const JobKind kTranscriptionJob{"stavel-transcribe", "A transcription is already running.",
                                "The transcription failed."};

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct RunningJob {
  std::uint64_t id = 0;
  std::optional<pid_t> pid;  // until the tool has been waited for
  // The tool's process group, signalable until the run lets go of its
  // handle: the leader is not reaped before that, so the id cannot be reused.
  pid_t group = 0;
  bool cancelled = false;
};

void terminate(pid_t pid, int sig) {
  if (pid <= 0) return;
  // The group first: the tool's own children go with it.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

struct JobSlot::Inner {
  Inner(asio::any_io_executor ex, std::chrono::milliseconds after) : executor(std::move(ex)), kill_after(after) {}
  asio::any_io_executor executor;
  std::chrono::milliseconds kill_after;
  mutable std::mutex mutex;
  mutable std::condition_variable emptied;
  std::optional<RunningJob> job;
  std::uint64_t next_id = 0;
};

JobSlot::JobSlot(asio::any_io_executor executor, std::chrono::milliseconds kill_after)
    : inner_(std::make_shared<Inner>(std::move(executor), kill_after)) {}

bool JobSlot::is_running() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->job.has_value();
}

bool JobSlot::cancel() {
  std::uint64_t id;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->job) return false;
    inner_->job->cancelled = true;
    if (inner_->job->pid) terminate(*inner_->job->pid, SIGTERM);
    id = inner_->job->id;
  }
  // A tool that ignores SIGTERM, or a child of it that does, is killed later.
  auto timer = std::make_shared<asio::steady_timer>(inner_->executor, inner_->kill_after);
  timer->async_wait([timer, weak = std::weak_ptr<Inner>(inner_), id](const asio::error_code& ec) {
    auto inner = weak.lock();
    if (ec || !inner) return;
    std::lock_guard lock(inner->mutex);
    if (inner->job && inner->job->id == id && inner->job->group > 0) ::kill(-inner->job->group, SIGKILL);
  });
  return true;
}

bool JobSlot::kill_now() {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->job) return false;
  inner_->job->cancelled = true;
  if (inner_->job->group > 0) ::kill(-inner_->job->group, SIGKILL);
  return true;
}

bool JobSlot::wait_until_empty(std::chrono::milliseconds limit) const {
  std::unique_lock lock(inner_->mutex);
  return inner_->emptied.wait_for(lock, limit, [&] { return !inner_->job; });
}

// The run's hold on its slot, from the start of the tool to the Release step.
class SlotHold {
 public:
  explicit SlotHold(JobSlot& slot) : inner_(slot.inner_) {}
  SlotHold(const SlotHold&) = delete;
  ~SlotHold() { release(); }

  // Starts the tool while holding the lock, so two runs never both start.
  Result<base::Child> start(const JobKind& kind, const asio::any_io_executor& ex, const base::ChildSpec& spec) {
    std::lock_guard lock(inner_->mutex);
    if (inner_->job) return fail(std::string(kind.busy));
    auto child = base::Child::spawn(ex, spec);
    if (!child) return fail("uv did not start: " + child.error().text);
    inner_->job = RunningJob{++inner_->next_id, child->pid(), child->pid(), false};
    held_ = true;
    return std::move(*child);
  }
  // The tool has been waited for: its pid is forgotten; whether it was cancelled.
  bool waited() {
    std::lock_guard lock(inner_->mutex);
    inner_->job->pid.reset();
    return inner_->job->cancelled;
  }
  // Release: empties the slot; a tool never waited for gets SIGTERM.
  void release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(inner_->mutex);
    if (inner_->job && inner_->job->pid) terminate(*inner_->job->pid, SIGTERM);
    inner_->job.reset();
    inner_->emptied.notify_all();
  }

 private:
  std::shared_ptr<JobSlot::Inner> inner_;
  bool held_ = false;
};

namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

struct Seen {
  std::optional<Json> outcome;  // the last done or error line
  std::vector<std::string> warnings;
};

void take_line(std::string_view line, Seen& seen, const ToolEvents& on_event) {
  auto value = parse_tool_line(line);
  if (!value) return;
  if (value->is_object()) {
    auto event = value->find("event");
    if (event != value->end() && event->is_string()) {
      if (*event == "done" || *event == "error") {
        seen.outcome = *value;
      } else if (*event == "warning") {
        auto message = value->find("message");
        if (message != value->end() && message->is_string()) seen.warnings.push_back(message->get<std::string>());
      }
    }
  }
  on_event(*value, line);
}

// Standard output line by line; a line that is not UTF-8 is skipped like any
// other unreadable line, so the tool never stalls on a full pipe.
Task<void> read_lines(std::optional<stream_descriptor>& pipe, Seen& seen, const ToolEvents& on_event) {
  if (!pipe) co_return;
  std::array<char, 8192> buf;
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kAsTuple);
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      take_line(line, seen, on_event);
    }
    pending.erase(0, start);
    if (ec) break;
  }
  if (!pending.empty()) take_line(pending, seen, on_event);
}

Task<void> read_text(std::optional<stream_descriptor>& pipe, std::string& into) {
  if (!pipe) co_return;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kAsTuple);
    into.append(buf.data(), n);
    if (ec) break;
  }
}

Task<std::optional<base::IoResult<base::ExitStatus>>> lines_then_wait(base::Child& child, Seen& seen,
                                                                      const ToolEvents& on_event) {
  co_await read_lines(child.out(), seen, on_event);
  co_return co_await child.wait();
}

Json error_event(const std::string& message, bool cancelled) {
  Json event = Json::object();
  event["event"] = "error";
  event["message"] = message;
  event["cancelled"] = cancelled;
  return event;
}

}  // namespace

Task<Result<Json>> run_tool_job(const JobKind& kind, JobSlot& slot, UvProject project, std::vector<std::string> args,
                                ToolEvents on_event) {
  base::ChildSpec spec = uv_command(project, kind.tool, args);
  spec.stdout_mode = base::Stdio::Pipe;
  spec.stderr_mode = base::Stdio::Pipe;
  spec.new_process_group = true;
  const auto ex = co_await asio::this_coro::executor;

  // The handle outlives the hold: the group stays signalable until Release.
  std::optional<base::Child> child;
  SlotHold hold(slot);
  auto started = hold.start(kind, ex, spec);
  if (!started) co_return fail(std::move(started).error());
  child.emplace(std::move(*started));

  Seen seen;
  std::string stderr_text;
  auto ended =
      co_await base::on_own_strand(lines_then_wait(*child, seen, on_event) && read_text(child->err(), stderr_text));
  std::optional<base::ExitStatus> status;
  if (ended && *ended) status = **ended;
  const bool cancelled = hold.waited();
  if (!base::is_valid_utf8(stderr_text)) stderr_text.clear();

  auto failed = [&](std::string message) -> Result<Json> {
    on_event(error_event(message, cancelled), {});
    return fail(std::move(message));
  };
  Result<Json> result = Json();
  if (!seen.outcome) {
    result = failed(cancelled ? "Cancelled." : tool_failure_text(kind.tool, stderr_text, status));
  } else if ((*seen.outcome)["event"] == "error") {
    const Json& message = (*seen.outcome)["message"];
    result = fail(message.is_string() ? message.get<std::string>() : std::string(kind.failed));
  } else {
    // After a done line the exit status is not consulted: the done line is the outcome.
    Json done = std::move(*seen.outcome);
    if (!seen.warnings.empty()) done["warnings"] = seen.warnings;
    result = std::move(done);
  }
  hold.release();
  co_return result;
}

}  // namespace stavel::separate
