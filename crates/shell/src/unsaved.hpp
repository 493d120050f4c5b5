// The page's aggregate "some file has unsaved changes", as it last reported it.
#pragma once

#include <atomic>

namespace stavel {

struct UnsavedChanges {
  std::atomic<bool> set{false};
};

}  // namespace stavel
