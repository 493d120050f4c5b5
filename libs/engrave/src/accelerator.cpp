#include "stavel/engrave/accelerator.hpp"
#include "stavel/base/log.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <deque>
#include <system_error>
#include <thread>
#include <tuple>

#include "stavel/base/blocking.hpp"
#include "stavel/base/digest.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {

namespace {

using namespace std::chrono_literals;
using Reply = WarmCompiler::Reply;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kStopped = "Warm compiler stopped";
constexpr std::string_view kTimedOut = "Warm compiler timed out";
constexpr std::string_view kExited = "Warm compiler exited. ";
constexpr std::string_view kInvalid = "Invalid warm compiler response";
constexpr std::string_view kUnsupported = "Unsupported warm compiler";
constexpr std::string_view kFailed = "Warm compiler failed: ";
constexpr std::string_view kCancelled = "Warm request cancelled";

constexpr std::string_view kWorkerScm = "worker.scm";
constexpr std::string_view kGlyphCacheScm = "glyph-cache.scm";
constexpr std::string_view kProbeExpression =
    "(begin (display (lilypond-version)) (newline) (display (search-path %load-path \"lily/output-svg.scm\")) "
    "(newline) (primitive-exit 0))";

// Marks the worker's own collections (its warm-up) with four threads.
constexpr const char* kWorkerGcMarkers = "4";
// 260 bars (about 110 MB allocated) fit in this first heap without collecting; LilyPond's own makes 6.
constexpr const char* kWorkerInitialHeap = "256M";
// Grows the collector's finalizer table to 2^18 entries, room for what 260 bars add (about 130000).
constexpr const char* kWorkerFinalizerRoom = "140000";
constexpr std::size_t kMaxWorkers = 4;
constexpr std::size_t kMaxBlockedKeys = 16;
constexpr std::uint32_t kMaxRequests = 32;
constexpr auto kMaxAge = 300s;
// A worker this close to its age limit gets its replacement started.
constexpr auto kRetireLead = 60s;
constexpr auto kReadyTimeout = 10s;
constexpr auto kIdleTime = 60s;
// A request expected to end this soon is let finish rather than cancelled.
constexpr auto kCancelMargin = 200ms;
constexpr auto kProbeLimit = 5000ms;
constexpr std::size_t kProbeOutputLimit = 16384;
constexpr std::size_t kReplyUnits = 100;
// Every UTF-16 unit of a decoded line takes at most 3 bytes, so a line of
// more bytes than this (carriage returns at its end aside) is too long.
constexpr std::size_t kReplyBytes = 3 * kReplyUnits;
constexpr std::size_t kStderrTail = 8192;
// Longer limits are as good as none, and would overflow the timer's clock.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t(1) << 40;

// The LilyPond builds that runtime/glyph-cache.scm and runtime/worker.scm
// were written and tested against: the version the build reports and the
// SHA-256 of its lily/output-svg.scm, which the glyph cache reaches into.
struct QualifiedBuild {
  std::string_view version;
  std::string_view output_svg_sha256;
};
constexpr QualifiedBuild kQualifiedBuilds[] = {
    {"2.24.1", "74ee2e3fb9023869adeb688801bbfc9549bdf5ab66593344618836ff20652193"},  // Debian 12
};

const QualifiedBuild* qualified_build(std::string_view version) {
  for (const QualifiedBuild& build : kQualifiedBuilds)
    if (build.version == version) return &build;
  return nullptr;
}

// What the probe found: LilyPond's version and its lily/output-svg.scm.
struct WarmProbe {
  std::string version;
  std::string output_svg;
};

// The tests read these lines: when a worker started, became ready, was sent
// a request and answered it.
void trace_worker(pid_t pid, const std::string& what) {
  base::log::trace("trace: warm worker " + std::to_string(pid) + " " + what);
}

Reply failure_reply(std::string_view text) { return fail(std::string(text)); }
Result<WarmRun> run_failure(std::string_view text) { return fail(std::string(text)); }

// Unicode white space (U+0085 included) and U+FEFF off both ends.
std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kNextLine = "\xC2\x85";
  for (;;) {
    std::string_view trimmed = base::trim_blanks(text);
    if (trimmed.starts_with(kNextLine)) trimmed.remove_prefix(kNextLine.size());
    if (trimmed.ends_with(kNextLine)) trimmed.remove_suffix(kNextLine.size());
    if (trimmed.size() == text.size()) return trimmed;
    text = trimmed;
  }
}

