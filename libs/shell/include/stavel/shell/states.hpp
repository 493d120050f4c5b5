// The application's shared state objects, each registered once under its type
// and looked up by type from commands, hooks and menus.
#pragma once

#include <string>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "stavel/base/log.hpp"

namespace stavel::shell {

class States {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    auto [it, added] = states_.emplace(std::type_index(typeid(T)), std::move(state));
    if (!added) {
      // Registering a type twice is a programming error.
      base::log::error(std::string("state ") + typeid(T).name() + " is already managed");
      std::abort();
    }
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace stavel::shell
