/*
 * Passes a secret's bytes to the secure store as a view, then empties the caller's text even after
 * a refusal.
 */
#include "server_sync/device_items.h"

namespace quillmar::server_sync_detail {

bool write_secret_item(std::string_view key, SecretString& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool written = static_cast<bool>(secure_store_write(key, {bytes, text.size()}));
  text.clear();
  return written;
}

}  // namespace quillmar::server_sync_detail
