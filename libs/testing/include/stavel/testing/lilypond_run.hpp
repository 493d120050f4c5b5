// Runs the real LilyPond as a preview does, for tests that need its log or
// its pages without going through the compile driver.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <string>

#include "stavel/base/runtime.hpp"

namespace stavel::testing {

struct LilyPondRun {
  std::string log;
  std::optional<std::int32_t> exit_status;
};

// In `folder`, keeping standard error; compiled Scheme makes it faster.
inline LilyPondRun run_lilypond_svg(const std::string& folder, const std::string& file, const std::string& output) {
  const std::string command = "cd '" + folder +
                              "' && GUILE_LOAD_COMPILED_PATH=/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache "
                              "LANGUAGE=en /usr/bin/lilypond --svg -dpoint-and-click --loglevel=WARNING -o '" +
                              output + "' '" + file + "' 2>&1 >/dev/null";
  LilyPondRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.log.append(buffer, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

// One run time shared by the tests of a program.
inline base::Runtime& test_runtime() {
  static base::Runtime rt(2);
  return rt;
}

}  // namespace stavel::testing