std::optional<WarmProbe> parse_probe(const base::ChildOutput& output) {
  if (output.stopped != base::StopReason::None || !output.status.success()) return std::nullopt;
  if (output.out.size() > kProbeOutputLimit || output.err.size() > kProbeOutputLimit) return std::nullopt;
  const std::string text = base::lossy_utf8(output.out);
  std::string_view rest = trim_white(text);
  const std::size_t end_of_first = rest.find('\n');
  if (end_of_first == std::string_view::npos) return std::nullopt;  // no second line
  std::string_view first = rest.substr(0, end_of_first);
  if (first.ends_with('\r')) first.remove_suffix(1);
  rest.remove_prefix(end_of_first + 1);
  std::string_view second = rest.substr(0, rest.find('\n'));
  if (second.size() < rest.size() && second.ends_with('\r')) second.remove_suffix(1);
  if (!qualified_build(first)) return std::nullopt;
  return WarmProbe{std::string(first), std::string(second)};
}

Task<std::optional<WarmProbe>> warm_probe(std::string program, std::string runtime_folder, std::string search_path) {
  const auto ex = co_await asio::this_coro::executor;
  base::ChildSpec spec;
  spec.program = program;
  spec.args = {"--loglevel=ERROR", "-e", std::string(kProbeExpression)};
  spec.env = co_await lilypond_child_environment(program, search_path);
  spec.new_process_group = true;
  SandboxPlan plan;
  const Sandboxed boxed = co_await sandboxed(std::move(spec), search_path, std::move(plan));
  auto child = base::Child::spawn(ex, boxed.spec);
  if (!child) co_return std::nullopt;
  auto output = co_await base::collect_output(*child, kProbeLimit, nullptr);
  if (!output) co_return std::nullopt;
  std::optional<WarmProbe> probe = parse_probe(*output);
  if (!probe) co_return std::nullopt;
  const std::string glyph_cache = base::join_path(runtime_folder, kGlyphCacheScm);
  const bool present = co_await base::on_blocking([&glyph_cache] {
    struct stat st;
    return stat(glyph_cache.c_str(), &st) == 0;
  });
  if (!present) co_return std::nullopt;
  co_return probe;
}

