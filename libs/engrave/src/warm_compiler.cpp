/*
 * Keeps a child process running that answers one engraving request after another: request lines go
 * to its stdin, answer lines come back on its descriptor 3, and the end of its stderr is kept for
 * the exit message. A detached thread reads the answers and hands each to the one reply slot that
 * arm_timeout sets up, while coroutines write requests and wait for the exit. mutex_ guards the
 * state they share. Once the worker runs, timeouts, bad answers, failed writes and the exit all
 * end in fail_locked, which kills the process group and settles the waiting reply.
 */
#include "stavel/engrave/warm_compiler.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <system_error>
#include <thread>
#include <tuple>

#include "stavel/base/fs.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/scheme_literal.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {

namespace {

using namespace std::chrono_literals;
using Reply = WarmCompiler::Reply;
using Kind = WarmFailure::Kind;

// With this token an awaited operation returns its error in a tuple instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kStopped = "Warm compiler stopped";
constexpr std::string_view kTimedOut = "Warm compiler timed out";
constexpr std::string_view kExited = "Warm compiler exited. ";
constexpr std::string_view kInvalid = "Invalid warm compiler response";
constexpr std::string_view kUnsupported = "Unsupported warm compiler";
constexpr std::string_view kFailed = "Warm compiler failed: ";
constexpr std::string_view kCancelled = "Warm request cancelled";

constexpr std::uint32_t kMaxRequests = 32;
constexpr auto kMaxAge = 300s;
// A worker this close to its age limit gets its replacement started.
constexpr auto kRetireLead = 60s;
constexpr auto kReadyTimeout = 10s;
constexpr auto kIdleTime = 60s;
// A request expected to end this soon is let finish rather than cancelled.
constexpr auto kCancelMargin = 200ms;
constexpr std::size_t kReplyUnits = 100;
// Every UTF-16 unit of a decoded line takes at most 3 bytes, so a line of
// more bytes than this (carriage returns at its end aside) is too long.
constexpr std::size_t kReplyBytes = 3 * kReplyUnits;
constexpr std::size_t kStderrTail = 8192;
// Longer limits are as good as none, and would overflow the timer's clock.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t(1) << 40;

// The tests read these lines: when a worker started, became ready, was sent
// a request and answered it.
void trace_worker(pid_t pid, const std::string& what) {
  base::log::trace("trace: warm worker " + std::to_string(pid) + " " + what);
}

WarmFailure warm_failure(Kind kind, std::string_view text) { return {kind, std::string(text)}; }
Reply failure_reply(WarmFailure failure) { return fail(std::move(failure)); }
Result<WarmRun, WarmFailure> run_failure(WarmFailure failure) { return fail(std::move(failure)); }
Result<WarmRun, WarmFailure> run_failure(Kind kind, std::string_view text) {
  return run_failure(warm_failure(kind, text));
}

// Gives one line such as (3 "/w/in.ly" "/w/out"). The literals escape newlines, so a path that
// holds one cannot split the request.
std::string request_line(std::uint32_t n, const std::string& input, const std::string& work_folder) {
  return "(" + std::to_string(n) + " " + scheme_string_literal(base::lossy_utf8(input)) + " " +
         scheme_string_literal(base::lossy_utf8(work_folder)) + ")\n";
}

// "DONE n 0" or "DONE n 1", and nothing else.
std::optional<int> reply_exit_code(std::string_view line, std::uint32_t n) {
  // The number has to be that of the request: for n = 7, DONE 7 1 gives 1, while DONE 6 0 and DONE
  // 7 10 give nothing.
  const std::string prefix = "DONE " + std::to_string(n) + " ";
  if (line.size() != prefix.size() + 1 || !line.starts_with(prefix)) return std::nullopt;
  if (line.back() == '0') return 0;
  if (line.back() == '1') return 1;
  return std::nullopt;
}

std::string error_text(const asio::error_code& ec) {
  // Only codes of the system category are errno values; others, such as asio's end of file, bring
  // their own message.
  return ec.category() == asio::system_category() ? base::IoError::from_errno(ec.value()).text : ec.message();
}

// Turns both ways of getting no answer into a failure: the slot could not be armed, or its sender
// was dropped unsent. The optional it returns therefore always holds a Reply.
Task<std::optional<Reply>> first_reply(Result<base::Oneshot<Reply>::Receiver, WarmFailure> armed) {
  if (!armed) co_return failure_reply(armed.error());
  std::optional<Reply> got = co_await armed->wait();
  if (!got) co_return failure_reply(warm_failure(Kind::Stopped, kStopped));
  co_return got;
}

}  // namespace

