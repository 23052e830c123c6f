#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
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
  // Checks the status itself, 200 unless told otherwise, and uses -1 for no answer so that the
  // failure message stays readable. Parsing with exceptions off turns a non-JSON body into a
  // discarded value instead of throwing.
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
  // Leaves out the key share and its version on purpose: the checks below show that a 32-byte
  // share and version 1 are filled in.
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
  // Queued now and used up by the first challenge below.
  post("/faults", {{"route", "unlock_challenge"}, {"kind", "status"}, {"status", 502}});
  // A name that does not resolve is refused with 400 and queues nothing, as is a device for a
  // vault that was never added.
  post("/faults", {{"route", "nowhere"}, {"kind", "drop"}}, 400);
  post("/devices",
       {{"account_id", "a"},
        {"vault_id", "missing"},
        {"device_id", "d"},
        {"device_public_key", keys.public_key}},
       400);

  httplib::Client service("127.0.0.1", service_port);
  const std::string challenge_body = R"({"account_id":"a","device_id":"d1","vault_id":"v"})";
  // The same body is sent twice: the first takes the queued 502, the second gets a real challenge.
  auto faulted =
      service.Post("/api/v1/vaults/unlock/challenge", challenge_body, "application/json");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 502);
  auto challenge =
      service.Post("/api/v1/vaults/unlock/challenge", challenge_body, "application/json");
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->status, 200);
  const Json issued = Json::parse(challenge->body);
  // recovery_device has to be present even when null; the service answers 400 to a body without
  // it.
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
  // Two challenges and one release make three, so a request answered by a fault is journalled as
  // well, while control calls are not. That puts the release at index 2.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2]["target"], "/api/v1/vaults/unlock/release");
  EXPECT_EQ(journal[2]["body"], release.dump());
  const Json attempts = get("/attempts?account_id=a&vault_id=v");
  // Challenges do not count as attempts, so the one release is the sole entry.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["success"], 1);
  EXPECT_EQ(get("/devices?account_id=a&vault_id=v")[0]["revoked"], false);

  EXPECT_EQ(program.finish(), 0);
}

// Given the hosted stand-in's control port, the program's device tokens come
// from there: the hosted stand-in takes the token a bootstrap answered.
TEST(RemoteUnlockStandInProgramTest, TakesDeviceTokensFromTheHostedStandIn) {
  HostedSyncStandIn hosted;
  HostedSyncStandInControl hosted_control(hosted);
  ASSERT_TRUE(hosted.started() && hosted_control.started());
  // The vault has to exist on the hosted side as well, under the same ids, for the download below
  // to find it.
  hosted.seed_vault("a", "v", "ciphertext", 1);
  const std::string port = std::to_string(hosted_control.port());
  StandInProgram program(QUILLMAR_STAND_IN_PROGRAM, port.c_str());
  ASSERT_TRUE(program.started());

  httplib::Client control("127.0.0.1", program.control_port());
  // No device is added, which is what lets the bootstrap below register the first one without
  // approval.
  ASSERT_TRUE(control.Post("/vaults", Json{{"account_id", "a"}, {"vault_id", "v"}}.dump(),
                           "application/json"));
  auto codes = control.Post("/totp-code", Json{{"account_id", "a"}, {"vault_id", "v"}}.dump(),
                            "application/json");
  ASSERT_TRUE(codes);
  httplib::Client service("127.0.0.1", program.service_port());
  const Json bootstrap{{"account_id", "a"},
                       {"vault_id", "v"},
                       {"device_id", "d1"},
                       {"device_name", "First"},
                       {"device_public_key", StandIn::generate_device_keys().public_key},
                       {"platform", "Linux"},
                       {"device_model", "x86_64"},
                       {"app_version", "0.1.89"},
                       {"totp_code", Json::parse(codes->body)["code"]}};
  auto registered = service.Post("/api/v1/device-authorization/devices/bootstrap", bootstrap.dump(),
                                 "application/json");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  const std::string token = Json::parse(registered->body)["device_sync_token"];

  httplib::Client sync("127.0.0.1", hosted.port());
  // The vault's sync token stays the same in both calls, so the differing statuses come from the
  // device token alone.
  const auto download = [&](const std::string& device_token) {
    auto result = sync.Get("/api/v1/sync/vaults/a/v", {{"x-sync-token", "stand-in-sync-token"},
                                                       {"x-device-sync-token", device_token}});
    return result ? result->status : -1;
  };
  EXPECT_EQ(download(token), 200);
  // Has the outward form of a token for d1 but was never issued, so form alone does not get the
  // download.
  EXPECT_EQ(download("v2.d1.00000000000000000000000000000000"), 403);
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace quillmar::test_support
