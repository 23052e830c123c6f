// Opening, creating, resealing, re-wrapping and converting vault files. The
// document is its plaintext JSON text; nothing here touches the disk, and the
// record passed in is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.h"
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
