#include "stavel/base/process.hpp"
#include "stavel/base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "stavel/base/blocking.hpp"
#include "stavel/base/strand.hpp"

extern char** environ;

namespace stavel::base {

namespace {

using asio::posix::stream_descriptor;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// glibc 2.36 knows pidfds but not yet this idtype_t value.
constexpr idtype_t kPidfdId = idtype_t(3);

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The parent's environment with the changes applied in order.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const EnvChange& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

bool valid_spec(const ChildSpec& spec) {
  if (spec.program.empty() || has_nul(spec.program)) return false;
  if (spec.cwd && has_nul(*spec.cwd)) return false;
  for (const std::string& arg : spec.args)
    if (has_nul(arg)) return false;
  for (const EnvChange& change : spec.env) {
    if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name)) return false;
    if (change.value && has_nul(*change.value)) return false;
  }
  for (const InheritedFd& fd : spec.inherit)
    if (fd.child_fd < 0 || fd.parent_fd < 0) return false;
  return true;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  status.core_dumped = info.si_code == CLD_DUMPED;
  return status;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reaps a child that outlives its handle, so it never stays a zombie.
void reap_in_background(UniqueFd pidfd) {
  try {
    std::thread([pidfd = std::move(pidfd)] {
      siginfo_t info{};
      while (waitid(kPidfdId, id_t(pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {}
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the descriptor closes with the lambda and the child is
    // reaped by whoever reaps our orphans.
  }
}

// The stream takes the descriptor over only once it is built, so that a
// failed registration still closes it.
void adopt(std::optional<stream_descriptor>& stream, const asio::any_io_executor& ex, UniqueFd& fd) {
  stream.emplace(ex, fd.get());
  fd.release();
}

}  // namespace

IoResult<Child> Child::spawn(const asio::any_io_executor& ex, const ChildSpec& spec) {
  if (!valid_spec(spec)) return fail(IoError::from_errno(EINVAL));

  // Every descriptor handed to the child is first moved above all target
  // numbers, so that no dup2 overwrites a source still to be placed and none
  // is a no-op that would leave close-on-exec set.
  int first_free = 3;
  for (const InheritedFd& fd : spec.inherit) first_free = std::max(first_free, fd.child_fd + 1);
  std::vector<UniqueFd> temporaries;
  auto above_targets = [&](int fd) -> IoResult<int> {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) return fail(IoError::last());
    temporaries.emplace_back(moved);
    return moved;
  };

  SpawnActions sa;
  UniqueFd null_fd;
  std::optional<PipeFds> pipes[3];
  const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    int source;
    if (modes[target] == Stdio::Pipe) {
      pipes[target] = TRY(cloexec_pipe());
      source = target == 0 ? pipes[target]->read.get() : pipes[target]->write.get();
    } else {
      if (!null_fd) {
        null_fd.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return fail(IoError::last());
      }
      source = null_fd.get();
    }
    auto moved = above_targets(source);
    if (!moved) return fail(moved.error());
    posix_spawn_file_actions_adddup2(&sa.actions, *moved, target);
  }
  for (const InheritedFd& fd : spec.inherit) {
    auto moved = above_targets(fd.parent_fd);
    if (!moved) return fail(moved.error());
    posix_spawn_file_actions_adddup2(&sa.actions, *moved, fd.child_fd);
  }
  // Nothing else reaches the child, not even descriptors that other code
  // opened without close-on-exec.
  for (int fd = 3; fd < first_free; ++fd)
    if (std::none_of(spec.inherit.begin(), spec.inherit.end(), [fd](const InheritedFd& i) { return i.child_fd == fd; }))
      posix_spawn_file_actions_addclose(&sa.actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, first_free);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.cwd->c_str());

  // The child starts with default signal handling and nothing blocked, even
  // when spawned from a pool thread that blocks every signal.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = child_environment(spec.env);
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(env_text);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(IoError::from_errno(rc));

  Child child;
  child.pid_ = pid;
  child.leads_group_ = spec.new_process_group;
  child.kill_on_drop_ = true;  // until the handle is complete
  // The raw call: glibc 2.36 declares pidfd_open without C linkage for C++.
  UniqueFd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const IoError error = IoError::last();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return fail(error);
  }
  try {
    adopt(child.pidfd_, ex, pidfd);
    if (pipes[0]) adopt(child.in_, ex, pipes[0]->write);
    if (pipes[1]) adopt(child.out_, ex, pipes[1]->read);
    if (pipes[2]) adopt(child.err_, ex, pipes[2]->read);
  } catch (const std::system_error& e) {
    return fail(IoError::from_errno(e.code().value()));  // the handle kills and reaps
  }
  child.kill_on_drop_ = spec.kill_on_drop;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      leads_group_(other.leads_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::move(other.status_)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.pidfd_.reset();
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (!pidfd_) {  // only when spawn failed half-way
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    return;
  }
  if (!status_) poll_exit();
  if (!status_ && !kill_on_drop_) {
    reap_in_background(UniqueFd(pidfd_->release()));
    return;
  }
  if (!status_) leads_group_ ? kill(-pid_, SIGKILL) : kill(pid_, SIGKILL);
  siginfo_t info{};
  while (waitid(kPidfdId, id_t(pidfd_->native_handle()), &info, WEXITED) != 0 && errno == EINTR) {}
}

std::optional<IoError> Child::poll_exit() {
  siginfo_t info{};
  if (waitid(kPidfdId, id_t(pidfd_->native_handle()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return IoError::last();
  if (info.si_pid != 0) status_ = status_of(info);
  return std::nullopt;
}

IoResult<Unit> Child::signal(int sig) {
  if (pid_ <= 0) return fail(IoError::from_errno(ESRCH));
  if (kill(pid_, sig) != 0) return fail(IoError::last());
  return Unit{};
}

IoResult<Unit> Child::signal_group(int sig) {
  if (!leads_group_ || pid_ <= 0) return fail(IoError::from_errno(EINVAL));
  if (kill(-pid_, sig) != 0) return fail(IoError::last());
  return Unit{};
}

namespace {

// The children of every thread of `pid`, as the kernel lists them; none where
// it keeps no such list. Each file is read up to a bound: a pid takes at most
// eight bytes, and a process with more children than that holds is not ours.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
  if (!dir) return out;
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = tasks + "/" + e->d_name + "/children";
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) continue;
    std::array<char, 64 * 1024> buf;
    const std::size_t n = fread(buf.data(), 1, buf.size() - 1, f.get());
    buf[n] = '\0';
    for (char *at = buf.data(), *end = nullptr;; at = end) {
      const long child = std::strtol(at, &end, 10);
      if (end == at) break;
      if (child > 0) out.push_back(pid_t(child));
    }
  }
  return out;
}

}  // namespace

IoResult<Unit> Child::kill_group_and_child_groups() {
  if (!leads_group_ || pid_ <= 0) return fail(IoError::from_errno(EINVAL));
  // Stopped, the group reaps none of its children, so each pid read below
  // still names that child (or its zombie) and the group it leads; a pid
  // that leads no group is refused with ESRCH.
  if (kill(-pid_, SIGSTOP) != 0) return fail(IoError::last());
  for (const pid_t child : children_of(pid_)) (void)kill(-child, SIGKILL);
  if (kill(-pid_, SIGKILL) != 0) return fail(IoError::last());
  return Unit{};
}

bool Child::group_alive() const {
  if (!leads_group_ || pid_ <= 0) return false;
  if (kill(-pid_, 0) != 0 && errno == ESRCH) return false;
  // kill() counts zombies, which never let go of a pipe again: look closer.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return true;
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) continue;
    char buf[512];
    const std::size_t n = fread(buf, 1, sizeof buf - 1, f.get());
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, even ')'.
    const char* close_paren = strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!close_paren || sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pid_ && state != 'Z' && state != 'X') return true;
  }
  return false;
}