// The program's identity with the search path: a new key means a new probe.
std::optional<std::string> probe_key_of(const std::string& program, const std::string& search_path) {
  char* resolved = realpath(program.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  const std::string canonical(resolved);
  free(resolved);
  struct stat st;
  if (stat(canonical.c_str(), &st) != 0) return std::nullopt;
  const double mtime_ms = double(st.st_mtim.tv_sec) * 1000.0 + double(st.st_mtim.tv_nsec) / 1e6;
  Json key = Json::array();
  key.push_back(base::lossy_utf8(canonical));
  key.push_back(std::uint64_t(st.st_size));
  if (std::isfinite(mtime_ms))
    key.push_back(std::max(mtime_ms, 0.0));
  else
    key.push_back(nullptr);
  key.push_back(search_path);
  return base::compact_json(key);
}

bool digest_matches(const WarmProbe& probe) {
  const QualifiedBuild* build = qualified_build(probe.version);
  if (!build) return false;
  auto bytes = base::read_file_bytes(probe.output_svg);
  return bytes && base::sha256_hex(*bytes) == build->output_svg_sha256;
}

std::string worker_key(const std::string& probe_key, const std::vector<std::string>& args) {
  Json key = Json::array();
  key.push_back(probe_key);
  key.push_back(args);
  return base::compact_json(key);
}

// The folder the worker starts in: the root's folder.
std::string worker_folder(std::string_view root) {
  const auto parent = base::parent_path(root);
  if (!parent) return "/";
  return parent->empty() ? "." : *parent;
}

// Guile's collector sees one processor here and marks alone; a request's
// process, forked from the worker, collects only when its allocation or its
// finalizers outgrow what the worker set up (runtime/README.md). The user's
// own values are passed on instead, as the child's environment leaves them out.
void add_worker_gc_settings(std::vector<base::EnvChange>& env) {
  const auto set = [&env](const char* name, const char* value) {
    const char* given = std::getenv(name);
    env.push_back({name, std::string(given ? given : value)});
  };
  set("GC_MARKERS", kWorkerGcMarkers);
  set("GC_INITIAL_HEAP_SIZE", kWorkerInitialHeap);
  set("STAVEL_FINALIZER_ROOM", kWorkerFinalizerRoom);
}

std::string request_line(std::uint32_t n, const std::string& input, const std::string& work_folder) {
  return "(" + std::to_string(n) + " " + scheme_string_literal(base::lossy_utf8(input)) + " " +
         scheme_string_literal(base::lossy_utf8(work_folder)) + ")\n";
}

// "DONE n 0" or "DONE n 1", and nothing else.
std::optional<int> reply_exit_code(std::string_view line, std::uint32_t n) {
  const std::string prefix = "DONE " + std::to_string(n) + " ";
  if (line.size() != prefix.size() + 1 || !line.starts_with(prefix)) return std::nullopt;
  if (line.back() == '0') return 0;
  if (line.back() == '1') return 1;
  return std::nullopt;
}

std::string error_text(const asio::error_code& ec) {
  return ec.category() == asio::system_category() ? base::IoError::from_errno(ec.value()).text : ec.message();
}

Task<std::optional<Reply>> first_reply(Result<base::Oneshot<Reply>::Receiver> armed) {
  if (!armed) co_return failure_reply(armed.error());
  std::optional<Reply> got = co_await armed->wait();
  if (!got) co_return failure_reply(kStopped);
  co_return got;
}

}  // namespace

// Serialises the writers of one pipe across their awaited writes: a channel
// with room for one token is the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}
  Task<void> lock() {
    const asio::error_code none;
    co_await slot_.async_send(none, true, kAsTuple);
  }
  void unlock() {
    slot_.try_receive([](asio::error_code, bool) {});
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// ---- WarmCompiler ----

WarmCompiler::WarmCompiler(asio::any_io_executor ex, Clock::time_point created)
    : ex_(std::move(ex)),
      created_(created),
      stdin_lock_(std::make_shared<AsyncMutex>(ex_)),
      request_lock_(std::make_shared<AsyncMutex>(ex_)) {}

WarmCompiler::~WarmCompiler() {
  // Only when the run time goes first is a running worker let go of.
  // A failed kill means the group is gone already.
  if (pid_ > 0 && process_ && !process_->exit_status()) (void)process_->signal_group(SIGKILL);
}

std::optional<std::string> WarmCompiler::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::uint32_t WarmCompiler::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool WarmCompiler::request_timed_out() const {
  std::lock_guard lock(mutex_);
  return request_timed_out_;
}

bool WarmCompiler::ended_after_serving() const {
  std::lock_guard lock(mutex_);
  return requests_ > 1 && failure_ && failure_->starts_with(kExited);
}

void WarmCompiler::fail(std::string_view text) {
  std::lock_guard lock(mutex_);
  fail_locked(text);
}

void WarmCompiler::fail_locked(std::string_view text) {
  if (failure_) return;
  failure_ = std::string(text);
  cancel_idle_locked();
  // A group id of 0 or less would reach our own group.
  // A failed kill means the group is gone already.
  if (pid_ > 0 && process_) (void)process_->signal_group(SIGKILL);
  serving_.reset();
  if (reply_) {
    Slot slot = std::move(*reply_);
    reply_.reset();
    slot.timeout.timer->cancel();
    slot.sender.send(failure_reply(text));
  }
}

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

Result<base::Oneshot<Reply>::Receiver> WarmCompiler::arm_timeout(std::chrono::nanoseconds after) {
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
    if (idle_ && idle_->id == id) fail_locked(kStopped);
  } else if (reply_ && reply_->timeout.id == id) {
    if (!failure_) request_timed_out_ = serving_.has_value();
    fail_locked(kTimedOut);
  }
}

