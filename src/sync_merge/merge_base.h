// The merge base: the synchronised document this device and the hosted
// service last both held, sealed under a device-local key from the secure
// store in a small envelope file under config/device-security.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"

namespace quillmar {

inline constexpr std::string_view kSyncMergeBaseStoreFailed = "sync_merge_base_store_failed";
inline constexpr std::string_view kSyncMergeBaseVaultIdRequired =
    "sync_merge_base_vault_id_required";

// Bound into every seal with a zero byte and the trimmed vault id.
inline constexpr std::string_view kSyncMergeBaseLabel = "quillmar/linux/sync-merge-base/v1";
static_assert(kSyncMergeBaseLabel.size() == 33);

// Members in write order; every one is required when read.
struct LocalSyncMergeBaseEnvelope {
  std::uint32_t version = 1;
  std::string vault_ref;
  std::string plaintext_sha256;
  std::string updated_at;
  std::string nonce;
  std::string ciphertext;

  // Compact JSON.
  std::string write_json() const;
  // An object (unknown members skipped) or the array of the six values.
  static Result<LocalSyncMergeBaseEnvelope> from_json_bytes(std::string_view bytes);
};

// Every lower-level failure of the merge base becomes one code without detail.
template <class E>
std::string map_sync_merge_base_store_error(const E&) {
  return std::string(kSyncMergeBaseStoreFailed);
}

// <app data>/config/device-security/sync-base-<sha256 of the trimmed id>.secure;
// creates the directory with mode 0700.
Result<std::filesystem::path> sync_merge_base_path(std::string_view vault_id);
// "sync-base:" + sha256_hex of the trimmed id: the base stored in the clear by
// earlier versions.
std::string sync_merge_base_legacy_key(std::string_view vault_id);
// "sync-base-key:" + sha256_hex of the trimmed id.
std::string sync_merge_base_key_name(std::string_view vault_id);

// label, 0, trimmed vault id.
std::string sync_merge_base_associated_data(std::string_view vault_id);

// What a store sealed, for the read-back check.
struct SyncMergeBaseExpectation {
  std::string_view vault_id;  // trimmed
  std::string_view plaintext;
  const SecretKey& key;
  std::string_view associated_data;
};

// Accepts only an envelope of this vault that opens to exactly `expected.plaintext`.
VaultStatus verify_sync_merge_base_envelope(const SyncMergeBaseExpectation& expected,
                                            std::string_view bytes);

// The reader's checks: the plaintext of an envelope file of this vault whose
// digest matches, or "sync_merge_base_store_failed".
Result<SecretString> open_sync_merge_base_envelope(std::string_view bytes,
                                                   std::string_view vault_id, const SecretKey& key);

// Stages, flushes and checks `bytes` beside `target` before replacing it
// (the former file kept as ".previous").
VaultStatus write_sync_base_atomically(const std::filesystem::path& target, std::string_view bytes,
                                       const ReadBackCheck& check,
                                       FileOps& ops = system_file_ops());

// Seals the portable form of `data` as the vault's new merge base, then
// deletes the former clear-text base item.
Status store_sync_merge_base(std::string_view vault_id, const VaultData& data,
                             FileOps& ops = system_file_ops());

// The stored base of the hosted vault `vault_id` (trimmed here): the sealed
// envelope under its key item, else the former clear-text item; none when
// neither is stored. "sync_merge_base_vault_id_required" for a blank id,
// "sync_merge_base_store_failed" for anything unreadable.
Result<std::optional<WipingVaultData>> load_sync_merge_base(std::string_view vault_id);

// The stored base, else the empty document: without a record of the last
// exchange (a first one, or after the sync material was cleared) the merge
// goes by the two sides' stamps alone and keeps every record either holds.
Result<WipingVaultData> sync_merge_base_or_empty(std::string_view vault_id);

}  // namespace quillmar
