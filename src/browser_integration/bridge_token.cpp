#include "browser_integration/bridge_token.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/secure_store.h"

namespace quillmar {

namespace {

void token_ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    // A failing random source is fatal: nothing may be stored.
    std::fputs("quillmar: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

BridgeToken::BridgeToken(BridgeToken&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

BridgeToken& BridgeToken::operator=(BridgeToken&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

BridgeToken::~BridgeToken() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<SecretBytes> read_bridge_token_item() {
  // Any store failure ("keychain_…") reads as one code; the bytes sit in a
  // wiping buffer from the store on.
  auto item = secure_store_read(kBridgeTokenItem);
  if (!item) return fail("browser_token_read_failed");
  if (!item->has_value()) return fail("browser_integration_not_registered");
  return std::move(**item);
}

Result<BridgeToken> load_bridge_token() {
  auto item = read_bridge_token_item();
  if (!item) return Err{std::move(item).error()};
  // SecretBytes wipes itself when it goes out of scope, on both paths.
  if (item->size() != 32) return fail("browser_token_invalid");
  std::array<unsigned char, 32> bytes{};
  std::copy(item->begin(), item->end(), bytes.begin());
  BridgeToken token(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

Status create_bridge_token() {
  token_ensure_sodium();
  SecretBytes drawn(32);
  randombytes_buf(drawn.data(), drawn.size());
  if (auto written = secure_store_write(kBridgeTokenItem, drawn); !written) {
    return fail("browser_token_write_failed");
  }
  auto back = read_bridge_token_item();
  if (!back) return fail("browser_token_verify_failed");
  if (back->size() != drawn.size() ||
      sodium_memcmp(back->data(), drawn.data(), drawn.size()) != 0) {
    return fail("browser_token_verify_failed");
  }
  return {};
}

}  // namespace quillmar
