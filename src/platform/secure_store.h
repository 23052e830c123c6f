// The per-user secret store outside the vault file, one item per key, and the
// store the program currently uses.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar::platform {

// The service every item is filed under.
inline constexpr std::string_view SECURE_STORE_SERVICE = "com.quillmar.vault.secure-store";

// Failures carry the platform's status number. Keys reach a store already
// checked: 1 to 512 bytes of UTF-8 without control characters.
class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The item's bytes, or nothing when no item exists.
  virtual Result<std::optional<SecretBytes>, int> read(std::string_view key) = 0;
  // Creates the item or replaces its bytes.
  virtual Result<void, int> write(std::string_view key, std::span<const unsigned char> value) = 0;
  // A missing item is success.
  virtual Result<void, int> remove(std::string_view key) = 0;
};

// The system's store: the Secret Service's default collection on Linux.
SecureStore& system_secure_store();

// The store every secure-store operation uses; the system store unless a
// ScopedSecureStore is alive.
SecureStore& current_secure_store();

// Makes `store` the current store until destroyed, then restores the previous
// one. Nest in stack order; `store` must outlive the override.
class ScopedSecureStore {
 public:
  explicit ScopedSecureStore(SecureStore& store);
  ~ScopedSecureStore();
  ScopedSecureStore(const ScopedSecureStore&) = delete;
  ScopedSecureStore& operator=(const ScopedSecureStore&) = delete;

 private:
  SecureStore* previous_;
};

// An in-memory store for tests; safe to share between threads.
class FakeSecureStore final : public SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override;
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override;
  Result<void, int> remove(std::string_view key) override;

  // The next operation, whichever it is, changes nothing and fails with
  // `status`.
  void fail_next(int status);
  std::size_t size() const;

 private:
  // Answers the pending failure, if any, and clears it.
  std::optional<int> take_failure();

  mutable std::mutex mutex_;
  std::map<std::string, SecretBytes, std::less<>> items_;
  std::optional<int> failure_;
};

}  // namespace quillmar::platform

namespace quillmar {

using platform::SECURE_STORE_SERVICE;

// Device-local secrets and state kept outside the vault file, one item per key
// in the current platform secure store.
// The item's bytes, nothing when no item exists, or "keychain_account_invalid"
// / "keychain_read_failed:{status}".
Result<std::optional<SecretBytes>> secure_store_read(std::string_view key);
// Creates or replaces the item. "keychain_account_invalid",
// "keychain_value_invalid" for an empty value, or "keychain_write_failed:{status}".
Status secure_store_write(std::string_view key, std::span<const unsigned char> value);
// A missing item is success. "keychain_account_invalid" or
// "keychain_delete_failed:{status}".
Status secure_store_delete(std::string_view key);

// `prefix` followed by the 64 lowercase hex digits of SHA-256 over the
// vault id's bytes, as the id is given.
std::string secure_store_key(std::string_view prefix, std::string_view vault_id);

}  // namespace quillmar
