// The version-1 upgrade on outside input. The first byte picks the input:
// even, a whole version-1 file (read, checked, opened with the seeds'
// password when its costs are small, then migrated); odd, the document text
// a version-1 file held, migrated from a fixed file. Each migration runs on
// the real file steps in a scratch folder and must leave a version-2 file that
// opens to the same document.
#include "storage/v1_migration.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "fuzz_check.h"
#include "fuzz_vaults.h"
#include "storage/durable_write.h"

using namespace quillmar;
using quillmar::fuzz::check;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

const fs::path& scratch() {
  static const fs::path dir = fuzz::scratch_dir("v1_migration");
  return dir;
}

void clear_scratch() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch(), ec)) fs::remove_all(entry.path(), ec);
}

// Puts the version-1 bytes in place and migrates them.
void migrate(const VaultFile& v1_file, std::string_view v1_bytes, std::string_view plaintext) {
  clear_scratch();
  const fs::path path = scratch() / "vault.enc";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(v1_bytes.data(), static_cast<std::streamsize>(v1_bytes.size()));
  }
  auto migrated =
      migrate_vault_v1_to_v2(path, v1_file, plaintext, fuzz::kPassword, fuzz::kCheapKdf);
  auto reference = json::parse(plaintext);
  if (!reference) {
    check(!migrated, "a document that is not JSON was migrated");
    return;
  }
  check(static_cast<bool>(migrated),
        migrated ? std::string() : "a JSON document failed to migrate: " + migrated.error());
  auto on_disk = read_vault_file(path);
  check(static_cast<bool>(on_disk) && on_disk->version == 2, "no version-2 file after migration");
  auto opened = open_vault_file(*on_disk, fuzz::kPassword);
  check(static_cast<bool>(opened), "the migrated file does not open");
  check(opened->plaintext.view() == plaintext, "the migrated file holds another document");
}

void from_file(std::string_view bytes) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file || file->version != 1 || !file->validate()) return;
  (void)v1_header_aad_json(*file);
  if (!fuzz::cheap_enough(file->kdf_params)) return;
  auto opened = open_vault_file(*file, fuzz::kPassword);
  if (!opened) return;
  migrate(*file, bytes, opened->plaintext.view());
}

void from_plaintext(std::string_view plaintext) {
  static const VaultFile v1_file = [] {
    auto file = fuzz::make_v1_file("{}", fuzz::kPassword);
    check(static_cast<bool>(file), "the fixed version-1 file cannot be made");
    return *file;
  }();
  static const std::string v1_bytes = *v1_file.write_json_pretty();
  migrate(v1_file, v1_bytes, plaintext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return -1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    from_file(rest);
  } else {
    from_plaintext(rest);
  }
  return 0;
}
