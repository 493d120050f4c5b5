// Makes minisign key pairs and signatures with libsodium, for the tests:
//   update_sign_tool keygen DIR            writes DIR/secret.key, prints the public key (base64 key file)
//   update_sign_tool sign DIR FILE COMMENT  prints the .minisig text of FILE (any size) with that trusted comment
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"

using stavel::base::base64_encode;

namespace {

// The id is printed from its last byte to its first, as minisign writes a key id: a little-endian
// 64-bit number in hex. The bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string hex_id(const unsigned char* id) {
  char out[17];
  // Size 3 is two digits and the terminator. Each terminator is overwritten by the next pair, and
  // the last one lands in out[16].
  for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02X", id[7 - i]);
  return out;
}

int keygen(const std::string& dir) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);
  // secret.key is this tool's own raw layout, 8 id bytes and then the secret key; sign() checks
  // the total size and splits it at byte 8.
  std::string secret(reinterpret_cast<char*>(id), 8);
  secret.append(reinterpret_cast<char*>(sk), sizeof sk);
  if (!stavel::base::write_file_bytes(dir + "/secret.key", secret)) {
    std::cerr << "update_sign_tool: " << dir << "/secret.key could not be written.\n";
    return 1;
  }
  std::string raw = "Ed";
  raw.append(reinterpret_cast<char*>(id), 8);
  raw.append(reinterpret_cast<char*>(pk), sizeof pk);
  std::string file = "untrusted comment: minisign public key " + hex_id(id) + "\n" + base64_encode(raw) + "\n";
  // The two-line key file is encoded once more as a whole, so the key is printed as a single line.
  std::cout << base64_encode(file) << "\n";
  return 0;
}

// Bundles are far larger than a whole-file read takes: the file is hashed as it is read.
bool hash_file(const std::string& path, unsigned char* hash, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, size);
  char chunk[1 << 16];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets both eofbit and failbit, so gcount() and not
    // the chunk size says how many bytes count.
    crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(chunk), static_cast<std::size_t>(in.gcount()));
  }
  // The loop also ends on a read error; only reaching the end of the file means that the hash
  // covers all of it.
  if (!in.eof()) return false;
  crypto_generichash_final(&state, hash, size);
  return true;
}

int sign(const std::string& dir, const std::string& path, const std::string& comment) {
  auto secret = stavel::base::read_file_bytes(dir + "/secret.key");
  if (!secret || secret->size() != 8 + crypto_sign_SECRETKEYBYTES) {
    std::cerr << "update_sign_tool: " << dir << "/secret.key is not a key of this tool.\n";
    return 1;
  }
  auto* id = reinterpret_cast<const unsigned char*>(secret->data());
  auto* sk = id + 8;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (!hash_file(path, hash, sizeof hash)) {
    std::cerr << "update_sign_tool: " << path << " could not be read.\n";
    return 1;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
  // "ED" marks a signature over the BLAKE2b hash of the file, while the public key carries "Ed".
  std::string line = "ED";
  line.append(reinterpret_cast<const char*>(id), 8);
  line.append(reinterpret_cast<char*>(sig), sizeof sig);
  // The global signature covers the 64 raw signature bytes followed by the comment, without tag or
  // id, so a comment can't be changed or moved to another signature.
  std::string covered(reinterpret_cast<char*>(sig), sizeof sig);
  covered += comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), sk);
  std::cout << "untrusted comment: signature from the test key\n"
            << base64_encode(line) << "\ntrusted comment: " << comment << "\n"
            << base64_encode(std::string(reinterpret_cast<char*>(global), sizeof global)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init() returns 1 when the library was already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return 1;
  if (argc == 3 && std::strcmp(argv[1], "keygen") == 0) return keygen(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], argv[4]);
  std::cerr << "usage: update_sign_tool keygen DIR | sign DIR FILE COMMENT\n";
  return 2;
}
