// The one way an outside program that talks to us runs (agents, tools):
// its output read line by line within limits, its whole process tree
// stopped, killed and waited for, even the parts that left its process group.
//
// Every run is marked in its environment; whatever inherits the mark (the
// program's helpers, daemons that called setsid) belongs to the run. With this
// program a child subreaper, such a descendant is reparented to us when its
// parent goes, so it is still found, ended and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>

#include "stavel/base/process.hpp"

namespace stavel::base {

// Splits a stream into lines (without the '\n' and a '\r' before it). A line
// longer than the line limit is dropped whole and counted; past the stream
// limit everything is dropped. Each byte is looked at once.
class LineSplitter {
 public:
  using Handler = std::function<void(std::string_view)>;
  LineSplitter(std::size_t line_limit, std::size_t stream_limit)
      : line_limit_(line_limit), stream_limit_(stream_limit) {}

  void feed(std::string_view data, const Handler& on_line);
  // The last line, when the stream ended without a newline.
  void finish(const Handler& on_line);

  std::size_t lines_dropped() const { return dropped_; }
  bool stream_cut() const { return stream_cut_; }
  // What is held of an unfinished line: never more than the line limit.
  std::size_t pending_size() const { return pending_.size(); }

 private:
  void deliver(std::string_view line, const Handler& on_line);

  std::size_t line_limit_, stream_limit_;
  std::size_t total_ = 0;
  std::size_t dropped_ = 0;
  bool stream_cut_ = false;
  bool dropping_ = false;  // inside a line already over the limit
  std::string pending_;
};

// The last `limit` bytes of a stream, cut at a UTF-8 character boundary.
class TailText {
 public:
  explicit TailText(std::size_t limit) : limit_(limit) {}
  void add(std::string_view data);
  std::string take();
  bool cut() const { return cut_; }
  // Never more than twice the limit.
  std::size_t held() const { return text_.size(); }

 private:
  std::size_t limit_;
  std::string text_;
  bool cut_ = false;
};

struct OutputLimits {
  std::size_t line = std::size_t(16) << 20;      // longest standard output line passed on
  std::size_t out = kOutputLimit;                // standard output read before the rest is dropped
  std::size_t err_tail = std::size_t(64) << 10;  // the end of standard error that is kept
};

struct RunOutput {
  ExitStatus status;
  std::string err;  // the tail of standard error
  bool err_cut = false;
  std::size_t lines_dropped = 0;
  bool out_cut = false;
  bool stopped = false;  // stop() or kill() came before the end
};

// A SIGTERM that is not heeded is followed by SIGKILL this much later.
inline constexpr std::chrono::milliseconds kKillAfter{5000};

class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  // Starts the program leading a process group of its own, marked as this run.
  static IoResult<std::shared_ptr<ChildRun>> start(const asio::any_io_executor& ex, ChildSpec spec);
  ~ChildRun();

  pid_t pid() const { return pid_; }
  // The writable end of the child's input, for the one caller that writes.
  std::optional<asio::posix::stream_descriptor> take_input();

  // SIGTERM to every process of the run, and SIGKILL to what is left
  // `kill_after` later whatever happened to the leader meanwhile. The first
  // call counts; safe from any thread.
  void stop(std::chrono::milliseconds kill_after = kKillAfter);
  // SIGKILL to every process of the run, now.
  void kill();
  bool stop_requested() const;
  // Whether a process of the run is still running.
  bool anything_left();

  // Passes standard output on line by line, keeps the tail of standard
  // error and waits for the leader. Once it has exited, the pipes get a
  // moment more; then what is left of the run is killed. Ends when no
  // process of the run is left. Called once.
  Task<IoResult<RunOutput>> run(OutputLimits limits, const LineSplitter::Handler& on_line);

 private:
  ChildRun(const asio::any_io_executor& ex, Child child, std::string mark);
  // Under the lock. Holds the run's processes but the leader; their descriptors.
  std::vector<int> hold_marked(bool below_us_only);
  void signal_all(int sig);
  void reap_adopted();
  static void watch(std::weak_ptr<ChildRun> weak, std::shared_ptr<asio::steady_timer> timer);

  asio::any_io_executor executor_;
  pid_t pid_ = 0;
  const std::string mark_;
  std::optional<asio::posix::stream_descriptor> out_, err_, in_;
  mutable std::mutex mutex_;
  // Held until the leader has been waited for and its group signalled for
  // the last time; its group id cannot be reused before.
  std::optional<Child> child_;
  bool stopping_ = false;
  // Descendants found while signalling, by pid, which we reap once they are
  // ours and dead.
  std::map<pid_t, UniqueFd> adopted_;
};

// Makes this program the reaper of its orphaned descendants.
void become_child_subreaper();

// For the exit: SIGTERM to every run still going, up to `limit` for them to
// end, then SIGKILL to what is left and a moment more. True when none is left.
bool end_all_runs(std::chrono::milliseconds limit);

}  // namespace stavel::base
