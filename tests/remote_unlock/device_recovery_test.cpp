// A new device's recovery routes against the remote-unlock stand-in: the
// Telegram code and the waiting period, run from the stored request alone.
#include "remote_unlock/device_recovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "new_device_support.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/signed_requests.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "storage/session_support.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

constexpr std::string_view kRecoveryAccount = "recovery-account";
constexpr std::string_view kRecoveryVault = "recovery-vault";

class DeviceRecovery : public NewDeviceTest {
 protected:
  DeviceRecovery() : NewDeviceTest(kRecoveryAccount, kRecoveryVault) {}

  std::string code() { return service_.current_totp_code(kRecoveryAccount, kRecoveryVault); }

  // This device's request; its service-side id.
  std::string begin() {
    auto start = begin_device_authorization("", kRecoveryAccount, kRecoveryVault);
    EXPECT_TRUE(start) << start.error();
    // Drops the calls made so far, so a test that counts journal entries sees just the recovery
    // calls that follow.
    service_.clear_journal();
    // The helper returns a value, so it cannot use ASSERT. A failed begin is recorded above and
    // gives an empty id.
    return start ? start->request_id : std::string();
  }

  // Tells whether the secret still loads, not what it holds. A failed load counts as not kept.
  bool pending_kept() {
    return static_cast<bool>(load_device_authorization_pending_secret(kRecoveryVault));
  }

  // A trusted device binds the vault's recovery chat, as it does from its
  // settings.
  void bind_telegram() {
    const LocalDeviceCredential trusted = client_test::test_credential("trusted-device");
    service_.register_device(kRecoveryAccount, kRecoveryVault,
                             {.device_id = trusted.device_id,
                              .device_name = trusted.device_name,
                              .device_public_key = trusted.device_public_key});
    const DeviceAuthorizationContext context{service_.base_url(), std::string(kRecoveryAccount),
                                             std::string(kRecoveryVault), trusted};
    auto bound = post_device_authorized_vault_action(
        context, "telegram",
        nlohmann::json{{"bot_token", "bot"}, {"chat_id", "chat"}, {"totp_code", code()}});
    // ASSERT leaves this helper only; the calling test goes on after a failed bind.
    ASSERT_TRUE(bound) << bound.error();
  }

  // The six digits of the last message the stand-in sent to the chat.
  std::string telegram_code() {
    const auto messages = service_.telegram_messages();
    EXPECT_FALSE(messages.empty());
    // Relies on the message ending with the code: a text of 40 characters gives those at 34 to 39.
    // With no message the empty string comes back, after the failure recorded above.
    return messages.empty() ? std::string()
                            : messages.back().text.substr(messages.back().text.size() - 6);
  }
};

