#include "server_sync/remote_vault_list.h"

#include <gtest/gtest.h>

#include <string>

#include "http_stand_in.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;

// The keys stand in the order in which the listing writes them.
constexpr std::string_view kVaultA =
    R"({"account_id":"acct","vault_id":"b-vault","sha256_hash":"aa","size_bytes":12,)"
    R"("version_tag":"t1","updated_at":"2025-01-02T03:04:05Z"})";
// The same fields in another order, with an unknown key and a negative size, to show that the
// output is rebuilt field by field and not copied from the answer.
constexpr std::string_view kVaultB =
    R"({"updated_at":"u","version_tag":"t2","size_bytes":-3,"sha256_hash":"bb",)"
    R"("vault_id":"a-vault","account_id":"acct","extra":{"k":[1]}})";

std::string vault_list(std::string_view elements) {
  return R"({"vaults":[)" + std::string(elements) + "]}";
}

class RemoteVaultListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    // The base ends with a slash on purpose; the target checked below still has a single one,
    // "/api/v1/...".
    set_hosted_sync_endpoint_for_testing(service_.base_url() + "/api/");
  }
  void TearDown() override { clear_hosted_sync_endpoint_for_testing(); }

  HttpStandIn service_;
};

TEST_F(RemoteVaultListTest, ListsTheVaultsInTheServicesOrder) {
  service_.answer({.body = R"({"other":null,"vaults":[)" + std::string(kVaultA) + "," +
                           std::string(kVaultB) + "]}"});
  // Both inputs are trimmed at their ends only. "  team/a b\t" becomes "team/a b" and then
  // team%2Fa%20b in the path, so the slash does not start a new path segment. The code stays text,
  // which keeps the leading zero of 012345.
  auto list = list_remote_server_vaults("  team/a b\t", " 012345 ");
  ASSERT_TRUE(list) << list.error();
  // Unknown keys are dropped, at the top level as well as inside a vault. The size of -3 passes
  // through unchanged, and b-vault stays ahead of a-vault because nothing is sorted.
  EXPECT_EQ(*list,
            R"([{"account_id":"acct","vault_id":"b-vault","sha256_hash":"aa","size_bytes":12,)"
            R"("version_tag":"t1","updated_at":"2025-01-02T03:04:05Z"},)"
            R"({"account_id":"acct","vault_id":"a-vault","sha256_hash":"bb","size_bytes":-3,)"
            R"("version_tag":"t2","updated_at":"u"}])");

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/sync/accounts/team%2Fa%20b/vaults");
  EXPECT_EQ(requests[0].headers.find("x-totp-code")->second, "012345");
  // The code alone proves the caller: no token, version or capabilities.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_FALSE(name.starts_with("x-") && name != "x-totp-code") << name;
  }
}

TEST_F(RemoteVaultListTest, AnAccountWithoutVaultsAnswersAnEmptyArray) {
  service_.answer({.body = R"({"vaults":[]})"});
  auto list = list_remote_server_vaults("acct", "123456");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "[]");
}

TEST_F(RemoteVaultListTest, BadInputIsRefusedBeforeAnyRequest) {
  // The code must be exactly six ASCII digits once its ends are trimmed: an inner space, a letter,
  // or full-width digits are refused. An account of white space alone counts as empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "123456"},      {" \t\n", "123456"}, {"acct", ""},        {"acct", "12345"},
      {"acct", "1234567"}, {"acct", "12345a"},  {"acct", "123 456"}, {"acct", "１２３４５６"},
  };
  for (const auto& [account, code] : cases) {
    auto list = list_remote_server_vaults(account, code);
    ASSERT_FALSE(list) << account << "/" << code;
    EXPECT_EQ(list.error(), "remote_restore_failed") << account << "/" << code;
  }
  // Here the input is good and the endpoint is not: a scheme other than HTTP gives the same
  // general failure.
  set_hosted_sync_endpoint_for_testing("ftp://sync.example/api");
  auto list = list_remote_server_vaults("acct", "123456");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "remote_restore_failed");
  EXPECT_TRUE(service_.requests().empty());
}

// Only the service's refusal of the code reads as a wrong code; a redirect,
// a failure, a bare status or a proxy's page is the service not answering.
TEST_F(RemoteVaultListTest, OnlyTheServicesRefusalIsAWrongCode) {
  const std::string refused = R"({"error":"verification_failed"})";
  const std::string page = "<html><body>Service Unavailable</body></html>";
  // Status and body decide together. 401 with the service's own error body means a wrong code,
  // while 401 without a body counts as no answer from the service. A 5xx is settled by its status
  // alone, so 500 stays a service failure even with the refusal body, and a 307 that carries a
  // good list is not read.
  const struct {
    int status;
    std::string body;
    const char* answer;
  } cases[] = {
      {401, refused, "remote_restore_auth_failed"},
      {403, refused, "remote_restore_auth_failed"},
      {429, R"({"error":"rate_limited"})", "remote_restore_rate_limited"},
      {302, "", "remote_restore_network_unavailable"},
      {307, vault_list(kVaultA), "remote_restore_network_unavailable"},
      // A 5xx is the service down, not the network.
      {500, refused, "remote_restore_service_unavailable"},
      {502, page, "remote_restore_service_unavailable"},
      {503, "", "remote_restore_service_unavailable"},
      {401, "", "remote_restore_network_unavailable"},
      {403, page, "remote_restore_network_unavailable"},
      {403, R"({"error":"forbidden"})", "remote_restore_network_unavailable"},
      {400, refused, "remote_restore_network_unavailable"},
      {404, "", "remote_restore_network_unavailable"},
  };
  for (const auto& c : cases) {
    service_.answer({.status = c.status, .body = c.body});
    auto list = list_remote_server_vaults("acct", "123456");
    ASSERT_FALSE(list) << c.status << " " << c.body;
    EXPECT_EQ(list.error(), c.answer) << c.status << " " << c.body;
  }
}

