// One warm LilyPond worker: the process that has loaded runtime/worker.scm,
// its request and reply lines, its time-outs and how it ends.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/oneshot.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

class AsyncMutex;

// Why a worker, or a request to it, failed: the kind is what callers go by,
// the text is what the user reads.
struct WarmFailure {
  enum class Kind {
    Stopped,          // let go of: by the pool, after idling, or replaced
    StartTimedOut,    // no first line in time
    RequestTimedOut,  // a request it had been sent ran out of time
    Exited,           // the process ended; the text ends with its last standard error
    InvalidReply,     // a line no one waited for, or one too long
    Unsupported,      // a first line other than READY
    UnexpectedReply,  // an answer other than the request's DONE line
    Cancelled,        // the request was cancelled before it was sent
    Io,               // a pipe, thread or process could not be made, or a write failed
  };
  Kind kind = Kind::Io;
  std::string text;

  explicit operator std::string() const& { return text; }
  explicit operator std::string() && { return std::move(text); }
};

struct WarmRun {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // 0 or 1, as the worker replied
};

// What a request left in its work folder: LilyPond's standard output and
// standard error ("worker.stdout", "worker.stderr"); exit code 0.
Task<WarmRun> read_warm_logs(std::string work_folder);

// A long-running LilyPond that engraves one request at a time. Once it has a
// failure it is dead for good.
class WarmCompiler : public std::enable_shared_from_this<WarmCompiler> {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock that dates the worker and times its requests.
  using Now = std::function<Clock::time_point()>;
  // A reply line, or the failure that came instead.
  using Reply = Result<std::string, WarmFailure>;

  // Spawns `spec` with descriptor 3 as the reply pipe; a worker whose process
  // could not start comes back failed.
  static std::shared_ptr<WarmCompiler> start(const asio::any_io_executor& ex, base::ChildSpec spec, Now now);

  ~WarmCompiler();
  WarmCompiler(const WarmCompiler&) = delete;
  WarmCompiler& operator=(const WarmCompiler&) = delete;

  // The process (and group) id; 0 when the process never started.
  pid_t pid() const { return pid_; }
  // The failure's text; none while the worker is sound.
  std::optional<std::string> failure() const;
  std::uint32_t requests() const;
  // Whether the process ended during a later request than its first. A score
  // ends only its own request's process, so the worker itself was ended from
  // outside (killed, out of memory) after it had proven itself.
  bool ended_after_serving() const;
  // Not failed, and neither too old nor at its last request.
  bool usable() const;
  // Its next request is its last, or it will be too old a minute from now.
  bool retires_soon() const;
  // Whether a reply is awaited: its first line, or a request's answer.
  bool awaiting_reply() const;
  // Whether cancelling the request it serves (or is about to send) saves
  // time: unless the request is expected, by the last one's time, to end
  // within a moment from now.
  bool worth_stopping() const;

  // Records the failure (the first one wins), kills the process group and
  // fails the request that waits.
  void fail(std::string_view text, WarmFailure::Kind kind = WarmFailure::Kind::Stopped);
  // Fails it as let go of ("Warm compiler stopped").
  void stop();
  // Stops the worker once it has been idle for a while.
  void arm_idle();
  // Asks the worker to end the request it serves; nothing happens without one.
  void cancel_request();
  // One request: its outputs land in `work_folder`. Not sent when
  // `cancelled` says so first.
  static Task<Result<WarmRun, WarmFailure>> request(std::shared_ptr<WarmCompiler> self, std::string input,
                                                    std::string work_folder, std::uint64_t timeout_ms,
                                                    std::function<bool()> cancelled);

 private:
  struct Timer {
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t id = 0;
  };
  struct Slot {
    base::Oneshot<Reply>::Sender sender;
    Timer timeout;
  };

  WarmCompiler(asio::any_io_executor ex, Now now);

  // All of these expect `mutex_` held.
  void fail_locked(WarmFailure failure);
  Timer start_timer_locked(std::chrono::nanoseconds after, bool idle);
  void cancel_idle_locked();
  void arm_idle_locked();

  // Arms the reply slot with a time-out; the worker's failure instead when
  // it has one. An older slot is dropped, which fails its request.
  Result<base::Oneshot<Reply>::Receiver, WarmFailure> arm_timeout(std::chrono::nanoseconds after);
  void timer_expired(std::uint64_t id, bool idle);
  // A line from descriptor 3; false when the worker failed on it.
  bool take_line(std::string_view bytes);
  // The I/O error's text when the line could not be written.
  Task<std::optional<std::string>> write_request(std::string line);

  // The worker's first line.
  static Task<std::optional<Reply>> ready_line(std::weak_ptr<WarmCompiler> weak,
                                               Result<base::Oneshot<Reply>::Receiver, WarmFailure> armed);
  // The reader thread on descriptor 3's other end.
  static void read_replies(std::weak_ptr<WarmCompiler> weak, base::UniqueFd fd);
  // Keeps the tail of standard error and fails the worker when it ends.
  static Task<void> watch_exit(std::shared_ptr<WarmCompiler> self);

  asio::any_io_executor ex_;
  Now now_;
  Clock::time_point created_;
  pid_t pid_ = 0;
  std::optional<base::Child> process_;

  mutable std::mutex mutex_;
  std::optional<WarmFailure> failure_;
  std::optional<Slot> reply_;
  std::shared_ptr<base::SharedResult<Reply>> ready_;
  std::optional<Timer> idle_;
  std::uint32_t requests_ = 0;
  std::uint64_t next_timer_id_ = 0;
  // What judges whether a request is worth cutting short: how long the
  // worker's last request took, and when the request it serves was sent.
  std::optional<Clock::duration> last_request_;
  std::optional<Clock::time_point> request_started_;
  // The number of the request sent and not yet answered.
  std::optional<std::uint32_t> serving_;

  // The input pipe, written by one request at a time.
  std::optional<asio::posix::stream_descriptor> stdin_;
  std::shared_ptr<AsyncMutex> stdin_lock_;
  // Held by a request from before it is sent until it is answered: a newer
  // request waits for a cancelled one's answer.
  std::shared_ptr<AsyncMutex> request_lock_;
};

}  // namespace stavel::engrave
