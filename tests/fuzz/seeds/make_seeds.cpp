// Writes the seed files of the vault targets, made by the project's own
// code: make_seeds <corpus dir>. Run once; the outputs are committed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "document/vault_data.h"
#include "fuzz_vaults.h"

using namespace quillmar;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  // The default document is large; the search runs faster from small ones
  // that still hold one of each kind of list entry.
  VaultData one = VaultData::make_default();
  one.categories.resize(1);
  one.templates.resize(1);
  std::string compact;
  one.write_json(compact);
  const std::string small = R"({"vault_id":"v1-vault","records":[]})";

  auto v2 = create_local_vault_file(
      compact, fuzz::kPassword, "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a", "Seeds", fuzz::kCheapKdf);
  auto v2_small = create_local_vault_file(small, fuzz::kPassword, "v2-small", "", fuzz::kCheapKdf);
  auto v1 = fuzz::make_v1_file(small, fuzz::kPassword);
  if (!v2 || !v2_small || !v1) {
    std::fprintf(stderr, "make_seeds: sealing failed\n");
    return 1;
  }
  put(corpus / "json_document/one_of_each.json", compact);
  put(corpus / "vault_file/v2_local.json", *v2->file.write_json_pretty());
  put(corpus / "vault_file/v2_small.json", *v2_small->file.write_json_pretty());
  put(corpus / "vault_file/v1.json", *v1->write_json_pretty());
  put(corpus / "v1_migration/file_v1", std::string(1, '\0') + *v1->write_json_pretty());
  put(corpus / "v1_migration/plaintext_small", "\x01" + small);
  put(corpus / "v1_migration/plaintext_one_of_each", "\x01" + compact);
  return 0;
}