TEST_F(DeviceRecovery, WithoutARequestNothingIsSent) {
  auto start = start_lost_device_recovery(kRecoveryVault, "telegram", SecretString("123456"));
  auto verify = verify_device_recovery_telegram(kRecoveryVault, SecretString("123456"));
  auto finalize = finalize_delayed_device_recovery(kRecoveryVault, SecretString("123456"));
  // The three answers share one type, so pointers let a single loop check them without copies.
  for (const auto* answer : {&start, &verify, &finalize}) {
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "device_authorization_request_not_found");
  }
  // The missing request is noticed before any call goes out, for all three routes.
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(DeviceRecovery, TheTelegramRouteAdmitsTheDeviceWithTheCodeTheChatGot) {
  // Comes before begin(), which clears the journal; bound later, its own calls would add to the
  // single entry expected below.
  bind_telegram();
  const std::string id = begin();
  const std::string totp = code();
  auto started =
      start_lost_device_recovery("  recovery-vault\n", "telegram", SecretString(" " + totp + "\t"));
  // The padded vault id still finds the stored request, so it is trimmed before the lookup. The
  // body below shows the code trimmed as well.
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "waiting_for_telegram");
  EXPECT_EQ(started->recovery_method, "telegram");
  auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests/" + id + "/lost-device");
  // Compared as text, not as parsed JSON, so the key order and the absence of spaces are part of
  // the check.
  EXPECT_EQ(journal[0].body, R"({"method":"telegram","totp_code":")" + totp + R"("})");
  EXPECT_EQ(journal[0].headers.find("x-device-request-secret")->second,
            service_.authorization_request(id)->request_secret);
  EXPECT_FALSE(tokens_stored());

  // A wrong code changes nothing here.
  const std::string sent = telegram_code();
  // Differs from the sent code in every case: 482913 gives 000000, and 000000 gives 111111.
  const std::string wrong = sent == "000000" ? "111111" : "000000";
  auto refused = verify_device_recovery_telegram(kRecoveryVault, SecretString(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "device_authorization_verification_failed");
  EXPECT_TRUE(pending_kept());

  // The refused attempt was journaled too; without this the count below would be two.
  service_.clear_journal();
  auto verified = verify_device_recovery_telegram(" recovery-vault ", SecretString(" " + sent));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "approved");
  journal = service_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests/" + id + "/telegram/verify");
  EXPECT_EQ(journal[0].body, R"({"code":")" + sent + R"("})");
  EXPECT_TRUE(tokens_stored());
  auto state = load_device_sync_state(kRecoveryVault);
  // Two conditions: the load succeeded, and it found a state to read.
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->automatic_enable_prompt);
  EXPECT_EQ((*state)->account_id, kRecoveryAccount);
  // Once the tokens are in place the request is used up, unlike after the refusal above.
  EXPECT_FALSE(pending_kept());
}

