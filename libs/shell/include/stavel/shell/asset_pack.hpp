// Packing the web build's output folder into the asset table, at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/result.hpp"

namespace stavel::shell {

struct PackedAsset {
  std::string key;
  std::string stored;  // brotli
};

struct PackedPage {
  std::string page;
  std::vector<std::string> hashes;
};

struct PackedAssets {
  std::vector<PackedAsset> entries;        // in key order
  std::vector<std::string> script_hashes;  // of every ".js" file, in key order
  std::vector<PackedPage> pages;           // every HTML page with its inline-script hashes
};

// "'sha256-" + base64 of the SHA-256 of the bytes + "'".
std::string csp_hash_source(std::string_view bytes);

// The bodies of the inline scripts (script elements without a src) of an HTML text.
std::vector<std::string> inline_scripts(std::string_view html);

Result<PackedAssets> pack_folder(const std::string& folder);

// The stored bytes of every entry, one after the other, and the C++ source of
// `page_assets()` over that blob (read in by the assembler from `blob_path`).
std::string asset_blob(const PackedAssets& packed);
std::string asset_table_source(const PackedAssets& packed, std::string_view blob_path);

}  // namespace stavel::shell
