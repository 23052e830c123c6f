// Walking UTF-8 text one code point at a time (storage internals).
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar {

// Calls f(code point, its bytes); an ill-formed sequence comes as a negative
// code point.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

// The text with every code point for which `replace` holds written as "_".
template <class P>
std::string underscore_code_points(std::string_view text, P&& replace) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::int32_t c, std::string_view bytes) {
    if (replace(c)) {
      out += '_';
    } else {
      out.append(bytes);
    }
  });
  return out;
}

// C0 and C1 controls and DEL.
inline bool is_control_code_point(std::int32_t c) {
  return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

}  // namespace quillmar
