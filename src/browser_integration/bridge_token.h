// The bridge token: 32 random bytes in the secure store, shared by the host
// (which signs) and the application (which checks). Never cached: both read
// it for every request, so a new registration applies at once.
#pragma once

#include <array>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

inline constexpr std::string_view kBridgeTokenItem = "browser-bridge-token:v1";

// Wiped when dropped.
class BridgeToken {
 public:
  BridgeToken() = default;
  explicit BridgeToken(const std::array<unsigned char, 32>& bytes) : bytes_(bytes) {}
  BridgeToken(const BridgeToken&) = delete;
  BridgeToken& operator=(const BridgeToken&) = delete;
  BridgeToken(BridgeToken&& other) noexcept;
  BridgeToken& operator=(BridgeToken&& other) noexcept;
  ~BridgeToken();

  const std::array<unsigned char, 32>& bytes() const { return bytes_; }

 private:
  std::array<unsigned char, 32> bytes_{};
};

// The item's bytes: "browser_token_read_failed" when the store fails,
// "browser_integration_not_registered" when there is none.
Result<SecretBytes> read_bridge_token_item();
// Also "browser_token_invalid" unless exactly 32 bytes.
Result<BridgeToken> load_bridge_token();
// A fresh token, stored and read back: "browser_token_write_failed",
// "browser_token_verify_failed".
Status create_bridge_token();

}  // namespace quillmar
