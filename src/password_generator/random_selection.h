// Uniform random choices straight from the operating system and the character
// sets both generators draw from. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

// Fills its argument with random bytes. The generators take one so tests can
// script the draws; every other caller uses the operating system's source.
using RandomSource = std::function<void(std::span<unsigned char>)>;
const RandomSource& os_random_source();

// Character classes, always handled in this order.
inline constexpr std::string_view uppercase_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view lowercase_chars = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view digit_chars = "0123456789";
inline constexpr std::string_view default_symbol_chars = "!@#$%^&*()-_=+[]{};:,.?";
inline constexpr std::string_view ambiguous_chars = "Il1O0o|`'\"";

// One 4-byte draw read as a little-endian number.
std::uint32_t random_u32(const RandomSource& random);

// A uniform index in [0, n): 32-bit draws below (2^32 - n) mod n are drawn
// again, so no index is favoured.
Result<std::size_t> secure_random_index(std::size_t n,
                                        const RandomSource& random = os_random_source());

// The printable ASCII bytes (0x21..0x7E) of `chars`, without the ambiguous
// ones when asked, sorted ascending and without duplicates.
std::string filter_charset(std::string_view chars, bool exclude_ambiguous);

// Appends `count` bytes drawn uniformly and independently from `set`.
Status push_random_chars(SecretBytes& out, std::string_view set, std::size_t count,
                         const RandomSource& random = os_random_source());

// At most `limit` characters (Unicode scalar values) and no control characters;
// `label` names the text in the messages.
Status validate_custom_symbols(std::string_view text, std::size_t limit, std::string_view label);

}  // namespace quillmar
