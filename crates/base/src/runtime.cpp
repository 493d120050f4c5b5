/*
 * Starts and joins the threads that serve an io_context, and holds the shared 16-thread blocking
 * pool.
 */
#include "runtime.hpp"

namespace stavel {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(16);
  return pool;
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Makes run() return even with tasks still pending; the joins then wait only for handlers
  // already running.
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace stavel
