// The text that settles a page call: the answer's JSON as ASCII, escaped in
// its own buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "common/side_task.h"
#include "common/utf8.h"
#include "page_bridge/page_bridge.h"
#include "page_bridge/page_channel.h"

namespace quillmar {

namespace {

// End of the run from `at` of ASCII bytes other than NUL, eight at a time:
// answers are mostly that.
std::size_t plain_ascii_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (((word & kHigh) | ((word - kOnes) & ~word & kHigh)) != 0) break;
    at += 8;
  }
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0 || byte >= 0x80) break;
    ++at;
  }
  return at;
}

char32_t code_point_of(const char* sequence, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(sequence[i] & 0x3F); };
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (length == 2) return (static_cast<char32_t>(lead & 0x1F) << 6) | byte(1);
  if (length == 3) return (static_cast<char32_t>(lead & 0x0F) << 12) | (byte(1) << 6) | byte(2);
  return (static_cast<char32_t>(lead & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
}

constexpr std::size_t kUnitEscapeSize = 6;

void put_unit_escape(char* at, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[kUnitEscapeSize] = {'\\',
                                        'u',
                                        kHex[(unit >> 12) & 0xF],
                                        kHex[(unit >> 8) & 0xF],
                                        kHex[(unit >> 4) & 0xF],
                                        kHex[unit & 0xF]};
  std::memcpy(at, escape, sizeof escape);
}

// Size of the escape of code point `c`: one unit, or a surrogate pair past
// U+FFFF.
std::size_t code_point_escape_size(char32_t c) {
  return c < 0x10000 ? kUnitEscapeSize : 2 * kUnitEscapeSize;
}

// The escape of code point `c` at `at`, code_point_escape_size(c) bytes.
void put_code_point_escape(char* at, char32_t c) {
  if (c < 0x10000) {
    put_unit_escape(at, c);
    return;
  }
  put_unit_escape(at, 0xD800 + ((c - 0x10000) >> 10));
  put_unit_escape(at + kUnitEscapeSize, 0xDC00 + ((c - 0x10000) & 0x3FF));
}

// Start of the run ending at `end` of ASCII bytes other than NUL, eight at
// a time.
std::size_t plain_ascii_start(std::string_view text, std::size_t end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end - 8, 8);
    if (((word & kHigh) | ((word - kOnes) & ~word & kHigh)) != 0) break;
    end -= 8;
  }
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte == 0 || byte >= 0x80) break;
    --end;
  }
  return end;
}

// Size of the escaped form, or nothing when `answer` is not UTF-8.
std::optional<std::size_t> escaped_answer_size(std::string_view answer) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t run = plain_ascii_end(answer, at);
    size += run - at;
    if (run == answer.size()) break;
    if (answer[run] == '\0') {
      size += 6;
      at = run + 1;
      continue;
    }
    const std::size_t length = utf8_sequence_length_at(answer, run);
    if (length == 0) return std::nullopt;
    size += length == 4 ? 12 : 6;
    at = run + length;
  }
  return size;
}

// The escaped form of `answer` (UTF-8, `escaped_size` long escaped) in its
// own buffer, which has the room: written from the end, where no escape
// reaches bytes not yet read, so no second copy of the answer is made.
void escape_in_place(std::string& answer, std::size_t escaped_size) {
  std::size_t read = answer.size();
  std::size_t write = escaped_size;
  answer.resize(escaped_size);
  char* const data = answer.data();
  const std::string_view original(data, read);
  while (read > 0) {
    const std::size_t run = plain_ascii_start(original, read);
    write -= read - run;
    std::memmove(data + write, data + run, read - run);
    read = run;
    if (read == 0) break;
    std::size_t lead = read - 1;
    if (data[lead] == '\0') {
      write -= kUnitEscapeSize;
      put_unit_escape(data + write, 0xFFFD);
      read = lead;
      continue;
    }
    while ((static_cast<unsigned char>(data[lead]) & 0xC0) == 0x80) --lead;
    // Read before the escape is written over it.
    const char32_t c = code_point_of(data + lead, read - lead);
    write -= code_point_escape_size(c);
    put_code_point_escape(data + write, c);
    read = lead;
  }
}

