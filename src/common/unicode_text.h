// Unicode text tests the vault rules share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// Full Unicode lower-case mapping (root locale); ill-formed bytes are kept.
std::string unicode_lowercase(std::string_view text);

// Whether `haystack`, lower-cased, contains `lowered_needle` (already lower-case).
bool lowered_contains(std::string_view haystack, std::string_view lowered_needle);

// Unicode scalar values; each ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view text);

// The first `limit` scalar values of UTF-8 text; a lead byte takes the
// continuation bytes after it along, so no sequence is cut.
std::string_view first_characters(std::string_view text, std::size_t limit);

// The ASCII form of an internationalised host name (UTS #46, non-transitional:
// "bücher.example" -> "xn--bcher-kva.example"); nothing when the name breaks
// the IDNA rules. ASCII names come back as they are.
std::optional<std::string> idna_to_ascii(std::string_view host);

}  // namespace quillmar
