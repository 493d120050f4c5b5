// Times cold preview runs (SVG with point-and-click) of a 32-bar one-staff
// score, with and without LilyPond's compiled Scheme, and prints the medians.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/base/runtime.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;

// Runs of each kind; the loop makes twice as many, 6 in all.
constexpr int kRuns = 3;
constexpr const char* kProgram = "/usr/bin/lilypond";

}  // namespace

int main() {
  const auto made = bench::score32_folder("cold_compile");
  if (!made) return 1;
  const std::string folder = *made;
  const std::string score = folder + "/score.ly";

  base::Runtime rt(2);
  auto search = std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs("/usr/bin", std::getenv("PATH")));
  const std::vector<std::string> base{"--loglevel=WARNING", "--svg", "-dpoint-and-click"};
  // An empty GUILE_LOAD_COMPILED_PATH is the user's own setting, which the
  // child environment leaves alone: LilyPond then runs as Debian ships it.
  std::vector<double> with, without;
  int status = 0;
  // Runs 0, 2 and 4 go without the compiled Scheme and 1, 3 and 5 with it. Taking turns spreads a
  // change in the machine's load over both kinds. The first failure ends the loop.
  for (int i = 0; i < kRuns * 2 && status == 0; ++i) {
    const bool compiled = i % 2 == 1;
    if (compiled)
      unsetenv("GUILE_LOAD_COMPILED_PATH");
    else
      setenv("GUILE_LOAD_COMPILED_PATH", "", 1);
    // Built after the variable is set and before the clock starts, so its making is not timed.
    // Each run gets a new token.
    engrave::RunRequest request = ordinary_run_request(base, false, {}, folder + "/score", score, kProgram, folder, 0,
                                                       std::make_shared<engrave::CompileToken>(), search);
    const auto start = std::chrono::steady_clock::now();
    auto run = rt.block_on(engrave::run_lilypond(request));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Two kinds of failure: no result, which has an error text, or a LilyPond that ended with a
    // non-zero code, whose own messages are shown.
    if (!run || run->exit_code != 0) {
      std::fprintf(stderr, "cold_compile: the run failed: %s\n",
                   run ? run->stderr_text.c_str() : run.error().text.c_str());
      status = 1;
    }
    (compiled ? with : without).push_back(ms);
  }
  // The folder goes before the status is looked at, so a failed run leaves none behind either;
  // with the error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (status != 0) return status;

  const double plain = bench::median(without), fast = bench::median(with);
  std::printf("cold SVG compile with point-and-click, 32 bars, median of %d runs each\n", kRuns);
  std::printf("  without compiled Scheme: %8.0f ms\n", plain);
  std::printf("  with compiled Scheme:    %8.0f ms\n", fast);
  // Above 1 the compiled Scheme is faster: 3000 ms against 1500 ms prints 2.00.
  std::printf("  ratio:                   %8.2f\n", plain / fast);
  return 0;
}
