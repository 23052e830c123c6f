/*
 * Reads a vault's plain header without keeping its sealed text. Given a tail, it walks the head to
 * the opening quote of data_ciphertext, finds the closing quote in the tail, and hands VaultFile
 * the outer pieces joined around an empty string. Without a tail it parses the head whole and
 * clears the field afterwards.
 */
#include "storage/vault_header.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/json/reader.h"

namespace quillmar {
namespace {

constexpr std::string_view kHeaderUnreadable = "保险箱文件头无法读取";

bool is_base64_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// Where data_ciphertext's opening quote stands in `head`, read member by
// member; none when the header does not end there.
std::optional<std::size_t> sealed_text_start(std::string_view head) {
  json::Reader reader(head);
  if (!reader.begin_object()) return std::nullopt;
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more || !*more) return std::nullopt;
    if (key == "data_ciphertext") {
      if (reader.peek() != json::Token::kString) return std::nullopt;
      return reader.offset();
    }
    if (!reader.skip_value()) return std::nullopt;
  }
}

}  // namespace

Result<VaultFile> vault_header_from_ends(std::string_view head, std::string_view tail) {
  if (tail.empty()) {
    auto file = VaultFile::from_json_bytes(head);
    if (file) file->data_ciphertext.clear();
    return file;
  }
  const auto start = sealed_text_start(head);
  if (!start) return fail(std::string(kHeaderUnreadable));
  // Base64 has no quote character, so a tail that starts inside the sealed text meets its closing
  // quote first.
  const std::size_t end = tail.find('"');
  if (end == std::string_view::npos || !is_base64_text(head.substr(*start + 1)) ||
      !is_base64_text(tail.substr(0, end))) {
    return fail(std::string(kHeaderUnreadable));
  }
  // The file with the sealed text taken out of its quotes.
  std::string joined;
  // With the opening quote at 100 and a 50-byte tail whose quote is at 20, this reserves 132 bytes
  // and fills 131.
  joined.reserve(*start + 2 + tail.size() - end);
  joined.append(head.substr(0, *start)).append("\"\"").append(tail.substr(end + 1));
  return VaultFile::from_json_bytes(joined);
}

}  // namespace quillmar
