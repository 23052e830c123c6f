// SHA-256 digests and lowercase hex text; the hash of a pair for hashed tables.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar {

std::string hex_lower(std::span<const unsigned char> bytes);

// 64 lowercase hex digits.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// Hash of a pair of hashable parts, for keys such as (kind, id).
struct PairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& pair) const noexcept {
    const std::size_t a = std::hash<A>{}(pair.first);
    return a ^ (std::hash<B>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace quillmar
