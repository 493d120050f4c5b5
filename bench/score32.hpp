// The fixed 32-bar one-staff score the benchmarks engrave.
#pragma once

#include <string>

namespace stavel::bench {

// Eight times four bars that end where they began; `last` is the final note,
// which the live benchmark changes from edit to edit.
inline std::string score32(const std::string& last = "c2") {
  return "\\version \"2.24.0\"\n\\header { title = \"Thirty-two bars\" }\n\\score {\n  \\new Staff \\relative c' {\n"
         "    \\time 4/4\n    \\repeat unfold 8 { c4 d e f | g8 a b c b4 a | g f e d | c2 r4 c | }\n    " +
         last + " r2 \\bar \"|.\"\n  }\n  \\layout { }\n}\n";
}

}  // namespace stavel::bench
