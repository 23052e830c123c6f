#include "browser_integration/bridge_token.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "platform/secure_store.h"

namespace quillmar {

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
  SecretBytes drawn(32);
  // A failing random source ends the process: nothing is stored.
  random_bytes(drawn);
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
