/*
 * Gets this device's sync tokens from the service by one of two routes. The first signs in with
 * the device's own credential and keeps the pair in the secure store, with a bootstrap by the
 * user's code as a fallback when provisioning. The second asks for a single token with an
 * authenticator code and puts it straight into the given document. Where the open vault is
 * involved, settings are copied out under the session lock and the network is used without it;
 * reprovisioning then takes the lock again and confirms the vault before changing it.
 */
#include "server_sync/device_sync_provisioning.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/session.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

#ifdef QUILLMAR_TEST_HOOKS
// Guards the override below. Readers copy the string out while holding it, so a setter on another
// thread cannot change it under them.
std::mutex g_remote_unlock_base_mutex;
std::optional<std::string> g_remote_unlock_base_override;
#endif

// The device-authorisation body: the service needs nothing beyond the
// signed challenge.
constexpr std::string_view kEmptyObject = "{}";

// The open vault's effective settings, read under the session lock; with
// `respect_app_lock` the app lock refuses as every command does.
Status read_effective_settings(VaultState& state, bool respect_app_lock, WipingSyncSettings& out,
                               std::optional<VaultGuard>* read_from = nullptr) {
  auto session = state.session.lock();
  if (!session) return fail(std::string(kVaultNotUnlocked));
  SessionSlot& slot = **session;
  // Points into the session slot and is valid only while the lock above is held, which is why the
  // settings leave through `out`.
  const UnlockedVault* vault = nullptr;
  if (respect_app_lock) {
    auto visible = visible_session(slot);
    if (!visible) return Err{std::move(visible).error()};
    vault = *visible;
  } else {
    if (!slot) return fail(std::string(kVaultNotUnlocked));
    vault = &*slot;
  }
  auto settings = resolve_server_sync_settings(vault->data);
  if (!settings) return Err{std::move(settings).error()};
  out.value = std::move(*settings);
  // Callers that come back to the vault after a network call ask for a guard. It is read under the
  // same lock as the settings, so both belong to one state of the vault.
  if (read_from) {
    auto guard = VaultGuard::read(
        state, *vault, {.changed = kDeviceSyncVaultChanged, .visible = respect_app_lock});
    if (!guard) return Err{std::move(guard).error()};
    read_from->emplace(std::move(*guard));
  }
  return {};
}

// The address comes from remote_unlock_api_base and only the account id from the settings. The
// vault id is passed separately because callers trim it first.
DeviceAuthorizationContext authorization_context(const ServerSyncSettings& settings,
                                                 std::string_view vault_id,
                                                 LocalDeviceCredential credential) {
  return DeviceAuthorizationContext{
      .server_url = remote_unlock_api_base(),
      .account_id = settings.account_id,
      .vault_id = std::string(vault_id),
      .credential = std::move(credential),
  };
}

// The document's sync settings replaced whole; the tokens it held are zeroed.
void replace_sync_settings(VaultData& data, ServerSyncSettings settings) {
  // The move below would release or reuse the old strings without zeroing them, so this has to
  // come first.
  wipe(data.server_sync.sync_token);
  wipe(data.server_sync.backup_upload_token);
  wipe(data.server_sync.device_sync_token);
  data.server_sync = std::move(settings);
}

// One token requested with an authenticator code: which token, where, and
// what each failure answers.
struct TokenRequest {
  // Pointers to members let ensure_token serve both kinds: this one picks the field in the
  // settings, the next the field in the service's answer.
  std::string ServerSyncSettings::*token;
  std::string ServerSyncCredentialEnvelope::*answered;
  std::string_view suffix;
  std::string_view code_required;
  std::string_view no_answer;
  // A function rather than a text, since the error may depend on the HTTP status.
  std::string (*refused)(long status);
  std::string_view invalid_answer;
};

// Ignores the status; it exists to fit the `refused` slot.
std::string backup_credential_refused(long) { return std::string(kBackupCredentialFailed); }

constexpr TokenRequest kBackupTokenRequest{
    &ServerSyncSettings::backup_upload_token,
    &ServerSyncCredentialEnvelope::backup_upload_token,
    "backup-credential",
    kBackupCredentialRequired,
    kBackupCredentialFailed,
    &backup_credential_refused,
    kBackupCredentialResponseInvalid,
};

