#include "stavel/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

namespace stavel::base::log {
namespace {

std::atomic<Level> threshold{Level::Info};

}  // namespace

void set_threshold(Level level) { threshold.store(level, std::memory_order_relaxed); }

bool enabled(Level level) { return level >= threshold.load(std::memory_order_relaxed); }

void write(Level level, std::string_view line) {
  if (!enabled(level)) return;
  std::string whole(line);
  whole += '\n';
  // One write per line (the pipe's atomic size covers ordinary lines); a
  // short write goes on from where it stopped.
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    rest.remove_prefix(std::size_t(n));
  }
}

std::string current_exception_text() {
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: it carries no text.
  }
  return "unknown exception";
}

}  // namespace stavel::base::log
