// The vaults found in the cloud-drive folder, without an open vault:
// discovery, import into the local vaults folder, and deletion from the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

struct AppleCloudVault {
  std::string vault_id;
  std::string display_name;
  std::uint64_t generation = 0;
  std::string updated_at;
  std::uint64_t size_bytes = 0;

  bool operator==(const AppleCloudVault&) const = default;
};

struct AppleSyncImportResult {
  std::string path;
  std::string vault_id;
  std::string display_name;
  std::uint64_t generation = 0;
  // "created", "updated_from_cloud" or "kept_local".
  std::string action;
  std::vector<std::string> duplicate_paths;

  bool operator==(const AppleSyncImportResult&) const = default;
};

QUILLMAR_JSON_DECLARE(AppleCloudVault);
QUILLMAR_JSON_DECLARE(AppleSyncImportResult);

inline constexpr std::string_view kImportOverOpenVault =
    "该保险箱当前已打开，请先锁定后再从 iCloud Drive 导入";

// One entry per vault id, the highest generation; newest update first.
Result<std::vector<AppleCloudVault>> apple_sync_discover_vaults();

// Places the newest folder copy locally, or keeps a local copy that is not
// older. Never writes over the file of the vault that is open: `state` is
// asked for its path alone, briefly.
Result<AppleSyncImportResult> apple_sync_import_vault(
    VaultState& state, std::string_view vault_id, std::string_view vault_path,
    const std::vector<std::string>& known_vault_paths);

// Deletes every copy of the vault from the folder after checking each one.
Status apple_sync_delete_vault(std::string_view vault_id);

}  // namespace quillmar
