/*
 * Hashes bytes with libsodium's SHA-256 and spells the digest as 64 lowercase hex digits.
 */
#include "stavel/base/digest.hpp"

#include <sodium.h>

namespace stavel::base {

std::string sha256_hex(std::string_view bytes) {
  // A function-local static, so sodium_init runs once even when several threads arrive first
  // together.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof hash);
  for (const unsigned char b : hash) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace stavel::base
