// Unicode text tests the vault rules share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Full Unicode lower-case mapping (root locale); ill-formed bytes are kept.
std::string unicode_lowercase(std::string_view text);

// Whether `haystack`, lower-cased, contains `lowered_needle` (already lower-case).
bool lowered_contains(std::string_view haystack, std::string_view lowered_needle);

// Unicode scalar values; each ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view text);

}  // namespace quillmar
