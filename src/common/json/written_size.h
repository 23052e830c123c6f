// The length of compact JSON before it is written, so that text holding a
// secret can be given its whole room at once: a string that grows leaves
// each outgrown buffer, and what it held, in freed memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace quillmar::json {

// Exactly what write_string writes for `text`, quotes included.
std::size_t written_size(std::string_view text);
inline std::size_t written_size(const std::string& text) {
  return written_size(std::string_view(text));
}
// Exactly what write_value writes for `tree`.
std::size_t written_size(const Value& tree);

}  // namespace quillmar::json
