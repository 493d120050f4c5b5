/*
 * Runs a child as leader of its own process group, hands its output to a handler line by line,
 * keeps the tail of its error output and takes down what it started. Each run puts a unique entry
 * into the child's environment; helpers that left the group are found by it in /proc, held by
 * pidfd in adopted_, signalled and reaped. A run's mutex_ guards child_, adopted_ and stopping_,
 * since timers, run() and outside callers all use them. ChildRun::run() uses up the pipes and the
 * child, so it is called once per run. The registry lets end_all_runs reach the runs still alive.
 */
#include "stavel/base/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "stavel/base/log.hpp"
#include "stavel/base/strand.hpp"

namespace stavel::base {

// Takes one carriage return off, so CRLF and LF lines look the same. The line limit was checked
// before, with that byte counted.
void LineSplitter::deliver(std::string_view line, const Handler& on_line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  on_line(line);
}

// Input may be split anywhere: "ab" followed by "c\nd" delivers "abc" and leaves "d" pending.
// Lines reach the handler as views into data or pending_, good only during the call.
void LineSplitter::feed(std::string_view data, const Handler& on_line) {
  if (stream_cut_) return;
  // total_ never passes stream_limit_, so the subtraction cannot wrap. Output of exactly the limit
  // is not cut; one byte more is.
  if (data.size() > stream_limit_ - total_) {
    data = data.substr(0, stream_limit_ - total_);
    stream_cut_ = true;
  }
  total_ += data.size();
  while (!data.empty()) {
    const void* found = std::memchr(data.data(), '\n', data.size());
    if (!found) {
      if (dropping_) return;
      if (pending_.size() + data.size() > line_limit_) {
        // The line is counted once, here; the rest of it is skipped up to its newline, however
        // many calls that takes.
        dropping_ = true;
        ++dropped_;
        // Swapping gives the memory back, which clear() need not do.
        std::string().swap(pending_);
      } else {
        pending_.append(data);
      }
      return;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    const std::string_view piece = data.substr(0, end);
    data.remove_prefix(end + 1);
    // This newline ends a line already counted as dropped, so the piece before it is thrown away
    // and normal splitting resumes.
    if (dropping_) {
      dropping_ = false;
    } else if (pending_.empty()) {
      if (piece.size() > line_limit_)
        ++dropped_;
      else
        deliver(piece, on_line);
    } else if (pending_.size() + piece.size() > line_limit_) {
      ++dropped_;
      std::string().swap(pending_);
    } else {
      pending_.append(piece);
      deliver(pending_, on_line);
      pending_.clear();
    }
  }
}

// Delivers a last line that had no newline. While an overlong line is being dropped pending_ is
// empty, so that line is not counted twice.
void LineSplitter::finish(const Handler& on_line) {
  // A line cut short by the stream limit is no line.
  if (stream_cut_ && !pending_.empty())
    ++dropped_;
  else if (!pending_.empty())
    deliver(pending_, on_line);
  std::string().swap(pending_);
  dropping_ = false;
}

// Keeps the last limit_ bytes, letting the text grow to twice that between trims: with a limit of
// 4, 8 bytes stay untouched and a ninth cuts the text to its last 4.
void TailText::add(std::string_view data) {
  if (data.size() >= limit_) {
    // A block of exactly the limit loses nothing when the text was empty.
    cut_ = cut_ || data.size() > limit_ || !text_.empty();
    text_.assign(data.substr(data.size() - limit_));
    return;
  }
  text_.append(data);
  // Trimmed only now and then, so that each byte is moved a bounded number of times.
  if (text_.size() > 2 * limit_) {
    text_.erase(0, text_.size() - limit_);
    cut_ = true;
  }
}

std::string TailText::take() {
  if (text_.size() > limit_) {
    text_.erase(0, text_.size() - limit_);
    cut_ = true;
  }
  if (cut_) {
    // The cut may fall inside a UTF-8 character, which leaves up to three continuation bytes in
    // front. Of C3 A9 only A9 may remain; masked with C0 it gives 80 and is skipped.
    std::size_t skip = 0;
    while (skip < text_.size() && skip < 3 && (static_cast<unsigned char>(text_[skip]) & 0xC0) == 0x80) ++skip;
    text_.erase(0, skip);
  }
  return std::move(text_);
}

namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr idtype_t kPidfdId = idtype_t(3);
// Descendants inherit this entry unless they are given another environment, even when they change
// group or parent.
constexpr const char* kMarkName = "STAVEL_RUN";

// How long the pipes may stay open once the leader has exited, and how long
// they are read once the rest has been killed.
constexpr std::chrono::milliseconds kPipeGrace{1000};
// Also how long end_all_runs waits after its final kill.
constexpr std::chrono::milliseconds kAfterKill{2000};
// How long the end of a run waits for its killed processes to go.
constexpr std::chrono::milliseconds kReapLimit{5000};
// How often a running tree is looked over for helpers to hold and reap.
constexpr std::chrono::milliseconds kWatchEvery{250};

// Guards the registry alone; no run's mutex_ is taken while it is held. The weak pointers keep no
// run alive.
std::mutex registry_mutex;
std::vector<std::weak_ptr<ChildRun>> registry;
std::atomic<unsigned long> run_counter{0};

int pidfd_open(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
// A signal sent through the descriptor cannot hit a stranger that got the same pid later.
int pidfd_signal(int fd, int sig) { return int(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
};

// The list is no atomic snapshot: processes come and go while it is read, and one whose stat file
// cannot be read is left out.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return out;
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything, even ')'.
    const char* close_paren = strrchr(buf, ')');
    Proc p;
    long ppid = 0;
    if (!close_paren || sscanf(close_paren + 1, " %c %ld", &p.state, &ppid) != 2) continue;
    p.pid = pid_t(atol(e->d_name));
    p.ppid = pid_t(ppid);
    out.push_back(p);
  }
  return out;
}

// Whether the process's environment holds the entry, as one whole entry.
bool has_entry(pid_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string env;
  std::array<char, 16384> buf;
  // An environment past a few MB is not one we made.
  while (env.size() < (std::size_t(4) << 20)) {
    const ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n <= 0) break;
    env.append(buf.data(), std::size_t(n));
  }
  // Entries are separated by NUL and compared whole, so the mark "10-1" does not match "10-12".
  // The minimum covers a last entry without a NUL.
  for (std::size_t start = 0; start < env.size();) {
    const std::size_t end = std::min(env.find('\0', start), env.size());
    if (std::string_view(env).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

// The running processes that carry the entry: all of them, or only those
// below us (cheaper: only their environments are read). Not all are below us:
// one that left before we became its reaper has been adopted by another.
std::vector<pid_t> marked_live(std::string_view entry, bool below_us_only) {
  const std::vector<Proc> all = processes();
  std::unordered_map<pid_t, pid_t> parent;
  if (below_us_only)
    for (const Proc& p : all) parent[p.pid] = p.ppid;
  const pid_t self = getpid();
  auto below_us = [&](pid_t up) {
    // The parents were read at different moments, so reused pids could form a loop; the depth
    // bound ends the climb.
    for (int depth = 0; depth < 4096 && up > 1; ++depth) {
      if (up == self) return true;
      auto it = parent.find(up);
      if (it == parent.end()) return false;
      up = it->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const Proc& p : all) {
    // Zombies have ended already and cannot act on a signal; this process must never become its
    // own target.
    if (p.state == 'Z' || p.state == 'X' || p.pid == self) continue;
    if (below_us_only && !below_us(p.ppid)) continue;
    if (has_entry(p.pid, entry)) out.push_back(p.pid);
  }
  return out;
}

std::string mark_entry(const std::string& mark) { return std::string(kMarkName) + "=" + mark; }

// Gives false when the wait was cancelled rather than expired.
Task<bool> sleep_for(std::chrono::milliseconds duration) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  auto [ec] = co_await timer.async_wait(kAsTuple);
  co_return !ec;
}

// An exception thrown by the handler is logged and ends the reading of this pipe, as end of file
// does.
Task<void> read_lines(std::optional<stream_descriptor>& pipe, LineSplitter& lines,
                      const LineSplitter::Handler& on_line) {
  if (!pipe) co_return;
  std::array<char, 65536> buf;
  try {
    for (;;) {
      auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kAsTuple);
      // Past the limit the pipe is still drained, so that the child can end.
      lines.feed(std::string_view(buf.data(), n), on_line);
      if (ec) break;
    }
  } catch (...) {
    log::warning("reading a child's output stopped: " + log::current_exception_text());
  }
}

Task<void> read_tail(std::optional<stream_descriptor>& pipe, TailText& tail) {
  if (!pipe) co_return;
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kAsTuple);
    tail.add(std::string_view(buf.data(), n));
    if (ec) break;
  }
}

Task<void> read_both(std::optional<stream_descriptor>& out, std::optional<stream_descriptor>& err, LineSplitter& lines,
                     TailText& tail, const LineSplitter::Handler& on_line) {
  // Both pipes are read side by side, so the child cannot block on a full error pipe while its
  // output is awaited. Done when both have ended.
  co_await (read_lines(out, lines, on_line) && read_tail(err, tail));
}

Task<void> wait_then_grace(Child& child, std::optional<IoResult<ExitStatus>>& ended) {
  auto status = co_await child.wait();
  if (!status) co_return;  // cancelled, or failed: waited for again below
  // Stored before the grace period, so the status survives when the pipes close first and cancel
  // the sleep.
  ended = std::move(status);
  co_await sleep_for(kPipeGrace);
}

}  // namespace

