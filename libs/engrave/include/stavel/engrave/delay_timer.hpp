// A delay that the live preview and the folder watcher wait out: a steady
// timer in the program, a clock the test moves in the tests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

namespace stavel::engrave {

// Runs `job` after `delay`; what it returns cancels the job if it has not run.
using DelayTimer = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> job)>;

// A steady timer whose job runs on `executor`.
DelayTimer steady_delay_timer(asio::any_io_executor executor);

}  // namespace stavel::engrave
