// Vaults that live on the hosted sync service, reached from the entry screen:
// opened as a temporary in-memory session, or restored to a new local file
// on a device the vault has authorised. Both wait while the unlock throttle
// holds, and count their failures on a throttle of their own.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kRemoteSessionPathPrefix = "remote://";

struct RemoteServerVaultInput {
  SecretString password;
  std::string server_url;   // taken and not used: the built-in services answer
  SecretString sync_token;  // blank: the built-in default token
  std::string account_id;
  std::string vault_id;
  SecretString sync_totp_code;
  bool remote_unlock_enabled = false;
  SecretString remote_totp_code;  // remote-assisted vaults only
};

// unlock_remote_server_vault: downloads the account's vault, opens it (with
// the key share for a remote-assisted vault) and installs it as a temporary
// session "remote://<account>/<vault>" in place of any open session; saves
// of it stay in memory. Appends the masked document's compact JSON to
// `answer`; else the classified failure. A downloaded file must carry the
// requested vault id. This device's credential and sync material for the
// vault are forgotten only when the service refused the device.
Status unlock_remote_server_vault(VaultState& state, RemoteServerVaultInput input,
                                  std::string& answer);

struct RemoteRestoreInput {
  SecretString password;
  std::string vault_path;
  std::string account_id;
  std::string vault_id;
  SecretString sync_totp_code;
  SecretString remote_totp_code;
};

// restore_remote_server_vault: a vault on the hosted service written to a
// new file at `vault_path` (never over an existing one) and opened as an
// ordinary session: a remote-assisted vault with the released key share, an
// ordinary one with its master password alone (no share is asked for). Appends the masked
// document's compact JSON to `answer`; every failure is a "remote_restore_" code.
Status restore_remote_server_vault(VaultState& state, RemoteRestoreInput input,
                                   std::string& answer);

// The restored document's sync settings: `settings` with `automatic`, and,
// when it is on, the remote backup target switched on (on change, every 60
// minutes, keeping 30 when it kept 0).
void adopt_restored_sync_settings(VaultData& data, ServerSyncSettings settings, bool automatic);

}  // namespace quillmar
