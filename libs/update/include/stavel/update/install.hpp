// Replacing an install folder: the new one is unpacked beside it and swapped
// in with a rename, so that a failure at any point leaves the old one whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "stavel/base/result.hpp"

namespace stavel::update {

// The file `cmake --install` leaves in a folder it made; only such a folder
// is replaced.
inline constexpr const char* kInstallMarker = ".stavel-install";

// What a bundle may unpack to: a few times today's install (143 MB in 12
// entries, debug information included), so that one inflating past it stops
// before it fills the disk.
struct UnpackLimits {
  std::uint64_t bytes = std::uint64_t(512) << 20;
  std::size_t entries = 1'000;
};

// Success when `root` can be replaced; else why not and how to update instead.
Result<Unit> check_replaceable(const std::filesystem::path& root);

// Where a download for `root` goes: beside it, on the same file system.
std::filesystem::path download_path(const std::filesystem::path& root);

// Clears what an update that died midway left beside `root`; the updates of
// processes still running are left alone. An old install moved aside by an
// update that died before the new one was in place is moved back.
void remove_update_leftovers(const std::filesystem::path& root);

// Unpacks the gzip tar `archive` into the empty folder `into`: plain files,
// folders and links that stay inside only, with modes 0755 or 0644.
Result<Unit> unpack_bundle(const std::filesystem::path& archive, const std::filesystem::path& into,
                           const UnpackLimits& limits = {});

// Unpacks `archive` beside `root`, checks that it holds `executable` as a
// program file, and swaps it in. The old folder is removed afterwards.
Result<Unit> replace_install(const std::filesystem::path& root, const std::filesystem::path& archive,
                             const std::string& executable, const UnpackLimits& limits = {});

}  // namespace stavel::update
