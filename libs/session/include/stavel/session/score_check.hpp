// The agents' compile command: the program run as `<program> --check-score
// <score.ly>` engraves that one score to SVG in the previews' sandbox, into
// a fresh folder that goes again afterwards. An agent may run it without
// asking, so it takes no other argument and never runs LilyPond outside the
// sandbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/task.hpp"

namespace stavel::session {

inline constexpr std::string_view kCheckScoreOption = "--check-score";

struct ScoreCheck {
  int exit_code = 0;
  std::string output;  // what the run says: LilyPond's log or our one sentence
};

// `args` are the words after the option; `settings_file` names the user's
// settings (the chosen LilyPond); `path_value` is the process's PATH.
Task<ScoreCheck> check_score(std::vector<std::string> args, std::string settings_file, std::string path_value);

// The command the agents are given; none when the program's path would need
// shell quoting, which a command rule cannot match safely.
std::optional<std::string> check_score_command(std::string_view program);

}  // namespace stavel::session
