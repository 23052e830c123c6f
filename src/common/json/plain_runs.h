// The runs of a text that JSON keeps byte for byte, found eight bytes at a
// time: the reader, the writer and the size pass over a vault's megabytes of
// text go over them in a few steps instead of one per byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmar::json {

// End of the run from `at` in which no byte is a quote, a backslash or a
// control character, nor, when `kStopPastAscii`, past ASCII.
template <bool kStopPastAscii>
std::size_t plain_run_end(const unsigned char* data, std::size_t at, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (at + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + at, 8);
    std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                            has_zero(w ^ (kOnes * '\\'));
    if constexpr (kStopPastAscii) special |= w & kHigh;
    if (special != 0) {
      // The lowest flag of each test is exact (a borrow only runs upwards,
      // past the first byte that set it), so the lowest of all marks the
      // first byte that ends the run.
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(std::countr_zero(special)) / 8;
      }
      break;
    }
    at += 8;
  }
  while (at < size) {
    const unsigned char c = data[at];
    if (c == '"' || c == '\\' || c < 0x20 || (kStopPastAscii && c >= 0x80)) break;
    ++at;
  }
  return at;
}

}  // namespace quillmar::json
