// The encrypted vault file: its record, error codes, byte layout, header
// checks and the associated-data documents its sealing authenticates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/stored.h"
#include "common/result.h"

namespace quillmar {

// The code every vault-file operation fails with. Io and Json carry the
// underlying error text; the codes have no user-facing wording of their own.
struct VaultFormatError {
  enum Code : std::uint8_t {
    InvalidFormat = 0,
    UnsupportedVersion = 1,
    UnsupportedKdf = 2,
    UnsupportedCipher = 3,
    InvalidEncoding = 4,
    DecryptionFailed = 5,
    KeyDerivationFailed = 6,
    RollbackDetected = 7,
    Io = 8,
    Json = 9,
  };

  VaultFormatError() = default;
  VaultFormatError(Code c, std::string d = {}) : code(c), detail(std::move(d)) {}

  Code code = InvalidFormat;
  std::string detail;
};

template <class T>
using VaultResult = Result<T, VaultFormatError>;
using VaultStatus = Result<void, VaultFormatError>;

inline Err<VaultFormatError> vault_error(VaultFormatError::Code code, std::string detail = {}) {
  return Err<VaultFormatError>{VaultFormatError(code, std::move(detail))};
}

inline constexpr std::string_view kVaultFormat = "corvantel-vault";
inline constexpr std::string_view kVaultKdf = "argon2id";
inline constexpr std::string_view kVaultCipher = "xchacha20poly1305";

// Argon2id costs of the password key.
struct KdfParams {
  std::uint32_t memory_cost_kib = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t parallelism = 0;

  // Appends {"memory_cost_kib":…,"time_cost":…,"parallelism":…}.
  void write_json(std::string& out) const;
  bool operator==(const KdfParams&) const = default;
};

enum class VaultKeyMode { Local, RemoteAssisted };

// "local" or "remote_assisted".
std::string_view key_mode_text(VaultKeyMode mode);

struct VaultFile {
  std::string format;
  std::uint32_t version = 0;
  std::string kdf;
  KdfParams kdf_params;
  std::string cipher;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  std::string created_at;
  std::string updated_at;
  std::uint32_t format_version = 0;
  std::optional<VaultKeyMode> key_mode;
  std::string vault_id;
  std::string display_name;
  std::string display_name_tag;
  std::uint64_t generation = 0;
  std::uint32_t data_schema_version = 0;
  std::uint32_t kdf_algorithm_version = 0;
  std::uint32_t kdf_output_length = 0;
  std::string wrapping_algorithm;
  std::string wrapping_nonce;
  std::string wrapped_vault_key;
  std::uint32_t wrapping_context_version = 0;
  std::optional<std::uint32_t> server_share_version;
  std::string data_cipher_algorithm;
  std::string data_nonce;
  std::string data_ciphertext;
  std::uint32_t data_key_derivation_version = 0;

  // The stored layout: pretty JSON, two-space indent, keys 11-28 left out
  // when they hold nothing. Fails (a JSON error) only when a text is not UTF-8.
  Result<std::string> write_json_pretty() const;
  // Form only: one JSON value and white space, keys 1-10 required.
  static Result<VaultFile> from_json_bytes(std::string_view bytes);

  // Header rules; version-2 files go to validate_v2.
  VaultStatus validate() const;
  VaultStatus validate_v2() const;

  // Compact associated data of data_ciphertext and wrapped_vault_key.
  VaultResult<std::string> data_aad_json() const;
  VaultResult<std::string> wrapping_aad_json() const;

  bool operator==(const VaultFile&) const = default;
};

QUILLMAR_JSON_DECLARE(KdfParams);
QUILLMAR_JSON_DECLARE(VaultFile);

// `file` with an empty data_ciphertext: the header a new seal starts from,
// without copying a large vault's sealed document only to replace it.
VaultFile copy_without_data_ciphertext(const VaultFile& file);

// Reads and validates; a reading failure is code 9 with the reader's text.
VaultStatus check_vault_file_bytes(std::string_view bytes);

// Compact associated data of a version-1 ciphertext; fails with a JSON error.
Result<std::string> v1_header_aad_json(const VaultFile& file);

// (version, generation) from the plain header, or "保险箱格式不可用".
Result<std::pair<std::uint32_t, std::uint64_t>> peek_vault_file_version(std::string_view bytes);

// What the password's key derivation takes, read from the file's first
// members without its sealed texts, so that the derivation can start before
// the whole file is read. Nothing when they are not all met in a readable
// prefix. Only a hint: whoever uses it compares it with the file read whole.
struct VaultKeyHeader {
  std::uint32_t version = 0;
  std::optional<VaultKeyMode> key_mode;
  std::string salt;
  KdfParams kdf_params;
};
std::optional<VaultKeyHeader> peek_vault_key_header(std::string_view bytes);

// The 32 salt bytes, or "vault_salt_invalid".
Result<std::array<unsigned char, 32>> decode_vault_salt(std::string_view salt);

}  // namespace quillmar