// Unlike the backup token, this kind tells an unreachable service from a refusal, and a refusal by
// its status.
constexpr TokenRequest kDeviceTokenRequest{
    &ServerSyncSettings::device_sync_token,
    &ServerSyncCredentialEnvelope::device_sync_token,
    "device-sync-credential",
    kDeviceSyncCredentialRequired,
    kDeviceSyncCredentialNetworkUnavailable,
    &device_sync_credential_http_error,
    kDeviceSyncCredentialResponseInvalid,
};

// False means the document already had the token and nothing was requested; true means a new one
// was put in. `data` is changed only in the last step, so a failure leaves it as it was.
Result<bool> ensure_token(VaultData& data, std::string_view code, const TokenRequest& kind) {
  if (!is_blank(data.server_sync.*kind.token)) return false;
  // Checked before any request, so the user can be asked for a code without a round trip.
  if (is_blank(code)) return fail(std::string(kind.code_required));
  WipingSyncSettings settings;
  {
    auto resolved = resolve_server_sync_settings(data);
    if (!resolved) return Err{std::move(resolved).error()};
    settings.value = std::move(*resolved);
  }
  auto request = server_sync_request(settings.value, "POST", kind.suffix, code);
  if (!request) return Err{std::move(request).error()};
  auto response = send_sync_request(*request);
  // A header that cannot be sent fails like no answer.
  if (!response) return fail(std::string(kind.no_answer));
  // Statuses 200 to 299 go on to the parser; 300 and above are refusals, as is anything below 200.
  if (response->status < 200 || response->status > 299) {
    wipe(response->body);
    return fail(kind.refused(response->status));
  }
  auto pair = ServerSyncCredentialEnvelope::from_json_bytes(response->body);
  // Wiped before the result is examined, so the raw tokens are gone on the failing path too.
  wipe(response->body);
  // Only the token asked for has to be present. The other one in the pair is neither checked nor
  // used.
  if (!pair || is_blank((*pair).*kind.answered)) return fail(std::string(kind.invalid_answer));
  wipe(settings.value.*kind.token);
  settings.value.*kind.token = std::move((*pair).*kind.answered);
  // The whole resolved settings go in, not just the token, so values that
  // resolve_server_sync_settings filled in become the document's own.
  replace_sync_settings(data, std::move(settings.value));
  return true;
}

}  // namespace

// With test hooks the override comes first, then a non-empty environment variable, then the
// built-in address. Without them only the built-in address is used.
std::string remote_unlock_api_base() {
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_remote_unlock_base_mutex);
    if (g_remote_unlock_base_override) return *g_remote_unlock_base_override;
  }
  // The application under a window test is reached only through its
  // environment.
  if (const char* url = std::getenv(kRemoteUnlockEndpointVariable);
      url != nullptr && *url != '\0') {
    return url;
  }
#endif
  return QUILLMAR_REMOTE_UNLOCK_API_BASE_URL;
}

#ifdef QUILLMAR_TEST_HOOKS
void set_remote_unlock_api_base_for_testing(std::string url) {
  std::lock_guard lock(g_remote_unlock_base_mutex);
  g_remote_unlock_base_override = std::move(url);
}

void clear_remote_unlock_api_base_for_testing() {
  std::lock_guard lock(g_remote_unlock_base_mutex);
  g_remote_unlock_base_override.reset();
}
#endif

Status store_this_device_sync_credentials(RemoteUnlockAccess& remote_unlock,
                                          std::string_view vault_id,
                                          const ServerSyncCredentialEnvelope& pair) {
  auto credential = remote_unlock.load_local_device_credential(vault_id);
  if (!credential) return Err{std::move(credential).error()};
  // A view into `credential`, which lives until the return. Left empty when the device has no
  // credential, which makes the store call refuse the pair.
  std::optional<std::string_view> device_id;
  if (*credential) device_id = (*credential)->device_id;
  return store_device_sync_credentials(vault_id, device_id, pair);
}

