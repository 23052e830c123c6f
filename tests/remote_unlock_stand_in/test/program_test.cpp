#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "stand_in_program.h"

namespace quillmar::test_support {
namespace {

using Json = nlohmann::json;
using StandIn = RemoteUnlockStandIn;

// The program: ports on stdout, the control path, the end when stdin closes.
TEST(RemoteUnlockStandInProgramTest, ServesAndTakesControlUntilStdinCloses) {
  StandInProgram program(QUILLMAR_STAND_IN_PROGRAM);
  ASSERT_TRUE(program.started());
  const int service_port = program.service_port();
  const int control_port = program.control_port();

  httplib::Client control("127.0.0.1", control_port);
  const auto post = [&](const char* path, const Json& body, int status = 200) {
    auto result = control.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(result);
    EXPECT_EQ(result ? result->status : -1, status) << path;
    return result ? Json::parse(result->body, nullptr, false) : Json();
  };
  const auto get = [&](const char* path) {
    auto result = control.Get(path);
    EXPECT_TRUE(result);
    return result ? Json::parse(result->body, nullptr, false) : Json();
  };
  const std::string secret = "12345678901234567890";
  const Json vault = post("/vaults", {{"account_id", "a"},
                                      {"vault_id", "v"},
                                      {"totp_secret_base64", StandIn::base64_encode(secret)}});
  EXPECT_EQ(StandIn::base64_decode(vault["key_share_base64"].get<std::string>())->size(), 32u);
  EXPECT_EQ(vault["share_version"], 1);
  const auto keys = StandIn::generate_device_keys();
  post("/devices", {{"account_id", "a"},
                    {"vault_id", "v"},
                    {"device_id", "d1"},
                    {"device_public_key", keys.public_key}});
  const Json codes = post("/totp-code", {{"account_id", "a"}, {"vault_id", "v"}});
  const std::string code = codes["code"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_NE(codes["wrong_code"], code);
  post("/faults", {{"route", "unlock_challenge"}, {"kind", "status"}, {"status", 502}});
  post("/faults", {{"route", "nowhere"}, {"kind", "drop"}}, 400);
  post("/devices",
       {{"account_id", "a"},
        {"vault_id", "missing"},
        {"device_id", "d"},
        {"device_public_key", keys.public_key}},
       400);

  httplib::Client service("127.0.0.1", service_port);
  const std::string challenge_body = R"({"account_id":"a","device_id":"d1","vault_id":"v"})";
  auto faulted =
      service.Post("/api/v1/vaults/unlock/challenge", challenge_body, "application/json");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 502);
  auto challenge =
      service.Post("/api/v1/vaults/unlock/challenge", challenge_body, "application/json");
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->status, 200);
  const Json issued = Json::parse(challenge->body);
  const Json release{{"account_id", "a"},
                     {"vault_id", "v"},
                     {"totp_code", code},
                     {"device_id", "d1"},
                     {"challenge_id", issued["challenge_id"]},
                     {"device_signature",
                      StandIn::sign_challenge(keys.seed, issued["challenge"].get<std::string>())},
                     {"recovery_device", nullptr}};
  auto released = service.Post("/api/v1/vaults/unlock/release", release.dump(), "application/json");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200) << released->body;
  EXPECT_EQ(Json::parse(released->body)["server_key_share"], vault["key_share_base64"]);

  const Json journal = get("/journal");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2]["target"], "/api/v1/vaults/unlock/release");
  EXPECT_EQ(journal[2]["body"], release.dump());
  const Json attempts = get("/attempts?account_id=a&vault_id=v");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["success"], 1);
  EXPECT_EQ(get("/devices?account_id=a&vault_id=v")[0]["revoked"], false);

  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace quillmar::test_support
