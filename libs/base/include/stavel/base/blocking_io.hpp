// File work on the blocking pool, with a failure for work that never finishes.
#pragma once

#include <type_traits>

#include "stavel/base/io_error.hpp"
#include "stavel/base/blocking.hpp"

namespace stavel::base {

// The error a file task gives when it does not run to its end.
IoError background_task_failed();

// Runs file work on the blocking pool; work that throws gives
// background_task_failed() rather than an exception.
template <class F>
Task<std::invoke_result_t<F>> blocking_io(F f) {
  try {
    co_return co_await on_blocking(std::move(f));
  } catch (...) {
    co_return fail(background_task_failed());
  }
}

}  // namespace stavel::base
