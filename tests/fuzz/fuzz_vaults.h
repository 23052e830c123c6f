// Vault files for the fuzz targets and their seed generator: one password,
// Argon2id costs small enough to derive on every input, and a scratch folder
// on a memory file system where there is one (flushes cost nothing there).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/base64.h"
#include "storage/crypto.h"
#include "storage/vault_crypt.h"
#include "storage/vault_file.h"

namespace quillmar::fuzz {

inline constexpr std::string_view kPassword = "correct horse";
inline constexpr KdfParams kCheapKdf{64, 1, 1};

// Costs a target may derive with on every input; larger ones come from the
// input and would only slow the search.
inline bool cheap_enough(const KdfParams& params) {
  return params.memory_cost_kib <= 256 && params.time_cost <= 2 && params.parallelism <= 2;
}

// A fresh folder named after the target and the process, removed at exit.
inline std::filesystem::path scratch_dir(std::string_view target) {
  struct RemovedAtExit {
    std::filesystem::path dir;
    ~RemovedAtExit() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  static RemovedAtExit scratch{
      base / ("quillmar-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()))};
  std::filesystem::remove_all(scratch.dir, ec);
  std::filesystem::create_directories(scratch.dir);
  return scratch.dir;
}

// A version-1 file sealing `plaintext` under `password`, as the old format
// wrote them: the header's compact form is the associated data.
inline Result<VaultFile> make_v1_file(std::string_view plaintext, std::string_view password,
                                      const KdfParams& params = kCheapKdf) {
  VaultFile file;
  file.format = std::string(kVaultFormat);
  file.version = 1;
  file.kdf = std::string(kVaultKdf);
  file.kdf_params = params;
  file.cipher = std::string(kVaultCipher);
  const Salt salt = random_salt();
  file.salt = base64_encode(salt);
  const Nonce nonce = random_nonce();
  file.nonce = base64_encode(nonce);
  file.created_at = "2024-01-02T03:04:05+00:00";
  file.updated_at = "2024-01-02T03:04:05.123+00:00";
  auto key = derive_password_key(password, salt, params);
  if (!key) return fail("key derivation failed");
  auto aad = v1_header_aad_json(file);
  if (!aad) return Err{std::move(aad).error()};
  auto sealed = xchacha20poly1305_encrypt(
      {reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()}, *key, nonce,
      {reinterpret_cast<const unsigned char*>(aad->data()), aad->size()});
  if (!sealed) return fail("sealing failed");
  file.ciphertext = base64_encode(*sealed);
  return file;
}

}  // namespace quillmar::fuzz
