// Revoking devices against the remote-unlock stand-in, with the owner prompt
// scripted: what each check refuses before anything is sent, and what each
// command changes on this computer.
#include "remote_unlock/device_revocation.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/local_authentication.h"
#include "trusted_device_support.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

class DeviceRevocation : public TrustedDeviceTest {
 protected:
  void SetUp() override {
    TrustedDeviceTest::SetUp();
    owner_.set_prompt({.call = true, .success = true});
  }

  DeviceRevocationInput input(std::string target, std::string_view password,
                              std::string totp_code) const {
    DeviceRevocationInput in;
    in.target_device_id = std::move(target);
    in.master_password = SecretString(password);
    in.totp_code = SecretString(totp_code);
    return in;
  }
  // The answer ("" for success) of one command.
  std::string revoke_other(std::string target, std::string_view password, std::string totp) {
    auto done = revoke_authorized_device(state_, input(std::move(target), password, totp));
    return done ? "" : done.error();
  }
  std::string revoke_this(std::string_view password, std::string totp) {
    auto done = revoke_current_device(state_, input("", password, totp));
    return done ? "" : done.error();
  }
  bool revoke_sent() const {
    for (const auto& call : device_calls()) {
      if (call == "devices/revoke") return true;
    }
    return false;
  }
  void set_ui_locked(bool locked) {
    auto slot = state_.session.lock();
    (**slot)->ui_locked = locked;
  }
  // Each failed password counts toward the unlock wait; cases start afresh.
  void reset_throttle() { **state_.unlock_throttle.lock() = AttemptThrottle{}; }

  platform::FakeLocalAuthenticator owner_;
  platform::ScopedLocalAuthenticator use_owner_{owner_};
};

TEST_F(DeviceRevocation, RevokingAnotherDeviceChangesOnlyTheServicesList) {
  trust_device("other-device", "Other");
  const std::string totp = code();
  EXPECT_EQ(revoke_other("other-device", kMasterPassword, " " + totp + "\n"), "");
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
  EXPECT_EQ(owner_.last_policy(), platform::kPolicyDeviceOwner);
  EXPECT_EQ(owner_.last_reason(), "确认是你本人正在处理 Quillmar 新设备安全申请");
  // The key-share release checks password and code, then the signed call.
  const auto calls = device_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "devices/revoke");
  auto body = nlohmann::json::parse(remote_.journal().back().body);
  body.erase("proof");
  EXPECT_EQ(body, (nlohmann::json{{"target_device_id", "other-device"}, {"totp_code", totp}}));
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(has_credential());

  // This device's own id: revoked at the service, kept here until a later
  // answer finds it revoked.
  EXPECT_EQ(revoke_other(device_id_, kMasterPassword, code()), "");
  EXPECT_TRUE(trusted_ids().empty());
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(has_credential());
  EXPECT_TRUE(has_sync_tokens());
  EXPECT_EQ(bridges_cleared_, 0);
}

TEST_F(DeviceRevocation, AnEmptyOrUnknownTargetIsTheServicesToRefuse) {
  EXPECT_EQ(revoke_other("", kMasterPassword, code()), "device_authorization_rejected");
  auto body = nlohmann::json::parse(remote_.journal().back().body);
  EXPECT_EQ(body["target_device_id"], "");
  EXPECT_EQ(revoke_other("no-such-device", kMasterPassword, code()),
            "device_authorization_rejected");
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
}

TEST_F(DeviceRevocation, RevokingThisDeviceClosesTheSessionAndForgetsItsMaterial) {
  EXPECT_EQ(revoke_this(kMasterPassword, code()), "");
  EXPECT_TRUE(trusted_ids().empty());
  auto body = nlohmann::json::parse(remote_.journal().back().body);
  EXPECT_EQ(body["target_device_id"], device_id_);
  EXPECT_EQ(session(), nullptr);
  EXPECT_FALSE(has_credential());
  EXPECT_FALSE(has_sync_tokens());
  // The pending request of a new-device flow is not this command's.
  EXPECT_TRUE(has_pending());
  EXPECT_EQ(imports_dropped_, 1);
  EXPECT_EQ(bridges_cleared_, 1);
  EXPECT_EQ(scans_cancelled_, 1);
}

