// The live processes of this test program's own making, its children's
// children included. Test programs of other build folders run on the same
// machine at the same time, so a count of every process whose command line
// holds some text would count theirs too.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace stavel::testing {

namespace detail {
inline std::string make_owner_mark() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string value =
      std::to_string(getpid()) + "." + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
  // Before main, while the program has one thread; every process it starts inherits it.
  setenv("STAVEL_TEST_OWNER", value.c_str(), 1);
  return "STAVEL_TEST_OWNER=" + value;
}
inline const std::string owner_mark = make_owner_mark();

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
}  // namespace detail

struct LiveProcess {
  long pgrp = 0;
  std::string cmdline;  // arguments separated by NUL
  bool ours = false;    // started by this program, directly or not
};

// Every live process (zombies aside) that this user may read.
inline std::vector<LiveProcess> live_processes() {
  std::vector<LiveProcess> out;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = detail::read_all(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    LiveProcess p;
    if (!(rest >> state >> ppid >> p.pgrp) || state == 'Z' || state == 'X') continue;
    p.cmdline = detail::read_all(e.path() / "cmdline");
    const std::string environ = '\0' + detail::read_all(e.path() / "environ") + '\0';
    p.ours = environ.find('\0' + detail::owner_mark + '\0') != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

// This program's live processes whose command line holds `text`.
inline int own_processes_with(const std::string& text) {
  int n = 0;
  for (const LiveProcess& p : live_processes())
    if (p.ours && p.cmdline.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace stavel::testing
