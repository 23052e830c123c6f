// Putting a server copy of the open vault in place of its file: the durable
// install both the automatic download and the manual replacements use, and
// what stays this device's own when the document is replaced.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/session.h"
#include "storage/vault_file.h"
#include "sync_merge/sync_candidate.h"

namespace quillmar {

inline constexpr std::string_view kServerVaultAtomicInstallFailed =
    "server_vault_atomic_install_failed";
inline constexpr std::string_view kServerVaultCandidateRejected = "server_vault_candidate_rejected";
inline constexpr std::string_view kServerVaultAnchorUpdateFailed =
    "server_vault_anchor_update_failed";

// The parts of a document that belong to this device, not to the vault:
// unsaved drafts, the login history and the folder-sync state.
struct DeviceOwnParts {
  std::vector<VaultDraft> drafts;
  std::vector<LoginHistoryEntry> login_history;
  AppleSyncSettings apple_sync;

  DeviceOwnParts() = default;
  DeviceOwnParts(const DeviceOwnParts&) = delete;
  DeviceOwnParts& operator=(const DeviceOwnParts&) = delete;
  DeviceOwnParts(DeviceOwnParts&&) = default;
  DeviceOwnParts& operator=(DeviceOwnParts&&) = default;
  // Drafts hold secrets.
  ~DeviceOwnParts();
};

DeviceOwnParts device_own_parts(const VaultData& data);
// Puts a copy of `parts` into `data` in place of its own.
void keep_device_own_parts(VaultData& data, const DeviceOwnParts& parts);

// Durably replaces the file at `vault_path` with `bytes`: parent folders,
// a 0600 staging file flushed to disk and read back, which must open as a
// candidate of `current` with `key` (older generations only with
// `allow_older`), the former file kept as "<name>.previous", both 0600, the
// folder flushed. Any failure leaves no staging file and answers
// "server_vault_atomic_install_failed".
Status install_server_vault_file(const std::filesystem::path& vault_path, std::string_view bytes,
                                 const VaultFile& current, const SecretKey& key, bool allow_older,
                                 FileOps& ops = system_file_ops());

// The session follows the installed file: its header and document become the
// candidate's (the caller has already put this device's parts and the sync
// settings into the candidate's document).
void adopt_server_candidate(UnlockedVault& session, CandidateVault candidate);

}  // namespace quillmar
