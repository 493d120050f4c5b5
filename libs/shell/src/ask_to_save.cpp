/*
 * Asks what to do with unsaved changes and tells the caller whether it may go on. After "Save" it
 * requests the save and then polls the caller's `unsaved` flag, which must outlive the coroutine.
 * Clock and pause come in through SaveWait, so the loop itself has no tie to real time.
 */
#include "stavel/shell/ask_to_save.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace stavel::shell {

AlertRequest unsaved_changes_alert() {
  return {"Do you want to save the changes you made?",
          "Your changes will be lost if you don't save them.",
          {"Save", "Cancel", "Don't Save"}};
}

SaveWait real_save_wait() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::nanoseconds pause) -> Task<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
          }};
}

Task<bool> ask_to_save(std::function<Task<Result<std::size_t>>(AlertRequest)> run_alert,
                       std::function<void()> request_save_all, const std::atomic<bool>& unsaved, SaveWait wait) {
  auto pending = run_alert(unsaved_changes_alert());
  auto answer = co_await std::move(pending);
  if (!answer) co_return false;
  // The numbers are positions in the alert's button list: 0 Save, 1 Cancel, 2 Don't Save.
  // Reordering the buttons means changing these tests too.
  if (*answer == 2) co_return true;
  if (*answer != 0) co_return false;
  request_save_all();
  const auto start = wait.now();
  constexpr auto deadline = std::chrono::seconds(10);
  constexpr auto pause = std::chrono::milliseconds(50);
  for (;;) {
    // The flag before the time, so a save that ends in the last pause counts.
    if (!unsaved.load(std::memory_order_acquire)) co_return true;
    const auto now = wait.now();
    const auto passed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    // A save that fails or takes over ten seconds leaves the flag set and counts as a cancel.
    if (passed > deadline) co_return false;
    auto paused = wait.sleep(pause);
    co_await std::move(paused);
  }
}

}  // namespace stavel::shell
