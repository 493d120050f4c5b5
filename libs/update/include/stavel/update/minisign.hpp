// Minisign signatures checked with libsodium: Ed25519 over the file (or its
// BLAKE2b-512 hash for "ED" signatures), the key id matched, and the trusted
// comment covered by the global signature.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "stavel/base/result.hpp"

namespace stavel::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the key's base64 line, or the whole key file as base64 text.
Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Accepts the .minisig file's text, or that text as base64.
Result<Signature> parse_signature(std::string_view text);

// Checks the file at `path` against the signature; on success, the trusted
// comment (verified).
Result<std::string> verify_file(const PublicKey& key, const Signature& sig, const std::string& path);

}  // namespace stavel::update
