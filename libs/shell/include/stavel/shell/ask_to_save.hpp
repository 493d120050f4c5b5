// The unsaved-changes prompt: "Save" has the page save everything and waits
// for the page to report that nothing is unsaved any more.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "stavel/shell/dialogs.hpp"
#include "stavel/base/task.hpp"

namespace stavel::shell {

AlertRequest unsaved_changes_alert();

struct SaveWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Task<void>(std::chrono::nanoseconds)> sleep;
};

// The monotonic clock and an asynchronous sleep on the caller's executor.
SaveWait real_save_wait();

// True: the caller may go on (close, quit); false: leave everything as it is.
Task<bool> ask_to_save(std::function<Task<Result<std::size_t>>(AlertRequest)> run_alert,
                       std::function<void()> request_save_all, const std::atomic<bool>& unsaved, SaveWait wait);

}  // namespace stavel::shell
