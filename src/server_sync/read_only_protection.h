// Freezing the open vault on this device once the hosted service holds it in
// a newer sync schema than this version speaks: after proving the server
// copy is this vault in that schema, the status "upgrade_required_read_only"
// makes every save fail, so the vault is not forked.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_settings.h"
#include "storage/session.h"
#include "storage/vault_guard.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kReadOnlyProtectionMessage =
    "云端保险箱已使用新版同步协议，请升级 Quillmar 后继续编辑。当前保险箱已进入只读保护。";

// For background work: snapshot under the session lock, the proof without
// it, then the vault taken again through its guard and the freeze under it
// in one step. "保险箱未解锁" (also after a lock since), the settings' errors,
// "sync_schema_upgrade_confirmation_failed" (another vault: nothing frozen),
// or the device sync state's error (frozen in the session).
Result<ServerSyncResult> enter_sync_read_only_protection(VaultState& state);

// The same after a manual exchange let the session lock go: `snapshot`,
// `read_from` and `local_hash` as taken before its request, the proof with
// the user's `code`; the same answers.
Result<ServerSyncResult> enter_sync_read_only_protection(VaultState& state,
                                                         const ServerSyncWorkSnapshot& snapshot,
                                                         const VaultGuard& read_from,
                                                         std::string_view code,
                                                         std::string local_hash);

// The same for a caller that holds the session lock; `code` may be blank
// (the download then uses the device token).
Result<ServerSyncResult> enter_sync_read_only_protection_in_session(
    UnlockedVault& session, const ServerSyncSettings& settings, std::string_view code);

}  // namespace quillmar
