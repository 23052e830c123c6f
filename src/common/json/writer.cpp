/*
 * Appends strings and numbers to a caller's string as compact JSON. The tree writer builds its
 * output from these calls. written_size predicts the same output byte for byte, so a changed
 * escape must be changed there too.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/json/plain_runs.h"
#include "common/json/reader.h"

namespace quillmar::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t at = 0;
  for (;;) {
    // Bytes that need no escape are copied as one run. end is the next byte that needs one, or the
    // text's size when none is left, so an empty text gives just the two quotes.
    const std::size_t end =
        plain_run_end<false>(reinterpret_cast<const unsigned char*>(text.data()), at, text.size());
    out.append(text.data() + at, end - at);
    if (end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[end]);
    at = end + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void write_uint(std::string& out, std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
  // ec can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void write_int(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void write_float(std::string& out, double value) {
  // JSON has no infinities or NaN; such a value can only come from code.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_float(value);
}

}  // namespace quillmar::json
