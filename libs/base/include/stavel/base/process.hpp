// Child processes on posix_spawn and pidfd: chosen stdio, environment,
// working folder, inherited descriptors and process group; an asynchronous
// wait on the Asio executor; kill on drop.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/task.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::base {

enum class Stdio { Null, Pipe };

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: the variable is removed
};

struct InheritedFd {
  int child_fd;   // the number the child sees
  int parent_fd;  // stays open and owned by the caller
};

struct ChildSpec {
  std::string program;  // path of the executable; not looked up on PATH
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Applied in order to a copy of the parent's environment.
  std::vector<EnvChange> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  std::vector<InheritedFd> inherit;
  // The child leads a new process group whose id is its pid.
  bool new_process_group = false;
  // Dropping a running child's handle kills it (its group when it leads one).
  bool kill_on_drop = true;
};

struct ExitStatus {
  std::optional<int> code;   // present only for a normal exit
  int signal = 0;            // the signal that ended it, else 0
  bool core_dumped = false;  // the signal also left a core file
  bool success() const { return code == 0; }
};

class Child {
 public:
  // Fails with the errno of the spawn, which includes the exec in the child
  // (ENOENT for a missing program).
  static IoResult<Child> spawn(const asio::any_io_executor& ex, const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }

  // The parent's ends of the piped streams, absent when not piped.
  std::optional<asio::posix::stream_descriptor>& in() { return in_; }
  std::optional<asio::posix::stream_descriptor>& out() { return out_; }
  std::optional<asio::posix::stream_descriptor>& err() { return err_; }

  IoResult<Unit> signal(int sig);
  // EINVAL when the child does not lead its own group.
  IoResult<Unit> signal_group(int sig);
  // SIGKILL to the groups that the child's own children lead, then to the
  // child's group: a child that gives each of its children a group of its own
  // (the warm worker does, to end one request's processes without itself)
  // would otherwise leave them running. EINVAL as signal_group.
  IoResult<Unit> kill_group_and_child_groups();
  // Whether a process of the child's group is still running (zombies do not
  // count); false when it leads no group.
  bool group_alive() const;

  // Waits for the child to end. The child is reaped only when the handle
  // goes, so its pid and group id cannot be reused while we may signal them.
  Task<IoResult<ExitStatus>> wait();
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  Child() = default;
  std::optional<IoError> poll_exit();

  pid_t pid_ = 0;
  bool leads_group_ = false;
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<asio::posix::stream_descriptor> in_, out_, err_;
};

// A one-shot request to stop a child early, safe to raise from any thread;
// raising it never runs the waiter inline.
class StopSignal {
 public:
  explicit StopSignal(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void request();
  bool requested() const { return requested_.load(); }
  Task<void> wait();

 private:
  std::atomic<bool> requested_{false};
  // (Asio 1.22 cannot instantiate a channel of void(error_code) alone.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

enum class StopReason { None, TimedOut, Stopped };

// The most kept of each of a child's pipes; the rest is read and dropped, so
// that a child that floods its output can neither fill our memory nor block.
// LilyPond's log is one of them: a score with a million warnings writes about
// 120 MB, all of which is counted.
inline constexpr std::size_t kOutputLimit = std::size_t(256) << 20;

struct ChildOutput {
  std::string out;  // bytes as read, at most kOutputLimit
  std::string err;
  // The pipe gave more than kOutputLimit (one flag each: the pipes are read
  // side by side).
  bool out_cut = false;
  bool err_cut = false;
  ExitStatus status;
  StopReason stopped = StopReason::None;
};

// Reads the child's piped output to its end and waits for it to exit; once
// the child has exited, the pipes get one more second, then its group is
// killed and the result taken. When
// the time limit (zero: none) passes or `stop` is raised first, the child
// (its whole group when it leads one) gets SIGKILL; then the output is read
// until the pipes close or nothing of the group is left running, and what was
// read is kept. Fails only when waiting for the child fails.
Task<IoResult<ChildOutput>> collect_output(Child& child, std::chrono::milliseconds limit, StopSignal* stop);

}  // namespace stavel::base