// The escaped form of `answer` (UTF-8) written forwards at `out`, which has
// the room escaped_answer_size() gave.
void escape_into(std::string_view answer, char* out) {
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t run = plain_ascii_end(answer, at);
    if (run > at) std::memcpy(out, answer.data() + at, run - at);
    out += run - at;
    if (run == answer.size()) break;
    if (answer[run] == '\0') {
      put_unit_escape(out, 0xFFFD);
      out += kUnitEscapeSize;
      at = run + 1;
      continue;
    }
    const std::size_t length = utf8_sequence_length_at(answer, run);
    const char32_t c = code_point_of(answer.data() + run, length);
    put_code_point_escape(out, c);
    out += code_point_escape_size(c);
    at = run + length;
  }
}

// `answer` cut into runs of about kAnswerPiece bytes, each ending before a
// character's first byte, so each run escapes on its own.
std::vector<std::string_view> answer_runs(std::string_view answer) {
  std::vector<std::string_view> runs;
  for (std::size_t at = 0; at < answer.size();) {
    std::size_t end = std::min(answer.size(), at + kAnswerPiece);
    for (int back = 0; back < 3 && end < answer.size() && end > at + 1 &&
                       (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80;
         ++back) {
      --end;
    }
    runs.push_back(answer.substr(at, end - at));
    at = end;
  }
  return runs;
}

constexpr std::size_t kRunsPerThread = 2;
constexpr unsigned kEscapeThreads = 4;

}  // namespace

std::shared_ptr<SharedSealed> seal_page_answer(const PageChannel& channel, std::string_view id,
                                               std::string& answer,
                                               const PageChannel::PiecesSealed& told) {
  const std::vector<std::string_view> runs = answer_runs(answer);
  if (runs.empty()) return nullptr;
  std::vector<std::size_t> sizes(runs.size(), 0);
  std::vector<char> utf8(runs.size(), 0);
  run_in_shares(runs.size(), kRunsPerThread, kEscapeThreads,
                [&](std::size_t begin, std::size_t end) {
                  for (std::size_t k = begin; k < end; ++k) {
                    const auto size = escaped_answer_size(runs[k]);
                    utf8[k] = size ? 1 : 0;
                    sizes[k] = size.value_or(0);
                  }
                });
  if (std::find(utf8.begin(), utf8.end(), 0) != utf8.end()) return nullptr;
  auto sealed = channel.seal_shared_pieces(
      id, sizes, [&](std::size_t k, char* into) { escape_into(runs[k], into); }, told);
  if (sealed) wipe(answer);
  return sealed;
}

std::string page_answer_text(std::string& answer) {
  if (plain_ascii_end(answer, 0) == answer.size()) return std::move(answer);
  std::string text;
  if (const auto escaped_size = escaped_answer_size(answer)) {
    // A heap buffer with the room (answers are written with some to spare)
    // is taken over; a local one would stay behind unwiped in `answer`.
    if (answer.capacity() >= *escaped_size && answer.capacity() > std::string().capacity()) {
      escape_in_place(answer, *escaped_size);
      return std::move(answer);
    }
    // Else a copy given the whole room first, escaped there the same way.
    text.reserve(*escaped_size);
    text.assign(answer);
    escape_in_place(text, *escaped_size);
  } else {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
    const auto plain = [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte != 0 && byte < 0x80;
    };
    std::size_t size = 0;
    for (const char c : answer) size += plain(c) ? 1 : kReplacement.size();
    text.reserve(size);
    for (const char c : answer) {
      if (plain(c)) {
        text += c;
      } else {
        text.append(kReplacement);
      }
    }
  }
  wipe(answer);
  return text;
}

}  // namespace quillmar
