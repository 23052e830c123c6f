/*
 * Turns raw random bytes into even choices and prepares the character sets they pick from.
 * secure_random_index takes its numbers from random_u32, and push_random_chars calls it once per
 * character. filter_charset removes duplicates so that each character in a set carries the same
 * weight.
 */
#include "password_generator/random_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/ids.h"
#include "common/text.h"

namespace quillmar {

const RandomSource& os_random_source() {
  // The static is built once, on first use, so the returned reference stays valid for the default
  // arguments that bind to it.
  static const RandomSource source = [](std::span<unsigned char> out) { random_bytes(out); };
  return source;
}

std::uint32_t random_u32(const RandomSource& random) {
  std::array<unsigned char, 4> bytes{};
  random(bytes);
  const std::uint32_t x =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  secure_zero(bytes.data(), bytes.size());
  return x;
}

Result<std::size_t> secure_random_index(std::size_t n, const RandomSource& random) {
  // Checked before the narrowing cast, which would turn 2^32 into 0 and make the remainder below
  // divide by zero.
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max()) {
    return fail("随机选择范围过大");
  }
  if (n == 0) return fail("随机选择范围不能为空");
  const auto bound = static_cast<std::uint32_t>(n);
  // The 2^32 mod n lowest draws would make the low indexes likelier.
  const std::uint32_t biased_below = (0u - bound) % bound;
  for (;;) {
    const std::uint32_t x = random_u32(random);
    // For n = 10, 2^32 mod 10 is 6, so draws 0 to 5 are repeated and each index keeps exactly
    // 429,496,729 values.
    if (x >= biased_below) return static_cast<std::size_t>(x % bound);
  }
}

std::string filter_charset(std::string_view chars, bool exclude_ambiguous) {
  std::string set;
  for (const char c : chars) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) continue;
    if (exclude_ambiguous && ambiguous_chars.find(c) != std::string_view::npos) continue;
    set.push_back(c);
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

Status push_random_chars(SecretBytes& out, std::string_view set, std::size_t count,
                         const RandomSource& random) {
  if (set.empty() && count > 0) return fail("启用的字符类型没有可用字符");
  for (std::size_t k = 0; k < count; ++k) {
    auto index = secure_random_index(set.size(), random);
    if (!index) return Err{std::move(index).error()};
    out.push_back(static_cast<unsigned char>(set[*index]));
  }
  return {};
}

Status validate_custom_symbols(std::string_view text, std::size_t limit, std::string_view label) {
  std::size_t characters = 0;
  // Continuation bytes belong to the character before.
  for (const char c : text) {
    // A two-byte "é" (0xC3 0xA9) counts once, since 0xA9 has the continuation pattern.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters > limit) return fail(fmt::format("{}超过合理长度上限", label));
  if (has_control_character(text)) return fail(fmt::format("{}不能包含控制字符", label));
  return {};
}

}  // namespace quillmar