// Goes from the cheapest way to the dearest: a stored pair ends it without a request, then the
// device's own credential is tried, and only then is the user's code used.
Status provision_current_device_sync_credentials(VaultState& state, std::string_view code) {
  WipingSyncSettings settings;
  if (auto read = read_effective_settings(state, true, settings); !read) return read;
  // Trimmed so that the pair is stored under the key apply_device_sync_credentials later looks up.
  const std::string vault_id(trim_white_space(settings.value.vault_id));

  auto stored = load_device_sync_credentials(vault_id);
  if (!stored) return Err{std::move(stored).error()};
  if (*stored) return {};

  RemoteUnlockAccess& remote_unlock = *state.remote_unlock;
  auto credential = remote_unlock.load_local_device_credential(vault_id);
  if (!credential) return Err{std::move(credential).error()};
  if (*credential) {
    auto pair = remote_unlock.request_device_authorized_sync_credentials(
        authorization_context(settings.value, vault_id, std::move(**credential)), kEmptyObject);
    // Once a pair has arrived, a failure to store it is the answer; the bootstrap is not tried.
    if (pair) return store_this_device_sync_credentials(remote_unlock, vault_id, *pair);
    // Whatever kept the device's own request from working, the bootstrap
    // with the user's code is the way left; its answer is the one reported.
  }
  auto bootstrapped = remote_unlock.bootstrap_device_authorization(settings.value, code);
  if (!bootstrapped) return Err{std::move(bootstrapped).error()};
  return {};
}

Result<bool> reprovision_device_sync_credentials(VaultState& state) {
  WipingSyncSettings settings;
  std::optional<VaultGuard> read_from;
  // The app lock does not refuse here, so this also works while the vault is open behind it.
  if (auto read = read_effective_settings(state, false, settings, &read_from); !read) {
    return Err{read.error()};
  }
  const std::string vault_id(trim_white_space(settings.value.vault_id));

  RemoteUnlockAccess& remote_unlock = *state.remote_unlock;
  // A credential that cannot be read is this device's trouble, not a
  // revocation: revoking ends the session and forgets the sync material.
  auto credential = remote_unlock.load_local_device_credential(vault_id);
  if (!credential) return Err{std::move(credential).error()};
  if (!*credential) return fail(std::string(kDeviceAuthorizationRevoked));

  auto pair = remote_unlock.request_device_authorized_sync_credentials(
      authorization_context(settings.value, vault_id, std::move(**credential)), kEmptyObject);
  if (!pair) {
    // Only the service forgetting this device revokes it; a refused
    // signature or code leaves everything for the next try.
    if (pair.error() == "device_authorization_device_not_registered") {
      return fail(std::string(kDeviceAuthorizationRevoked));
    }
    return Err{std::move(pair).error()};
  }
  // Stored before the document is touched. If the vault was locked or changed meanwhile, the pair
  // is still kept for the next time credentials are applied.
  if (auto s = store_this_device_sync_credentials(remote_unlock, vault_id, *pair); !s) {
    return Err{s.error()};
  }

  // The requests ran without the lock, so the open vault has to be established afresh.
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  auto found = read_from->same_vault(**session);
  if (!found) return Err{std::move(found).error()};
  VaultData& data = (*found)->data;
  // The sync binding as read before too: the effective id (a remote-assisted
  // vault without sync settings of its own takes its remote-unlock ids).
  auto resolved = resolve_server_sync_settings(data);
  // The settings move into the wiping holder before the check, so their tokens do not linger when
  // the ids differ.
  WipingSyncSettings current;
  if (resolved) current.value = std::move(*resolved);
  if (!resolved || current.value.vault_id != settings.value.vault_id) {
    return fail(std::string(kDeviceSyncVaultChanged));
  }
  // Reads the pair back from the secure store, and takes the stored progress and automatic-sync
  // preference along with it. The session lock is held throughout.
  return apply_device_sync_credentials(data);
}

// The token lands only in `data`; keeping it beyond that is up to the caller. The same goes for
// the device token below.
Result<bool> ensure_backup_upload_credential(VaultData& data, std::string_view code) {
  return ensure_token(data, code, kBackupTokenRequest);
}

Result<bool> ensure_device_sync_credential(VaultData& data, std::string_view code) {
  return ensure_token(data, code, kDeviceTokenRequest);
}

}  // namespace quillmar