// Serialises the writers of one pipe across their awaited writes: a channel
// with room for one token is the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}
  // The first send fills the only place and completes; a second one suspends its coroutine, not
  // the thread, until unlock takes the token out.
  Task<void> lock() {
    const asio::error_code none;
    co_await slot_.async_send(none, true, kAsTuple);
  }
  void unlock() {
    // Does not wait, so it can run in a destructor, as it does for Release in request.
    slot_.try_receive([](asio::error_code, bool) {});
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// ---- WarmCompiler ----

WarmCompiler::WarmCompiler(asio::any_io_executor ex, Now now)
    : ex_(std::move(ex)),
      now_(std::move(now)),
      created_(now_()),
      stdin_lock_(std::make_shared<AsyncMutex>(ex_)),
      request_lock_(std::make_shared<AsyncMutex>(ex_)) {}

WarmCompiler::~WarmCompiler() {
  // Only when the run time goes first is a running worker let go of.
  // A failed kill means the group is gone already.
  if (pid_ > 0 && process_ && !process_->exit_status()) (void)process_->kill_group_and_child_groups();
}

// Returns a worker even when the pipe or the spawn failed. failure_ is then set, arm_timeout hands
// it back instead of a receiver, and request learns of it through ready_.
std::shared_ptr<WarmCompiler> WarmCompiler::start(const asio::any_io_executor& ex, base::ChildSpec spec, Now now) {
  // A worker that dies leaves a pipe without a reader; writing to it must
  // fail, not end the application.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

  std::shared_ptr<WarmCompiler> worker(new WarmCompiler(ex, std::move(now)));
  auto replies = base::cloexec_pipe();
  if (!replies) {
    worker->failure_ = warm_failure(Kind::Io, replies.error().text);
  } else {
    spec.inherit.push_back(base::InheritedFd{3, replies->write.get()});
    auto child = base::Child::spawn(ex, spec);
    // Our copy of the write end must be closed: while it is open, the reader thread gets no end of
    // file when the child exits.
    replies->write.reset();
    if (!child) {
      worker->failure_ = warm_failure(Kind::Io, child.error().text);
    } else {
      worker->pid_ = child->pid();
      trace_worker(worker->pid_, "started");
      if (child->in()) {
        worker->stdin_.emplace(std::move(*child->in()));
        child->in().reset();
      }
      worker->process_.emplace(std::move(*child));
    }
  }
  // The slot for the first line is armed before the reader thread starts, because take_line treats
  // a line that nobody waits for as an invalid reply.
  worker->ready_ = base::SharedResult<Reply>::start(ex, ready_line(worker, worker->arm_timeout(kReadyTimeout)));
  if (!worker->process_) return worker;

  try {
    // The thread gets only a weak pointer, so a read that blocks for long does not keep the worker
    // alive.
    std::thread(&WarmCompiler::read_replies, std::weak_ptr<WarmCompiler>(worker), std::move(replies->read)).detach();
  } catch (const std::system_error& e) {
    worker->fail(e.code().message(), Kind::Io);
  }
  // watch_exit holds a shared pointer, so while the executor runs the worker outlives its process,
  // even if its users have let go of it.
  asio::co_spawn(ex, WarmCompiler::watch_exit(worker), asio::detached);
  return worker;
}

Task<std::optional<WarmCompiler::Reply>> WarmCompiler::ready_line(
    std::weak_ptr<WarmCompiler> weak, Result<base::Oneshot<Reply>::Receiver, WarmFailure> armed) {
  std::optional<Reply> got = co_await first_reply(std::move(armed));
  if (auto worker = weak.lock(); worker && got && got->ok()) trace_worker(worker->pid_, "ready");
  co_return got;
}

std::optional<std::string> WarmCompiler::failure() const {
  std::lock_guard lock(mutex_);
  if (!failure_) return std::nullopt;
  return failure_->text;
}

std::uint32_t WarmCompiler::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool WarmCompiler::ended_after_serving() const {
  std::lock_guard lock(mutex_);
  // requests_ is raised when a request starts, and request_lock_ lets one run at a time, so a
  // count above 1 means an earlier request was over before the latest began.
  return requests_ > 1 && failure_ && failure_->kind == Kind::Exited;
}

bool WarmCompiler::usable() const {
  // The clock is a function passed in by the creator, so it is called before the mutex is taken.
  const auto now = now_();
  std::lock_guard lock(mutex_);
  return !failure_ && requests_ < kMaxRequests && now - created_ <= kMaxAge;
}

// True once the next request would reach the limit, at 31 of 32 requests, or when the worker is
// more than 300 - 60 = 240 seconds old.
bool WarmCompiler::retires_soon() const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  return requests_ + 1 >= kMaxRequests || now - created_ + kRetireLead > kMaxAge;
}

