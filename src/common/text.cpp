#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/side_task.h"
#include "common/utf8.h"

namespace quillmar {
namespace {

// UTF-8 encodings of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the White_Space character `text` starts (or ends) with, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  // Every wider one starts with a byte above ASCII.
  if (static_cast<unsigned char>(text.front()) < 0x80) return 0;
  for (const std::string_view space : kWideWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  // Every wider one ends with a continuation byte.
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  for (const std::string_view space : kWideWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

struct Step {
  std::size_t length;  // bytes of the sequence, or of its maximal ill-formed subpart
  bool valid;
};

Step next_sequence(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {1, true};
  // Bounds of the first continuation byte rule out overlongs, surrogates and
  // values above U+10FFFF (Unicode table 3-7).
  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t length = 1;
  for (; length <= needed; ++length) {
    if (pos + length >= bytes.size()) return {length, false};
    const auto next = static_cast<unsigned char>(bytes[pos + length]);
    if (next < low || next > high) return {length, false};
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Eight ASCII bytes from `pos`: a decrypted document is mostly ASCII, so its
// check goes a word at a time.
bool ascii_word_at(std::string_view bytes, std::size_t pos) {
  if (pos + 8 > bytes.size()) return false;
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + pos, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (ascii_word_at(bytes, pos)) {
      pos += 8;
      continue;
    }
    const Step step = next_sequence(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

bool is_valid_utf8_in_pieces(std::string_view bytes) {
  constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  const unsigned pieces = work_threads();
  if (pieces < 2 || bytes.size() < kMinBytes) return is_valid_utf8(bytes);
  // Pieces start at a byte that begins a sequence; a valid text has at most
  // three continuation bytes in a row, so a cut moves at most three bytes on.
  auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  std::vector<std::size_t> starts{0};
  for (unsigned k = 1; k < pieces; ++k) {
    std::size_t at = bytes.size() / pieces * k;
    for (int run = 0; continues(at); ++at) {
      if (++run > 3) return false;
    }
    starts.push_back(at);
  }
  starts.push_back(bytes.size());
  std::vector<char> valid(pieces, 0);
  run_pieces(pieces, [&](std::size_t k) {
    valid[k] = is_valid_utf8(bytes.substr(starts[k], starts[k + 1] - starts[k]));
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

std::size_t utf8_sequence_length_at(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return 0;
  const Step step = next_sequence(bytes, pos);
  return step.valid ? step.length : 0;
}

std::string utf8_lossy_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = next_sequence(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace quillmar
