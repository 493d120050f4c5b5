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
// Asks the root's running job to end early for a newer one; true when it
// will end without an outcome.
using GiveWay = std::function<bool()>;

class LiveQueue : public std::enable_shared_from_this<LiveQueue> {
 public:
  explicit LiveQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Never waits for a compile. A newer job replaces a waiting one, whose
  // requesters then receive the newer job's outcome. With `give_way`, a
  // running job of the root is asked to end early; when it does, its
  // requesters receive the newer job's outcome too. A job that runs in place
  // of one that gave way is not asked, so that steady typing still sees an
  // outcome now and then. `give_way` runs under the queue's lock.
  OutcomeReceiver submit(const std::string& root, OutcomeJob job, GiveWay give_way = {});
  bool has_entry(const std::string& root);

 private:
  struct Entry {
    std::vector<base::Oneshot<CompileOutcome>::Sender> waiters;
    std::optional<OutcomeJob> pending;
    bool running = false;       // a job was taken and has not ended
    bool may_give_way = false;  // the running job may be asked to end early
    bool gave_way = false;      // it was, and agreed
  };
  friend Task<void> live_queue_worker(std::shared_ptr<LiveQueue> queue, std::string root);

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry, base::PathHash, base::PathEqual> entries_;
};

Task<void> live_queue_worker(std::shared_ptr<LiveQueue> queue, std::string root);

}  // namespace stavel::engrave
