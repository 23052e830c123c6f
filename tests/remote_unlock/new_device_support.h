// A computer with no access to a vault yet, asking the remote-unlock stand-in
// to join it: the fixture the request and recovery tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/secure_store.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "storage/session_support.h"

namespace quillmar::testing {

class NewDeviceTest : public SessionTest {
 protected:
  NewDeviceTest(std::string_view account, std::string_view vault)
      : account_(account), vault_(vault) {}

  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_remote_unlock_api_base_for_testing(service_.base_url());
    service_.add_vault(account_, vault_);
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    SessionTest::TearDown();
  }

  bool tokens_stored() {
    auto stored = load_device_sync_credentials(vault_);
    return stored && stored->has_value();
  }

  // A status envelope body as the stand-in's fault answers it.
  static std::string envelope(std::string_view status, std::string_view extra = "") {
    return R"({"request_id":"r-1","status":")" + std::string(status) +
           R"(","expires_at":"2030-01-01T00:00:00Z")" + std::string(extra) + "}";
  }

  const std::string account_;
  const std::string vault_;
  platform::FakeSecureStore store_;
  platform::ScopedSecureStore use_store_{store_};
  test_support::RemoteUnlockStandIn service_;
};

}  // namespace quillmar::testing
