// Input/output errors with the operating system's description.
#pragma once

#include <string>

#include "stavel/base/result.hpp"

namespace stavel::base {

struct IoError {
  // errno-style kind of the error; 0 when it has none.
  int code = 0;
  // True when the error came straight from the operating system.
  bool os = false;
  // What the user reads: "No such file or directory (os error 2)" for an
  // operating-system error, otherwise the error's own text.
  std::string text;

  static IoError from_errno(int errnum);
  static IoError last();  // from the current errno
  static IoError with_text(int kind, std::string text);
  bool not_found() const;
};

template <class T>
using IoResult = Result<T, IoError>;

// The C library's description of an errno value.
std::string errno_description(int errnum);

}  // namespace stavel::base