Task<IoResult<ExitStatus>> Child::wait() {
  for (;;) {
    if (status_) co_return *status_;
    if (auto error = poll_exit()) co_return fail(*error);
    if (status_) continue;
    auto [ec] = co_await pidfd_->async_wait(stream_descriptor::wait_read, kAsTuple);
    if (ec) co_return fail(IoError::from_errno(ec.value()));
  }
}

void StopSignal::request() {
  if (!requested_.exchange(true)) channel_.try_send(asio::error_code{}, true);
}

Task<void> StopSignal::wait() {
  if (requested_) co_return;
  co_await channel_.async_receive(kAsTuple);
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Keeps what fits under the limit; says whether all of it did.
bool keep(std::string& into, const char* data, std::size_t n, bool& cut) {
  const std::size_t room = kOutputLimit - std::min(into.size(), kOutputLimit);
  into.append(data, std::min(n, room));
  if (n > room) cut = true;
  return n <= room;
}

Task<void> read_to_end(std::optional<stream_descriptor>& pipe, std::string& into, bool& cut) {
  if (!pipe) co_return;
  std::array<char, 16384> buf;
  try {
    for (;;) {
      auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kAsTuple);
      // Past the limit the pipe is still drained, so that the child can end.
      keep(into, buf.data(), n, cut);
      if (ec) break;  // end of file, a read error or a cancel: keep what came
    }
  } catch (...) {
    // Keep what came, as after a read error.
    log::warning("reading a child's output stopped: " + log::current_exception_text());
  }
}

