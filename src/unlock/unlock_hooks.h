// What unlocking, locking and the password commands need from neighbouring
// subsystems, as replaceable steps: those above this one (browser bridge,
// health scan, device authorisation, remote unlock) install theirs at
// start-up; the defaults do what a local vault needs. Tests replace any.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"

namespace quillmar {

struct UnlockHooks {
  // Forgets fill grants, pending captures and the like. Default: nothing.
  std::function<void()> clear_bridge_state;
  // Stops a running password-health scan. Default: nothing.
  std::function<void()> cancel_health_scan;

  // The device-local copies of the drafts and the login history, which win
  // over the file's. Defaults: the vault library's.
  std::function<Status(VaultData&)> load_local_drafts;
  std::function<Status(VaultData&)> load_local_login_history;
  // One local attempt at the front of the history.
  std::function<void(VaultData&, std::string_view auth_mode, bool success,
                     std::string_view failure_code)>
      record_local_login_attempt;
  std::function<Status(std::string_view vault_id, const std::vector<LoginHistoryEntry>&)>
      store_local_login_history;

  // For a vault whose hosted sync is on and bound: asks the remote-unlock
  // service for this device's sync tokens and keeps them, in the store and
  // in the document. "device_authorization_revoked" when the device's
  // authorisation is gone. Default: nothing asked.
  std::function<Status(VaultData&)> refresh_device_sync_credentials;
  // Copies this device's stored sync progress and tokens into the document.
  // Default: the hosted-sync library's.
  std::function<Status(VaultData&)> apply_device_sync_credentials;
  // Forgets this device's credential, sync state, tokens and pending
  // authorisation for a revoked vault. Default: nothing.
  std::function<Status(std::string_view vault_id)> forget_revoked_device;

  // Whether the remote-unlock settings and the code can ask for a key-share
  // release. Default: URL and both ids not blank, code 6 ASCII digits.
  std::function<bool(const RemoteUnlockSettings&, std::string_view code)>
      validate_remote_unlock_release_input;
  // The vault's server key share (standard Base64) released for the trimmed
  // code, signed with this device's credential when it has one. Default:
  // "remote_unlock_unavailable".
  std::function<Result<std::string>(const RemoteUnlockSettings&, std::string_view code)>
      release_remote_unlock_key_share;
};

UnlockHooks default_unlock_hooks();

// The hooks every unlock, lock and password command uses.
const UnlockHooks& unlock_hooks();

// Replaces the hooks at start-up; a hook left empty keeps its default.
void install_unlock_hooks(UnlockHooks hooks);

// Installs `hooks` until destroyed, then puts the previous ones back.
class ScopedUnlockHooks {
 public:
  explicit ScopedUnlockHooks(UnlockHooks hooks);
  ~ScopedUnlockHooks();
  ScopedUnlockHooks(const ScopedUnlockHooks&) = delete;
  ScopedUnlockHooks& operator=(const ScopedUnlockHooks&) = delete;

 private:
  UnlockHooks previous_;
};

}  // namespace quillmar