ChildRun::ChildRun(const asio::any_io_executor& ex, Child child, std::string mark)
    : executor_(ex), pid_(child.pid()), mark_(std::move(mark)) {
  out_ = std::move(child.out());
  err_ = std::move(child.err());
  in_ = std::move(child.in());
  // A moved-from optional still counts as filled, so each is emptied before the child itself moves
  // on.
  child.out().reset();
  child.err().reset();
  child.in().reset();
  child_.emplace(std::move(child));
}

IoResult<std::shared_ptr<ChildRun>> ChildRun::start(const asio::any_io_executor& ex, ChildSpec spec) {
  // Set whatever the caller asked for: signal_all needs the group, and a dropped handle must kill
  // its child.
  spec.new_process_group = true;
  spec.kill_on_drop = true;
  std::string mark = std::to_string(getpid()) + "-" + std::to_string(++run_counter);
  // Environment changes apply in order, so the mark, put last, replaces an entry of that name from
  // the caller.
  spec.env.push_back(EnvChange{kMarkName, mark});
  auto child = Child::spawn(ex, spec);
  if (!child) return fail(child.error());
  std::shared_ptr<ChildRun> run(new ChildRun(ex, std::move(*child), std::move(mark)));
  watch(run, std::make_shared<asio::steady_timer>(ex));
  std::lock_guard lock(registry_mutex);
  // Finished runs are swept out at each start, which keeps the registry from growing.
  std::erase_if(registry, [](const std::weak_ptr<ChildRun>& r) { return r.expired(); });
  registry.push_back(run);
  return run;
}

