#include "stavel/engrave/live_queue.hpp"
#include "stavel/base/log.hpp"

#include <asio/detached.hpp>

namespace stavel::engrave {

OutcomeReceiver LiveQueue::submit(const std::string& root, OutcomeJob job) {
  auto [sender, receiver] = base::Oneshot<CompileOutcome>::make();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(root);
  if (it != entries_.end()) {
    it->second.pending = std::move(job);  // a waiting job is dropped unrun
    it->second.waiters.push_back(std::move(sender));
    return std::move(receiver);
  }
  Entry entry;
  entry.waiters.push_back(std::move(sender));
  entry.pending = std::move(job);
  entries_.emplace(root, std::move(entry));
  // Posted (never run inline) while the lock is held, so the worker's first
  // look at the map comes after this entry is whole.
  asio::post(executor_, [self = shared_from_this(), root] {
    asio::co_spawn(self->executor_, live_queue_worker(self, root), asio::detached);
  });
  return std::move(receiver);
}

bool LiveQueue::has_entry(const std::string& root) {
  std::lock_guard lock(mutex_);
  return entries_.contains(root);
}

Task<void> live_queue_worker(std::shared_ptr<LiveQueue> queue, std::string root) {
  for (;;) {
    OutcomeJob job;
    std::vector<base::Oneshot<CompileOutcome>::Sender> waiters;
    {
      std::lock_guard lock(queue->mutex_);
      auto it = queue->entries_.find(root);
      if (it == queue->entries_.end()) co_return;
      if (!it->second.pending) {
        queue->entries_.erase(it);
        co_return;
      }
      job = std::move(*it->second.pending);
      it->second.pending.reset();
      waiters = std::move(it->second.waiters);
      it->second.waiters.clear();
    }
    std::optional<CompileOutcome> outcome;
    try {
      outcome = co_await job();
    } catch (...) {
      // A job that breaks down counts as one without an outcome.
      base::log::error("a preview broke down: " + base::log::current_exception_text());
    }
    for (auto& waiter : waiters) {
      if (!waiter.receiver_alive()) continue;
      if (outcome) waiter.send(*outcome);
    }
    // Senders left unsent resolve their receivers to none.
  }
}

}  // namespace stavel::engrave
