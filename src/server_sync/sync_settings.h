// The effective hosted-sync settings of a vault, the meaning of its sync
// status and the small steps that move it, and the snapshot background sync
// steps work on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/session.h"
#include "storage/vault_file.h"
#include "storage/vault_guard.h"

namespace quillmar {

// The values of ServerSyncSettings.status and LocalDeviceSyncState.status.
namespace sync_status {
inline constexpr std::string_view kNotConfigured = "not_configured";
inline constexpr std::string_view kConfigured = "configured";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kRestoredBackup = "restored_backup";
inline constexpr std::string_view kRemoteEphemeral = "remote_ephemeral";
inline constexpr std::string_view kRolloutWaiting = "rollout_waiting";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kBackupPending = "backup_pending";
inline constexpr std::string_view kInitialBackupPending = "initial_backup_pending";
inline constexpr std::string_view kRekeyPending = "rekey_pending";
inline constexpr std::string_view kUpgradeRequiredReadOnly = "upgrade_required_read_only";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kAutomaticEnablePrompt = "automatic_enable_prompt";
inline constexpr std::string_view kAutomaticEnablePending = "automatic_enable_pending";
inline constexpr std::string_view kRemoteUnlockTotp = "remote_unlock_totp";
inline constexpr std::string_view kTotpBindRequired = "totp_bind_required";
}  // namespace sync_status

inline constexpr std::string_view kServerSyncNotConfigured = "请先配置自有服务器同步";
inline constexpr std::string_view kSyncReadOnlyRefusal = "sync_schema_upgrade_required_read_only";

// The hosted sync endpoint, a setting of the build (an https URL whose path
// is "/api"). Builds with test hooks may point it at a loopback stand-in.
std::string hosted_sync_endpoint();
#ifdef QUILLMAR_TEST_HOOKS
// Read when no in-process override is set.
inline constexpr const char* kHostedSyncEndpointVariable = "QUILLMAR_HOSTED_SYNC_ENDPOINT";
void set_hosted_sync_endpoint_for_testing(std::string url);
void clear_hosted_sync_endpoint_for_testing();
#endif

// Trims white space and every trailing "/"; "remote_unlock_server_url_required",
// "remote_unlock_server_url_invalid", "remote_unlock_server_url_must_use_https"
// (http only for the loopback hosts).
Result<std::string> normalize_remote_server_url(std::string_view url);

// The trimmed token, or the built-in default sync token when that is blank.
std::string effective_sync_token(std::string_view token);

// `settings` aimed at the hosted endpoint with the effective sync token;
// "请先配置自有服务器同步" unless enabled with a server URL, account and vault id.
Result<ServerSyncSettings> hosted_server_sync_settings(ServerSyncSettings settings);

// The settings every hosted-sync step uses; a remote-assisted vault without
// its own sync configuration falls back to its remote-unlock ids. The
// document is not changed.
Result<ServerSyncSettings> resolve_server_sync_settings(const VaultData& data);

// Effective settings held by one command or step: they carry the sync token
// and this device's tokens, zeroed when the holder is dropped.
struct WipingSyncSettings {
  ServerSyncSettings value;
  WipingSyncSettings() = default;
  WipingSyncSettings(const WipingSyncSettings&) = delete;
  WipingSyncSettings& operator=(const WipingSyncSettings&) = delete;
  ~WipingSyncSettings() { json_wipe(value); }
};

// A completed exchange: enabled, the given progress and status, last_sync_at now.
void mark_synced(ServerSyncSettings& settings, std::string_view remote_version,
                 std::string_view remote_hash, std::string_view last_sync_hash,
                 std::string_view status);

// The copy the page receives: no token.
ServerSyncSettings server_sync_settings_view(const ServerSyncSettings& settings);

// After a failed background attempt, with automatic sync on only.
void mark_automatic_sync_pending(UnlockedVault& session);
// The service froze writes to the vault: a hosted backup is owed.
void mark_sync_write_pending(VaultData& data);

// The first step of every save: "sync_schema_upgrade_required_read_only"
// while the server copy's newer sync schema makes the vault read-only here.
Status refuse_sync_read_only_save(const VaultData& data);

// The open vault as one background sync step sees it, copied under the
// session lock; the key copy is zeroed when the snapshot is dropped.
struct ServerSyncWorkSnapshot {
  std::string vault_path;
  VaultFile vault_file;
  WipingVaultData data;
  ServerSyncSettings settings;
  SecretKey vault_key;
  bool ui_locked = false;
  // What the snapshot was read from, for a step that takes the vault again
  // (set by the step that takes the snapshot and needs it).
  std::optional<VaultGuard> read_from;
};

// The snapshot's vault taken again through its `read_from`: the same vault
// and no lock since, else the guard's answer (`changed` for another vault).
Result<UnlockedVault*> snapshot_vault_again(SessionSlot& slot,
                                            const ServerSyncWorkSnapshot& snapshot,
                                            std::string_view changed);

// Takes the snapshot of `session`; the errors of resolve_server_sync_settings.
Result<ServerSyncWorkSnapshot> server_sync_work_snapshot(const UnlockedVault& session);

}  // namespace quillmar
