#include "stavel/shell/asset_pack.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include "fill.hpp"

#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"

namespace stavel::shell {

std::string csp_hash_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string brotli_encode(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view tag(folded.data() + at, tag_end - at);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                   tag.find("\nsrc=") != std::string_view::npos;
    if (!has_src) scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

Result<PackedAssets> pack_folder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return fail(fill("the page folder {} does not exist; build the web UI first (npm run build)", {folder}));
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) return fail(fill("cannot read the page folder {}: {}", {folder, ec.message()}));
  PackedAssets packed;
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& file : files) keyed.emplace_back("/" + fs::relative(file, folder).generic_string(), file);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, file] : keyed) {
    auto bytes = base::read_file_bytes(file.string());
    if (!bytes) return fail(fill("cannot read {}: {}", {file.string(), bytes.error().text}));
    if (key.ends_with(".js")) packed.script_hashes.push_back(csp_hash_source(*bytes));
    if (key.ends_with(".html")) {
      PackedPage page{key, {}};
      for (const auto& script : inline_scripts(*bytes)) page.hashes.push_back(csp_hash_source(script));
      packed.pages.push_back(std::move(page));
    }
    packed.entries.push_back({key, brotli_encode(*bytes)});
  }
  return packed;
}

namespace {

void append_text(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string asset_blob(const PackedAssets& packed) {
  std::string blob;
  for (const auto& e : packed.entries) blob += e.stored;
  return blob;
}

std::string asset_table_source(const PackedAssets& packed, std::string_view blob_path) {
  std::string out =
      "// Generated from the web build's output folder; do not edit.\n#include "
      "\"stavel/shell/page_asset_table.hpp\"\n\n";
  // The stored bytes come in as one blob, which keeps the compile fast.
  out += "asm(\".section .rodata\\n.balign 16\\nstavel_page_blob:\\n.incbin ";
  std::string quoted;
  append_text(quoted, blob_path);
  for (char c : quoted) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\\n.previous\\n\");\nextern \"C\" const char stavel_page_blob[] asm(\"stavel_page_blob\");\n\n";
  out += "namespace stavel::shell {\nnamespace {\n";
  out += "const AssetEntry entries[] = {\n";
  std::size_t offset = 0;
  for (const auto& e : packed.entries) {
    out += "  {";
    append_text(out, e.key);
    out += fill(", std::string_view(stavel_page_blob + {}, {})},\n",
                {std::to_string(offset), std::to_string(e.stored.size())});
    offset += e.stored.size();
  }
  if (packed.entries.empty()) out += "  {\"\", \"\"},\n";
  out += "};\nconstexpr std::string_view global_hashes[] = {\n";
  for (const auto& h : packed.script_hashes) {
    out += "  ";
    append_text(out, h);
    out += ",\n";
  }
  if (packed.script_hashes.empty()) out += "  \"\",\n";
  out += "};\n";
  for (std::size_t i = 0; i < packed.pages.size(); ++i) {
    out += fill("constexpr std::string_view page_hashes_{}[] = {", {std::to_string(i)});
    for (const auto& h : packed.pages[i].hashes) {
      append_text(out, h);
      out += ", ";
    }
    out += "\"\"};\n";
  }
  out += "constexpr PageHashes pages[] = {\n";
  for (std::size_t i = 0; i < packed.pages.size(); ++i) {
    out += "  {";
    append_text(out, packed.pages[i].page);
    out += fill(", std::span<const std::string_view>(page_hashes_{}, {})},\n",
                {std::to_string(i), std::to_string(packed.pages[i].hashes.size())});
  }
  if (packed.pages.empty()) out += "  {\"\", {}},\n";
  out += "};\n}  // namespace\n\n";
  out += fill(
      "PageAssets page_assets() {\n  return PageAssets(std::span(entries, {}), std::span(global_hashes, {}), "
      "std::span(pages, {}));\n}\n\n}  // namespace stavel::shell\n",
      {std::to_string(packed.entries.size()), std::to_string(packed.script_hashes.size()),
       std::to_string(packed.pages.size())});
  return out;
}

}  // namespace stavel::shell
