#include "stavel/separate/jobs.hpp"

#include <condition_variable>

#include "stavel/base/runner.hpp"
#include "stavel/base/text.hpp"

namespace stavel::separate {

const JobKind kSeparationJob{"rendlo", "A separation is already running.", "The separation failed."};
const JobKind kTranscriptionJob{"stavel-transcribe", "A transcription is already running.",
                                "The transcription failed."};

namespace {

constexpr std::string_view kLineDropped = "The tool wrote a line too long to read; it was left out.";

struct RunningJob {
  std::uint64_t id = 0;
  std::shared_ptr<base::ChildRun> run;
  bool cancelled = false;
};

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
  std::lock_guard lock(inner_->mutex);
  if (!inner_->job) return false;
  inner_->job->cancelled = true;
  // A tool that ignores SIGTERM, or a child of it that does, is killed later.
  inner_->job->run->stop(inner_->kill_after);
  return true;
}

bool JobSlot::kill_now() {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->job) return false;
  inner_->job->cancelled = true;
  inner_->job->run->kill();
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
  Result<std::shared_ptr<base::ChildRun>> start(const JobKind& kind, const base::ChildSpec& spec) {
    std::lock_guard lock(inner_->mutex);
    if (inner_->job) return fail(std::string(kind.busy));
    auto run = base::ChildRun::start(inner_->executor, spec);
    if (!run) return fail("uv did not start: " + run.error().text);
    inner_->job = RunningJob{++inner_->next_id, *run, false};
    held_ = true;
    return *run;
  }
  bool cancelled() {
    std::lock_guard lock(inner_->mutex);
    return inner_->job->cancelled;
  }
  // Release: empties the slot; a run that did not reach its end is killed.
  void release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(inner_->mutex);
    if (inner_->job && inner_->job->run->anything_left()) inner_->job->run->kill();
    inner_->job.reset();
    inner_->emptied.notify_all();
  }

 private:
  std::shared_ptr<JobSlot::Inner> inner_;
  bool held_ = false;
};

namespace {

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

// Far above any line a tool writes: a done line lists a few dozen files.
constexpr std::size_t kToolLineLimit = std::size_t(16) << 20;
constexpr std::size_t kToolOutputLimit = std::size_t(1) << 30;
// The end of standard error that may reach the page.
constexpr std::size_t kToolErrorTail = 4000;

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

  SlotHold hold(slot);
  auto started = hold.start(kind, spec);
  if (!started) co_return fail(std::move(started).error());
  std::shared_ptr<base::ChildRun> run = std::move(*started);

  // Lines that are not UTF-8 are skipped like any other unreadable line.
  Seen seen;
  const base::LineSplitter::Handler on_line = [&](std::string_view line) { take_line(line, seen, on_event); };
  base::OutputLimits limits{kToolLineLimit, kToolOutputLimit, kToolErrorTail};
  auto ran = co_await run->run(limits, on_line);
  std::optional<base::ExitStatus> status;
  std::string stderr_text;
  if (ran) {
    status = ran->status;
    stderr_text = std::move(ran->err);
    if (ran->lines_dropped > 0 || ran->out_cut) seen.warnings.push_back(std::string(kLineDropped));
  }
  const bool cancelled = hold.cancelled();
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
