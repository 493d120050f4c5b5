// What the benchmarks share: the fixed 32-bar one-staff score they engrave,
// a folder holding it, medians and elapsed times.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/fs.hpp"

namespace stavel::bench {

// Eight times four bars that end where they began; `last` is the final note,
// which the live benchmark changes from edit to edit.
inline std::string score32(const std::string& last = "c2") {
  return "\\version \"2.24.0\"\n\\header { title = \"Thirty-two bars\" }\n\\score {\n  \\new Staff \\relative c' {\n"
         "    \\time 4/4\n    \\repeat unfold 8 { c4 d e f | g8 a b c b4 a | g f e d | c2 r4 c | }\n    " +
         last + " r2 \\bar \"|.\"\n  }\n  \\layout { }\n}\n";
}

// The same music repeated to `bars` bars (a multiple of four) and a final bar.
inline std::string score_bars(int bars, const std::string& last = "c2") {
  return "\\version \"2.24.0\"\n\\header { title = \"" + std::to_string(bars) +
         " bars\" }\n\\score {\n  \\new Staff \\relative c' {\n    \\time 4/4\n    \\repeat unfold " +
         std::to_string(bars / 4) + " { c4 d e f | g8 a b c b4 a | g f e d | c2 r4 c | }\n    " + last +
         " r2 \\bar \"|.\"\n  }\n  \\layout { }\n  \\midi { }\n}\n";
}

// A fresh temporary folder holding score32() as "score.ly"; none, after
// saying why under the benchmark's name, when it cannot be made.
inline std::optional<std::string> score32_folder(const char* bench_name) {
  std::string folder = (std::filesystem::temp_directory_path() / "stavel-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) {
    std::perror((std::string(bench_name) + ": cannot create its folder").c_str());
    return std::nullopt;
  }
  if (!base::write_file_bytes(folder + "/score.ly", score32())) {
    std::fprintf(stderr, "%s: cannot write the score\n", bench_name);
    return std::nullopt;
  }
  return folder;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace stavel::bench
