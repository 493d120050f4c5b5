// The page's files, stored brotli-compressed in a table built with the
// program, and the content security policy they are served with.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stavel::shell {

struct AssetEntry {
  std::string_view key;     // "/" + the path inside the page folder
  std::string_view stored;  // brotli-compressed bytes
};

struct PageHashes {
  std::string_view page;                     // an HTML page's key
  std::span<const std::string_view> hashes;  // its inline scripts' hash sources
};

class PageAssets {
 public:
  PageAssets(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
             std::span<const PageHashes> page_hashes)
      : entries_(entries), global_(global_hashes), pages_(page_hashes) {}

  // The plain bytes, decompressed anew on each call.
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  // The global script hashes followed by the page's own.
  std::vector<std::string_view> script_hashes(std::string_view page) const;
  // The key a request of the page origin is answered with: the key itself,
  // else key + ".html", else key + "/index.html", else the entry page.
  std::string resolve(std::string_view path) const;

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_;
  std::span<const PageHashes> pages_;
};

// The served policy for a page with these script hash sources; the players
// may also load from, and the page fetch from, the recordings' server at
// `media_origin` when there is one.
std::string content_security_policy(const std::vector<std::string_view>& script_hashes,
                                    std::string_view media_origin = {});

// The content type a key is served with.
std::string_view content_type(std::string_view key);

// Brotli decoding of a stored entry; none when the bytes are not brotli.
std::optional<std::string> brotli_decode(std::string_view stored);

}  // namespace stavel::shell
