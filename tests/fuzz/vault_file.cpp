// The vault file reader and its header rules: a record read from bytes writes
// out to bytes that read back equal; the associated-data builders and the
// openers take whatever the rules let through. Files with small Argon2id
// costs are opened with the seeds' password, so the authenticated paths are
// reached too.
#include "storage/vault_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_vaults.h"
#include "storage/vault_crypt.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// A fixed key for the openers that take one: they must refuse, never crash.
const SecretKey& fixed_key() {
  static const SecretKey key = [] {
    std::array<unsigned char, SecretKey::kSize> bytes{};
    bytes.fill(0x5a);
    return SecretKey(bytes);
  }();
  return key;
}

void round_trip(const VaultFile& file) {
  // The byte reader lets only UTF-8 texts in, so the writer cannot refuse.
  auto pretty = file.write_json_pretty();
  check(static_cast<bool>(pretty), "a vault file read from bytes does not write out");
  auto again = VaultFile::from_json_bytes(*pretty);
  check(static_cast<bool>(again), "a written vault file does not read back");
  check(*again == file, "a written vault file reads back different");
  auto rewritten = again->write_json_pretty();
  check(rewritten && *rewritten == *pretty, "a vault file writes out differently the second time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)peek_vault_file_version(bytes);
  const bool checked = static_cast<bool>(check_vault_file_bytes(bytes));

  auto file = VaultFile::from_json_bytes(bytes);
  if (!file) {
    check(!checked, "check_vault_file_bytes passed bytes that do not read");
    return 0;
  }
  round_trip(*file);
  (void)decode_vault_salt(file->salt);
  (void)v1_header_aad_json(*file);

  const bool valid = static_cast<bool>(file->validate());
  check(valid == checked, "check_vault_file_bytes and validate disagree");
  if (!valid) return 0;
  if (file->version == 2) {
    // The rules let these through, so both documents must build.
    check(static_cast<bool>(file->data_aad_json()), "a valid file has no data associated data");
    check(static_cast<bool>(file->wrapping_aad_json()),
          "a valid file has no wrapping associated data");
    (void)unwrap_vault_key_and_decrypt(*file, fixed_key());
  }
  (void)decrypt_vault_file(*file, fixed_key());
  if (fuzz::cheap_enough(file->kdf_params)) {
    auto opened = open_vault_file(*file, fuzz::kPassword);
    if (opened) {
      // What opens must open again from the same record with the key it gave.
      auto text = decrypt_vault_file(*file, opened->key);
      check(static_cast<bool>(text) && text->view() == opened->plaintext.view(),
            "an opened file does not decrypt again with its own key");
    }
  }
  return 0;
}
