// Upgrade of a just-opened version-1 vault file to version 2: a byte copy of
// the old file is kept beside it, and the new file must open with the same
// credentials and give back the same document before it replaces the old one.
// The open session, the rollback anchor and the work database are the
// callers' business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "storage/durable_write.h"
#include "storage/vault_crypt.h"

namespace quillmar {

// Every failure is one of the "v1_migration_*" codes. `params` are the new
// file's Argon2id costs; tests pass small ones.
Result<SealedVault> migrate_vault_v1_to_v2(const std::filesystem::path& vault_path,
                                           const VaultFile& v1_file, std::string_view plaintext,
                                           std::string_view password,
                                           const KdfParams& params = kNewVaultKdfParams,
                                           FileOps& ops = system_file_ops());

// The same for remote-assisted vaults; `vault_id` is the caller's, trimmed.
Result<SealedVault> migrate_remote_assisted_vault_v1_to_v2(
    const std::filesystem::path& vault_path, const VaultFile& v1_file, std::string_view plaintext,
    std::string_view password, std::span<const unsigned char> server_share,
    std::string_view vault_id, std::uint32_t server_share_version,
    const KdfParams& params = kNewVaultKdfParams, FileOps& ops = system_file_ops());

// Copies the file's bytes to "<name>.v1-backup-YYYYMMDDTHHMMSS.mmmZ-<uuid>"
// beside it, mode 0600, flushed and read back; answers the copy's path.
Result<std::filesystem::path> backup_v1_vault_file(const std::filesystem::path& vault_path,
                                                   FileOps& ops = system_file_ops());

// The read-back checks: the bytes are a vault file that opens with the
// credentials (its code) and decrypts to JSON (9) equal to `reference` (5).
VaultStatus verify_migrated_vault_file(std::string_view password, const json::Value& reference,
                                       std::string_view bytes);
VaultStatus verify_migrated_remote_assisted_vault_file(std::string_view password,
                                                       std::span<const unsigned char> server_share,
                                                       const json::Value& reference,
                                                       std::string_view bytes);

}  // namespace quillmar
