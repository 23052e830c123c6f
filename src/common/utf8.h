// The well-formed UTF-8 sequence at one place of a text (text.cpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar {

// Length of the well-formed UTF-8 sequence that starts at `pos` (one byte for
// ASCII), or 0 when none does there.
std::size_t utf8_sequence_length_at(std::string_view bytes, std::size_t pos);

}  // namespace quillmar
