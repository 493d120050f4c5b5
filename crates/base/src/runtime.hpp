// The asynchronous run time: coroutine tasks on a worker pool, and a separate
// pool for blocking file-system work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace stavel {

template <class T>
using Task = asio::awaitable<T>;

// Process-wide pool for calls that block (directory reads, file copies, waits).
asio::thread_pool& blocking_pool();

namespace detail {
// The callable travels as a coroutine parameter, never as a lambda temporary
// inside a co_await: g++ 12 destroys such temporaries twice.
template <class F>
Task<std::optional<std::invoke_result_t<F>>> call_for_value(F f) {
  co_return std::optional<std::invoke_result_t<F>>(f());
}
template <class F>
Task<void> call_for_effect(F f) {
  f();
  co_return;
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// An exception escaping `f` reaches the caller.
template <class F>
Task<std::invoke_result_t<F>> on_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto job = detail::call_for_effect(std::move(f));
    co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  } else {
    // The completion needs a default-constructible value.
    auto job = detail::call_for_value(std::move(f));
    std::optional<R> out = co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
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

}  // namespace stavel
