// This test program's peak resident memory, for tests that check a flood of
// output stays out of memory.
#pragma once

#include <fstream>
#include <string>

namespace stavel::testing {

// Starts the peak over from the memory in use now.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak since the start or the last reset, in MB.
inline long peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

}  // namespace stavel::testing
