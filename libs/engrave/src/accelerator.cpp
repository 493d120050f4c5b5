#include "stavel/engrave/accelerator.hpp"

#include <stdlib.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "stavel/base/blocking.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"
#include "warm_probe.hpp"

namespace stavel::engrave {

namespace {

constexpr std::string_view kWorkerScm = "worker.scm";

// Marks the worker's own collections (its warm-up) with four threads.
constexpr const char* kWorkerGcMarkers = "4";
// 260 bars (about 110 MB allocated) fit in this first heap without collecting; LilyPond's own makes 6.
constexpr const char* kWorkerInitialHeap = "256M";
// Grows the collector's finalizer table to 2^18 entries, room for what 260 bars add (about 130000).
constexpr const char* kWorkerFinalizerRoom = "140000";
constexpr std::size_t kMaxWorkers = 4;
constexpr std::size_t kMaxBlockedKeys = 16;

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

}  // namespace

struct Accelerator::Pool {
  struct Entry {
    std::string root;
    std::string key;
    std::shared_ptr<WarmCompiler> worker;
    // Started while `worker` serves its last request, so that the next one
    // does not wait for a LilyPond to start.
    std::shared_ptr<WarmCompiler> spare;
    void stop_all() {
      if (worker) worker->stop();
      if (spare) spare->stop();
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

std::shared_ptr<WarmCompiler> Accelerator::find_or_start_worker(const asio::any_io_executor& ex,
                                                                const std::string& root, const std::string& key,
                                                                base::ChildSpec spec) {
  std::lock_guard lock(pool_->mutex);
  auto& workers = pool_->workers;
  if (std::find(pool_->blocked.begin(), pool_->blocked.end(), key) != pool_->blocked.end()) return nullptr;

  const auto same = std::find_if(workers.begin(), workers.end(),
                                 [&](const Pool::Entry& e) { return base::same_path(e.root, root) && e.key == key; });
  if (same != workers.end()) {
    if (same->worker->usable()) {
      if (!same->spare && same->worker->retires_soon()) {
        same->spare = WarmCompiler::start(ex, spec, clock_);
        // An unused spare goes as an idle worker does.
        same->spare->arm_idle();
      }
      return same->worker;
    }
    same->worker->stop();
    std::shared_ptr<WarmCompiler> spare = std::move(same->spare);
    if (spare && spare->usable()) {
      same->worker = std::move(spare);
      return same->worker;
    }
    if (spare) spare->stop();
    workers.erase(same);
  }

  if (workers.size() >= kMaxWorkers) {
    const auto idle =
        std::find_if(workers.begin(), workers.end(), [](const Pool::Entry& e) { return !e.worker->awaiting_reply(); });
    if (idle == workers.end()) return nullptr;
    idle->stop_all();
    workers.erase(idle);
  }

  auto worker = WarmCompiler::start(ex, std::move(spec), clock_);
  workers.push_back({root, key, worker});
  return worker;
}

bool Accelerator::worth_stopping(const WarmCompiler& worker) const { return worker.worth_stopping(); }

void Accelerator::cancel_request(WarmCompiler& worker) { worker.cancel_request(); }

Task<Result<WarmRun, WarmFailure>> Accelerator::warm_request(std::shared_ptr<WarmCompiler> worker, std::string input,
                                                             std::string work_folder, std::uint64_t timeout_ms,
                                                             std::function<bool()> cancelled) {
  auto run = WarmCompiler::request(std::move(worker), std::move(input), std::move(work_folder), timeout_ms,
                                   std::move(cancelled));
  co_return co_await std::move(run);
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

}  // namespace stavel::engrave