bool WarmCompiler::awaiting_reply() const {
  std::lock_guard lock(mutex_);
  return reply_.has_value();
}

// Estimates the time left from how long the last request took. If that was 2 s and this one has
// run for 1.9 s, 100 ms are left and it may finish; after 1 s, a whole second is left and stopping
// pays. A negative rest means the estimate no longer holds, and without any timing there is none,
// so both count as worth stopping.
bool WarmCompiler::worth_stopping() const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (failure_) return false;
  if (!request_started_ || !last_request_) return true;
  const auto left = *last_request_ - (now - *request_started_);
  return left < Clock::duration::zero() || left > kCancelMargin;
}

void WarmCompiler::fail(std::string_view text, WarmFailure::Kind kind) {
  std::lock_guard lock(mutex_);
  fail_locked(warm_failure(kind, text));
}

void WarmCompiler::stop() { fail(kStopped, Kind::Stopped); }

// Needs mutex_ held. The first failure stays: the kill below makes the process exit, and the
// Exited that watch_exit then reports must not hide the cause.
void WarmCompiler::fail_locked(WarmFailure failure) {
  if (failure_) return;
  failure_ = failure;
  cancel_idle_locked();
  // A group id of 0 or less would reach our own group. The request being
  // engraved runs in a group of its own, which goes too. A failed kill means
  // the group is gone already.
  if (pid_ > 0 && process_) (void)process_->kill_group_and_child_groups();
  serving_.reset();
  if (reply_) {
    Slot slot = std::move(*reply_);
    reply_.reset();
    slot.timeout.timer->cancel();
    slot.sender.send(failure_reply(std::move(failure)));
  }
}

// Needs mutex_ held, as it counts up next_timer_id_. The flag tells timer_expired whether to
// compare the id with the idle timer or with the reply's timeout.
WarmCompiler::Timer WarmCompiler::start_timer_locked(std::chrono::nanoseconds after, bool idle) {
  Timer t{std::make_shared<asio::steady_timer>(ex_), ++next_timer_id_};
  t.timer->expires_after(after);
  // A timer that was replaced or cancelled after it fired finds another id.
  t.timer->async_wait([weak = weak_from_this(), id = t.id, idle](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->timer_expired(id, idle);
  });
  return t;
}

void WarmCompiler::cancel_idle_locked() {
  if (!idle_) return;
  idle_->timer->cancel();
  idle_.reset();
}

// Sets up the slot for the next line and returns its receiving end. After a failure it returns
// that failure instead: fail_locked does its work only once, so neither it nor the timeout would
// settle a slot made later.
Result<base::Oneshot<Reply>::Receiver, WarmFailure> WarmCompiler::arm_timeout(std::chrono::nanoseconds after) {
  std::lock_guard lock(mutex_);
  if (failure_) return stavel::fail(*failure_);
  auto [sender, receiver] = base::Oneshot<Reply>::make();
  if (reply_) reply_->timeout.timer->cancel();
  reply_.reset();  // an older request receives nothing, which stops it
  reply_.emplace(Slot{std::move(sender), start_timer_locked(after, false)});
  return std::move(receiver);
}

void WarmCompiler::arm_idle() {
  std::lock_guard lock(mutex_);
  arm_idle_locked();
}

void WarmCompiler::arm_idle_locked() {
  if (failure_) return;
  cancel_idle_locked();
  idle_ = start_timer_locked(kIdleTime, true);
}

void WarmCompiler::timer_expired(std::uint64_t id, bool idle) {
  std::lock_guard lock(mutex_);
  if (idle) {
    if (idle_ && idle_->id == id) fail_locked(warm_failure(Kind::Stopped, kStopped));
  } else if (reply_ && reply_->timeout.id == id) {
    fail_locked(warm_failure(serving_ ? Kind::RequestTimedOut : Kind::StartTimedOut, kTimedOut));
  }
}

