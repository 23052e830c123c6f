// Device authorisation as the remote-unlock service answers it, for tests of
// hosted sync against the stand-in: while the device is known, the stand-in
// issues its token pair for one account and vault.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "storage/remote_unlock_access.h"

namespace quillmar::testing {

class StandInDeviceAuthorization final : public NotBuiltRemoteUnlock {
 public:
  StandInDeviceAuthorization(test_support::HostedSyncStandIn& service, std::string account,
                             std::string vault, std::string device_id)
      : service_([&service]() -> test_support::HostedSyncStandIn& { return service; }),
        account_(std::move(account)),
        vault_(std::move(vault)),
        device_id_(std::move(device_id)) {}
  // For a test that replaces its stand-in between cases.
  StandInDeviceAuthorization(std::unique_ptr<test_support::HostedSyncStandIn>& service,
                             std::string account, std::string vault, std::string device_id)
      : service_([&service]() -> test_support::HostedSyncStandIn& { return *service; }),
        account_(std::move(account)),
        vault_(std::move(vault)),
        device_id_(std::move(device_id)) {}

  // False: this device holds no credential.
  bool known = true;
  // Fails every request and the bootstrap with this text (as the client does
  // without a network, or with the service's refusal).
  std::optional<std::string> error;
  int requests = 0;
  std::vector<std::string> bootstrap_codes;
  std::vector<std::string> forgotten;

  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view) override {
    if (!known) return std::optional<LocalDeviceCredential>();
    LocalDeviceCredential credential;
    credential.device_id = device_id_;
    return std::optional<LocalDeviceCredential>(std::move(credential));
  }
  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view) override {
    ++requests;
    if (error) return fail(*error);
    auto issued = service_().issue_device_tokens(account_, vault_, context.credential.device_id);
    return ServerSyncCredentialEnvelope{issued.backup_upload_token, issued.device_sync_token};
  }
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings&, std::string_view code) override {
    bootstrap_codes.emplace_back(code);
    return fail(error.value_or(std::string(kDeviceAuthorizationUnavailable)));
  }
  Status forget_revoked_device(std::string_view vault_id) override {
    forgotten.emplace_back(vault_id);
    return {};
  }

 private:
  std::function<test_support::HostedSyncStandIn&()> service_;
  std::string account_;
  std::string vault_;
  std::string device_id_;
};

}  // namespace quillmar::testing
