/*
 * Turns automatic hosted sync on or off for the open vault. Switching on first tries to provision
 * the device's tokens: success leads to the switch, the saved preference and a first exchange, a
 * transient failure records the switch as pending, and another failure ends the call before the
 * switch is set. The session lock is held within the small switch steps, which return a copy of
 * the document so that the preference can be saved after the lock is gone. Those steps check the
 * session afresh, since the vault may have been locked or closed in the meantime.
 */
#include "server_sync/automatic_switch.h"

#include <utility>

#include "common/text.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"

namespace quillmar {
namespace {

// What every switch-on path sets, tokens present or pending.
void turn_on_automatic_backup(VaultData& data) {
  data.server_sync.automatic = true;
  enable_default_remote_backup(data);
}

// The refusals of the open, visible vault before a switch-on changes it.
Status check_switch_on(const SessionSlot* slot) {
  // A null slot stands for a session lock that was not obtained and is answered like an empty
  // slot. This test has to come first because the later ones read through the slot.
  if (slot == nullptr || !*slot) return fail(std::string(kVaultNotUnlocked));
  if ((*slot)->ui_locked) return fail(std::string(kAppUiLocked));
  if ((*slot)->data.apple_sync.enabled) return fail(std::string(kAppleSyncStillOn));
  return {};
}

// Tokens present: the open document takes them and the switch; a copy of
// the saved document.
Result<WipingVaultData> switch_on_with_tokens(VaultState& state) {
  auto session = state.session.lock();
  if (auto s = check_switch_on(session ? &**session : nullptr); !s) return Err{s.error()};
  UnlockedVault& open = ***session;
  // Either flag is enough; the refusal needs both to be false. It comes before the stored tokens
  // are applied, so a refused vault keeps its document as it was.
  if (!open.data.server_sync.totp_bound && !open.data.remote_unlock.enabled) {
    return fail(std::string(kHostedSyncNeedsAuthenticator));
  }
  if (auto applied = apply_device_sync_credentials(open.data); !applied) {
    return Err{std::move(applied).error()};
  }
  // Both tokens must be there, since an automatic run refuses a snapshot in which either is blank.
  if (is_blank(open.data.server_sync.backup_upload_token) ||
      is_blank(open.data.server_sync.device_sync_token)) {
    return fail(std::string(kDeviceSyncCredentialRequired));
  }
  turn_on_automatic_backup(open.data);
  if (auto s = persist_session(open); !s) return Err{s.error()};
  return WipingVaultData(open.data);
}

// Tokens out of reach for now: the switch is recorded as pending.
Result<WipingVaultData> switch_on_pending(VaultState& state) {
  auto session = state.session.lock();
  if (auto s = check_switch_on(session ? &**session : nullptr); !s) return Err{s.error()};
  UnlockedVault& open = ***session;
  turn_on_automatic_backup(open.data);
  // This status tells an enabling that still lacks its tokens from a finished one. The pending
  // flag below stays set until an exchange is committed or a download installed.
  open.data.server_sync.status = std::string(sync_status::kAutomaticEnablePending);
  open.data.backup_settings.remote.pending = true;
  if (auto s = persist_session(open); !s) return Err{s.error()};
  return WipingVaultData(open.data);
}

// Does not use check_switch_on, because an enabled apple_sync must not stop the user from
// switching hosted sync off.
Result<WipingVaultData> switch_off(VaultState& state) {
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  UnlockedVault& open = ***session;
  if (open.ui_locked) return fail(std::string(kAppUiLocked));
  open.data.server_sync.automatic = false;
  open.data.server_sync.status = std::string(sync_status::kDisabled);
  open.data.backup_settings.remote.pending = false;
  if (auto s = persist_session(open); !s) return Err{s.error()};
  // iCloud's pass was held back while hosted sync ran; it is owed now.
  if (open.data.apple_sync.enabled) {
    // Set after persist_session, so these marks go into the session and into the returned copy,
    // which set_automatic_off passes on to save_automatic_sync_preference.
    open.data.apple_sync.pending = true;
    open.data.apple_sync.status = std::string(sync_status::kPending);
  }
  return WipingVaultData(open.data);
}

Result<ServerSyncResult> set_automatic_on(VaultState& state, SecretString& code,
                                          std::string_view backup_dir,
                                          const FirstAutomaticExchange& first_exchange) {
  auto provisioned = provision_current_device_sync_credentials(state, code.view());
  // Wiped before the result is looked at, so the returns below need no clearing of their own.
  code.clear();
  if (!provisioned) {
    if (!is_transient_sync_error(provisioned.error())) return Err{provisioned.error()};
    auto saved = switch_on_pending(state);
    if (!saved) return Err{std::move(saved).error()};
    if (auto s = save_automatic_sync_preference(*saved, false, true); !s) return Err{s.error()};
    return server_sync_result(std::string(sync_status::kPending),
                              std::string(kAutomaticEnablePendingMessage), "", "", "");
  }
  auto saved = switch_on_with_tokens(state);
  if (!saved) return Err{std::move(saved).error()};
  if (auto s = save_automatic_sync_preference(*saved, false, false); !s) return Err{s.error()};
  // Runs last and without the session lock, because the exchange takes that lock itself and needs
  // the switch already set.
  return first_exchange(state, backup_dir);
}

Result<ServerSyncResult> set_automatic_off(VaultState& state) {
  auto saved = switch_off(state);
  if (!saved) return Err{std::move(saved).error()};
  if (auto s = save_automatic_sync_preference(*saved, true, false); !s) return Err{s.error()};
  return server_sync_result(std::string(sync_status::kDisabled),
                            std::string(kAutomaticSyncOffMessage), "", "", "");
}

}  // namespace

Result<ServerSyncResult> server_sync_set_automatic(VaultState& state, bool enabled,
                                                   SecretString code, std::string_view backup_dir,
                                                   const FirstAutomaticExchange& first_exchange) {
  if (!enabled) {
    // Switching off needs no code, but the promise to wipe it holds on this path too.
    code.clear();
    return set_automatic_off(state);
  }
  return set_automatic_on(state, code, backup_dir, first_exchange);
}

}  // namespace quillmar
