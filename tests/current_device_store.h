// The secure store of whichever device a multi-device test has made current.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/secure_store.h"

namespace quillmar {

class CurrentDeviceStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return active->read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    if (!refused_prefix.empty() && key.starts_with(refused_prefix)) return Err{-1};
    return active->write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return active->remove(key); }
  platform::SecureStore* active = nullptr;
  // Writes of keys with this prefix fail, as a keyring refusing them does.
  std::string refused_prefix;
};

}  // namespace quillmar
