/*
 * Serves the page's built-in files, which are stored Brotli-compressed, along with the headers
 * they need. A request path goes through resolve to become a key, get decompresses the entry under
 * that key, and content_type reads the type from the key's ending. The policy text is put together
 * from fixed directives, the script hashes of the page and an optional media origin.
 */
#include "stavel/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace stavel::shell {

std::optional<std::string> brotli_decode(std::string_view stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // The stored size is only a first guess; the buffer doubles whenever it is full, so 100 stored
  // bytes give 100, 200, 400 and so on.
  std::string out(stored.size(), '\0');
  std::size_t available_in = stored.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  std::size_t written = 0;
  BrotliDecoderResult result;
  do {
    if (written == out.size()) out.resize(out.empty() ? 1024 : out.size() * 2);
    std::size_t available_out = out.size() - written;
    // Worked out anew in each round, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Input that ends too early stops the loop without success, and bytes left after the end of the
  // stream are refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  // Drops the unused tail of the buffer.
  out.resize(written);
  return out;
}

const AssetEntry* PageAssets::find(std::string_view key) const {
  for (const AssetEntry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

// Expects an exact key, with no fallback: a raw request path has to go through resolve first.
std::optional<std::string> PageAssets::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decode(e->stored);
}

std::vector<std::string_view> PageAssets::keys() const {
  std::vector<std::string_view> keys;
  for (const AssetEntry& e : entries_) keys.push_back(e.key);
  return keys;
}

std::vector<std::string_view> PageAssets::script_hashes(std::string_view page) const {
  // The global hashes apply to every page and come first; a page without an entry of its own gets
  // just these.
  std::vector<std::string_view> hashes(global_.begin(), global_.end());
  for (const PageHashes& p : pages_)
    if (p.page == page) hashes.insert(hashes.end(), p.hashes.begin(), p.hashes.end());
  return hashes;
}

std::string PageAssets::resolve(std::string_view path) const {
  std::string key = "/";
  // Gives the key one leading slash whether or not the path had one, so "docs" and "/docs" are the
  // same. The tries for it are "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
  key += path.starts_with('/') ? path.substr(1) : path;
  if (key == "/") return "/index.html";
  if (find(key)) return key;
  if (find(key + ".html")) return key + ".html";
  std::string index = key.ends_with('/') ? key + "index.html" : key + "/index.html";
  if (find(index)) return index;
  // Unknown paths get the start page. It is not looked up here, so get can still come back empty.
  return "/index.html";
}

std::string content_security_policy(const std::vector<std::string_view>& script_hashes, std::string_view media_origin) {
  // The bridge is a script message handler; local recordings play, and the
  // player's SoundFont is fetched, through the asset scheme, which serves only
  // what the application admitted. The page fetches only its editor's
  // WebAssembly module from its own files.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> directives{{
      {"connect-src", "'self' stavel-asset://localhost"},
      {"default-src", "'none'"},
      {"font-src", "'self'"},
      {"img-src", "'self' data:"},
      {"media-src", "'self' stavel-asset://localhost"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self'"},
  }};
  std::string policy;
  for (const auto& [name, sources] : directives) {
    // Separates directives without leaving a separator at the start or the end.
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
    // An empty origin adds nothing. Otherwise it is allowed for both fetching and playing, and for
    // no other directive.
    if (!media_origin.empty() && (name == "connect-src" || name == "media-src")) {
      policy += ' ';
      policy += media_origin;
    }
    if (name == "script-src")
      for (std::string_view hash : script_hashes) {
        policy += ' ';
        // Added as it stands, so each hash must already carry the single quotes that the policy
        // syntax requires.
        policy += hash;
      }
  }
  return policy;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : types)
    if (key.ends_with(ext)) return type;
  // Endings are compared with case, so "A.PNG" also ends up here.
  return "application/octet-stream";
}

}  // namespace stavel::shell
