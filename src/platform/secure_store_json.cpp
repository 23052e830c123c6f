/*
 * Passes a secret text's bytes to secure_store_write, then clears the text on success or failure.
 */
#include "platform/secure_store_json.h"

namespace quillmar {

Status store_secret_json_item(std::string_view key, SecretString& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  auto written = secure_store_write(key, {bytes, text.size()});
  text.clear();
  return written;
}

}  // namespace quillmar
