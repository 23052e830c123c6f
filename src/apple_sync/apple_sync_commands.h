// The folder-sync commands on the open vault: the switch and its status. The
// periodic pass is apple_sync_background, which the dispatcher runs on a worker.
#pragma once

#include <optional>
#include <string_view>

#include "apple_sync/publish.h"
#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

// Keeps the session lock through the save and the first pass.
Result<AppleSyncStatus> apple_sync_set_enabled(VaultState& state, bool enabled,
                                               std::optional<std::string_view> display_name);
Result<AppleSyncStatus> apple_sync_status(VaultState& state);

}  // namespace quillmar