ChildRun::~ChildRun() {
  std::lock_guard lock(mutex_);
  // A run dropped before its end takes its processes with it.
  if (child_) signal_all(SIGKILL);
}

// Only the first call gets the stream; afterwards the caller owns it, and closing it is what gives
// the child end of file.
std::optional<asio::posix::stream_descriptor> ChildRun::take_input() { return std::exchange(in_, std::nullopt); }

// Call with mutex_ held. The descriptors returned still belong to adopted_ and are good until
// reap_adopted erases their entries.
std::vector<int> ChildRun::hold_marked(bool below_us_only) {
  const std::string entry = mark_entry(mark_);
  std::vector<int> held_fds;
  for (pid_t pid : marked_live(entry, below_us_only)) {
    // The leader is signalled and reaped through child_, not as an adopted helper.
    if (child_ && pid == pid_) continue;
    auto held = adopted_.find(pid);
    if (held == adopted_.end()) {
      UniqueFd fd(pidfd_open(pid));
      // Checked again once the descriptor holds the process: the pid may
      // have been taken by another one since the scan.
      if (!fd || !has_entry(pid, entry)) continue;
      held = adopted_.emplace(pid, std::move(fd)).first;
    }
    held_fds.push_back(held->second.get());
  }
  return held_fds;
}

