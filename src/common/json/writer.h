// Compact JSON output: no blanks anywhere, the escaping every stored text uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::json {

// Quotation mark and reverse solidus escaped, \b \t \n \f \r by name, other
// bytes below 0x20 as \u00xx; everything else (solidus, DEL, non-ASCII) as is.
void write_string(std::string& out, std::string_view text);
// An object member's name and its colon.
inline void write_key(std::string& out, std::string_view name) {
  write_string(out, name);
  out += ':';
}
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_uint(std::string& out, std::uint64_t value);
void write_int(std::string& out, std::int64_t value);
void write_float(std::string& out, double value);

}  // namespace quillmar::json
