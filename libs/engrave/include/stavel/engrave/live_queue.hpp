// One running and at most one waiting preview compile per root score; every
// requester gets an outcome at least as new as its request.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "stavel/base/oneshot.hpp"
#include "stavel/engrave/outcome.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

// Called once; yields the compile's outcome, or none when it was cancelled.
using OutcomeJob = std::function<Task<std::optional<CompileOutcome>>()>;
using OutcomeReceiver = base::Oneshot<CompileOutcome>::Receiver;

class LiveQueue : public std::enable_shared_from_this<LiveQueue> {
 public:
  explicit LiveQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Never waits for a compile. A newer job replaces a waiting one, whose
  // requesters then receive the newer job's outcome.
  OutcomeReceiver submit(const std::string& root, OutcomeJob job);
  bool has_entry(const std::string& root);

 private:
  struct Entry {
    std::vector<base::Oneshot<CompileOutcome>::Sender> waiters;
    std::optional<OutcomeJob> pending;
  };
  friend Task<void> live_queue_worker(std::shared_ptr<LiveQueue> queue, std::string root);

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry, base::PathHash, base::PathEqual> entries_;
};

Task<void> live_queue_worker(std::shared_ptr<LiveQueue> queue, std::string root);

}  // namespace stavel::engrave
