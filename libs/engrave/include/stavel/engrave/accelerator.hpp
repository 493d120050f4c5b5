// Acceleration of previews: whether the installed LilyPond qualifies for our
// runtime Scheme files, the glyph cache of ordinary runs, and a small pool of
// warm LilyPond workers. Everything here is only a speed-up: any failure
// sends the compile back to an ordinary run.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/process.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/engrave/scheme_literal.hpp"
#include "stavel/engrave/warm_compiler.hpp"

namespace stavel::engrave {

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
  // One request on a worker: its outputs land in `work_folder`. A failure
  // has its kind and the text that tells why. When `cancelled` says so before
  // the request is sent, it is not sent ("Warm request cancelled").
  Task<Result<WarmRun, WarmFailure>> warm_request(std::shared_ptr<WarmCompiler> worker, std::string input,
                                                  std::string work_folder, std::uint64_t timeout_ms,
                                                  std::function<bool()> cancelled = {});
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

  std::optional<std::string> runtime_folder_;
  std::shared_ptr<const SharedSearchPath> search_path_;
  Clock clock_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace stavel::engrave
