// A remote-assisted vault made against the remote-unlock and hosted sync
// stand-ins and open as the session: this device is registered at the
// service, keeps its credential and sync tokens, and a pending
// authorisation item lies in the store. The ground of the device list and
// revocation tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/remote_unlock_services.h"
#include "remote_unlock/remote_vault_setup.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {

class TrustedDeviceTest : public VaultCommandTest {
 protected:
  // The authenticator secret the user scanned: 20 known bytes.
  static constexpr std::string_view kTrustedSecretBytes = "twenty-secret-bytes!";

  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(remote_.started());
    ASSERT_TRUE(hosted_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
    state_.remote_unlock = std::make_unique<RemoteUnlockServices>();
    state_.lock_steps.drop_import_session = [this] { ++imports_dropped_; };
    state_.lock_steps.clear_bridge_state = [this] { ++bridges_cleared_; };
    state_.lock_steps.cancel_health_scan = [this] { ++scans_cancelled_; };
    open_remote_vault();
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  // A new remote-assisted vault (under an account name of its own: the
  // service holds one vault per name), open, with a pending authorisation
  // item; the journal and the counters start empty.
  void open_remote_vault() {
    account_ = "trusted account " + std::to_string(++vaults_made_);
    RemoteVaultCreateInput input;
    input.password = SecretString(kMasterPassword);
    input.vault_path = path_.string();
    input.server_url = "https://elsewhere.example/api";
    input.account_id = account_;
    input.totp_secret =
        SecretString(test_support::RemoteUnlockStandIn::base64_encode(kTrustedSecretBytes));
    input.totp_code =
        SecretString(test_support::HostedSyncStandIn::current_code(input.totp_secret.view()));
    std::string answer;
    auto created = create_remote_assisted_vault(state_, std::move(input), answer, kTestKdf);
    ASSERT_TRUE(created) << created.error();
    vault_id_ = session()->data.remote_unlock.vault_id;
    device_id_ = session()->data.remote_unlock.device_id;
    ASSERT_NE(vault_id_, session()->data.vault_id);
    store_.put(pending_item(), R"({"request_id":"r-1","request_secret":"s"})");
    ASSERT_TRUE(has_credential());
    ASSERT_TRUE(has_sync_tokens());
    remote_.clear_journal();
    imports_dropped_ = bridges_cleared_ = scans_cancelled_ = 0;
  }

  std::string code() const { return remote_.current_totp_code(account_, vault_id_); }
  std::string wrong_code() const { return remote_.wrong_totp_code(account_, vault_id_); }

  std::string pending_item() const {
    return secure_store_key("device-authorization-pending:", vault_id_);
  }
  bool has_credential() {
    auto loaded = load_local_device_credential(vault_id_);
    return loaded && loaded->has_value();
  }
  bool has_sync_tokens() {
    auto stored = load_device_sync_credentials(vault_id_);
    return stored && stored->has_value();
  }
  bool has_pending() { return store_.text(pending_item()).has_value(); }

  // Another device the vault trusts.
  void trust_device(std::string device_id, std::string name) {
    const auto keys = test_support::RemoteUnlockStandIn::generate_device_keys();
    remote_.register_device(account_, vault_id_,
                            {.device_id = std::move(device_id),
                             .device_name = std::move(name),
                             .device_public_key = keys.public_key,
                             .created_at = "2025-02-01T00:00:00Z"});
  }
  // Ids of the devices the service still trusts.
  std::vector<std::string> trusted_ids() const {
    std::vector<std::string> out;
    for (const auto& device : remote_.devices(account_, vault_id_)) {
      if (!device.revoked) out.push_back(device.device_id);
    }
    return out;
  }
  // Request paths below the vault's device path, in order.
  std::vector<std::string> device_calls() const {
    const std::string prefix = "/api" + device_vault_path(account_, vault_id_) + "/";
    std::vector<std::string> out;
    for (const auto& request : remote_.journal()) {
      if (request.target.rfind(prefix, 0) == 0) out.push_back(request.target.substr(prefix.size()));
    }
    return out;
  }

  test_support::RemoteUnlockStandIn remote_;
  // The built-in sync token, so that bindings made with it are accepted.
  test_support::HostedSyncStandIn hosted_{effective_sync_token({})};
  int vaults_made_ = 0;
  std::string account_;
  std::string vault_id_;
  std::string device_id_;
  int imports_dropped_ = 0;
  int bridges_cleared_ = 0;
  int scans_cancelled_ = 0;
};

}  // namespace quillmar::testing
