#include "common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/json/reader.h"

namespace quillmar::json {

namespace {

// End of the run from `at` of bytes written as they are: none is a quote, a
// backslash or a control character. Eight bytes at a time, so that a large
// text (a vault's ciphertext) goes over in a few appends.
std::size_t verbatim_run_end(const char* data, std::size_t at, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (at + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + at, 8);
    const std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                                  has_zero(w ^ (kOnes * '\\'));
    if (special != 0) break;
    at += 8;
  }
  while (at < size) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++at;
  }
  return at;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = verbatim_run_end(text.data(), at, text.size());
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
