// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

std::string base64_encode(std::span<const unsigned char> bytes);

// Strict: canonical padding, zero leftover bits, nothing else in the text.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

// The same text and the same strictness, table-driven, for bytes that are
// public anyway (ciphertext in a file). The calls above run in constant time,
// which key material needs; on a large vault's ciphertext that made decoding
// cost more than decrypting it.
std::string base64_encode_public(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> base64_decode_public(std::string_view text);
// The same in the text's own buffer, piece by piece, so that a large
// vault's sealed text is never held twice: `buffer`'s bytes become their
// base64 text; its base64 text becomes its bytes, or false (the buffer then
// holds nothing worth keeping) when it is not strict base64.
void base64_encode_public_in_place(std::string& buffer);
bool base64_decode_public_in_place(std::string& buffer);

// Decodes text that must hold exactly N bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> base64_decode_exact(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<unsigned char, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace quillmar
