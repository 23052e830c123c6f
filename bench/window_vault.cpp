// Helper of bench/window_bench.sh, built from the project's own code:
//   window_vault_tool make <vault path> <password>
//     writes the large benchmark vault (large_vault.h) at the format's own
//     Argon2id costs, as the app would seal it;
//   window_vault_tool kdf <rounds>
//     prints the median seconds of Argon2id alone at those costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "large_vault.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

int make(const std::string& path, std::string_view password) {
  const VaultData data = make_large_vault(/*lean=*/true);
  std::string text;
  portable_vault_data(data).write_json(text);
  auto sealed = create_local_vault_file(text, password, data.vault_id, "Benchmark");
  if (!sealed || !write_vault_file_atomically(path, sealed->file) ||
      !update_rollback_anchor(path, sealed->file)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return 1;
  }
  std::printf("%zu\n", text.size());
  return 0;
}

int kdf(int rounds) {
  const Salt salt = random_salt();
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto key = derive_password_key("benchmark password", salt, kNewVaultKdfParams);
    const auto end = std::chrono::steady_clock::now();
    if (!key) return 1;
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.4f\n", seconds[seconds.size() / 2]);
  return 0;
}

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return quillmar::bench::make(argv[2], argv[3]);
  if (mode == "kdf" && argc == 3) return quillmar::bench::kdf(std::max(1, std::atoi(argv[2])));
  std::fprintf(stderr, "usage: %s make <vault path> <password> | kdf <rounds>\n", argv[0]);
  return 2;
}