// Runs on the reader thread and hands the line to the waiting slot, which is used up by it. A line
// without a slot or a line that is too long fails the worker, and false tells the thread to end.
bool WarmCompiler::take_line(std::string_view bytes) {
  std::string line = base::lossy_utf8(bytes);
  std::lock_guard lock(mutex_);
  // The reader limits bytes only, so the units are counted here: 150 ASCII letters pass its limit
  // of 300 bytes but exceed the 100 units.
  if (!reply_ || base::utf16_length(line) > kReplyUnits) {
    fail_locked(warm_failure(Kind::InvalidReply, kInvalid));
    return false;
  }
  Slot slot = std::move(*reply_);
  reply_.reset();
  slot.timeout.timer->cancel();
  slot.sender.send(Reply(std::move(line)));
  return true;
}

// Puts lines together from raw reads, since one read can bring part of a line or several lines.
// The worker is locked only for the moment of a delivery or failure; if it is gone by then, the
// thread ends and closes the descriptor it owns.
void WarmCompiler::read_replies(std::weak_ptr<WarmCompiler> weak, base::UniqueFd fd) {
  std::array<char, 8192> buf;
  std::string line;
  std::size_t carriage_returns = 0;  // at the line's end so far, not yet in `line`
  bool started = false;
  const auto deliver = [&] {
    auto worker = weak.lock();
    const bool taken = worker && worker->take_line(line);
    line.clear();
    carriage_returns = 0;
    started = false;
    return taken;
  };
  for (;;) {
    const ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[std::size_t(i)];
      if (c == '\n') {
        if (!deliver()) return;
        continue;
      }
      started = true;
      // Held back until another byte shows that they stand inside the line: READY followed by \r\n
      // arrives as READY, while a\rb keeps its \r.
      if (c == '\r') {
        ++carriage_returns;
        continue;
      }
      if (line.size() + carriage_returns + 1 > kReplyBytes) {
        if (auto worker = weak.lock()) worker->fail(kInvalid, Kind::InvalidReply);
        return;
      }
      line.append(carriage_returns, '\r');
      carriage_returns = 0;
      line += c;
    }
  }
  // A last line without a newline is still delivered. Right after a newline started is false, so
  // an end of file there delivers nothing.
  if (started) deliver();
}

// Reads stderr to its end before waiting for the exit, because a child that fills an unread pipe
// blocks on its next write and would not get to exit.
Task<void> WarmCompiler::watch_exit(std::shared_ptr<WarmCompiler> self) {
  std::string tail;
  std::optional<asio::posix::stream_descriptor>& err = self->process_->err();
  if (err) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await err->async_read_some(asio::buffer(buf), kAsTuple);
      tail.append(buf.data(), n);
      // Trimmed after each read, so a talkative worker costs a bounded amount of memory and the
      // newest output survives.
      if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
      if (ec) break;
    }
  }
  auto ended = co_await self->process_->wait();
  (void)ended;
  std::string text(kExited);
  text += base::lossy_utf8(tail);
  self->fail(text, Kind::Exited);
  // Reaped now, not when the pool lets go of the worker, which can be much
  // later; without a process nothing can signal a pid that was reused.
  std::optional<base::Child> exited;
  {
    std::lock_guard lock(self->mutex_);
    // Moved out under the lock, so no kill is in progress on it; exited is declared outside this
    // block, so the Child is destroyed after the mutex is released.
    exited.emplace(std::move(*self->process_));
    self->process_.reset();
  }
}

// Returns the error text, or nothing when the whole line was written. stdin_lock_ is separate from
// request_lock_, which a running request holds to its end: a cancel can thus be written meanwhile,
// yet not into the middle of a request line.
Task<std::optional<std::string>> WarmCompiler::write_request(std::string line) {
  const std::shared_ptr<AsyncMutex> lock = stdin_lock_;
  co_await lock->lock();
  std::optional<std::string> error;
  if (!stdin_) {
    error = base::IoError::from_errno(EPIPE).text;
  } else {
    auto [ec, n] = co_await asio::async_write(*stdin_, asio::buffer(line), kAsTuple);
    if (ec)
      error = error_text(ec);
    else if (n < line.size())
      error = base::IoError::from_errno(EIO).text;
  }
  lock->unlock();
  co_return error;
}

// Names the request under way by its number, as in (cancel 5). That request is not settled here;
// it goes on waiting for its answer, its timeout or a failure.
void WarmCompiler::cancel_request() {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (failure_ || !serving_) return;
    line = "(cancel " + std::to_string(*serving_) + ")\n";
  }
  // Written in the background: the caller may hold locks. A cancel that
  // comes after its answer is ignored by the worker.
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<WarmCompiler> self, std::string text) -> Task<void> {
        // self and text are parameters and not captures, as parameters live in the coroutine's
        // frame while captures would be gone with the temporary lambda.
        std::optional<std::string> error = co_await self->write_request(std::move(text));
        if (error) self->fail(*error, Kind::Io);
      }(shared_from_this(), std::move(line)),
      asio::detached);
}

