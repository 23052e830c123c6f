#include "storage/base64.h"

#include <sodium.h>

namespace quillmar {

std::string base64_encode(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};  // libsodium wants a real pointer even for no bytes
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoder's closing NUL
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Padded text always comes in whole quads; libsodium checks the padding
  // count and the leftover bits of the last character.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<unsigned char>{};
  std::vector<unsigned char> out(text.size() / 4 * 3);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace quillmar
