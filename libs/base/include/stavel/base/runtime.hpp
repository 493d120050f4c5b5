// The asynchronous run time: coroutine tasks on a worker pool, and a separate
// pool for blocking file-system work. Headers that only declare tasks include
// task.hpp; those that await blocking calls, blocking.hpp.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "stavel/base/blocking.hpp"
#include "stavel/base/task.hpp"

namespace stavel::base {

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
        if (e)
          promise->set_exception(e);
        else
          promise->set_value(std::move(*v));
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
