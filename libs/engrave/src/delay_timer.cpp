#include "stavel/engrave/delay_timer.hpp"

#include <asio/steady_timer.hpp>
#include <memory>

namespace stavel::engrave {

DelayTimer steady_delay_timer(asio::any_io_executor executor) {
  return [executor](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    // The wait keeps its timer; the cancel only reaches it while it waits.
    timer->async_wait([timer, job = std::move(job)](const asio::error_code& ec) {
      if (!ec) job();
    });
    return [weak = std::weak_ptr<asio::steady_timer>(timer)] {
      if (auto t = weak.lock()) t->cancel();
    };
  };
}

}  // namespace stavel::engrave
