// The stand-in uv and tool projects of fakes/, and small helpers around them.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stavel/base/runtime.hpp"
#include "stavel/separate/tools.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::separate::testing {

using stavel::testing::TempDir;

inline std::string fakes(const std::string& relative) { return std::string(STAVEL_FAKES_DIR) + "/" + relative; }

// The empty search path leaves the child with only the fixed folders of tool_path_value.
inline UvProject fake_rendlo() { return UvProject{fakes("bin/uv"), fakes("rendlo"), ""}; }
inline UvProject fake_transcriber() { return UvProject{fakes("bin/uv"), fakes("transcribe"), ""}; }

// A song of one second, written with sox.
inline std::string write_song(const TempDir& dir, const std::string& name = "Song.wav") {
  const std::string path = dir / name;
  // The quotes let the path hold spaces; the path itself must hold no single quote.
  const std::string command = "sox -q -n -r 22050 -c 1 -b 16 '" + path + "' synth 1 sine 330";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
  return path;
}

// A file that cannot be opened reads as empty, so pids_in then gives no pids.
inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the process runs (a zombie does not).
inline bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  const auto paren = text.rfind(')');
  // In "42 (my prog) S 1" the state letter stands two places after the last ')'. The search runs
  // from the end because the program's name may hold parentheses itself.
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// Reading stops at the first word that is not a number.
inline std::vector<int> pids_in(const std::string& path) {
  std::vector<int> pids;
  std::istringstream in(read_all(path));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Polls for up to `seconds`.
template <class F>
bool eventually(F ready, int seconds = 10) {
  // Fifty waits of 20 ms make a second, so 10 seconds are 500 tries. The time ready() takes comes
  // on top, and one last try follows the final wait.
  for (int i = 0; i < seconds * 50; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Sets a variable for one test.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; a literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old value is put back as empty, while a variable that was not set is removed again.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace stavel::separate::testing
