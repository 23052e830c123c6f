// SHA-256 digests and lowercase hex text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmar {

std::string hex_lower(std::span<const unsigned char> bytes);

// 64 lowercase hex digits.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace quillmar
