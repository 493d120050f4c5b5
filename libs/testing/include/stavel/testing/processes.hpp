// What /proc says of running processes, for tests that check nothing of
// theirs is left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace stavel::testing {

struct ProcStat {
  // Taken from the folder's name under /proc; the other fields come from its stat file.
  pid_t pid = 0;
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process but zombies that matches.
inline int count_live_processes(const std::function<bool(const ProcStat&)>& match) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one.
    const auto close = line.rfind(')');
    // A process that ended since the listing leaves the line empty and is skipped here.
    if (close == std::string::npos) continue;
    ProcStat s;
    s.pid = std::stoi(name);
    // Steps over the parenthesis and the space after it.
    std::istringstream rest(line.substr(close + 2));
    rest >> s.state >> s.ppid >> s.pgrp;
    if (s.state != "Z" && match(s)) ++count;
  }
  return count;
}

// Direct children only, not their children.
inline int live_children_of(pid_t parent) {
  return count_live_processes([parent](const ProcStat& s) { return s.ppid == parent; });
}
// True while a member other than a zombie is left, even if the group's leader is gone.
inline bool group_alive(pid_t group) {
  return count_live_processes([group](const ProcStat& s) { return s.pgrp == group; }) > 0;
}

}  // namespace stavel::testing
