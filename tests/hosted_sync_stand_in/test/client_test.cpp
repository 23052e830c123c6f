// The stand-in speaks with the application's own request builders and HTTP
// client (libcurl), not only with the test's httplib client.
#include <gtest/gtest.h>

#include <string>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/sync_requests.h"

namespace quillmar::test_support {
namespace {

// The fixture binds this secret and the code test derives its wrong code from the same one, so the
// refusal there comes from the code and not from an unbound vault.
constexpr char kClientSecret[] = "MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=";

class StandInClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.started());
    // Vault bigger than the client's default answer limit of 1 MiB.
    sealed_ = std::string(3 << 20, 's');
    // The ids are seeded without outer spaces while the settings below pad the account id, so a
    // 200 also proves that the client trims it before building the path.
    stand_in_.seed_vault("acct 1", "vault/1", sealed_, 7);
    stand_in_.bind_totp_secret("acct 1", "vault/1", kClientSecret);
    const auto pair = stand_in_.issue_device_tokens("acct 1", "vault/1", "device-a");
    settings_.server_url = stand_in_.endpoint();
    settings_.sync_token = " token ";  // sent trimmed
    settings_.account_id = " acct 1 ";
    settings_.vault_id = "vault/1";
    settings_.device_sync_token = pair.device_sync_token;
    settings_.backup_upload_token = pair.backup_upload_token;
  }

  HostedSyncStandIn stand_in_{"token"};
  ServerSyncSettings settings_;
  std::string sealed_;
};

TEST_F(StandInClientTest, AnswersEachModeOfTheClient) {
  auto device = device_sync_request(settings_);
  ASSERT_TRUE(device);
  auto downloaded = send_sync_request(*device);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->status, 200);
  // Base64 turns 3 bytes into 4 characters, so the 3,145,728 sealed bytes arrive as 4,194,304
  // characters plus the JSON around them.
  EXPECT_GT(downloaded->body.size(), sealed_.size());

  auto listed = backup_sync_request(settings_, "GET", "backups", "");
  ASSERT_TRUE(listed);
  auto list = send_sync_request(*listed);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"backups":[]})");

  // A refusal is still an answer: the result holds a value with status 403, unlike the dropped
  // connection further down.
  auto by_code = server_sync_request(settings_, "POST", "device-sync-credential",
                                     HostedSyncStandIn::wrong_code(kClientSecret));
  ASSERT_TRUE(by_code);
  auto refused = send_sync_request(*by_code);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"verification_failed"})");
}

// The pruning request carries its keep count in a DELETE body.
TEST_F(StandInClientTest, PrunesWithTheKeepCountSent) {
  // Empties the journal so that the count of one below covers just the pruning request.
  stand_in_.clear_requests();
  auto pruned = backup_sync_request(settings_, "DELETE", "backups/old", "");
  ASSERT_TRUE(pruned);
  auto deleted = send_sync_request(*pruned, R"({"keep_latest":0})");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(stand_in_.requests().size(), 1u);
  EXPECT_EQ(stand_in_.requests()[0].body, R"({"keep_latest":0})");
  EXPECT_EQ(deleted->body, R"({"deleted":0})");
}

TEST_F(StandInClientTest, ADroppedConnectionIsNoAnswer) {
  // The fault must be queued before sending, and on the route that the device request reaches, or
  // the download would succeed.
  stand_in_.add_fault(HostedSyncStandIn::Route::kGetVault, HostedSyncStandIn::drop_fault());
  auto device = device_sync_request(settings_);
  ASSERT_TRUE(device);
  auto dropped = send_sync_request(*device);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), platform::HttpFailure::kNoAnswer);
}

}  // namespace
}  // namespace quillmar::test_support