TEST_F(DeviceRecovery, TheWaitingRouteRefusesAnEarlyFinishAndAdmitsAfterTheWait) {
  begin();
  auto started = start_lost_device_recovery(kRecoveryVault, "delayed_48h", SecretString(code()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "cooling_down");
  // While waiting, the answer carries the time the wait ends but no time of handling.
  EXPECT_TRUE(started->recovery_available_at);
  EXPECT_FALSE(started->handled_at);

  auto early = finalize_delayed_device_recovery(kRecoveryVault, SecretString(code()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "device_authorization_waiting_period");
  EXPECT_TRUE(pending_kept());
  EXPECT_FALSE(tokens_stored());

  // A second request whose wait is over at once.
  service_.set_recovery_delay(std::chrono::seconds{0});
  // The new request takes the place of the one still waiting: the finalize target below carries
  // this id.
  const std::string id = begin();
  ASSERT_TRUE(start_lost_device_recovery(kRecoveryVault, "delayed_48h", SecretString(code())));
  service_.clear_journal();
  const std::string totp = code();
  auto finished = finalize_delayed_device_recovery(kRecoveryVault, SecretString(totp + " "));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, "approved");
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests/" + id + "/delayed/finalize");
  EXPECT_EQ(journal[0].body, R"({"totp_code":")" + totp + R"("})");
  EXPECT_TRUE(tokens_stored());
  EXPECT_FALSE(pending_kept());
}

// Vault ids and codes are trimmed, but the method keeps its leading space and capitals. It is not
// checked on this side, so the service is the one to refuse it.
TEST_F(DeviceRecovery, AnUnknownMethodIsSentAsGiven) {
  const std::string id = begin();
  auto started =
      start_lost_device_recovery(kRecoveryVault, " Carrier Pigeon", SecretString(code()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "device_authorization_rejected");
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 1u);
  // Parsed here because the code was not kept in a local, so the full text cannot be compared.
  EXPECT_EQ(nlohmann::json::parse(journal[0].body)["method"], " Carrier Pigeon");
  EXPECT_TRUE(pending_kept());
}

TEST_F(DeviceRecovery, ServiceFailuresOfEachActionChangeNothing) {
  using Route = RemoteUnlockStandIn::Route;
  struct Case {
    Route route;
    int status;
    std::string error;
  };
  // The same status gives the same error on each route tried with it. The last row shows that
  // status 200 is not enough: an empty object is still an invalid answer.
  const Case cases[] = {
      {Route::kLostDevice, 503, "device_authorization_rejected"},
      {Route::kTelegramVerify, 503, "device_authorization_rejected"},
      {Route::kDelayedFinalize, 503, "device_authorization_rejected"},
      {Route::kLostDevice, 401, "device_authorization_verification_failed"},
      {Route::kDelayedFinalize, 410, "device_authorization_expired"},
      {Route::kTelegramVerify, 200, "device_authorization_invalid"},
  };
  // One request serves all six cases, which works only because each failure keeps it.
  begin();
  for (const Case& c : cases) {
    service_.add_fault(c.route, RemoteUnlockStandIn::status_fault(c.status, "{}"));
    // A placeholder that matches no expected error, so a case that never ran its call would fail
    // the comparison below.
    Result<DeviceAuthorizationStatus> answer = fail(std::string("not run"));
    switch (c.route) {
      case Route::kLostDevice:
        answer = start_lost_device_recovery(kRecoveryVault, "telegram", SecretString("123456"));
        break;
      case Route::kTelegramVerify:
        answer = verify_device_recovery_telegram(kRecoveryVault, SecretString("123456"));
        break;
      // Stands for the delayed finalize; a row with a further route would need its own case, or it
      // would run this call.
      default:
        answer = finalize_delayed_device_recovery(kRecoveryVault, SecretString("123456"));
        break;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(pending_kept());
  }
  EXPECT_FALSE(tokens_stored());
}

TEST_F(DeviceRecovery, OnlyAnApprovedVerificationStoresAnything) {
  begin();
  // Starts with a comma because envelope() adds it to the fields of an answer.
  const std::string tokens = R"(,"device_sync_token":"v2.x.a","backup_upload_token":"v2.x.b")";
  // The start never acts on what it is told.
  service_.add_fault(RemoteUnlockStandIn::Route::kLostDevice,
                     RemoteUnlockStandIn::status_fault(200, envelope("approved", tokens)));
  auto started = start_lost_device_recovery(kRecoveryVault, "telegram", SecretString("1"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "approved");
  EXPECT_TRUE(pending_kept());

  // A refusal is a successful answer that keeps the request.
  service_.add_fault(RemoteUnlockStandIn::Route::kTelegramVerify,
                     RemoteUnlockStandIn::status_fault(200, envelope("rejected")));
  auto rejected = verify_device_recovery_telegram(kRecoveryVault, SecretString("1"));
  // Success here means only that the service answered; a caller has to read the status to learn
  // the outcome.
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_TRUE(pending_kept());

  // Approved without tokens: refused by the token store, request kept.
  service_.add_fault(RemoteUnlockStandIn::Route::kTelegramVerify,
                     RemoteUnlockStandIn::status_fault(200, envelope("approved")));
  auto bare = verify_device_recovery_telegram(kRecoveryVault, SecretString("1"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "device_sync_credential_response_invalid");
  // The request is dropped only after the tokens are stored, so a failed store leaves it for
  // another try.
  EXPECT_TRUE(pending_kept());

  // Approved with another device's tokens: refused the same way.
  service_.add_fault(RemoteUnlockStandIn::Route::kDelayedFinalize,
                     RemoteUnlockStandIn::status_fault(200, envelope("approved", tokens)));
  // Sent through the finalize route, which shows that both ways to approval apply the same token
  // check.
  auto foreign = finalize_delayed_device_recovery(kRecoveryVault, SecretString("1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "device_sync_credential_response_invalid");
  EXPECT_TRUE(pending_kept());
  // One look at the end covers all four answers above, the approved start with tokens included.
  EXPECT_FALSE(tokens_stored());
}

}  // namespace
}  // namespace quillmar::testing
