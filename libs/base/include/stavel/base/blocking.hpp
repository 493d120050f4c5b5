// Blocking calls (directory reads, file copies, waits) awaited from a task:
// they run on a process-wide pool that this header does not need to see.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "stavel/base/task.hpp"

namespace stavel::base {

namespace detail {
// One call for the blocking pool; it posts its own result back.
struct BlockingWork {
  virtual ~BlockingWork() = default;
  virtual void run() = 0;
};

// Counts the job as running and runs it on the pool. A job holds its caller's
// executor until it has posted the result back; a Runtime waits for such jobs
// before its context goes.
void post_blocking(std::unique_ptr<BlockingWork> work);

template <class R, class F, class Handler>
struct BlockingJob final : BlockingWork {
  BlockingJob(F f, Handler handler) : f(std::move(f)), handler(std::move(handler)) {}
  F f;
  Handler handler;

  void run() override {
    std::exception_ptr error;
    std::optional<R> value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }
};

// Awaits f() on the blocking pool; an empty optional never comes back.
template <class R, class F>
auto blocking_call(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, F f) {
        using Job = BlockingJob<R, F, decltype(handler)>;
        post_blocking(std::make_unique<Job>(std::move(f), std::move(handler)));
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

}  // namespace stavel::base
