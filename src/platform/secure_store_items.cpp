#include <string>

#include "common/hash.h"
#include "common/text.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {

constexpr std::size_t kMaxKeyBytes = 512;

// 1 to 512 bytes of UTF-8 with no C0 control, DEL or C1 control. C1 controls
// are U+0080..U+009F, encoded as 0xC2 0x80..0x9F; in valid UTF-8 0xC2 is
// always a lead byte, so the byte pair is enough to find them.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !is_valid_utf8(key)) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && static_cast<unsigned char>(key[i + 1]) <= 0x9F) return false;
  }
  return true;
}

Err<std::string> failed(const char* operation, int status) {
  return fail(std::string("keychain_") + operation + "_failed:" + std::to_string(status));
}

}  // namespace

Result<std::optional<SecretBytes>> secure_store_read(std::string_view key) {
  if (!valid_key(key)) return fail("keychain_account_invalid");
  auto read = platform::current_secure_store().read(key);
  if (!read) return failed("read", read.error());
  return std::move(*read);
}

Status secure_store_write(std::string_view key, std::span<const unsigned char> value) {
  if (!valid_key(key)) return fail("keychain_account_invalid");
  if (value.empty()) return fail("keychain_value_invalid");
  const auto written = platform::current_secure_store().write(key, value);
  if (!written) return failed("write", written.error());
  return {};
}

Status secure_store_delete(std::string_view key) {
  if (!valid_key(key)) return fail("keychain_account_invalid");
  const auto removed = platform::current_secure_store().remove(key);
  if (!removed) return failed("delete", removed.error());
  return {};
}

std::string secure_store_key(std::string_view prefix, std::string_view vault_id) {
  std::string key(prefix);
  key += sha256_hex(vault_id);
  return key;
}

}  // namespace quillmar
