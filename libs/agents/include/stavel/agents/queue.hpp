// An unbounded queue from any thread to one awaiting task. Closing it lets
// the receiver take what is left, then none; a receiver that is gone makes
// every later push fail.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "stavel/base/task.hpp"

namespace stavel::agents {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  static std::shared_ptr<AsyncQueue> make() { return std::shared_ptr<AsyncQueue>(new AsyncQueue()); }

  bool push(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || receiver_gone_) return false;
      items_.push_back(std::move(value));
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
    return true;
  }

  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
  }

  // The receiver will take nothing more.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next value; none once the queue is closed and empty. One receiver.
  Task<std::optional<T>> next() {
    auto self = this->shared_from_this();
    auto initiation = [self](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto deliver = [self, ex, shared] {
        asio::post(ex, [self, shared] {
          std::optional<T> v;
          {
            std::lock_guard lock(self->mutex_);
            if (!self->items_.empty()) {
              v = std::move(self->items_.front());
              self->items_.pop_front();
            }
          }
          (*shared)(std::move(v));
        });
      };
      std::unique_lock lock(self->mutex_);
      if (!self->items_.empty() || self->closed_) {
        lock.unlock();
        deliver();
      } else {
        self->wake_ = deliver;
      }
    };
    std::optional<T> value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
    co_return value;
  }

 private:
  AsyncQueue() = default;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::function<void()> wake_;
};

}  // namespace stavel::agents
