// Acceleration of previews: whether the installed LilyPond qualifies for our
// runtime Scheme files, the glyph cache of ordinary runs, and a small pool of
// warm LilyPond workers. Everything here is only a speed-up: any failure
// sends the compile back to an ordinary run.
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
#include <vector>

#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/base/oneshot.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

class AsyncMutex;

struct WarmRun {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // 0 or 1, as the worker replied
};

// One long-running LilyPond that has loaded worker.scm and engraves one
// request at a time. Once it has a failure it is dead for good.
class WarmCompiler : public std::enable_shared_from_this<WarmCompiler> {
 public:
  using Clock = std::chrono::steady_clock;
  // A reply line, or the failure that came instead.
  using Reply = Result<std::string>;

  ~WarmCompiler();
  WarmCompiler(const WarmCompiler&) = delete;
  WarmCompiler& operator=(const WarmCompiler&) = delete;

  // The process (and group) id; 0 when the process never started.
  pid_t pid() const { return pid_; }
  std::optional<std::string> failure() const;
  std::uint32_t requests() const;
  // Whether the process ended during a later request than its first. A score
  // ends only its own request's process, so the worker itself was ended from
  // outside (killed, out of memory) after it had proven itself.
  bool ended_after_serving() const;
  // Whether it failed because a request it had been sent ran out of time
  // (and not, say, because it never became ready).
  bool request_timed_out() const;

  // Records the failure (the first one wins), kills the process group and
  // fails the request that waits.
  void fail(std::string_view text);

 private:
  friend class Accelerator;
  struct Timer {
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t id = 0;
  };
  struct Slot {
    base::Oneshot<Reply>::Sender sender;
    Timer timeout;
  };

  WarmCompiler(asio::any_io_executor ex, Clock::time_point created);

  // All of these expect `mutex_` held.
  void fail_locked(std::string_view text);
  Timer start_timer_locked(std::chrono::nanoseconds after, bool idle);
  void cancel_idle_locked();

  // Arms the reply slot with a time-out; the worker's failure instead when
  // it has one. An older slot is dropped, which fails its request.
  Result<base::Oneshot<Reply>::Receiver> arm_timeout(std::chrono::nanoseconds after);
  void arm_idle();
  void arm_idle_locked();
  void timer_expired(std::uint64_t id, bool idle);
  // A line from descriptor 3; false when the worker failed on it.
  bool take_line(std::string_view bytes);
  // The I/O error's text when the request line could not be written.
  Task<std::optional<std::string>> write_request(std::string line);

  // The reader thread on descriptor 3's other end.
  static void read_replies(std::weak_ptr<WarmCompiler> weak, base::UniqueFd fd);
  // Keeps the tail of standard error and fails the worker when it ends.
  static Task<void> watch_exit(std::shared_ptr<WarmCompiler> self);

  asio::any_io_executor ex_;
  Clock::time_point created_;
  pid_t pid_ = 0;
  std::optional<base::Child> process_;

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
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
  bool request_timed_out_ = false;

  // The input pipe, written by one request at a time.
  std::optional<asio::posix::stream_descriptor> stdin_;
  std::shared_ptr<AsyncMutex> stdin_lock_;
  // Held by a request from before it is sent until it is answered: a newer
  // request waits for a cancelled one's answer.
  std::shared_ptr<AsyncMutex> request_lock_;
};

class Accelerator {
 public:
  // The clock that dates the workers (the tests move it on).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Accelerator(std::optional<std::string> runtime_folder, std::shared_ptr<const SharedSearchPath> search_path,
              Clock clock = {});
  // Stops every worker, so none outlives its pool.
  ~Accelerator();
  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;

  const std::optional<std::string>& runtime_folder() const { return runtime_folder_; }

  // The probe key of `program` when it qualifies; none otherwise (also when
  // its identity cannot be read). Probes run once per key and are shared.
  Task<std::optional<std::string>> qualify(std::string program);

  // "-e" and the expression that loads the glyph cache.
  std::vector<std::string> glyph_cache_args() const;

  // The root's worker for this program and these arguments, started when
  // needed, in the sandbox with `sandbox`'s binds; none: the compile runs
  // ordinarily.
  Task<std::shared_ptr<WarmCompiler>> spawn_warm_compiler(std::string root, std::string probe_key, std::string program,
                                                          std::vector<std::string> args, SandboxPlan sandbox = {});
  // One request on a worker: its outputs land in `work_folder`. A failure is
  // the text that tells why. When `cancelled` says so before the request is
  // sent, it is not sent ("Warm request cancelled").
  Task<Result<WarmRun>> warm_request(std::shared_ptr<WarmCompiler> worker, std::string input, std::string work_folder,
                                     std::uint64_t timeout_ms, std::function<bool()> cancelled = {});
  // Asks the worker to end the request it serves; the request is then
  // answered as failed ("DONE N 1") and the worker serves the next one.
  // Nothing happens without a request in flight.
  void cancel_request(WarmCompiler& worker);
  // The worker's key is never used again; the worker is stopped.
  void block_warm_key(const std::string& root, const std::shared_ptr<WarmCompiler>& worker);
  // Stops the root's worker; with `only`, only when it is that worker.
  void stop_warm_compiler(const std::string& root, const WarmCompiler* only = nullptr);
  // Takes every worker out of the pool and stops it.
  void shutdown();
  // Whether cancelling the request `worker` serves (or is about to send) for
  // newer work saves time. A cancel costs the worker nothing, so it is, unless
  // the request is expected (by its last request's time) to end within a
  // moment from now.
  bool worth_stopping(const WarmCompiler& worker) const;

 private:
  struct Pool;

  // Takes the pool lock: the root's usable worker for `key`, or a new one
  // when there is room (an idle worker makes room); none when the key is
  // blocked or every worker is busy.
  std::shared_ptr<WarmCompiler> find_or_start_worker(const asio::any_io_executor& ex, const std::string& root,
                                                     const std::string& key, base::ChildSpec spec);
  std::shared_ptr<WarmCompiler> start_worker(const asio::any_io_executor& ex, base::ChildSpec spec);
  // The worker's first line.
  static Task<std::optional<WarmCompiler::Reply>> ready_line(
      std::weak_ptr<WarmCompiler> weak, Result<base::Oneshot<WarmCompiler::Reply>::Receiver> armed);
  bool usable(const WarmCompiler& worker) const;
  // Its next request is its last, or it will be too old a minute from now.
  bool retires_soon(const WarmCompiler& worker) const;

  std::optional<std::string> runtime_folder_;
  std::shared_ptr<const SharedSearchPath> search_path_;
  Clock clock_;
  std::unique_ptr<Pool> pool_;
};

// What a request left in its work folder: LilyPond's standard output and
// standard error ("worker.stdout", "worker.stderr"); exit code 0.
Task<WarmRun> read_warm_logs(std::string work_folder);

// The text as a Scheme string literal.
std::string scheme_string_literal(std::string_view text);
// The text of a literal that scheme_string_literal made; nothing for any other text.
std::optional<std::string> scheme_string_value(std::string_view literal);

}  // namespace stavel::engrave
