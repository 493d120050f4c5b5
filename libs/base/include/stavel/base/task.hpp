// A coroutine task of the run time, without the run time itself: headers that
// only declare coroutines include this, not the thread pools.
#pragma once

#include <asio/awaitable.hpp>

namespace stavel::base {

template <class T>
using Task = asio::awaitable<T>;

}  // namespace stavel::base

namespace stavel {
using base::Task;
}  // namespace stavel
