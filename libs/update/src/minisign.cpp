/*
 * Parses minisign keys and signatures and checks a file against them. Both parsers unwrap an
 * optional outer base64 layer, split the text into trimmed lines and cut the decoded bytes at
 * fixed offsets. `verify_file` then works in order: key id, the file's signature, and last the
 * global signature, so the comment it returns has been verified.
 */
#include "stavel/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "stavel/base/base64.hpp"

namespace stavel::update {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The views point into `text`, so the caller's string must outlive them. Blank lines are dropped
// and trimming takes off the "\r" of CRLF files.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto at = text.find('\n');
    auto line = trim(text.substr(0, at));
    if (!line.empty()) out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Feeds and build settings often carry the whole file base64-encoded.
std::string unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  // The decoded form counts only if it reads like a minisign file. A bare key line is valid base64
  // too, but decodes to raw key bytes, so it is returned unchanged.
  if (auto decoded = base::base64_decode(text); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return std::string(text);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const char* bad = "The update public key is not a minisign public key.";
  std::string file = unwrap(text);
  auto ls = lines(file);
  if (ls.empty()) return fail(bad);
  // The key is on the last line both in a bare one-line key and in a file with a comment above it.
  auto raw = base::base64_decode(ls.back());
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The size check makes the
  // copies below stay in bounds.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(bad);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const char* bad = "The update's signature is not a minisign signature.";
  std::string file = unwrap(text);
  auto ls = lines(file);
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return fail(bad);
  auto sig = base::base64_decode(ls[1]);
  auto global = base::base64_decode(ls[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The global signature is
  // a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail(bad);
  Signature out;
  // Only the case of the second letter separates a signature over the hash from one over the file
  // itself.
  if (sig->compare(0, 2, "ED") == 0)
    out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0)
    return fail(bad);
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(ls[2].substr(std::strlen("trusted comment: ")));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::string> verify_file(const PublicKey& key, const Signature& sig, const std::string& path) {
  // A return of 1 means it was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return fail("The signature library could not start.");
  // The id is only a label that gives a clearer message; the signature checks below decide.
  if (sig.key_id != key.key_id) return fail("The update was signed with another key than this program trusts.");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("The downloaded update could not be read.");
  const char* forged = "The update's signature does not match the download.";
  bool good = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> chunk(1 << 16);
    // The last, short read fails the stream but still delivers bytes, hence the `gcount` test. A
    // file of 100,000 bytes is hashed as 65,536 and then 34,464.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(chunk.data()), in.gcount());
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    good = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) == 0;
  } else {
    // The detached check takes the message in one piece, so the whole file is held in memory here.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    good = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), key.key.data()) == 0;
  }
  if (!good) return fail(forged);
  // The trusted comment is signed together with the file's signature.
  std::string covered(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // without its "trusted comment: " prefix.
  covered += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0)
    return fail("The update's trusted comment does not match its signature.");
  return sig.trusted_comment;
}

}  // namespace stavel::update
