// The vaults found in the cloud-drive folder, without an open vault:
// discovery, import into the local vaults folder, and deletion from the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"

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

// An import that would write over a local copy; the local path follows.
inline constexpr std::string_view kImportLocalCopyFirst =
    "本机已有这个保险箱，同步文件夹中的版本较新。为免覆盖本机尚未同步的修改，本次未做任何改动；"
    "请解锁本机的这个保险箱，由同步文件夹设备同步合并两边的修改";
// A delete that left copies it could not check; their names follow.
inline constexpr std::string_view kUncheckedCopiesKept =
    "已删除核对过的同步文件夹副本；以下副本现在无法读取，未核对保险箱身份，没有删除，请稍后重试：";

// One entry per vault id, the highest generation; newest update first.
Result<std::vector<AppleCloudVault>> apple_sync_discover_vaults();

// Places the newest folder copy locally when this device has none, or names
// the local copy that is not older. Never writes over a local copy: a newer
// folder copy is merged by the sync pass of the unlocked vault instead.
Result<AppleSyncImportResult> apple_sync_import_vault(
    std::string_view vault_id, std::string_view vault_path,
    const std::vector<std::string>& known_vault_paths);

// Deletes every copy of the vault from the folder after checking each one.
Status apple_sync_delete_vault(std::string_view vault_id);

}  // namespace quillmar