// Call with mutex_ held. A marked process inside the group gets the signal twice. Failures are
// ignored, since a target may have ended meanwhile.
void ChildRun::signal_all(int sig) {
  // Found before any is signalled, so that each is held, and reaped once it
  // is ours, even when it dies at once.
  const std::vector<int> targets = hold_marked(false);
  // While the leader is not reaped its group id cannot be reused.
  if (child_) (void)child_->signal_group(sig);
  for (int fd : targets) pidfd_signal(fd, sig);
}

// The timer holds the run only weakly, so watching does not keep it alive; it stops once the run
// is gone or child_ is reset.
void ChildRun::watch(std::weak_ptr<ChildRun> weak, std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(kWatchEvery);
  timer->async_wait([weak, timer](const asio::error_code& ec) {
    auto run = weak.lock();
    if (ec || !run) return;
    {
      // The lock has its own scope because run may be the last owner, and the destructor takes
      // mutex_ again.
      std::lock_guard lock(run->mutex_);
      if (!run->child_) return;  // the end of the run takes the rest
      // A helper that left its group and then ends by itself is reaped too.
      (void)run->hold_marked(true);
      run->reap_adopted();
    }
    watch(weak, timer);
  });
}

void ChildRun::reap_adopted() {
  for (auto it = adopted_.begin(); it != adopted_.end();) {
    siginfo_t info{};
    const int fd = it->second.get();
    // waitid works only on our own children; with WNOHANG, a si_pid of 0 means not ended yet. For
    // another's child, signal 0 failing with ESRCH tells that it is gone.
    const bool reaped = waitid(kPidfdId, id_t(fd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
    if (reaped || (pidfd_signal(fd, 0) != 0 && errno == ESRCH))
      it = adopted_.erase(it);
    else
      ++it;
  }
}

// Asks first and kills after kill_after. A later call does nothing, so the first deadline stands.
void ChildRun::stop(std::chrono::milliseconds kill_after) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    signal_all(SIGTERM);
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, kill_after);
  // The handler owns the run until the timer fires, so the kill still comes if everyone else has
  // let go.
  timer->async_wait([timer, self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->mutex_);
    self->signal_all(SIGKILL);
  });
}

// Unlike stop(), works also when a stop is already under way.
void ChildRun::kill() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  signal_all(SIGKILL);
}

bool ChildRun::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool ChildRun::anything_left() {
  std::lock_guard lock(mutex_);
  if (child_ && child_->group_alive()) return true;
  return !marked_live(mark_entry(mark_), false).empty();
}

