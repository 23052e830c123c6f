// The service's health and the remote vault name check, against a scripted
// loopback service.
#include "remote_unlock/service_health.h"

#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "http_stand_in.h"
#include "server_sync/device_sync_provisioning.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;

// The base override is set through free functions and would outlive the fixture object, so
// TearDown clears it, also for tests that replace it midway.
class ServiceHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    // The slash at the end is part of the test: the expected server_url ends in "/api" and the
    // target is "/api/health", so it must be dropped and not doubled.
    set_remote_unlock_api_base_for_testing(service_.base_url() + "/api/");
  }
  void TearDown() override { clear_remote_unlock_api_base_for_testing(); }

  HttpStandIn service_;
};

TEST_F(ServiceHealth, ReportsTheServicesAnswerInItsOwnOrder) {
  // The members arrive in another order than the one written out. The storage flag is left out and
  // must read as false, and the unknown "extra" must vanish from the output.
  service_.answer({200, R"({"remote_unlock":"enabled","kms_configured":true,"kms_provider":"aws",)"
                        R"("service":"unlock","status":"ok","extra":[1]})"});
  auto health = remote_unlock_server_health();
  ASSERT_TRUE(health) << health.error();
  std::string out;
  health->write_json(out);
  EXPECT_EQ(out, "{\"server_url\":\"" + service_.base_url() +
                     "/api\",\"status\":\"ok\",\"service\":\"unlock\",\"kms_provider\":\"aws\","
                     "\"kms_configured\":true,\"server_storage_configured\":false,"
                     "\"remote_unlock\":\"enabled\"}");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/health");
}

TEST_F(ServiceHealth, AnswersThatAreNotHealthReadAsUnavailable) {
  const std::string whole =
      R"({"status":"ok","service":"s","kms_provider":"k","kms_configured":true,)"
      R"("server_storage_configured":true,"remote_unlock":"r"})";
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  // An array is read by position, in the order the members are written out. Only the storage flag
  // may be absent. A duplicate member, a string in place of a bool or text after the value spoils
  // the answer, and a 503 is refused although its body is complete.
  const Case cases[] = {
      {200, whole, true},
      {200, R"(["ok","s","k",false,true,"r"])", true},
      {503, whole, false},
      {200, R"({"status":"ok","service":"s","kms_provider":"k","remote_unlock":"r"})", false},
      {200, R"({"status":"ok","service":"s","kms_provider":"k","kms_configured":true})", false},
      {200,
       R"({"status":"ok","service":"s","kms_provider":"k","kms_configured":"yes",)"
       R"("remote_unlock":"r"})",
       false},
      {200,
       R"({"status":"ok","status":"ok","service":"s","kms_provider":"k",)"
       R"("kms_configured":true,"remote_unlock":"r"})",
       false},
      {200, whole + " x", false},
      {200, "", false},
  };
  for (const Case& c : cases) {
    service_.answer({c.status, c.body});
    auto health = remote_unlock_server_health();
    if (c.accepted) {
      EXPECT_TRUE(health) << c.body << ": " << health.error();
    } else {
      ASSERT_FALSE(health) << c.status << " " << c.body;
      EXPECT_EQ(health.error(), "remote_unlock_unavailable") << c.body;
    }
  }
  client_test::ShortTimeouts short_timeouts;
  // Nothing listens at this address. The error equals the one for a bad answer, so callers cannot
  // tell the two apart.
  set_remote_unlock_api_base_for_testing(client_test::closed_base_url() + "/api");
  EXPECT_EQ(remote_unlock_server_health().error(), "remote_unlock_unavailable");
}

TEST_F(ServiceHealth, NameCheckSendsTheTrimmedNameOnly) {
  // The name is blank once trimmed and is refused locally, which the empty request list proves.
  EXPECT_EQ(remote_vault_name_status(" \t ").error(), "remote_vault_name_required");
  EXPECT_TRUE(service_.requests().empty());

  service_.answer({200, R"({"occupied":false,"available":true})"});
  auto status = remote_vault_name_status("  My vault ");
  ASSERT_TRUE(status) << status.error();
  std::string out;
  status->write_json(out);
  EXPECT_EQ(out, R"({"available":true,"occupied":false})");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/vaults/name/check");
  // The trimmed name travels as "account_id", the body's only member; the inner space stays.
  EXPECT_EQ(requests[0].body, R"({"account_id":"My vault"})");
}

TEST_F(ServiceHealth, NameCheckFailures) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A 200 whose body cannot be read is "invalid": a member missing, a number for a bool, or a
  // second JSON value after the first. The 409 and 500 are "rejected" by status alone, so even the
  // well-formed 409 body is not passed on.
  const Case cases[] = {
      {200, R"({"available":true})", "remote_vault_name_check_invalid"},
      {200, R"({"available":1,"occupied":false})", "remote_vault_name_check_invalid"},
      {200, R"({"available":true,"occupied":false}{})", "remote_vault_name_check_invalid"},
      {409, R"({"available":false,"occupied":true})", "remote_vault_name_check_rejected"},
      {500, "", "remote_vault_name_check_rejected"},
  };
  for (const Case& c : cases) {
    service_.answer({c.status, c.body});
    EXPECT_EQ(remote_vault_name_status("name").error(), c.error) << c.body;
  }
  // Both as the service sent them, even when they disagree.
  service_.answer({200, "[true,true]"});
  // The array is read by position, as in the health answer. No rule ties the two flags together,
  // so a caller has to cope with both being true.
  auto both = remote_vault_name_status("name");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->available && both->occupied);

  client_test::ShortTimeouts short_timeouts;
  set_remote_unlock_api_base_for_testing(client_test::closed_base_url() + "/api");
  // Unlike the health check, a missing answer has an error of its own here, apart from "invalid"
  // and "rejected".
  EXPECT_EQ(remote_vault_name_status("name").error(), "remote_vault_name_check_unavailable");
}

}  // namespace
}  // namespace quillmar