// What the pipe holds right now, without waiting for more; a writer that
// never stops is left once the limit is reached.
void read_what_is_there(std::optional<stream_descriptor>& pipe, std::string& into, bool& cut) {
  if (!pipe) return;
  asio::error_code ec;
  pipe->non_blocking(true, ec);
  std::array<char, 16384> buf;
  while (!ec) {
    const std::size_t n = pipe->read_some(asio::buffer(buf), ec);
    if (!keep(into, buf.data(), n, cut)) return;
  }
}

void read_what_is_there(Child& child, ChildOutput& output) {
  read_what_is_there(child.out(), output.out, output.out_cut);
  read_what_is_there(child.err(), output.err, output.err_cut);
}

Task<void> read_both(Child& child, ChildOutput& output) {
  co_await (read_to_end(child.out(), output.out, output.out_cut) &&
            read_to_end(child.err(), output.err, output.err_cut));
}

Task<bool> sleep_for(std::chrono::milliseconds duration) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  auto [ec] = co_await timer.async_wait(kAsTuple);
  co_return !ec;
}

// How long the pipes may stay open once the child itself has exited: a
// process it started in the background may hold them for good.
constexpr std::chrono::milliseconds kPipeGrace{1000};

Task<void> wait_then_grace(Child& child, std::optional<IoResult<ExitStatus>>& ended) {
  auto status = co_await child.wait();
  if (!status) co_return;  // cancelled, or failed: waited for again below
  ended = std::move(status);
  co_await sleep_for(kPipeGrace);
}

// The completion value of a branch must be default-constructible.
Task<std::optional<IoResult<ExitStatus>>> read_and_wait(Child& child, ChildOutput& output) {
  std::optional<IoResult<ExitStatus>> ended;
  auto first = co_await (read_both(child, output) || wait_then_grace(child, ended));
  if (first.index() == 1) {
    // The child is done; what still holds its pipes goes with its group.
    // A group that is gone already has nothing left to kill.
    if (child.leads_group()) (void)child.signal_group(SIGKILL);
    read_what_is_there(child, output);
  }
  if (!ended) ended = co_await child.wait();
  co_return ended;
}

Task<StopReason> stop_branch(std::chrono::milliseconds limit, StopSignal* stop) {
  if (limit.count() <= 0) {
    co_await stop->wait();
    co_return StopReason::Stopped;
  }
  if (!stop) {
    const bool expired = co_await sleep_for(limit);
    co_return expired ? StopReason::TimedOut : StopReason::None;
  }
  auto first = co_await (sleep_for(limit) || stop->wait());
  if (first.index() == 1) co_return StopReason::Stopped;
  // A timer that did not expire was cancelled with the whole collection.
  co_return std::get<0>(first) ? StopReason::TimedOut : StopReason::None;
}

Task<void> until_group_gone(const Child& child) {
  for (;;) {
    if (!child.group_alive()) co_return;
    const bool slept = co_await sleep_for(std::chrono::milliseconds(10));
    if (!slept) co_return;
  }
}

Task<IoResult<ChildOutput>> collect(Child& child, std::chrono::milliseconds limit, StopSignal* stop) {
  ChildOutput output;
  if (stop && stop->requested()) {
    output.stopped = StopReason::Stopped;
  } else {
    std::optional<IoResult<ExitStatus>> ended;
    if (limit.count() <= 0 && !stop) {
      ended = co_await read_and_wait(child, output);
    } else {
      auto first = co_await (read_and_wait(child, output) || stop_branch(limit, stop));
      if (first.index() == 0)
        ended = std::move(std::get<0>(first));
      else
        output.stopped = std::get<1>(first);
    }
    if (output.stopped == StopReason::None) {
      if (!ended) co_return fail(IoError::from_errno(ECANCELED));
      if (!*ended) co_return fail(ended->error());
      output.status = **ended;
      co_return output;
    }
  }

  // Failures to signal are ignored: the child may be gone already.
  if (child.leads_group())
    (void)child.signal_group(SIGKILL);
  else
    (void)child.signal(SIGKILL);
  CO_TRY(output.status, co_await child.wait());
  // A process outside the group may still hold a pipe: stop once the group
  // is gone and keep what the pipes hold by then.
  co_await (read_both(child, output) || until_group_gone(child));
  read_what_is_there(child, output);
  co_return output;
}

}  // namespace

Task<IoResult<ChildOutput>> collect_output(Child& child, std::chrono::milliseconds limit, StopSignal* stop) {
  // The collection races its branches with the awaitable operators.
  co_return co_await on_own_strand(collect(child, limit, stop));
}

}  // namespace stavel::base