bool WarmCompiler::take_line(std::string_view bytes) {
  std::string line = base::lossy_utf8(bytes);
  std::lock_guard lock(mutex_);
  if (!reply_ || base::utf16_length(line) > kReplyUnits) {
    fail_locked(kInvalid);
    return false;
  }
  Slot slot = std::move(*reply_);
  reply_.reset();
  slot.timeout.timer->cancel();
  slot.sender.send(Reply(std::move(line)));
  return true;
}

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
      if (c == '\r') {
        ++carriage_returns;
        continue;
      }
      if (line.size() + carriage_returns + 1 > kReplyBytes) {
        if (auto worker = weak.lock()) worker->fail(kInvalid);
        return;
      }
      line.append(carriage_returns, '\r');
      carriage_returns = 0;
      line += c;
    }
  }
  if (started) deliver();
}

Task<void> WarmCompiler::watch_exit(std::shared_ptr<WarmCompiler> self) {
  std::string tail;
  std::optional<asio::posix::stream_descriptor>& err = self->process_->err();
  if (err) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await err->async_read_some(asio::buffer(buf), kAsTuple);
      tail.append(buf.data(), n);
      if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
      if (ec) break;
    }
  }
  auto ended = co_await self->process_->wait();
  (void)ended;
  std::string text(kExited);
  text += base::lossy_utf8(tail);
  self->fail(text);
  // Reaped now, not when the pool lets go of the worker, which can be much
  // later; without a process nothing can signal a pid that was reused.
  std::optional<base::Child> exited;
  {
    std::lock_guard lock(self->mutex_);
    exited.emplace(std::move(*self->process_));
    self->process_.reset();
  }
}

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

// ---- Accelerator ----

struct Accelerator::Pool {
  struct Entry {
    std::string root;
    std::string key;
    std::shared_ptr<WarmCompiler> worker;
    // Started while `worker` serves its last request, so that the next one
    // does not wait for a LilyPond to start.
    std::shared_ptr<WarmCompiler> spare;
    void stop_all() {
      if (worker) worker->fail(kStopped);
      if (spare) spare->fail(kStopped);
    }
  };
  std::mutex mutex;
  std::vector<Entry> workers;       // in the order they were started
  std::deque<std::string> blocked;  // oldest first
  // The one probe kept: its key and its shared result.
  std::string probe_key;
  std::shared_ptr<base::SharedResult<WarmProbe>> probe;
};

Accelerator::Accelerator(std::optional<std::string> runtime_folder, std::shared_ptr<const SharedSearchPath> search_path,
                         Clock clock)
    : runtime_folder_(std::move(runtime_folder)),
      search_path_(std::move(search_path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      pool_(std::make_unique<Pool>()) {}

Accelerator::~Accelerator() { shutdown(); }

Task<std::optional<std::string>> Accelerator::qualify(std::string program) {
  if (!runtime_folder_) co_return std::nullopt;
  const std::string search = search_path_->get();
  std::optional<std::string> key;
  try {
    key = co_await base::on_blocking([&] { return probe_key_of(program, search); });
  } catch (...) {
    // Not qualified: the compile runs ordinarily.
    base::log::warning("LilyPond's identity could not be read: " + base::log::current_exception_text());
  }
  if (!key) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::SharedResult<WarmProbe>> probe;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->probe || pool_->probe_key != *key) {
      pool_->probe_key = *key;
      pool_->probe = base::SharedResult<WarmProbe>::start(ex, warm_probe(program, *runtime_folder_, search));
    }
    probe = pool_->probe;
  }
  const std::optional<WarmProbe> found = co_await probe->wait();
  if (!found) co_return std::nullopt;
  bool matches = false;
  try {
    matches = co_await base::on_blocking([&] { return digest_matches(*found); });
  } catch (...) {
    base::log::warning("LilyPond's digest could not be checked: " + base::log::current_exception_text());
  }
  if (!matches) co_return std::nullopt;
  co_return key;
}

