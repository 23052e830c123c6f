// The real remote-unlock services that unlock and hosted sync reach through
// VaultState::remote_unlock; the application installs them at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/remote_unlock_access.h"

namespace quillmar {

// Implements the storage layer's RemoteUnlockAccess interface, so code written against it can ask
// for key shares, device credentials and sync tokens without naming this class. It declares no
// fields of its own, so it adds no state that one call would leave for the next.
class RemoteUnlockServices final : public RemoteUnlockAccess {
 public:
  Status refresh_device_sync_credentials(VaultData& data) override;
  Status forget_revoked_device(std::string_view vault_id) override;
  bool validate_release_input(const RemoteUnlockSettings& settings, std::string_view code) override;
  Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                        std::string_view code) override;
  // Success alone does not mean a credential was found: the optional inside must be checked too.
  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view vault_id) override;
  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view body) override;
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) override;
};

}  // namespace quillmar
