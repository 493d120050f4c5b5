// The asynchronous run time: coroutine tasks on a worker pool, and a separate
// pool for blocking file-system work.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "stavel/base/task.hpp"

namespace stavel::base {

// Process-wide pool for calls that block (directory reads, file copies, waits).
asio::thread_pool& blocking_pool();

namespace detail {
// A job on the blocking pool holds its caller's executor until it has posted
// the result back; a Runtime waits for such jobs before its context goes.
void blocking_job_started();
void blocking_job_finished();
void wait_for_blocking_jobs();

template <class R, class F, class Handler>
struct BlockingJob {
  F f;
  Handler handler;
};

template <class R, class F, class Handler>
void run_blocking_job(std::unique_ptr<BlockingJob<R, F, Handler>> job) {
  std::exception_ptr error;
  std::optional<R> value;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      job->f();
      value.emplace();
    } else {
      value.emplace(job->f());
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    auto executor = asio::get_associated_executor(job->handler);
    asio::post(executor, [handler = std::move(job->handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }
  job.reset();
  blocking_job_finished();
}

// Awaits f() on the blocking pool; an empty optional never comes back.
template <class R, class F>
auto blocking_call(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, F f) {
        using Job = BlockingJob<R, F, decltype(handler)>;
        blocking_job_started();
        auto job = std::make_unique<Job>(Job{std::move(f), std::move(handler)});
        asio::post(blocking_pool(), [job = std::move(job)]() mutable { run_blocking_job(std::move(job)); });
      },
      asio::use_awaitable, std::move(f));
}

struct Nothing {};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// An exception escaping `f` reaches the caller.
template <class F>
Task<std::invoke_result_t<F>> on_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto call = detail::blocking_call<detail::Nothing>(std::move(f));
    co_await std::move(call);
  } else {
    auto call = detail::blocking_call<R>(std::move(f));
    std::optional<R> out = co_await std::move(call);
    co_return std::move(*out);
  }
}

// An io_context served by its own worker threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Starts a task; its result arrives through the future.
  template <class T>
  std::future<T> spawn(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(io_, std::move(task), asio::use_future);
    } else {
      // The future's completion needs a default-constructible value.
      auto promise = std::make_shared<std::promise<T>>();
      auto future = promise->get_future();
      auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
      asio::co_spawn(io_, wrapped(std::move(task)), [promise](std::exception_ptr e, std::optional<T> v) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(*v));
      });
      return future;
    }
  }

  // Runs a task to its end from a thread outside the run time.
  template <class T>
  T block_on(Task<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace stavel::base
