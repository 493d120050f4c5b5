/*
 * Checks that a folder of web files, packed by pack_folder and read through PageAssets, comes back
 * byte for byte, and that the script hashes and the Content-Security-Policy built from them agree
 * with the files. One test packs the built web UI at STAVEL_WEB_DIST, one a small folder written
 * on the spot, and one a folder that does not exist. The first two go through Packed, which owns
 * the packed data and derives from it the lists a PageAssets is made of, so the Packed object has
 * to stay in scope for as long as its PageAssets is used.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "stavel/shell/asset_pack.hpp"
#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/shell/page_assets.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::shell {
namespace {

// A PageAssets over packed data kept alive by the fixture.
struct Packed {
  // Declared first because the constructor body fills the other members from it, partly as string
  // views.
  PackedAssets packed;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> hashes;
  std::vector<std::vector<std::string_view>> page_lists;
  std::vector<PageHashes> pages;

  explicit Packed(PackedAssets p) : packed(std::move(p)) {
    for (const auto& e : packed.entries) entries.push_back({e.key, e.stored});
    for (const auto& h : packed.script_hashes) hashes.push_back(h);
    for (const auto& page : packed.pages) page_lists.emplace_back(page.hashes.begin(), page.hashes.end());
    // Runs once page_lists is complete, since page i takes its hashes from page_lists[i].
    for (std::size_t i = 0; i < packed.pages.size(); ++i) pages.push_back({packed.pages[i].page, page_lists[i]});
  }
  PageAssets assets() const { return PageAssets(entries, hashes, pages); }
};

// Computes the hash apart from the packer's own code. The raw digest is encoded, with its length
// given, as it may hold zero bytes.
std::string sha256_base64(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST(PageAssets, TheBuiltWebFolderRoundTripsWithItsScriptHashes) {
  namespace fs = std::filesystem;
  const std::string dist = STAVEL_WEB_DIST;
  ASSERT_TRUE(fs::is_regular_file(dist + "/index.html")) << "build the web UI first (npm run build)";
  auto packed = pack_folder(dist);
  ASSERT_TRUE(packed) << packed.error();
  Packed p(std::move(*packed));
  auto assets = p.assets();

  std::vector<std::string> scripts;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is the path below dist with a leading slash: dist/assets/a.js is looked up as
    // /assets/a.js.
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    auto plain = base::read_file_bytes(entry.path().string());
    ASSERT_TRUE(plain);
    auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    // Compared inside EXPECT_TRUE, so a mismatch prints the key and not two whole files.
    EXPECT_TRUE(*got == *plain) << key;
    if (key.ends_with(".js")) scripts.push_back("'sha256-" + sha256_base64(*plain) + "'");
  }
  // Each file was found above, so an equal count means the pack holds no further keys.
  EXPECT_EQ(assets.keys().size(), files);
  // Without a script the comparison below would pass on two empty lists.
  ASSERT_FALSE(scripts.empty());

  auto page_hashes = assets.script_hashes("/index.html");
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(scripts.begin(), scripts.end());
  std::vector<std::string> got_hashes(page_hashes.begin(), page_hashes.end());
  std::sort(got_hashes.begin(), got_hashes.end());
  EXPECT_EQ(got_hashes, scripts);

  const std::string csp = content_security_policy(page_hashes);
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (auto h : page_hashes) script_src += " " + std::string(h);
  // The closing semicolon pins the end of the directive: one more source after the hashes would
  // fail here.
  EXPECT_NE(csp.find(script_src + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'none';"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  // Only the page's own files (the editor's WebAssembly module) and the asset scheme (the player's
  // SoundFont) may be fetched from.
  EXPECT_NE(csp.find("connect-src 'self' stavel-asset://localhost;"), std::string::npos) << csp;
  for (const char* d : {"connect-src ", "font-src ", "img-src ", "media-src ", "worker-src "})
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  // The recordings' server is added where the players and the self-check's fetches need it, nowhere else.
  const std::string served = content_security_policy(page_hashes, "http://127.0.0.1:4711");
  EXPECT_NE(served.find("connect-src 'self' stavel-asset://localhost http://127.0.0.1:4711;"), std::string::npos)
      << served;
  EXPECT_NE(served.find("media-src 'self' stavel-asset://localhost http://127.0.0.1:4711;"), std::string::npos)
      << served;
  std::size_t places = 0;
  // The two directives checked above account for both hits, so a third would mean the server
  // leaked into another directive.
  for (auto at = served.find("127.0.0.1:4711"); at != std::string::npos; at = served.find("127.0.0.1:4711", at + 1))
    ++places;
  EXPECT_EQ(places, 2u) << served;
}

TEST(PageAssets, MissingKeysAndFallbacks) {
  // Pack a small folder of our own to exercise the fallback order.
  testing::TempDir dir;
  dir.write("index.html", "<script>var a=1;</script><script src=\"app.js\"></script>");
  dir.write("help.html", "help");
  dir.write("docs/index.html", "docs");
  dir.write("app.js", "console.log(1)");
  auto result = pack_folder(dir.path());
  ASSERT_TRUE(result);
  Packed p(std::move(*result));
  auto assets = p.assets();
  EXPECT_FALSE(assets.get("/nothing"));
  EXPECT_EQ(assets.resolve(""), "/index.html");
  EXPECT_EQ(assets.resolve("/"), "/index.html");
  EXPECT_EQ(assets.resolve("/app.js"), "/app.js");
  // No key is named /help, so the name with .html added is found; /docs has no such file and ends
  // at the index page of its folder.
  EXPECT_EQ(assets.resolve("/help"), "/help.html");
  EXPECT_EQ(assets.resolve("/docs"), "/docs/index.html");
  EXPECT_EQ(assets.resolve("/docs/"), "/docs/index.html");
  // An unknown path resolves to the start page, while get above returns nothing for an unknown
  // key.
  EXPECT_EQ(assets.resolve("/nothing/here"), "/index.html");
  // The inline script's hash belongs to its page only, after the global ones.
  auto index = assets.script_hashes("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0], csp_hash_source("console.log(1)"));
  EXPECT_EQ(index[1], csp_hash_source("var a=1;"));
  // The help page has no script of its own and still carries the hash of app.js, which is global.
  EXPECT_EQ(assets.script_hashes("/help.html").size(), 1u);
  EXPECT_FALSE(brotli_decode("not brotli at all"));
}

TEST(PageAssets, MissingPageFolderIsAClearError) {
  // The error text names the folder as it was passed in.
  auto result = pack_folder("/nonexistent/web/dist");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the page folder /nonexistent/web/dist does not exist; build the web UI first (npm run build)");
}

}  // namespace
}  // namespace stavel::shell
