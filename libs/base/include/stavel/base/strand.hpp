// Running a task on a strand of its own.
//
// Asio 1.22's awaitable operators (`a || b`, `a && b`) are not safe when their
// branches complete on different threads of a pool: a branch that finishes
// frees its cancellation handler while the group emits cancellation to it
// from another thread. Work that uses them runs through `on_own_strand`, which
// keeps every branch of it on one thread at a time.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "stavel/base/task.hpp"

namespace stavel::base {

template <class T>
Task<T> on_own_strand(Task<T> task) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    auto spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_await std::move(spawned);
  } else {
    // The spawned task's completion needs a default-constructible value.
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
    Task<std::optional<T>> wrapped = wrap(std::move(task));
    auto spawned = asio::co_spawn(strand, std::move(wrapped), asio::use_awaitable);
    std::optional<T> value = co_await std::move(spawned);
    co_return std::move(*value);
  }
}

}  // namespace stavel::base