// Waits for READY, takes its turn, sends one line, waits for the answer and then reads the logs
// from the work folder. The shared self keeps the worker alive across these waits. An exit code of
// 1 is still a WarmRun; a WarmFailure means that no valid answer was obtained.
Task<Result<WarmRun, WarmFailure>> WarmCompiler::request(std::shared_ptr<WarmCompiler> self, std::string input,
                                                         std::string work_folder, std::uint64_t timeout_ms,
                                                         std::function<bool()> cancelled) {
  std::shared_ptr<base::SharedResult<Reply>> ready;
  {
    std::lock_guard lock(self->mutex_);
    self->cancel_idle_locked();
    ready = self->ready_;
  }
  if (!ready) co_return run_failure(Kind::Stopped, kStopped);
  const std::optional<Reply> first = co_await ready->wait();
  if (!first) co_return run_failure(Kind::Stopped, kStopped);
  if (!first->ok()) co_return run_failure(first->error());
  if (first->value() != "READY") co_return run_failure(Kind::Unsupported, kUnsupported);

  const std::shared_ptr<AsyncMutex> turn = self->request_lock_;
  co_await turn->lock();
  // Gives the turn back on each way out below. It is declared after turn, so it is destroyed
  // first, while the lock it refers to still exists.
  struct Release {
    AsyncMutex& lock;
    ~Release() { lock.unlock(); }
  } release{*turn};

  std::uint32_t n = 0;
  {
    const auto now = self->now_();
    std::lock_guard lock(self->mutex_);
    // Asked under the worker's lock: a cancel after this finds the request
    // in flight (cancel_request) and tells the worker.
    if (cancelled && cancelled()) {
      // The idle timer was cancelled on entry, so a request that goes no further arms it again.
      self->arm_idle_locked();
      co_return run_failure(Kind::Cancelled, kCancelled);
    }
    n = ++self->requests_;
    self->request_started_ = now;
    // Set before the timeout is armed, since timer_expired uses it to tell a slow request from a
    // slow start.
    self->serving_ = n;
  }
  // Armed before the line is written, because the answer may come at once and has to find a slot.
  auto armed = self->arm_timeout(std::chrono::milliseconds(std::min(timeout_ms, kLongestLimitMs)));
  if (!armed) co_return run_failure(armed.error());
  std::string line = request_line(n, input, work_folder);
  const std::optional<std::string> write_error = co_await self->write_request(std::move(line));
  // A failed write does not return here: fail settles the armed slot, and the wait below then
  // yields this failure or an earlier one.
  if (write_error)
    self->fail(*write_error, Kind::Io);
  else
    trace_worker(self->pid_, "sent request " + std::to_string(n));

  const std::optional<Reply> reply = co_await armed->wait();
  {
    std::lock_guard lock(self->mutex_);
    // Cleared before the logs are read, so a cancel that comes during the reading writes nothing.
    self->serving_.reset();
  }
  if (!reply) co_return run_failure(Kind::Stopped, kStopped);
  if (!reply->ok()) co_return run_failure(reply->error());
  const std::optional<int> exit_code = reply_exit_code(reply->value(), n);
  if (!exit_code) co_return run_failure(Kind::UnexpectedReply, std::string(kFailed) + reply->value());
  trace_worker(self->pid_, "answered request " + std::to_string(n));
  {
    const auto now = self->now_();
    std::lock_guard lock(self->mutex_);
    // The estimate that worth_stopping uses for the next request; one that got no valid answer has
    // returned above and leaves it unchanged.
    if (self->request_started_) self->last_request_ = now - *self->request_started_;
    self->request_started_.reset();
  }

  WarmRun run = co_await read_warm_logs(std::move(work_folder));
  self->arm_idle();
  run.exit_code = *exit_code;
  co_return std::move(run);
}

// Fills in the two texts only; the exit code comes from the answer line and is set by request.
Task<WarmRun> read_warm_logs(std::string work_folder) {
  WarmRun run;
  run.stdout_text = co_await read_text_or_empty(base::join_path(work_folder, "worker.stdout"));
  run.stderr_text = co_await read_log_or_empty(base::join_path(work_folder, "worker.stderr"));
  co_return run;
}

}  // namespace stavel::engrave