std::vector<std::string> Accelerator::glyph_cache_args() const {
  const std::string path = base::join_path(runtime_folder_.value_or(""), kGlyphCacheScm);
  return {"-e", "(load " + scheme_string_literal(base::lossy_utf8(path)) + ")"};
}

Task<std::shared_ptr<WarmCompiler>> Accelerator::spawn_warm_compiler(std::string root, std::string probe_key,
                                                                     std::string program, std::vector<std::string> args,
                                                                     SandboxPlan sandbox) {
  if (!runtime_folder_) co_return nullptr;
  // A worker reads only what its sandbox binds: other files to read, or
  // another folder to write, need another worker.
  std::vector<std::string> keyed = args;
  keyed.push_back("--");
  for (const auto& folder : sandbox.writable) keyed.push_back(folder);
  keyed.push_back("--");
  for (const auto& path : sandbox.readable) keyed.push_back(path);
  const std::string key = worker_key(probe_key, keyed);
  const std::string search = search_path_->get();
  base::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.args.push_back("-e");
  spec.args.push_back("(load " +
                      scheme_string_literal(base::lossy_utf8(base::join_path(*runtime_folder_, kWorkerScm))) + ")");
  spec.cwd = worker_folder(root);
  spec.env = co_await lilypond_child_environment(program, search);
  add_worker_gc_settings(spec.env);
  spec.stdin_mode = base::Stdio::Pipe;
  spec.stdout_mode = base::Stdio::Null;
  spec.stderr_mode = base::Stdio::Pipe;
  spec.new_process_group = true;
  spec.kill_on_drop = false;  // failing the worker kills its group; the reaper collects it
  sandbox.readable.push_back(*runtime_folder_);
  sandbox.readable.push_back(*spec.cwd);
  // The filter's descriptor lives until the worker has been spawned.
  Sandboxed boxed = co_await sandboxed(std::move(spec), search, std::move(sandbox));
  const auto ex = co_await asio::this_coro::executor;
  co_return find_or_start_worker(ex, root, key, std::move(boxed.spec));
}

bool Accelerator::retires_soon(const WarmCompiler& worker) const {
  std::lock_guard lock(worker.mutex_);
  return worker.requests_ + 1 >= kMaxRequests || clock_() - worker.created_ + kRetireLead > kMaxAge;
}

bool Accelerator::usable(const WarmCompiler& worker) const {
  std::lock_guard lock(worker.mutex_);
  return !worker.failure_ && worker.requests_ < kMaxRequests && clock_() - worker.created_ <= kMaxAge;
}

std::shared_ptr<WarmCompiler> Accelerator::find_or_start_worker(const asio::any_io_executor& ex,
                                                                const std::string& root, const std::string& key,
                                                                base::ChildSpec spec) {
  std::lock_guard lock(pool_->mutex);
  auto& workers = pool_->workers;
  if (std::find(pool_->blocked.begin(), pool_->blocked.end(), key) != pool_->blocked.end()) return nullptr;

  const auto same = std::find_if(workers.begin(), workers.end(),
                                 [&](const Pool::Entry& e) { return base::same_path(e.root, root) && e.key == key; });
  if (same != workers.end()) {
    if (usable(*same->worker)) {
      if (!same->spare && retires_soon(*same->worker)) {
        same->spare = start_worker(ex, spec);
        // An unused spare goes as an idle worker does.
        same->spare->arm_idle();
      }
      return same->worker;
    }
    same->worker->fail(kStopped);
    std::shared_ptr<WarmCompiler> spare = std::move(same->spare);
    if (spare && usable(*spare)) {
      same->worker = std::move(spare);
      return same->worker;
    }
    if (spare) spare->fail(kStopped);
    workers.erase(same);
  }

  if (workers.size() >= kMaxWorkers) {
    const auto idle = std::find_if(workers.begin(), workers.end(), [](const Pool::Entry& e) {
      std::lock_guard worker_lock(e.worker->mutex_);
      return !e.worker->reply_;
    });
    if (idle == workers.end()) return nullptr;
    idle->stop_all();
    workers.erase(idle);
  }

  auto worker = start_worker(ex, std::move(spec));
  workers.push_back({root, key, worker});
  return worker;
}

