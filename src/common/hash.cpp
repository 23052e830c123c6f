#include "common/hash.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace quillmar {
namespace {

void ensure_sodium() {
  // Function-local static: initialised once even when threads race here.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("quillmar: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace quillmar