TEST_F(DeviceRevocation, AServiceFailureChangesNothingHere) {
  struct Case {
    RemoteUnlockStandIn::Route route;
    RemoteUnlockStandIn::Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {RemoteUnlockStandIn::Route::kRevoke, RemoteUnlockStandIn::status_fault(503, ""),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kRevoke, RemoteUnlockStandIn::status_fault(401, ""),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kRevoke,
       RemoteUnlockStandIn::status_fault(403, "<html><body>403 Forbidden</body></html>"),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kRevoke,
       RemoteUnlockStandIn::status_fault(401, R"({"error":"verification_failed"})"),
       "device_authorization_verification_failed"},
      {RemoteUnlockStandIn::Route::kRevoke, RemoteUnlockStandIn::status_fault(410, ""),
       "device_authorization_expired"},
      {RemoteUnlockStandIn::Route::kRevoke, RemoteUnlockStandIn::drop_fault(),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kRevoke, RemoteUnlockStandIn::status_fault(200, "not json"),
       "device_authorization_invalid"},
      {RemoteUnlockStandIn::Route::kDeviceChallenge, RemoteUnlockStandIn::status_fault(404, ""),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kDeviceChallenge,
       RemoteUnlockStandIn::status_fault(404, "<html><body>Not Found</body></html>"),
       "device_authorization_unavailable"},
      {RemoteUnlockStandIn::Route::kDeviceChallenge,
       RemoteUnlockStandIn::status_fault(404, R"({"error":"device_not_found"})"),
       "device_authorization_device_not_registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    remote_.add_fault(c.route, c.fault);
    EXPECT_EQ(revoke_this(kMasterPassword, code()), c.error);
    EXPECT_NE(session(), nullptr);
    EXPECT_TRUE(has_credential());
    EXPECT_TRUE(has_sync_tokens());
    EXPECT_EQ(bridges_cleared_, 0);
  }
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
}

TEST_F(DeviceRevocation, WrongPasswordOrCodeIsRefusedBeforeTheRevocation) {
  struct Case {
    const char* name;
    std::string password;
    std::string code;
  };
  const Case cases[] = {
      {"wrong password", "not the master password", code()},
      {"wrong code", std::string(kMasterPassword), wrong_code()},
      {"empty password", "", code()},
  };
  for (const bool current : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (current ? ", this device" : ", another device"));
      reset_throttle();
      const std::string answer =
          current ? revoke_this(c.password, c.code) : revoke_other(device_id_, c.password, c.code);
      EXPECT_EQ(answer, "device_revocation_auth_failed");
      EXPECT_FALSE(revoke_sent());
    }
  }
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(has_credential());
}

// The check before a revocation counts only a wrong password or a refused
// code: four wrong tries and then a release the service fails leave the
// count at four and no delay, and the answer says the service could not be
// reached.
TEST_F(DeviceRevocation, AServiceFailureAtTheCheckIsNoGuess) {
  const RemoteUnlockStandIn::Fault faults[] = {
      RemoteUnlockStandIn::status_fault(500, ""),
      RemoteUnlockStandIn::status_fault(502, "<html><body>Bad Gateway</body></html>"),
      RemoteUnlockStandIn::drop_fault(),
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.status);
    reset_throttle();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(revoke_this("not the master password", code()), "device_revocation_auth_failed");
    }
    EXPECT_EQ((**state_.unlock_throttle.lock()).failed_attempts, 4u);
    remote_.add_fault(RemoteUnlockStandIn::Route::kUnlockRelease, fault);
    EXPECT_EQ(revoke_other("other-device", kMasterPassword, code()),
              "device_authorization_unavailable");
    EXPECT_EQ((**state_.unlock_throttle.lock()).failed_attempts, 4u);
    EXPECT_FALSE(revoke_sent());
  }
  // No delay runs: the right password and code revoke at once.
  trust_device("other-device", "Other");
  EXPECT_EQ(revoke_other("other-device", kMasterPassword, code()), "");
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
}