std::shared_ptr<WarmCompiler> Accelerator::start_worker(const asio::any_io_executor& ex, base::ChildSpec spec) {
  // A worker that dies leaves a pipe without a reader; writing to it must
  // fail, not end the application.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

  std::shared_ptr<WarmCompiler> worker(new WarmCompiler(ex, clock_()));
  auto replies = base::cloexec_pipe();
  if (!replies) {
    worker->failure_ = replies.error().text;
  } else {
    spec.inherit.push_back(base::InheritedFd{3, replies->write.get()});
    auto child = base::Child::spawn(ex, spec);
    replies->write.reset();
    if (!child) {
      worker->failure_ = child.error().text;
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
  worker->ready_ = base::SharedResult<Reply>::start(ex, ready_line(worker, worker->arm_timeout(kReadyTimeout)));
  if (!worker->process_) return worker;

  try {
    std::thread(&WarmCompiler::read_replies, std::weak_ptr<WarmCompiler>(worker), std::move(replies->read)).detach();
  } catch (const std::system_error& e) {
    worker->fail(e.code().message());
  }
  asio::co_spawn(ex, WarmCompiler::watch_exit(worker), asio::detached);
  return worker;
}

Task<std::optional<WarmCompiler::Reply>> Accelerator::ready_line(
    std::weak_ptr<WarmCompiler> weak, Result<base::Oneshot<WarmCompiler::Reply>::Receiver> armed) {
  std::optional<WarmCompiler::Reply> got = co_await first_reply(std::move(armed));
  if (auto worker = weak.lock(); worker && got && got->ok()) trace_worker(worker->pid_, "ready");
  co_return got;
}

bool Accelerator::worth_stopping(const WarmCompiler& worker) const {
  const auto now = clock_();
  std::lock_guard lock(worker.mutex_);
  if (worker.failure_) return false;
  if (!worker.request_started_ || !worker.last_request_) return true;
  const auto left = *worker.last_request_ - (now - *worker.request_started_);
  return left < std::chrono::steady_clock::duration::zero() || left > kCancelMargin;
}

void Accelerator::cancel_request(WarmCompiler& worker) {
  std::string line;
  {
    std::lock_guard lock(worker.mutex_);
    if (worker.failure_ || !worker.serving_) return;
    line = "(cancel " + std::to_string(*worker.serving_) + ")\n";
  }
  // Written in the background: the caller may hold locks. A cancel that
  // comes after its answer is ignored by the worker.
  asio::co_spawn(
      worker.ex_,
      [](std::shared_ptr<WarmCompiler> self, std::string text) -> Task<void> {
        if (auto error = co_await self->write_request(std::move(text))) self->fail(*error);
      }(worker.shared_from_this(), std::move(line)),
      asio::detached);
}

Task<Result<WarmRun>> Accelerator::warm_request(std::shared_ptr<WarmCompiler> worker, std::string input,
                                                std::string work_folder, std::uint64_t timeout_ms,
                                                std::function<bool()> cancelled) {
  std::shared_ptr<base::SharedResult<Reply>> ready;
  {
    std::lock_guard lock(worker->mutex_);
    worker->cancel_idle_locked();
    ready = worker->ready_;
  }
  if (!ready) co_return run_failure(kStopped);
  const std::optional<Reply> first = co_await ready->wait();
  if (!first) co_return run_failure(kStopped);
  if (!first->ok()) co_return run_failure(first->error());
  if (first->value() != "READY") co_return run_failure(kUnsupported);

  const std::shared_ptr<AsyncMutex> turn = worker->request_lock_;
  co_await turn->lock();
  struct Release {
    AsyncMutex& lock;
    ~Release() { lock.unlock(); }
  } release{*turn};

  std::uint32_t n = 0;
  {
    const auto now = clock_();
    std::lock_guard lock(worker->mutex_);
    // Asked under the worker's lock: a cancel after this finds the request
    // in flight (cancel_request) and tells the worker.
    if (cancelled && cancelled()) {
      worker->arm_idle_locked();
      co_return run_failure(kCancelled);
    }
    n = ++worker->requests_;
    worker->request_started_ = now;
    worker->serving_ = n;
  }
  auto armed = worker->arm_timeout(std::chrono::milliseconds(std::min(timeout_ms, kLongestLimitMs)));
  if (!armed) co_return run_failure(armed.error());
  std::string line = request_line(n, input, work_folder);
  const std::optional<std::string> write_error = co_await worker->write_request(std::move(line));
  if (write_error)
    worker->fail(*write_error);
  else
    trace_worker(worker->pid_, "sent request " + std::to_string(n));

  const std::optional<Reply> reply = co_await armed->wait();
  {
    std::lock_guard lock(worker->mutex_);
    worker->serving_.reset();
  }
  if (!reply) co_return run_failure(kStopped);
  if (!reply->ok()) co_return run_failure(reply->error());
  const std::optional<int> exit_code = reply_exit_code(reply->value(), n);
  if (!exit_code) co_return run_failure(std::string(kFailed) + reply->value());
  trace_worker(worker->pid_, "answered request " + std::to_string(n));
  {
    const auto now = clock_();
    std::lock_guard lock(worker->mutex_);
    if (worker->request_started_) worker->last_request_ = now - *worker->request_started_;
    worker->request_started_.reset();
  }

  WarmRun run = co_await read_warm_logs(std::move(work_folder));
  worker->arm_idle();
  run.exit_code = *exit_code;
  co_return std::move(run);
}

Task<WarmRun> read_warm_logs(std::string work_folder) {
  WarmRun run;
  run.stdout_text = co_await read_text_or_empty(base::join_path(work_folder, "worker.stdout"));
  run.stderr_text = co_await read_log_or_empty(base::join_path(work_folder, "worker.stderr"));
  co_return run;
}

void Accelerator::block_warm_key(const std::string& root, const std::shared_ptr<WarmCompiler>& worker) {
  Pool::Entry stopped;
  {
    std::lock_guard lock(pool_->mutex);
    auto& workers = pool_->workers;
    const auto entry = std::find_if(workers.begin(), workers.end(), [&](const Pool::Entry& e) {
      return base::same_path(e.root, root) && e.worker == worker;
    });
    if (entry == workers.end()) return;
    auto& blocked = pool_->blocked;
    if (std::find(blocked.begin(), blocked.end(), entry->key) == blocked.end()) blocked.push_back(entry->key);
    if (blocked.size() > kMaxBlockedKeys) blocked.pop_front();
    // The entry itself goes, even when an older one of the root precedes it.
    stopped = std::move(*entry);
    workers.erase(entry);
  }
  stopped.stop_all();
}

void Accelerator::stop_warm_compiler(const std::string& root, const WarmCompiler* only) {
  Pool::Entry stopped;
  {
    std::lock_guard lock(pool_->mutex);
    auto& workers = pool_->workers;
    const auto entry = std::find_if(workers.begin(), workers.end(),
                                    [&](const Pool::Entry& e) { return base::same_path(e.root, root); });
    if (entry == workers.end() || (only && entry->worker.get() != only)) return;
    stopped = std::move(*entry);
    workers.erase(entry);
  }
  stopped.stop_all();
}

void Accelerator::shutdown() {
  std::vector<Pool::Entry> taken;
  {
    std::lock_guard lock(pool_->mutex);
    taken.swap(pool_->workers);
  }
  for (auto& entry : taken) entry.stop_all();
}

std::string scheme_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> scheme_string_value(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= literal.size()) return std::nullopt;
      switch (literal[++i]) {
        case '\\': c = '\\'; break;
        case '"': c = '"'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        default: return std::nullopt;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace stavel::engrave
