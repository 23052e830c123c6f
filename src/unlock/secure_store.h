// Device-local secrets and state kept outside the vault file, one item per
// key in the current platform secure store.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "platform/secure_store.h"

namespace quillmar {

using platform::SECURE_STORE_SERVICE;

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
