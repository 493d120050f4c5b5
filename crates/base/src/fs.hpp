// Whole-file reads and writes with operating-system errors.
#pragma once

#include <string>

#include "io_error.hpp"

namespace stavel {

IoResult<std::string> read_file_bytes(const std::string& path);
IoResult<Unit> write_file_bytes(const std::string& path, std::string_view bytes);

}  // namespace stavel
