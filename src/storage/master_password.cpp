/*
 * Judges a candidate master password through a chain of refusals: length, outer white space, known
 * weak fragments, variety, and last a strength test that grows easier with length. The helpers
 * measure the text in different units: classes come from single bytes, words and distinct
 * characters from code points, while the length limits count bytes. The lower-cased copy made for
 * the fragment search is wiped before a result is returned.
 */
#include "storage/master_password.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/secret.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "storage/code_points.h"

namespace quillmar {
namespace {

constexpr std::string_view kTooShort =
    "主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。";
constexpr std::string_view kEdgeWhiteSpace = "主密码首尾不能包含空格。";
constexpr std::string_view kWeakFragment = "主密码包含常见弱密码片段，请换成更随机的长口令。";
constexpr std::string_view kRepetitive = "主密码重复字符太多，请使用更随机的内容。";
constexpr std::string_view kTooWeak =
    "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。";

bool is_ascii_symbol(unsigned char c) {
  // ASCII punctuation, and the white space a keyboard types (not vertical tab).
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E) || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

int character_classes(std::string_view text) {
  bool lower = false, upper = false, digit = false, symbol = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
    symbol |= is_ascii_symbol(c);
  }
  // From 0 to 4. Bytes above 0x7F match no class, so non-ASCII letters add nothing here.
  return int{lower} + int{upper} + int{digit} + int{symbol};
}

// Pieces between runs of white space that are at least 3 bytes long.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  std::size_t piece = 0;
  for_each_code_point(text, [&](std::int32_t c, std::string_view bytes) {
    // A negative value is kept from the ICU call and counts as part of a word.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (piece >= 3) ++words;
      piece = 0;
    } else {
      piece += bytes.size();
    }
  });
  // The last word has no white space after it to close it.
  if (piece >= 3) ++words;
  return words;
}

std::size_t distinct_characters(std::string_view text) {
  // The set holds views into `text`, so no character of the password is copied. "aaaabbbbcccc"
  // gives 3.
  std::set<std::string_view> seen;
  for_each_code_point(text, [&](std::int32_t, std::string_view bytes) { seen.insert(bytes); });
  return seen.size();
}

}  // namespace

Status validate_master_password(std::string_view password) {
  const std::size_t size = password.size();
  if (size < 12) return fail(std::string(kTooShort));
  if (trim_white_space(password).size() != size) return fail(std::string(kEdgeWhiteSpace));
  std::string lowered = unicode_lowercase(password);
  bool weak = false;
  for (const std::string_view fragment : WEAK_PASSWORD_FRAGMENTS) {
    if (lowered.find(fragment) != std::string::npos) {
      weak = true;
      // Leaves the loop rather than the function, so that the wipe below runs on a match too.
      break;
    }
  }
  wipe(lowered);
  if (weak) return fail(std::string(kWeakFragment));
  if (distinct_characters(password) < 8) return fail(std::string(kRepetitive));
  const int classes = character_classes(password);
  // From 12 to 15 bytes nothing is strong enough. Twenty lower-case letters in a row have one
  // class and one word and fail; four long non-ASCII words parted by spaces have one class, the
  // space, and pass by their words.
  const bool strong = size >= 20   ? (word_count(password) >= 4 || classes >= 2)
                      : size >= 16 ? classes >= 3
                                   : false;
  if (!strong) return fail(std::string(kTooWeak));
  return {};
}

}  // namespace quillmar
