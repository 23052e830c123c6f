// Publishing the open vault into the cloud-drive folder, and the answer every
// folder-sync pass and command gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "storage/session.h"
#include "storage/vault_file.h"

namespace quillmar {

struct AppleSyncStatus {
  bool enabled = false;
  bool available = false;
  std::string status;
  std::string last_sync_at;
  std::string vault_id;
  std::uint64_t generation = 0;
  bool merged = false;
  bool uploaded = false;
  // Plain BLAKE3 of the file bytes the pass saw or wrote; empty when none ran.
  std::string hash;
  // What the user should know about the pass besides its outcome (conflict
  // versions set aside); empty when nothing.
  std::string notice;
  // The synced folder in use, for the status answer only; left out when empty.
  std::string folder_path;

  bool operator==(const AppleSyncStatus&) const = default;
};

QUILLMAR_JSON_DECLARE(AppleSyncStatus);

// The answer without a pass: the vault's own settings, nothing merged or sent.
AppleSyncStatus apple_sync_status_of(const UnlockedVault& vault, bool available);

// After a save of the open vault: with iCloud Drive sync on, marks the
// folder's copy as behind the local file.
void mark_apple_sync_pending(UnlockedVault& vault);

// Trimmed, control characters dropped, at most 80 characters; none when empty.
std::optional<std::string> normalize_vault_display_name(std::string_view name);

// Seals the document into the next generation (from `template_header`, else
// the vault's own header), saves it locally (kept in memory when `defer` or
// for a remote session) and writes the same bytes to `icloud_path`. The
// vault's apple_sync record says "synced" only once the folder holds the new
// bytes; any failure leaves it "pending". The conflict versions in
// `unsettled` stay for the next pass; the others are resolved.
Result<AppleSyncStatus> write_icloud_vault_coordinated(
    UnlockedVault& vault, const std::filesystem::path& icloud_path,
    const VaultFile* template_header, bool merged, std::optional<std::string_view> display_name,
    bool defer, const std::vector<std::filesystem::path>& unsettled = {});

}  // namespace quillmar
