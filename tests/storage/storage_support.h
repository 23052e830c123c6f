// Small helpers shared by the storage tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/time.h"
#include "file_support.h"
#include "storage/vault_file.h"

namespace quillmar::testing {

namespace fs = std::filesystem;

// Cheap Argon2id costs for tests; files record their own costs, so every
// other step runs exactly as with the real ones.
inline constexpr KdfParams kTestKdf{64, 1, 1};

// A well-formed version-1 header with made-up byte values.
inline VaultFile sample_v1_file() {
  VaultFile f;
  f.format = "corvantel-vault";
  f.version = 1;
  f.kdf = "argon2id";
  f.kdf_params = {262144, 3, 2};
  f.cipher = "xchacha20poly1305";
  f.salt = "c2FsdA==";
  f.nonce = "bm9uY2U=";
  f.ciphertext = "Y2lwaGVy";
  f.created_at = "2024-01-02T03:04:05+00:00";
  f.updated_at = "2024-01-02T03:04:05.123+00:00";
  return f;
}

// A version-2 "local" header that passes every rule, without a name.
inline VaultFile sample_v2_file() {
  VaultFile f = sample_v1_file();
  f.version = 2;
  f.nonce.clear();
  f.ciphertext.clear();
  f.format_version = 2;
  f.key_mode = VaultKeyMode::Local;
  f.vault_id = "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a";
  f.generation = 1;
  f.data_schema_version = 1;
  f.kdf_algorithm_version = 19;
  f.kdf_output_length = 32;
  f.wrapping_algorithm = "xchacha20poly1305";
  f.wrapping_nonce = "d24=";
  f.wrapped_vault_key = "d2s=";
  f.wrapping_context_version = 1;
  f.data_cipher_algorithm = "xchacha20poly1305";
  f.data_nonce = "ZG4=";
  f.data_ciphertext = "ZGM=";
  f.data_key_derivation_version = 1;
  return f;
}

inline TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                     std::int64_t ns = 0) {
  return TimePoint{std::chrono::sys_days{std::chrono::year{y} / mo / d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + Nanos{ns};
}

inline std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace quillmar::testing
