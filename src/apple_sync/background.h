// The periodic folder-sync pass: runs on a private copy of the open vault
// with no lock held during folder I/O, and installs its outcome only when the
// vault file did not change meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apple_sync/publish.h"
#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kAppleSyncLocalChanged =
    "apple_sync_local_changed_during_request";

// "apple:" + vault id: one running pass per vault, beside the hosted sync's
// plain vault ids in the same set.
std::string apple_sync_flight_key(std::string_view vault_id);

Result<AppleSyncStatus> apple_sync_background(VaultState& state,
                                              std::optional<std::string_view> display_name);

}  // namespace quillmar