TEST_F(RemoteVaultListTest, AnUnreadableAnswerFailsTheListing) {
  const std::string without_updated_at =
      R"({"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":1,"version_tag":"t"})";
  // One bad element fails the whole list instead of being skipped. The size must be an integer, so
  // 1.0 and "1" are both refused, and a repeated key is refused even when both values agree. An
  // unknown key, as in kVaultB, is no reason to refuse.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"vaults":null})",
      R"({"vaults":{}})",
      R"({"vaults":[],"vaults":[]})",
      vault_list(without_updated_at),
      vault_list(R"(["a","v","h",1,"t","u"])"),
      vault_list(R"({"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":1.0,)"
                 R"("version_tag":"t","updated_at":"u"})"),
      vault_list(R"({"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":"1",)"
                 R"("version_tag":"t","updated_at":"u"})"),
      vault_list(R"({"account_id":"a","account_id":"a","vault_id":"v","sha256_hash":"h",)"
                 R"("size_bytes":1,"version_tag":"t","updated_at":"u"})"),
      vault_list(R"({"account_id":null,"vault_id":"v","sha256_hash":"h","size_bytes":1,)"
                 R"("version_tag":"t","updated_at":"u"})"),
      vault_list(std::string(kVaultA)) + " trailing",
  };
  for (const std::string& body : cases) {
    service_.answer({.body = body});
    auto list = list_remote_server_vaults("acct", "123456");
    ASSERT_FALSE(list) << body;
    EXPECT_EQ(list.error(), "remote_restore_failed") << body;
  }
}

TEST_F(RemoteVaultListTest, NoAnswerIsANetworkFailure) {
  std::string closed_base;
  {
    // Lives just long enough to supply an address. Once it is destroyed nothing listens there, so
    // the connection fails without depending on a fixed port.
    HttpStandIn gone;
    closed_base = gone.base_url();
  }
  set_hosted_sync_endpoint_for_testing(closed_base);
  auto list = list_remote_server_vaults("acct", "123456");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "remote_restore_network_unavailable");
}

TEST(ClassifyRemoteRestoreError, MapsWholeTextsOnly) {
  // Texts that already are restore errors map to themselves, so an error may pass through the
  // mapping twice without changing. Anything not matched in full falls back to
  // remote_restore_failed, including a known text with a trailing space or in capitals.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"server_sync_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_totp_invalid", "remote_restore_auth_failed"},
      {"remote_vault_list_rejected", "remote_restore_auth_failed"},
      // The release failing is the service's failure, never a wrong code.
      {"remote_unlock_release_rejected", "remote_restore_network_unavailable"},
      {"remote_restore_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_rate_limited", "remote_restore_rate_limited"},
      {"remote_restore_rate_limited", "remote_restore_rate_limited"},
      {"server_sync_remote_not_found", "remote_restore_not_found"},
      {"remote_restore_not_found", "remote_restore_not_found"},
      {"remote_unlock_unavailable", "remote_restore_network_unavailable"},
      {"remote_vault_list_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_network_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_service_unavailable", "remote_restore_service_unavailable"},
      {"remote_restore_service_unavailable", "remote_restore_service_unavailable"},
      {"remote_restore_network_unavailable", "remote_restore_network_unavailable"},
      {"remote_restore_target_exists", "remote_restore_target_exists"},
      {"remote_restore_vault_invalid", "remote_restore_vault_invalid"},
      {"remote_restore_storage_failed", "remote_restore_storage_failed"},
      {"remote_restore_device_not_authorized", "remote_restore_device_not_authorized"},
      {"remote_restore_master_password_invalid", "remote_restore_master_password_invalid"},
      {"remote_account_required", "remote_restore_failed"},
      {"remote_totp_required", "remote_restore_failed"},
      {"remote_vault_list_invalid", "remote_restore_failed"},
      {"server_sync_auth_failed ", "remote_restore_failed"},
      {"SERVER_SYNC_AUTH_FAILED", "remote_restore_failed"},
      {"", "remote_restore_failed"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(classify_remote_restore_error(error), expected) << error;
  }
}

}  // namespace
}  // namespace quillmar
