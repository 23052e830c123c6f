// The secure store of whichever device a multi-device test has made current.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/secure_store.h"

namespace quillmar {

class CurrentDeviceStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return active->read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    return active->write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return active->remove(key); }
  platform::SecureStore* active = nullptr;
};

}  // namespace quillmar
