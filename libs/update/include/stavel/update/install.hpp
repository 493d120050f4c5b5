// Replacing an install folder: the new one is unpacked beside it and swapped
// in with a rename, so that a failure at any point leaves the old one whole.
#pragma once

#include <filesystem>
#include <string>

#include "stavel/base/result.hpp"

namespace stavel::update {

// The file `cmake --install` leaves in a folder it made; only such a folder
// is replaced.
inline constexpr const char* kInstallMarker = ".stavel-install";

// Success when `root` can be replaced; else why not and how to update instead.
Result<Unit> check_replaceable(const std::filesystem::path& root);

// Where a download for `root` goes: beside it, on the same file system.
std::filesystem::path download_path(const std::filesystem::path& root);

// Removes what an update stopped midway left beside `root`.
void remove_update_leftovers(const std::filesystem::path& root);

// Unpacks the gzip tar `archive` beside `root`, checks that it holds
// `executable`, and swaps it in. The old folder is removed afterwards.
Result<Unit> replace_install(const std::filesystem::path& root, const std::filesystem::path& archive,
                             const std::string& executable);

}  // namespace stavel::update
