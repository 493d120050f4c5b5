// A one-shot channel: one value from any thread to one awaiting task. A
// sender dropped without sending delivers nothing (the receiver gets none).
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "stavel/base/log.hpp"
#include "stavel/base/task.hpp"

namespace stavel::base {

template <class T>
class Oneshot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    bool receiver_gone = false;
    std::function<void()> wake;  // set while a receiver waits
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish(std::nullopt);
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(std::nullopt); }

    void send(T value) { finish(std::optional<T>(std::move(value))); }
    // Whether the receiving side still exists (a copy for it is worth making).
    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_gone;
    }

   private:
    void finish(std::optional<T> value) {
      if (!state_) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->done) {
          state_->done = true;
          state_->value = std::move(value);
          wake = std::move(state_->wake);
        }
      }
      state_.reset();
      if (wake) wake();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // The value, or none when the sender went away without one.
    Task<std::optional<T>> wait() {
      auto state = state_;
      // Named, not a temporary of the co_await: g++ 12 destroys such a
      // temporary twice, and this one holds the shared state.
      auto initiation = [state](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [state, ex, shared] {
          asio::post(ex, [state, shared] {
            std::optional<T> v;
            {
              std::lock_guard lock(state->mutex);
              v = std::move(state->value);
            }
            (*shared)(std::move(v));
          });
        };
        std::unique_lock lock(state->mutex);
        if (state->done) {
          lock.unlock();
          deliver();
        } else {
          state->wake = deliver;
        }
      };
      std::optional<T> value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
          std::move(initiation), asio::use_awaitable);
      co_return value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace stavel::base

namespace stavel::base {

// The one result of a job that several tasks await: the job runs once, from
// the moment it is started, whoever waits; every waiter gets a copy.
template <class T>
class SharedResult {
 public:
  // `job` yields the value, or none.
  static std::shared_ptr<SharedResult> start(const asio::any_io_executor& ex, Task<std::optional<T>> job) {
    auto shared = std::shared_ptr<SharedResult>(new SharedResult());
    asio::post(ex, [ex, shared, job = std::make_shared<Task<std::optional<T>>>(std::move(job))]() mutable {
      asio::co_spawn(ex, run(shared, std::move(*job)), asio::detached);
    });
    return shared;
  }

  Task<std::optional<T>> wait() {
    typename Oneshot<std::optional<T>>::Receiver receiver;
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return value_;
      auto [sender, r] = Oneshot<std::optional<T>>::make();
      waiters_.push_back(std::move(sender));
      receiver = std::move(r);
    }
    auto got = co_await receiver.wait();
    co_return got ? std::move(*got) : std::nullopt;
  }

 private:
  SharedResult() = default;

  // Holds the result alive until the job ends, even when nobody waits.
  static Task<void> run(std::shared_ptr<SharedResult> self, Task<std::optional<T>> job) {
    std::optional<T> value;
    try {
      value = co_await std::move(job);
    } catch (...) {
      // A job that breaks down yields none.
      log::error("a shared job broke down: " + log::current_exception_text());
    }
    std::vector<typename Oneshot<std::optional<T>>::Sender> waiters;
    {
      std::lock_guard lock(self->mutex_);
      self->done_ = true;
      self->value_ = value;
      waiters = std::move(self->waiters_);
    }
    for (auto& w : waiters) w.send(value);
  }

  std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::vector<typename Oneshot<std::optional<T>>::Sender> waiters_;
};

}  // namespace stavel::base
