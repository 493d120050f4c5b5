// The page scripts the window runs for the self-check: the frame timer that
// keeps a hidden page animating, the loader that starts the driver, and the
// file drop the driver asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stavel::smoke {

// Installed before the page's own scripts, main frame only: animation frames
// run on 16 ms timers, which a hidden window never throttles.
std::string_view smoke_frame_timer_script();
// Evaluated after every finished page load: page errors and console warnings
// go to smoke_log, then "smoke.js" is appended to the head.
std::string_view smoke_driver_loader_script();
// The shell's file drop of these paths, as the page's transport receives it.
std::string file_drop_script(const std::vector<std::string>& paths);

}  // namespace stavel::smoke
