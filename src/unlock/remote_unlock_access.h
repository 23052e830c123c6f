// What unlocking and the password commands need from remote unlock. The
// remote-unlock library is not built yet: the application's state holds a
// NotBuiltRemoteUnlock (VaultState::remote_unlock), which answers as a device
// without it does, until that library supplies the real one.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"

namespace quillmar {

// Called from the command threads, with or without the session lock held.
class RemoteUnlockAccess {
 public:
  virtual ~RemoteUnlockAccess() = default;

  // For a vault whose hosted sync is on and bound: asks the remote-unlock
  // service for this device's sync tokens and keeps them, in the store and in
  // the document. "device_authorization_revoked" when the device's
  // authorisation is gone.
  virtual Status refresh_device_sync_credentials(VaultData& data) = 0;
  // Forgets this device's credential, sync state, tokens and pending
  // authorisation for a revoked vault.
  virtual Status forget_revoked_device(std::string_view vault_id) = 0;
  // Whether the remote-unlock settings and the code can ask for a key-share
  // release.
  virtual bool validate_release_input(const RemoteUnlockSettings& settings,
                                      std::string_view code) = 0;
  // The vault's server key share (standard Base64) released for the trimmed
  // code, signed with this device's credential when it has one.
  virtual Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                                std::string_view code) = 0;
  // Whether this device holds its remote-unlock credential for the vault.
  virtual Result<bool> has_device_credential(std::string_view vault_id) = 0;
};

// Remote unlock before its library exists. Tests derive fakes from it.
class NotBuiltRemoteUnlock : public RemoteUnlockAccess {
 public:
  // Asks nothing.
  Status refresh_device_sync_credentials(VaultData& data) override;
  // Has nothing to forget.
  Status forget_revoked_device(std::string_view vault_id) override;
  // URL and both ids not blank, code 6 ASCII digits after trimming.
  bool validate_release_input(const RemoteUnlockSettings& settings, std::string_view code) override;
  // "remote_unlock_unavailable".
  Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                        std::string_view code) override;
  // None.
  Result<bool> has_device_credential(std::string_view vault_id) override;
};

}  // namespace quillmar
