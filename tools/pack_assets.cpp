// Build step: packs the web build's output folder into the program's asset
// table. Usage: pack_assets PAGE_FOLDER OUT_CPP OUT_BLOB
#include <cstdio>
#include <string>

#include "stavel/shell/asset_pack.hpp"
#include "stavel/base/fs.hpp"

namespace {

// Leaves an unchanged output alone so that nothing downstream rebuilds.
bool write_if_changed(const std::string& path, const std::string& bytes) {
  auto old = stavel::base::read_file_bytes(path);
  if (old && *old == bytes) return true;
  auto written = stavel::base::write_file_bytes(path, bytes);
  if (!written) std::fprintf(stderr, "pack_assets: cannot write %s: %s\n", path.c_str(), written.error().text.c_str());
  return bool(written);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_assets PAGE_FOLDER OUT_CPP OUT_BLOB\n");
    return 2;
  }
  auto packed = stavel::shell::pack_folder(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "pack_assets: %s\n", packed.error().c_str());
    return 1;
  }
  if (!write_if_changed(argv[3], stavel::shell::asset_blob(*packed))) return 1;
  if (!write_if_changed(argv[2], stavel::shell::asset_table_source(*packed, argv[3]))) return 1;
  return 0;
}
