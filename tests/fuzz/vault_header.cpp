// A vault file's header rebuilt from the file's two ends, as the folder
// listing reads large files: for any two ends it refuses or gives a header,
// never crashes; the whole file as one end reads as the file reader reads it;
// and for a file that reads, every cut that leaves out only part of the sealed
// text gives back that file's header exactly. The first two bytes pick the
// cut, the rest is the file.
#include "storage/vault_header.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "storage/vault_file.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

VaultFile without_sealed_text(VaultFile file) {
  file.data_ciphertext.clear();
  return file;
}

// Where the sealed text's characters lie in `text`, a file as the writer
// lays it out: [first, closing quote).
bool sealed_text_span(std::string_view text, const std::string& sealed, std::size_t& first,
                      std::size_t& end) {
  const std::string needle = "\"data_ciphertext\": \"" + sealed + "\"";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return false;
  first = at + needle.size() - sealed.size() - 1;
  end = first + sealed.size();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput || size < 2) return -1;
  const std::uint8_t cut_a = data[0];
  const std::uint8_t cut_b = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Any two ends of anything.
  const std::size_t split = bytes.size() * cut_a / 256;
  const std::size_t rest = split + (bytes.size() - split) * cut_b / 256;
  (void)vault_header_from_ends(bytes.substr(0, split), bytes.substr(rest));

  auto whole = VaultFile::from_json_bytes(bytes);
  auto alone = vault_header_from_ends(bytes, {});
  check(static_cast<bool>(whole) == static_cast<bool>(alone),
        "the whole file as one end reads differently from the file reader");
  if (!whole) return 0;
  check(*alone == without_sealed_text(*whole), "the whole file as one end gives another header");

  // The same file as the writer lays it out, cut inside its sealed text.
  auto pretty = whole->write_json_pretty();
  check(static_cast<bool>(pretty), "a vault file read from bytes does not write out");
  std::size_t first = 0;
  std::size_t end = 0;
  if (whole->data_ciphertext.empty() ||
      !sealed_text_span(*pretty, whole->data_ciphertext, first, end)) {
    return 0;
  }
  bool base64 = true;
  for (const char c : whole->data_ciphertext) {
    base64 = base64 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=');
  }
  if (!base64) return 0;
  const std::size_t a = first + (end - first) * cut_a / 255;
  const std::size_t b = a + (end - a) * cut_b / 255;
  const std::string_view text = *pretty;
  auto rebuilt = vault_header_from_ends(text.substr(0, a), text.substr(b));
  // An empty tail means "the head is the whole file", which this head is not.
  if (b == text.size()) return 0;
  check(static_cast<bool>(rebuilt), "a file cut inside its sealed text gives no header");
  check(*rebuilt == without_sealed_text(*whole),
        "a file cut inside its sealed text gives another header");
  return 0;
}
