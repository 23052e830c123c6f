// Opening, creating, resealing, re-wrapping and converting vault files. The
// document is its plaintext JSON text; nothing here touches the disk, and the
// record passed in is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.h"
#include "common/side_task.h"
#include "storage/crypto.h"
#include "storage/vault_file.h"

namespace quillmar {

struct OpenedVault {
  SecretString plaintext;
  // The unwrapped vault key (version 2) or the key that opened the file (version 1).
  SecretKey key;
};

struct SealedVault {
  VaultFile file;
  SecretKey key;
};

// Argon2id costs of new files. Tests pass smaller ones through the same code;
// every file records its own.
inline constexpr KdfParams kNewVaultKdfParams{262144, 3, 2};

// Passwords are the typed text's UTF-8 bytes; server shares are callers' 32 bytes.
VaultResult<OpenedVault> open_vault_file(const VaultFile& file, std::string_view password);
VaultResult<OpenedVault> open_local_vault_file(const VaultFile& file, std::string_view password);
VaultResult<OpenedVault> open_remote_assisted_vault_file(
    const VaultFile& file, std::string_view password, std::span<const unsigned char> server_share);
VaultResult<OpenedVault> unwrap_vault_key_and_decrypt(const VaultFile& file, const SecretKey& kek);
// The same with the document staged before (stage_vault_data).
VaultResult<OpenedVault> unwrap_vault_key_and_decrypt(const VaultFile& file, const SecretKey& kek,
                                                      VaultResult<StagedVaultData> staged);
VaultResult<SecretString> decrypt_vault_file(const VaultFile& file, const SecretKey& key);

// The password's key derived while the caller reads the rest of the file:
// started from the header's first members (peek_vault_key_header) of a
// local version-2 file. open() answers as open_vault_file(file, password)
// does, using the early key only when the file read whole has the same salt
// and costs. `password` must outlive this object, whose end waits for the
// derivation.
class EarlyPasswordKey {
 public:
  EarlyPasswordKey(std::string_view file_bytes, std::string_view password);
  EarlyPasswordKey(const EarlyPasswordKey&) = delete;
  EarlyPasswordKey& operator=(const EarlyPasswordKey&) = delete;

  VaultResult<OpenedVault> open(const VaultFile& file);
  bool started() const { return deriving_.has_value(); }

 private:
  std::string_view password_;
  std::string salt_text_;
  Salt salt_{};
  KdfParams params_;
  std::optional<VaultResult<SecretKey>> kek_;
  std::optional<SideTask> deriving_;  // last: joined before the rest goes
};

VaultResult<SealedVault> build_vault_file_v2(std::string_view plaintext, std::string_view vault_id,
                                             std::string_view display_name, VaultKeyMode key_mode,
                                             const Salt& salt, const KdfParams& params,
                                             std::optional<std::uint32_t> server_share_version,
                                             const SecretKey& kek);
VaultResult<SealedVault> create_local_vault_file(std::string_view plaintext,
                                                 std::string_view password,
                                                 std::string_view vault_id,
                                                 std::string_view display_name,
                                                 const KdfParams& params = kNewVaultKdfParams);
VaultResult<SealedVault> create_remote_assisted_vault_file(
    std::string_view plaintext, std::string_view password,
    std::span<const unsigned char> server_share, std::string_view vault_id,
    std::uint32_t server_share_version, const KdfParams& params = kNewVaultKdfParams);

VaultResult<SealedVault> rewrap_local_vault_key(const VaultFile& file,
                                                std::string_view current_password,
                                                std::string_view new_password);
VaultResult<SealedVault> rewrap_remote_assisted_vault_key(
    const VaultFile& file, std::string_view current_password, std::string_view new_password,
    std::span<const unsigned char> server_share);

VaultResult<VaultFile> reseal_vault_file(std::string_view plaintext, const VaultFile& file,
                                         const SecretKey& key);
// The same, a version-2 file sealed in the text's own buffer
// (encrypt_vault_data_in_place), which becomes its data_ciphertext; after an
// error `text` may hold the plaintext still: the caller wipes it either way.
VaultResult<VaultFile> reseal_vault_file_in_place(std::string& text, const VaultFile& file,
                                                  const SecretKey& key);

VaultResult<SealedVault> convert_to_remote_assisted_vault_file(
    const VaultFile& file, std::string_view password, std::span<const unsigned char> server_share,
    std::uint32_t server_share_version, std::string_view new_plaintext);

}  // namespace quillmar