// The unlock delay limits password guesses, and the revocation check is one:
// during the delay it is refused before anything is asked, and allowed again
// once the delay has passed.
TEST_F(DeviceRevocation, RefusedWhileTheUnlockDelayRuns) {
  trust_device("other-device", "Other");
  reset_throttle();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(revoke_other("other-device", "not the master password", code()),
              "device_revocation_auth_failed");
  }
  remote_.clear_journal();
  EXPECT_EQ(revoke_other("other-device", kMasterPassword, code()), "device_revocation_auth_failed");
  EXPECT_TRUE(remote_.journal().empty());
  clock_.advance(std::chrono::seconds(31));
  EXPECT_EQ(revoke_other("other-device", kMasterPassword, code()), "");
  EXPECT_EQ(trusted_ids(), std::vector<std::string>{device_id_});
}

TEST_F(DeviceRevocation, TheOwnerPromptComesFirstAndHoldsNoLock) {
  set_ui_locked(true);
  owner_.set_prompt({.call = true, .success = false, .error_code = -2});
  EXPECT_EQ(revoke_this(kMasterPassword, code()), "touch_id_canceled");
  EXPECT_EQ(revoke_other("x", kMasterPassword, code()), "touch_id_canceled");
  owner_.set_prompt({.call = true, .success = false, .error_code = -1});
  EXPECT_EQ(revoke_this(kMasterPassword, code()), "touch_id_authentication_failed");
  EXPECT_TRUE(remote_.journal().empty());

  // Confirmed, the app lock is the next refusal, for both commands.
  owner_.set_prompt({.call = true, .success = true});
  EXPECT_EQ(revoke_this(kMasterPassword, code()), "应用界面已锁定");
  EXPECT_EQ(revoke_other("x", kMasterPassword, code()), "应用界面已锁定");
  EXPECT_TRUE(remote_.journal().empty());
  set_ui_locked(false);

  // While the prompt is up the session is free; a cancel then ends the
  // command with nothing sent.
  platform::FakeLocalAuthenticator held;
  platform::ScopedLocalAuthenticator use_held(held);
  auto running =
      std::async(std::launch::async, [this] { return revoke_this(kMasterPassword, code()); });
  held.wait_for_held(1);
  {
    auto slot = state_.session.lock();
    ASSERT_TRUE(slot);
    EXPECT_TRUE(**slot);
  }
  held.finish(0, {.call = true, .success = false, .error_code = -2});
  EXPECT_EQ(running.get(), "touch_id_canceled");
  EXPECT_TRUE(remote_.journal().empty());
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(has_credential());
}

TEST_F(DeviceRevocation, WithoutDeviceAuthorisationTheContextAnswers) {
  {
    auto slot = state_.session.lock();
    (**slot)->data.remote_unlock.enabled = false;
    (**slot)->data.server_sync.totp_bound = false;
  }
  // The file is still remote-assisted: the password and code are checked
  // with the service's share first.
  EXPECT_EQ(revoke_this(kMasterPassword, code()), "device_authorization_not_configured");
  EXPECT_FALSE(revoke_sent());
  EXPECT_NE(session(), nullptr);
  {
    auto slot = state_.session.lock();
    (**slot).reset();
  }
  EXPECT_EQ(revoke_other("x", kMasterPassword, code()), "保险箱未解锁");
  EXPECT_EQ(owner_.prompts(), 2u);
}

}  // namespace
}  // namespace quillmar::testing
