#include "stavel/engrave/live_queue.hpp"
#include "stavel/base/log.hpp"

#include <asio/detached.hpp>

namespace stavel::engrave {

OutcomeReceiver LiveQueue::submit(const std::string& root, OutcomeJob job, GiveWay give_way) {
  auto [sender, receiver] = base::Oneshot<CompileOutcome>::make();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(root);
  if (it != entries_.end()) {
    Entry& entry = it->second;
    entry.pending = std::move(job);  // a waiting job is dropped unrun
    entry.waiters.push_back(std::move(sender));
    // Asked under the lock, so that the job asked is the running one and
    // never the one just stored.
    if (give_way && entry.running && entry.may_give_way && !entry.gave_way) entry.gave_way = give_way();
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
      auto& entry = it->second;
      job = std::move(*entry.pending);
      entry.pending.reset();
      waiters = std::move(entry.waiters);
      entry.waiters.clear();
      entry.running = true;
      entry.may_give_way = !std::exchange(entry.gave_way, false);
    }
    std::optional<CompileOutcome> outcome;
    try {
      outcome = co_await job();
    } catch (...) {
      // A job that breaks down counts as one without an outcome.
      base::log::error("a preview broke down: " + base::log::current_exception_text());
    }
    {
      std::lock_guard lock(queue->mutex_);
      auto it = queue->entries_.find(root);
      if (it != queue->entries_.end()) {
        auto& entry = it->second;
        entry.running = false;
        // A job that gave way hands its requesters to the newer job; one
        // that finished all the same serves them itself.
        if (entry.gave_way && !outcome) {
          waiters.insert(waiters.end(), std::make_move_iterator(entry.waiters.begin()),
                         std::make_move_iterator(entry.waiters.end()));
          entry.waiters = std::move(waiters);
          waiters.clear();
        } else {
          entry.gave_way = false;
        }
      }
    }
    for (auto& waiter : waiters) {
      if (!waiter.receiver_alive()) continue;
      if (outcome) waiter.send(*outcome);
    }
    // Senders left unsent resolve their receivers to none.
  }
}

}  // namespace stavel::engrave
