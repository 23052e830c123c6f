// What unlocking, the password commands and hosted sync need from remote
// unlock. The application installs the remote-unlock library's services in
// VaultState::remote_unlock; a state without the application holds a
// NotBuiltRemoteUnlock, which answers as a device without remote unlock does.
// It sits below both unlock and hosted sync, which call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "document/vault_data.h"

namespace quillmar {

inline constexpr std::string_view kDeviceAuthorizationUnavailable =
    "device_authorization_unavailable";

// This device's identity for one vault's remote unlock.
struct LocalDeviceCredential {
  std::string device_id;  // UUID version 4 text
  std::string device_name;
  std::string device_public_key;  // standard base64 of the Ed25519 public key
  SecretString device_private_key;
};

// Where and as whom a signed device request goes: the remote-unlock
// service's base, the vault's ids and this device's credential.
struct DeviceAuthorizationContext {
  std::string server_url;
  std::string account_id;
  std::string vault_id;
  LocalDeviceCredential credential;
};

// Called from the command threads and workers, with or without the session
// lock held.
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
  // This device's credential for the vault (id trimmed inside), none when it
  // holds none, or the error reading it.
  virtual Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view vault_id) = 0;
  // The signed request for this device's sync tokens with the JSON object
  // `body`: the token pair, or an error code such as
  // "device_authorization_verification_failed",
  // "device_authorization_device_not_registered" or
  // "device_authorization_unavailable".
  virtual Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view body) = 0;
  // Registers this device as the vault's first trusted device (or asks the
  // trusted ones) with the authenticator code, stores the tokens it gets
  // (store_device_sync_credentials) and answers them.
  virtual Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) = 0;
};

// Remote unlock without its service. Tests derive fakes from it.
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
  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view vault_id) override;
  // "device_authorization_unavailable" (transient: switching automatic sync
  // on stays pending).
  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view body) override;
  // "device_authorization_unavailable".
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) override;
};

}  // namespace quillmar
