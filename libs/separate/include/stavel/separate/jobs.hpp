// Job slots: at most one separation and one transcription at a time, each
// cancellable, and the procedure that runs one tool job from its start to
// its outcome.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/separate/tools.hpp"

namespace stavel::separate {

// A cancelled tool that is still there after this long is killed.
inline constexpr std::chrono::milliseconds kKillAfter{5000};

class JobSlot {
 public:
  // `executor` runs the tools' pipes and the timers that kill a tool that
  // outlives its cancel.
  explicit JobSlot(asio::any_io_executor executor, std::chrono::milliseconds kill_after = kKillAfter);

  bool is_running() const;
  // Marks a held job cancelled and sends its process group SIGTERM; true
  // when a job was held.
  bool cancel();
  // SIGKILL for the process group of a held job, at once; true when a job
  // was held.
  bool kill_now();
  // Waits up to `limit` for the slot to be empty; true when it is.
  bool wait_until_empty(std::chrono::milliseconds limit) const;

 private:
  friend class SlotHold;
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

struct JobKind {
  std::string_view tool;
  std::string_view busy;
  std::string_view failed;
};
extern const JobKind kSeparationJob;
extern const JobKind kTranscriptionJob;

// Called for every JSON value the tool writes, in order, with the line it
// came from.
using ToolEvents = std::function<void(const Json& value, std::string_view line)>;

// Runs the tool in the slot; the result is the last done object (with the
// warnings that came in `warnings`) or the message the page shows.
Task<Result<Json>> run_tool_job(const JobKind& kind, JobSlot& slot, UvProject project, std::vector<std::string> args,
                                ToolEvents on_event);

}  // namespace stavel::separate
