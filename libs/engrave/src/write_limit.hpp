// What one compile may write, all its files together. The sandbox bounds
// each file a score writes, but not how many: a score that writes many files
// would fill the disk while its compile runs. So the run's work folder is
// measured on a short period, and the run is stopped once it holds more.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "stavel/base/task.hpp"
#include "stavel/engrave/delay_timer.hpp"

namespace stavel::engrave {

inline constexpr std::chrono::milliseconds kWriteCheckPeriod{100};

// The room the entries under `folder` take on disk, each counted as at least
// one 4 KiB block, as a million empty files fill a disk too. Links are not
// followed; the count ends once it passes `enough`. A folder inside that
// cannot be read counts as more than `enough`: what it holds is unknown.
std::uint64_t written_bytes(const std::string& folder, std::uint64_t enough);

// The last line of a run's log once it was stopped for writing more than `limit`.
std::string write_limit_line(std::uint64_t limit);

// Measures `folder` every kWriteCheckPeriod of `timer`, on the blocking pool.
// Once it holds more than `limit`, `over` runs at each check until stop().
class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  static std::shared_ptr<WriteWatch> start(asio::any_io_executor ex, std::string folder, std::uint64_t limit,
                                           DelayTimer timer, std::function<void()> over);
  ~WriteWatch();
  // No check starts after it, and `over` is not running when it returns.
  void stop();
  bool exceeded() const { return exceeded_.load(); }

 private:
  WriteWatch(asio::any_io_executor ex, std::string folder, std::uint64_t limit, DelayTimer timer,
             std::function<void()> over);
  // Expects `mutex_` held.
  void arm_locked();
  static void check(std::weak_ptr<WriteWatch> weak);
  // On the blocking pool; the result goes to the watch while it lives.
  static Task<void> measure(std::weak_ptr<WriteWatch> weak, std::string folder, std::uint64_t limit);
  void measured(std::uint64_t bytes);

  asio::any_io_executor ex_;
  const std::string folder_;
  const std::uint64_t limit_;
  DelayTimer timer_;
  std::function<void()> over_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> cancel_;
  std::atomic<bool> exceeded_{false};
};

}  // namespace stavel::engrave
