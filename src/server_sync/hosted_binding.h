// Binding the user's authenticator to a hosted sync vault, pointing a
// document at the hosted service, and the hosted backup defaults that come
// with it.
#pragma once

#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "server_sync/sync_settings.h"
#include "storage/session.h"
#include "storage/vault_guard.h"
#include "storage/vault_state.h"

namespace quillmar {

// Posts the authenticator secret and code for the settings' vault with the
// settings' sync token alone; answers this device's first token pair, both
// non-blank. "自有服务器验证器绑定失败" (no answer),
// "自有服务器验证器绑定失败，请检查 6 位验证码和网络后重试" (refused),
// "server_sync_credential_response_invalid", or the URL errors.
Result<ServerSyncCredentialEnvelope> bind_server_sync_authenticator(
    const ServerSyncSettings& settings, std::string_view secret, std::string_view code);

// Points `data` at the hosted endpoint with the trimmed ids and the built-in
// sync token, and binds the authenticator. `data` changes only on success;
// the caller saves it.
Status bind_hosted_server_sync(VaultData& data, std::string_view account_id,
                               std::string_view vault_id, std::string_view secret,
                               std::string_view code);

// The request of bind_hosted_server_sync alone, for callers that must not
// hold the session while it runs: the settings to install in `out` (no sync
// progress in them), or the same errors.
Status request_hosted_binding(std::string_view account_id, std::string_view vault_id,
                              std::string_view secret, std::string_view code,
                              WipingSyncSettings& out);
// Installs what request_hosted_binding answered, keeping the sync progress
// `data` holds now; the tokens `data` held are zeroed.
void install_hosted_binding(VaultData& data, WipingSyncSettings& bound);

// Switches the hosted backup target on with its defaults; a non-zero keep
// count and the pending flag are left alone.
void enable_default_remote_backup(VaultData& data);

// Right after a vault was set up for the hosted service: switches the hosted
// backup target on and uploads the first history version. Never fails: a
// failed upload leaves the backup owed ("initial_backup_pending", saved) for
// the retry, except a read-only refusal, which is left as the upload left it.
// The caller holds the session lock.
void start_initial_remote_backup(UnlockedVault& session, std::string_view code);
// The same for the state's open vault when it is still `target`'s, which is
// let go while the upload waits on the service; what a failure owes goes to
// that vault only, and a lock meanwhile ends it.
void start_initial_remote_backup(VaultState& state, const VaultGuard& target,
                                 std::string_view code);

}  // namespace quillmar
