// One exchange of the open vault with its copy in the cloud-drive folder:
// publish it when the folder has none, merge every copy and conflict version
// into it when they differ, and leave both alone when they already agree.
#pragma once

#include <optional>
#include <string_view>

#include "apple_sync/publish.h"
#include "common/result.h"
#include "storage/session.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {

inline constexpr std::string_view kAppleSyncLocalV2Only =
    "同步文件夹设备同步当前仅支持普通本地 v2 保险箱";

// A local format-2 vault whose header and document name the same vault;
// remote sessions only when `allow_remote`.
Status check_apple_sync_eligible(const UnlockedVault& vault, bool allow_remote);

// Works on `vault` in place and takes no lock. `background`: the vault is the
// background pass's private copy (remote sessions allowed, the new file kept
// in memory).
// With `replaced`, this computer's values the merges replaced are added to
// it, for the caller to note once the result is installed.
Result<AppleSyncStatus> sync_pass_with_icloud(UnlockedVault& vault,
                                              std::optional<std::string_view> display_name,
                                              bool background,
                                              ReplacedValueReport* replaced = nullptr);

}  // namespace quillmar