Task<IoResult<RunOutput>> ChildRun::run(OutputLimits limits, const LineSplitter::Handler& on_line) {
  auto self = shared_from_this();
  // The run and the limits are parameters, so they live in the coroutine's frame. The handler is
  // only referred to and must outlive the whole run.
  auto drive = [](std::shared_ptr<ChildRun> run, OutputLimits limits,
                  const LineSplitter::Handler& on_line) -> Task<IoResult<RunOutput>> {
    LineSplitter lines(limits.line, limits.out);
    TailText tail(limits.err_tail);
    Child* child = nullptr;
    {
      std::lock_guard lock(run->mutex_);
      child = &*run->child_;  // reset only below
    }
    std::optional<IoResult<ExitStatus>> ended;
    // If the readers win, both pipes have ended but the leader may still be running. If the other
    // branch wins, the leader has ended, or waiting for it failed, and something may still hold a
    // pipe.
    auto first = co_await (read_both(run->out_, run->err_, lines, tail, on_line) || wait_then_grace(*child, ended));
    if (first.index() == 1) {
      // The leader is done; what still holds its pipes goes.
      {
        std::lock_guard lock(run->mutex_);
        run->signal_all(SIGKILL);
      }
      // Bounded, because a process with neither the group nor the mark may keep a pipe open after
      // the kill.
      auto second = co_await (read_both(run->out_, run->err_, lines, tail, on_line) || sleep_for(kAfterKill));
      (void)second;
    }
    if (!ended) {
      // No time limit here: a child that closed its pipes may work on until it ends or is stopped.
      auto status = co_await child->wait();
      ended = std::move(status);
    }
    lines.finish(on_line);
    run->out_.reset();
    run->err_.reset();
    {
      // Nothing of a run outlives its leader.
      std::lock_guard lock(run->mutex_);
      // Comes before the reset: wait() left the leader unreaped, so its group id still belongs to
      // it until the Child's destructor reaps it.
      run->signal_all(SIGKILL);
      run->child_.reset();
    }
    const auto give_up = std::chrono::steady_clock::now() + kReapLimit;
    for (;;) {
      std::size_t left = 0;
      {
        std::lock_guard lock(run->mutex_);
        // Scanned anew each round, since a process may have forked between the last scan and its
        // kill; the copy carries the mark too.
        run->signal_all(SIGKILL);
        run->reap_adopted();
        left = run->adopted_.size();
      }
      if (left == 0) break;
      if (std::chrono::steady_clock::now() > give_up) {
        log::warning("a child's processes did not end when killed: " + std::to_string(left));
        break;
      }
      const bool slept = co_await sleep_for(std::chrono::milliseconds(10));
      if (!slept) break;
    }
    // A failed wait is reported only now, so that the cleanup above happens either way.
    if (!*ended) co_return fail(ended->error());
    RunOutput output;
    output.status = **ended;
    output.stopped = run->stop_requested();
    output.err_cut = tail.cut();
    output.err = tail.take();
    output.lines_dropped = lines.lines_dropped();
    output.out_cut = lines.stream_cut();
    co_return output;
  };
  Task<IoResult<RunOutput>> task = drive(std::move(self), limits, on_line);
  // The racing branches share the splitter, the tail and the status, so they must not run on two
  // threads at once.
  co_return co_await on_own_strand(std::move(task));
}

// Applies to the whole process. Orphaned helpers then become our children, which below_us can
// trace and waitid can reap.
void become_child_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) log::warning("cannot adopt orphaned children: " + IoError::last().text);
}

// Blocks the calling thread: with a limit of 3000 ms, about 5 seconds at worst, plus the scans.
// False means something was still running at the end.
bool end_all_runs(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<ChildRun>> runs;
  {
    std::lock_guard lock(registry_mutex);
    for (auto& weak : registry)
      if (auto run = weak.lock()) runs.push_back(std::move(run));
  }
  auto none_left = [&] {
    for (auto& run : runs)
      if (run->anything_left()) return false;
    return true;
  };
  auto wait_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!none_left()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  for (auto& run : runs) run->stop(limit);
  if (wait_for(limit)) return true;
  // Sent from this thread, so it does not depend on the runs' executor still serving the timers
  // set by stop().
  for (auto& run : runs) run->kill();
  return wait_for(kAfterKill);
}

}  // namespace stavel::base
