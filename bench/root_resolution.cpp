// Times the search for a file's root score in a generated tree of 500
// candidate scores that share a library of includes, wall-clock and CPU time,
// medians: a full walk of every candidate with its own reads (the search as
// it was), every root with shared reads, and the first root only (the search
// as the compile service uses it).
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/engrave/root_file.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

constexpr int kCandidates = 500;
constexpr int kLibraryFiles = 40;
constexpr int kRuns = 5;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Times {
  double wall = 0;
  double cpu = 0;
};

// Each score includes its own part and a chain through the shared library;
// the file searched for is the part of the score in the middle.
bool write_tree(const std::string& folder) {
  for (int i = 0; i < kLibraryFiles; ++i) {
    std::string text = "% library file " + std::to_string(i) + "\n";
    if (i + 1 < kLibraryFiles) text += "\\include \"lib" + std::to_string(i + 1) + ".ily\"\n";
    text += "def" + std::to_string(i) + " = { c'4 }\n";
    if (!base::write_file_bytes(folder + "/lib/lib" + std::to_string(i) + ".ily", text)) return false;
  }
  for (int i = 0; i < kCandidates; ++i) {
    const std::string n = std::to_string(i);
    const std::string text =
        "\\version \"2.24.0\"\n\\include \"lib/lib0.ily\"\n\\include \"parts/part" + n + ".ily\"\n{ \\part }\n";
    if (!base::write_file_bytes(folder + "/score" + n + ".ly", text)) return false;
    if (!base::write_file_bytes(folder + "/parts/part" + n + ".ily", "part = { c'4 d' }\n")) return false;
  }
  return true;
}

}  // namespace

int main() {
  const auto made = bench::score32_folder("root_resolution");
  if (!made) return 1;
  const std::string folder = *made;
  std::error_code ec;
  std::filesystem::create_directories(folder + "/lib", ec);
  std::filesystem::create_directories(folder + "/parts", ec);
  if (ec || !write_tree(folder)) {
    std::fprintf(stderr, "root_resolution: cannot write the tree\n");
    return 1;
  }
  std::vector<std::string> candidates;
  for (int i = 0; i < kCandidates; ++i) candidates.push_back(folder + "/score" + std::to_string(i) + ".ly");
  const std::string file = folder + "/parts/part" + std::to_string(kCandidates / 2) + ".ily";
  const std::string expected = folder + "/score" + std::to_string(kCandidates / 2) + ".ly";

  base::Runtime rt(2);
  bool same = true;
  const auto measure = [&](auto search) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < kRuns; ++i) {
      const auto start = Clock::now();
      const double cpu_start = cpu_ms();
      same = same && search() == expected;
      cpu.push_back(cpu_ms() - cpu_start);
      wall.push_back(bench::ms_since(start));
    }
    return Times{bench::median(wall), bench::median(cpu)};
  };
  const Times walks = measure([&] {
    std::string found;
    for (const std::string& candidate : candidates) {
      const auto deps = rt.block_on(engrave::score_dependencies(candidate, {}));
      if (found.empty() && deps.files.contains(file)) found = candidate;
    }
    return found;
  });
  const Times every = measure([&] {
    auto roots = rt.block_on(engrave::find_root_file(file, candidates, std::nullopt));
    return roots.empty() ? std::string() : roots.front();
  });
  const Times first =
      measure([&] { return rt.block_on(engrave::first_root_file(file, candidates, std::nullopt)).value_or(""); });
  std::filesystem::remove_all(folder, ec);
  if (!same) {
    std::fprintf(stderr, "root_resolution: the searches found different roots\n");
    return 1;
  }

  std::printf("root of one file among %d candidates (%d shared library files), %d runs, medians\n", kCandidates,
              kLibraryFiles, kRuns);
  std::printf("full walk of every candidate (before): %8.1f ms wall  %8.1f ms CPU\n", walks.wall, walks.cpu);
  std::printf("every root, shared reads:              %8.1f ms wall  %8.1f ms CPU\n", every.wall, every.cpu);
  std::printf("first root (after):                    %8.1f ms wall  %8.1f ms CPU\n", first.wall, first.cpu);
  std::printf("before / after: %.1f wall, %.1f CPU\n", walks.wall / first.wall, walks.cpu / first.cpu);
  return 0;
}
