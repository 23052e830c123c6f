// The switch of automatic hosted sync on this device: switching on makes sure
// the device holds its sync tokens (or records the enabling as pending when
// the network or a service is away), turns on the automatic remote backup
// target, saves and runs the first exchange at once; switching off stops
// automatic sync here only and leaves the server's copies alone.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/sync_errors.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kHostedSyncNeedsAuthenticator =
    "请先绑定 Google Authenticator，再开启 Quillmar 云端跨平台同步";
inline constexpr std::string_view kAutomaticEnablePendingMessage =
    "Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启";
inline constexpr std::string_view kAutomaticSyncOffMessage =
    "Quillmar 云端跨平台同步已关闭；云端密文和历史版本不会被删除";

// The automatic exchange run right after switching on, with the backup
// folder: server_sync_auto_background, or a test's stand-in.
using FirstAutomaticExchange =
    std::function<Result<ServerSyncResult>(VaultState& state, std::string_view backup_dir)>;

// Switches automatic sync on or off for the open vault. `code` is the
// authenticator code for a device without tokens (may be empty); it is
// wiped before the call returns on every path. On: the first exchange's
// answer, or status "pending" when the tokens could not be had for a
// transient reason. Off: status "disabled". Errors: "保险箱未解锁",
// "应用界面已锁定", the iCloud and authenticator refusals above,
// "device_sync_credential_required", and those of provisioning, applying the
// stored tokens, the save and the device sync state.
Result<ServerSyncResult> server_sync_set_automatic(VaultState& state, bool enabled,
                                                   SecretString code, std::string_view backup_dir,
                                                   const FirstAutomaticExchange& first_exchange);

}  // namespace quillmar
