/*
 * Makes the fixed error, with kind 0 rather than an errno value.
 */
#include "stavel/base/blocking_io.hpp"

namespace stavel::base {

IoError background_task_failed() { return IoError::with_text(0, "background task failed"); }

}  // namespace stavel::base
