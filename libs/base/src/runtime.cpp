#include "stavel/base/runtime.hpp"

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

namespace stavel::base {
namespace {
// Process-wide pool for calls that block.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(16);
  return pool;
}
}  // namespace

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

namespace detail {
namespace {
std::mutex jobs_mutex;
std::condition_variable jobs_done;
std::size_t jobs_running = 0;

void blocking_job_finished() {
  std::lock_guard lock(jobs_mutex);
  if (--jobs_running == 0) jobs_done.notify_all();
}
}  // namespace

void post_blocking(std::unique_ptr<BlockingWork> work) {
  {
    std::lock_guard lock(jobs_mutex);
    ++jobs_running;
  }
  asio::post(blocking_pool(), [work = std::move(work)]() mutable {
    work->run();
    // The job, with the caller's handler if it never ran, goes before it counts as done.
    work.reset();
    blocking_job_finished();
  });
}

namespace {
void wait_for_blocking_jobs() {
  std::unique_lock lock(jobs_mutex);
  jobs_done.wait(lock, [] { return jobs_running == 0; });
}
}  // namespace
}  // namespace detail

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // A blocking job still running posts into this context when it ends.
  detail::wait_for_blocking_jobs();
}

}  // namespace stavel::base
