// Small text helpers over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quillmar {

// Drops leading and trailing characters with the Unicode White_Space
// property; the result views `text`.
std::string_view trim_white_space(std::string_view text);
// True when `text` is empty or only White_Space characters.
bool is_blank(std::string_view text);

// Lowercases A-Z only; every other byte is kept.
std::string ascii_lowercase(std::string_view text);
// Equal but for the letter case of A-Z/a-z (hex digests from peers, for one).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when `text` holds a C0 control, DEL or a C1 control (U+0080..U+009F).
bool has_control_character(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// The same answer, a large text checked in pieces on threads (`work_threads`).
bool is_valid_utf8_in_pieces(std::string_view bytes);
// Replaces each maximal ill-formed subpart with U+FFFD (the decoder practice
// of Unicode chapter 3 and WHATWG).
std::string utf8_lossy_string(std::string_view bytes);

}  // namespace quillmar
