#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "remote_unlock_stand_in/remote_unlock_stand_in.h"

namespace quillmar::test_support {
namespace {

using Json = nlohmann::json;
using StandIn = RemoteUnlockStandIn;
using Route = StandIn::Route;

// An account id that needs percent-encoding in a path.
constexpr char kAccount[] = "acct 1";
constexpr char kVault[] = "vault-1";
// The percent-encoded form of kAccount followed by kVault. It ends in a slash so that tests can
// append an action such as "challenge"; change it together with the two ids.
constexpr char kVaultPath[] = "/api/v1/device-authorization/vaults/acct%201/vault-1/";
constexpr char kDevice[] = "device-a";
// The 20-byte ASCII secret of the SHA-1 vectors in RFC 6238, used for those vectors and as the
// secret of the fixture's vault.
constexpr char kRfcSecret[] = "12345678901234567890";

// Turns each pair of hex digits into one byte: "9d61" gives 0x9d and 0x61. An odd last digit is
// dropped by the loop condition, and stoi throws if a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Reply {
  int status = -1;  // -1: no answer
  std::string body;
  // With exceptions off, a body that is not JSON gives a discarded value, so a test can still look
  // at status and raw body.
  Json json() const { return Json::parse(body, nullptr, false); }
  // Returns an empty string when the body is not an object or has no "error" key, so comparing it
  // with an expected name fails normally instead of throwing.
  std::string error() const {
    const Json parsed = json();
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                          : std::string();
  }
};

// GoogleTest builds a new fixture object for each test, so vaults, attempts, faults and the
// journal do not carry over between cases.
class RemoteUnlockStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.started());
    stand_in_.add_vault(kAccount, kVault, kRfcSecret, std::string(32, 'S'), 3);
    keys_ = StandIn::generate_device_keys();
    add_device(kDevice, keys_);
  }

  // Registers the device directly, without code or approval. Platform, model and app version keep
  // the defaults of Device, which the device list test relies on.
  void add_device(const std::string& id, const StandIn::DeviceKeys& keys) {
    StandIn::Device device;
    device.device_id = id;
    device.device_name = "Mac of " + id;
    device.device_public_key = keys.public_key;
    stand_in_.register_device(kAccount, kVault, device);
  }

  Reply post(const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
    return post_raw(path, body.dump(), headers);
  }
  // Sends the body byte for byte, which the journal test needs. URL encoding is off so that a path
  // reaches the server as the test wrote it, with its escapes intact.
  Reply post_raw(const std::string& path, const std::string& body,
                 const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", stand_in_.port());
    client.set_url_encode(false);
    auto result = client.Post(path, headers, body, "application/json");
    // No answer, as after a dropped connection, becomes a default Reply with status -1.
    if (!result) return {};
    return {result->status, result->body};
  }
  Reply get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", stand_in_.port());
    client.set_url_encode(false);
    auto result = client.Get(path, headers);
    if (!result) return {};
    return {result->status, result->body};
  }

  // Asked anew on each call because a TOTP code depends on the clock; a stored one could run out
  // during a test.
  std::string code() { return stand_in_.current_totp_code(kAccount, kVault); }
  std::string wrong_code() { return stand_in_.wrong_totp_code(kAccount, kVault); }

  Json unlock_challenge(const std::string& device = kDevice) {
    return post("/api/v1/vaults/unlock/challenge",
                {{"account_id", kAccount}, {"device_id", device}, {"vault_id", kVault}})
        .json();
  }

  // The release body with a fresh, signed unlock challenge of the device.
  Json signed_release(const std::string& totp_code, const std::string& device = kDevice,
                      const StandIn::DeviceKeys* keys = nullptr) {
    // A new challenge on each call, since a release uses it up. Passing other keys gives a
    // well-formed signature by the wrong signer, which is how the refusal cases are built.
    const Json challenge = unlock_challenge(device);
    return {
        {"account_id", kAccount},
        {"vault_id", kVault},
        {"totp_code", totp_code},
        {"device_id", device},
        {"challenge_id", challenge["challenge_id"]},
        {"device_signature", StandIn::sign_challenge((keys ? *keys : keys_).seed,
                                                     challenge["challenge"].get<std::string>())},
        {"recovery_device", nullptr}};
  }

  // A key proof over a fresh device challenge.
  Json proof(const std::string& device = kDevice, const StandIn::DeviceKeys* keys = nullptr) {
    // Comes from the vault's own challenge route, not from the unlock one. The two kinds cannot
    // stand in for each other, as the refusal tables below check from both sides.
    const Json challenge =
        post(std::string(kVaultPath) + "challenge", {{"device_id", device}}).json();
    return {
        {"app_version", "0.1.89"},
        {"challenge_id", challenge["challenge_id"]},
        {"device_id", device},
        {"device_signature", StandIn::sign_challenge((keys ? *keys : keys_).seed,
                                                     challenge["challenge"].get<std::string>())},
        {"protocol_capabilities", {"sync-schema-v1-bridge-v1"}}};
  }

  // Takes the body by value because it adds the proof to it. Each call sends two requests, the
  // challenge and then the action, and signs as device-a.
  Reply signed_post(const std::string& action, Json body = Json::object()) {
    body["proof"] = proof();
    return post(kVaultPath + action, body);
  }

  // Carries no signature, since the device is not registered yet. The answer holds the request_id,
  // request_secret and matching_number that the approval and recovery tests go on with.
  Json new_device_request(const StandIn::DeviceKeys& keys, const std::string& device_id) {
    return post("/api/v1/device-authorization/requests", {{"account_id", kAccount},
                                                          {"app_version", "0.1.89"},
                                                          {"device_id", device_id},
                                                          {"device_model", "x86_64"},
                                                          {"device_name", "New Mac"},
                                                          {"device_public_key", keys.public_key},
                                                          {"platform", "macOS"},
                                                          {"vault_id", kVault}})
        .json();
  }

  StandIn stand_in_;
  StandIn::DeviceKeys keys_;
};

// The codes come from RFC 6238, where a step lasts 30 seconds, so time 59 falls in step 1. The
// last time does not fit in 32 bits, which checks that the 64-bit value is carried through.
TEST(RemoteUnlockStandInCheckTest, TotpMatchesTheSha1VectorsOfRfc6238) {
  const struct {
    std::int64_t time;
    const char* code;
  } kRows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.time);
    EXPECT_EQ(totp_code_at(kRfcSecret, row.time, 8), row.code);
    // Six digits are the last six of the eight: "94287082" becomes "287082". Codes are compared as
    // text because some, like "07081804", start with a zero.
    EXPECT_EQ(totp_code_at(kRfcSecret, row.time), std::string(row.code).substr(2));
  }
}

// Test 1 of RFC 8032 signs an empty message, hence the empty challenge passed below.
TEST(RemoteUnlockStandInCheckTest, Ed25519MatchesRfc8032TestOne) {
  const std::string seed =
      from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string public_key =
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
      "9b46bd25bf5f0595bbe24655141438e7a100b");
  const auto keys = StandIn::device_keys_from_seed(seed);
  EXPECT_EQ(keys.public_key, StandIn::base64_encode(public_key));
  EXPECT_EQ(StandIn::sign_challenge(keys.seed, ""), StandIn::base64_encode(signature));
  EXPECT_TRUE(StandIn::verify_signature(keys.public_key, "", StandIn::base64_encode(signature)));
  // The same signature over another message must fail; otherwise a signature would not be tied to
  // its challenge.
  EXPECT_FALSE(StandIn::verify_signature(keys.public_key, "x", StandIn::base64_encode(signature)));
  std::string bent = signature;
  // Flips one bit of the first byte, 0xe5 to 0xe4, while keeping the length, so the refusal comes
  // from verification and not from a size check.
  bent[0] = static_cast<char>(bent[0] ^ 1);
  EXPECT_FALSE(StandIn::verify_signature(keys.public_key, "", StandIn::base64_encode(bent)));
}

TEST(RemoteUnlockStandInCheckTest, Base64IsStrictStandardForm) {
  EXPECT_EQ(StandIn::base64_decode("YWI="), "ab");
  // In order: padding left out, leftover bits that are not zero, a leading space, an inner space,
  // the URL alphabet, and too much padding. "YWJ=" is the subtle one: J is 001001 and its last two
  // bits belong to no byte, so a lenient decoder would read it as "ab" just like "YWI=".
  for (const char* text : {"YWI", "YWJ=", " YWI=", "YW I=", "-_8=", "YWI=="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(StandIn::base64_decode(text));
  }
}

TEST(RemoteUnlockStandInCheckTest, RoutesAreFoundByNameOrPath) {
  EXPECT_EQ(StandIn::route_from_name("unlock_release"), Route::kUnlockRelease);
  // The path form is the route's template with its placeholders and without the "/api" prefix that
  // requests carry. A mere prefix of a route, as in the last check, finds nothing.
  EXPECT_EQ(StandIn::route_from_name(
                "/v1/device-authorization/vaults/{account_id}/{vault_id}/devices/revoke"),
            Route::kRevoke);
  EXPECT_FALSE(StandIn::route_from_name("/v1/vaults/unlock"));
}

TEST_F(RemoteUnlockStandInTest, ReleasesTheShareForACodeAndASignedChallenge) {
  // Kept in a variable because the same body is sent again at the end of the test.
  const Json body = signed_release(code());
  const Reply reply = post("/api/v1/vaults/unlock/release", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_EQ(answer["server_key_share"], StandIn::base64_encode(std::string(32, 'S')));
  EXPECT_EQ(answer["server_share_version"], 3);
  EXPECT_EQ(answer["client_ip"], "127.0.0.1");
  EXPECT_EQ(answer["client_region"], "Loopback");
  // The answer already contains the attempt it reports on, so the attempt is logged before the
  // list is put together.
  ASSERT_EQ(answer["recent_attempts"].size(), 1u);
  const Json attempt = answer["recent_attempts"][0];
  EXPECT_EQ(attempt["device_id"], kDevice);
  EXPECT_EQ(attempt["success"], 1);  // an integer, not true
  EXPECT_TRUE(attempt["failure_reason_code"].is_null());
  EXPECT_EQ(attempt["ip"], "127.0.0.1");
  // The device was registered without a last-seen time; the successful release sets it.
  EXPECT_TRUE(stand_in_.devices(kAccount, kVault)[0].last_seen_at);

  // The challenge is used up.
  const Reply again = post("/api/v1/vaults/unlock/release", body);
  // The replay fails on the device check, not on the code.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error(), "device_verification_failed");
}

TEST_F(RemoteUnlockStandInTest, RefusesReleasesAndLogsEachAttempt) {
  const auto other_keys = StandIn::generate_device_keys();
  // A second registered device, needed so that a challenge can be issued to somebody other than
  // device-a.
  add_device("device-b", other_keys);
  const struct {
    const char* name;
    // A function, not a finished body, so that codes and challenges are fetched when the row runs
    // and not when the table is built.
    std::function<Json()> body;
    int status;
    const char* error;
    const char* logged;  // failure_reason_code, nullptr: no attempt logged
  } kRows[] = {
      {"wrong code", [&] { return signed_release(wrong_code()); }, 401, "verification_failed",
       "totp_invalid"},
      {"signed with another key", [&] { return signed_release(code(), kDevice, &other_keys); }, 401,
       "device_verification_failed", "device_signature_invalid"},
      {"device challenge at the release",
       [&] {
         // The signature replaced below is a good one by the right key over a live challenge. Its
         // one flaw is that the challenge came from the vault's device route and not from the
         // unlock route.
         Json body = signed_release(code());
         const Json p = proof();
         body["challenge_id"] = p["challenge_id"];
         body["device_signature"] = p["device_signature"];
         return body;
       },
       401, "device_verification_failed", "device_signature_invalid"},
      {"challenge issued to another device",
       [&] {
         // device-a's key signs a challenge issued to device-b, and the body then claims device-a.
         // The signature fits the claimed device, so the refusal must come from whom the challenge
         // was issued to.
         Json body = signed_release(code(), "device-b", &keys_);
         body["device_id"] = kDevice;
         return body;
       },
       401, "device_verification_failed", "device_signature_invalid"},
      {"no device while binding is required",
       [&] {
         Json body = signed_release(code());
         // Sets all three fields to null while keeping their keys, so the body is well formed and
         // the binding rule is what refuses it.
         body["device_id"] = body["challenge_id"] = body["device_signature"] = nullptr;
         return body;
       },
       401, "device_signature_required", "device_signature_required"},
      {"recovery_device left out",
       [&] {
         Json body = signed_release(code());
         // A key that is absent is not the same as a null one: null is accepted, absence makes the
         // body invalid.
         body.erase("recovery_device");
         return body;
       },
       400, "invalid_request", nullptr},
      {"code as a number",
       [&] {
         Json body = signed_release(code());
         // Six digits, but a JSON number: codes must be strings.
         body["totp_code"] = 123456;
         return body;
       },
       400, "invalid_request", nullptr},
      {"unknown vault",
       [&] {
         Json body = signed_release(code());
         body["vault_id"] = "other";
         return body;
       },
       404, "vault_not_found", nullptr},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // Earlier rows leave failed attempts behind; without this reset they could reach the limit and
    // turn a later row's answer into 429.
    stand_in_.clear_code_failures(kAccount, kVault);
    // Taken before the body is built. That is fine because fetching challenges logs no attempt.
    const std::size_t before = stand_in_.attempts(kAccount, kVault).size();
    const Reply reply = post("/api/v1/vaults/unlock/release", row.body());
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.error(), row.error);
    const auto attempts = stand_in_.attempts(kAccount, kVault);
    if (!row.logged) {
      // Malformed bodies and unknown vaults are turned away before anything is logged for this
      // vault.
      EXPECT_EQ(attempts.size(), before);
      continue;
    }
    ASSERT_EQ(attempts.size(), before + 1);
    // The newest attempt comes first, so index 0 is the one this row caused.
    EXPECT_EQ(attempts[0].success, 0);
    EXPECT_EQ(attempts[0].failure_reason_code, row.logged);
  }
}

TEST_F(RemoteUnlockStandInTest, TooManyWrongCodesRateLimitUntilCleared) {
  // A low limit keeps the loop short: three wrong codes are each answered 401, and the fourth
  // request meets the limit.
  stand_in_.set_code_attempt_limit(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post("/api/v1/vaults/unlock/release", signed_release(wrong_code())).status, 401);
  }
  EXPECT_EQ(stand_in_.code_failures(kAccount, kVault), 3);
  // Right codes too, and the other code routes of the vault.
  const Reply limited = post("/api/v1/vaults/unlock/release", signed_release(code()));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "rate_limited");
  // A request stopped by the limit is itself logged, with a reason of its own.
  EXPECT_EQ(stand_in_.attempts(kAccount, kVault)[0].failure_reason_code, "rate_limited");
  // The failure count belongs to the vault, not to the release route, so a right code for a
  // revocation is stopped too. The status also shows that the signed proof does not get round the
  // limit.
  EXPECT_EQ(
      signed_post("devices/revoke", {{"target_device_id", kDevice}, {"totp_code", code()}}).status,
      429);

  stand_in_.clear_code_failures(kAccount, kVault);
  EXPECT_EQ(post("/api/v1/vaults/unlock/release", signed_release(code())).status, 200);
}

TEST_F(RemoteUnlockStandInTest, ReleasesWithoutADeviceWhenBindingIsOff) {
  // With binding off, the code alone releases the share and the three device fields may be null.
  stand_in_.set_device_binding_required(kAccount, kVault, false);
  const Reply reply = post("/api/v1/vaults/unlock/release", {{"account_id", kAccount},
                                                             {"vault_id", kVault},
                                                             {"totp_code", code()},
                                                             {"device_id", nullptr},
                                                             {"challenge_id", nullptr},
                                                             {"device_signature", nullptr},
                                                             {"recovery_device", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The attempt is logged with no device instead of an empty id.
  EXPECT_TRUE(reply.json()["recent_attempts"][0]["device_id"].is_null());
}

TEST_F(RemoteUnlockStandInTest, ListsSeededAttemptsNewestFirst) {
  // Aggregate order: request id, device id, ip, success, failure reason, creation time. The
  // nullopt should surface as JSON null.
  stand_in_.add_attempt(
      kAccount, kVault,
      {"old", std::nullopt, "198.51.100.7", 0, "totp_invalid", "2026-01-01T00:00:00Z"});
  const Json recent =
      post("/api/v1/vaults/unlock/release", signed_release(code())).json()["recent_attempts"];
  ASSERT_EQ(recent.size(), 2u);
  // Compares the whole object, so an extra, renamed or dropped field in the answer fails here. The
  // seeded entry is at index 1 because the release just made is newer.
  EXPECT_EQ(recent[1], Json::parse(R"({"request_id":"old","device_id":null,"ip":"198.51.100.7",
      "success":0,"failure_reason_code":"totp_invalid","created_at":"2026-01-01T00:00:00Z"})"));
}

TEST_F(RemoteUnlockStandInTest, ChallengesOnlyRegisteredDevicesThatAreNotRevoked) {
  add_device("device-b", StandIn::generate_device_keys());
  // A revoked device gets the same error as one that never existed, so the answer does not tell
  // the two apart.
  stand_in_.revoke_device(kAccount, kVault, "device-b");
  const struct {
    const char* name;
    std::string device;
    std::string vault_path;
    const char* error;
  } kRows[] = {
      {"unknown device", "device-x", kVaultPath, "device_not_found"},
      {"revoked device", "device-b", kVaultPath, "device_not_found"},
      {"unknown vault", kDevice, "/api/v1/device-authorization/vaults/acct%201/nope/",
       "vault_not_found"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const Reply device = post(row.vault_path + "challenge", {{"device_id", row.device}});
    EXPECT_EQ(device.status, 404);
    EXPECT_EQ(device.error(), row.error);
    // The unlock route takes the vault id in its body while the other has it in the path, so the
    // row's path is translated back: kVaultPath means kVault, anything else means "nope".
    const bool vault_known = row.vault_path == kVaultPath;
    const Reply unlock =
        post("/api/v1/vaults/unlock/challenge", {{"account_id", kAccount},
                                                 {"device_id", row.device},
                                                 {"vault_id", vault_known ? kVault : "nope"}});
    EXPECT_EQ(unlock.status, 404);
    EXPECT_EQ(unlock.error(), row.error);
  }
  const Json challenge = unlock_challenge();
  EXPECT_EQ(StandIn::base64_decode(challenge["challenge"].get<std::string>())->size(), 32u);
}

TEST_F(RemoteUnlockStandInTest, SignedRequestsGiveTokensAndTheDeviceList) {
  const Reply credentials = signed_post("credentials");
  ASSERT_EQ(credentials.status, 200) << credentials.body;
  const Json tokens = credentials.json();
  // Tokens issued by default start with "v2." and the device id, so the prefix shows which device
  // they were made for.
  EXPECT_TRUE(tokens["backup_upload_token"].get<std::string>().starts_with("v2.device-a."));
  EXPECT_TRUE(tokens["device_sync_token"].get<std::string>().starts_with("v2.device-a."));
  // One signed request records one pair, which holds both the backup and the sync token.
  ASSERT_EQ(stand_in_.issued_tokens(kAccount, kVault).size(), 1u);
  EXPECT_EQ(stand_in_.issued_tokens(kAccount, kVault)[0].device_sync_token,
            tokens["device_sync_token"]);

  add_device("device-b", StandIn::generate_device_keys());
  add_device("device-c", StandIn::generate_device_keys());
  stand_in_.revoke_device(kAccount, kVault, "device-c");
  const Reply list = signed_post("devices");
  ASSERT_EQ(list.status, 200);
  const Json devices = list.json();
  ASSERT_EQ(devices.size(), 2u);  // the revoked one is gone
  EXPECT_EQ(devices[0]["device_id"], kDevice);
  // is_current marks the device that signed the proof, which for signed_post is device-a.
  EXPECT_EQ(devices[0]["is_current"], true);
  EXPECT_EQ(devices[1]["is_current"], false);
  // device-b has not made a request yet, so its last-seen time is null.
  EXPECT_TRUE(devices[1]["last_seen_at"].is_null());
  // add_device sets just the name and the key of these. The remaining fields must still be
  // strings, because a client may read them without a null check.
  for (const char* key : {"device_name", "platform", "device_model", "app_version",
                          "last_public_ip", "approximate_region", "created_at"}) {
    EXPECT_TRUE(devices[1][key].is_string()) << key;
  }
}

TEST_F(RemoteUnlockStandInTest, RefusesKeyProofsThatDoNotHold) {
  const auto other_keys = StandIn::generate_device_keys();
  add_device("device-b", other_keys);
  const struct {
    const char* name;
    std::function<Json()> body;
    int status;
    const char* error;
  } kRows[] = {
      {"no proof", [] { return Json::object(); }, 400, "invalid_request"},
      {"proof without capabilities",
       [&] {
         // A well-signed proof with one field taken out: the shape is checked, and gives 400,
         // apart from the 401 for a signature that does not hold.
         Json p = proof();
         p.erase("protocol_capabilities");
         return Json{{"proof", p}};
       },
       400, "invalid_request"},
      {"challenge of another device",
       [&] {
         // Signed with this device's key, but issued to device-b.
         Json p = proof("device-b", &keys_);
         // Changed after signing, so the proof now claims device-a with a challenge that belongs
         // to device-b.
         p["device_id"] = kDevice;
         return Json{{"proof", p}};
       },
       401, "device_verification_failed"},
      {"signed with another key",
       [&] {
         return Json{{"proof", proof(kDevice, &other_keys)}};
       },
       401, "device_verification_failed"},
      {"unlock challenge",
       [&] {
         Json p = proof();
         // The mirror image of the release table: a correctly signed unlock challenge does not
         // count as a key proof.
         const Json unlock = unlock_challenge();
         p["challenge_id"] = unlock["challenge_id"];
         p["device_signature"] =
             StandIn::sign_challenge(keys_.seed, unlock["challenge"].get<std::string>());
         return Json{{"proof", p}};
       },
       401, "device_verification_failed"},
      {"device revoked after its challenge",
       [&] {
         // The proof is made while device-b is still registered, so the refusal shows that
         // revocation is checked when a proof is used, not just when a challenge is issued. Keep
         // this row last: an earlier row needs device-b to obtain a challenge.
         Json p = proof("device-b", &other_keys);
         stand_in_.revoke_device(kAccount, kVault, "device-b");
         return Json{{"proof", p}};
       },
       401, "device_verification_failed"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const Reply reply = post(std::string(kVaultPath) + "credentials", row.body());
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.error(), row.error);
  }
  // A proof serves one request only.
  const Json once{{"proof", proof()}};
  EXPECT_EQ(post(std::string(kVaultPath) + "credentials", once).status, 200);
  // Sent to a different route than the first time, so a used challenge is spent for the other
  // signed routes too.
  EXPECT_EQ(post(std::string(kVaultPath) + "devices", once).status, 401);
  // One pair for the single accepted request; the refused rows above issued none.
  EXPECT_TRUE(stand_in_.issued_tokens(kAccount, kVault).size() == 1u);
}

TEST_F(RemoteUnlockStandInTest, RevokesADeviceWithTheCode) {
  add_device("device-b", StandIn::generate_device_keys());
  // The proof is good here, so the 401 comes from the code: revoking needs both.
  const Reply wrong = signed_post("devices/revoke",
                                  {{"target_device_id", "device-b"}, {"totp_code", wrong_code()}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "verification_failed");
  // With a right code the target is looked up, and an unknown one gives 404.
  const Reply unknown =
      signed_post("devices/revoke", {{"target_device_id", "device-x"}, {"totp_code", code()}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "device_not_found");

  const Reply revoked =
      signed_post("devices/revoke", {{"target_device_id", "device-b"}, {"totp_code", code()}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // The record stays in the direct list at index 1 with its flag set; it is not deleted.
  EXPECT_TRUE(stand_in_.devices(kAccount, kVault)[1].revoked);
  // Revocation takes effect at once: the device can no longer obtain a challenge to sign.
  EXPECT_EQ(post(std::string(kVaultPath) + "challenge", {{"device_id", "device-b"}}).status, 404);
}

TEST_F(RemoteUnlockStandInTest, InitRegistersAVaultThatThenReleasesItsShare) {
  const std::string secret = "0123456789abcdef0123";
  const std::string share(32, 'k');
  const auto keys = StandIn::generate_device_keys();
  // The account and the code vary between calls, while secret, share and device stay the same. The
  // device is part of the body, so the vault starts with one registered device.
  const auto init_body = [&](const std::string& account, const std::string& totp_code) {
    return Json{{"account_id", account},
                {"vault_id", "new-vault"},
                {"server_key_share", StandIn::base64_encode(share)},
                {"totp_secret", StandIn::base64_encode(secret)},
                {"totp_code", totp_code},
                {"device",
                 {{"device_id", "d-new"},
                  {"device_name", "Creator"},
                  {"device_public_key", keys.public_key}}}};
  };
  const std::string right = totp_code_at(secret, std::time(nullptr));
  // Returns the raw body so that the checks compare the exact text, including which of the two
  // flags is true.
  const auto name_check = [&](const std::string& account) {
    return post("/api/v1/vaults/name/check", {{"account_id", account}}).body;
  };
  EXPECT_EQ(name_check("mine"), R"({"available":true,"occupied":false})");

  // The 'x' means this can never equal a code of six digits, at whatever time the test runs.
  const Reply wrong = post("/api/v1/vaults/init", init_body("mine", "12345x"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("verification_failed"), std::string::npos);
  Json short_share = init_body("mine", right);
  // One byte short of the 32 needed. The code is right, so the 400 is about the length.
  short_share["server_key_share"] = StandIn::base64_encode(std::string(31, 'k'));
  EXPECT_EQ(post("/api/v1/vaults/init", short_share).status, 400);
  // Neither refused call may leave a vault behind; otherwise the real init below would find the
  // name taken.
  EXPECT_FALSE(stand_in_.vault("mine", "new-vault"));

  ASSERT_EQ(post("/api/v1/vaults/init", init_body("mine", right)).status, 200);
  EXPECT_EQ(name_check("mine"), R"({"available":false,"occupied":true})");
  // The identical body again: a vault that exists is not overwritten, even by a caller with the
  // right code.
  const Reply taken = post("/api/v1/vaults/init", init_body("mine", right));
  EXPECT_EQ(taken.status, 409);
  EXPECT_NE(taken.body.find("already_sealed"), std::string::npos);

  const auto stored = stand_in_.vault("mine", "new-vault");
  ASSERT_TRUE(stored);
  // Stored as decoded bytes, not as the base64 text that was sent.
  EXPECT_EQ(stored->totp_secret, secret);
  EXPECT_EQ(stored->share_version, 1u);
  // No separate registration: the device named in the init body can ask for a challenge straight
  // away.
  const Json challenge =
      post("/api/v1/vaults/unlock/challenge",
           {{"account_id", "mine"}, {"device_id", "d-new"}, {"vault_id", "new-vault"}})
          .json();
  const Reply release =
      post("/api/v1/vaults/unlock/release",
           {{"account_id", "mine"},
            {"vault_id", "new-vault"},
            {"totp_code", stand_in_.current_totp_code("mine", "new-vault")},
            {"device_id", "d-new"},
            {"challenge_id", challenge["challenge_id"]},
            {"device_signature",
             StandIn::sign_challenge(keys.seed, challenge["challenge"].get<std::string>())},
            {"recovery_device", nullptr}});
  ASSERT_EQ(release.status, 200) << release.body;
  EXPECT_EQ(release.json()["server_key_share"], StandIn::base64_encode(share));
}

TEST_F(RemoteUnlockStandInTest, BootstrapsOnlyTheFirstDevice) {
  stand_in_.add_vault(kAccount, "empty");
  const auto bootstrap = [&](const std::string& device, const StandIn::DeviceKeys& keys,
                             const std::string& totp_code) {
    return post("/api/v1/device-authorization/devices/bootstrap",
                {{"account_id", kAccount},
                 {"app_version", "0.1.89"},
                 {"device_id", device},
                 {"device_model", "x86_64"},
                 {"device_name", "First"},
                 {"device_public_key", keys.public_key},
                 {"platform", "macOS"},
                 {"totp_code", totp_code},
                 {"vault_id", "empty"}});
  };
  // Used for several calls below, so a right code is not spent by its first use.
  const std::string right = stand_in_.current_totp_code(kAccount, "empty");
  const auto first = StandIn::generate_device_keys();
  const Reply wrong = bootstrap("d1", first, stand_in_.wrong_totp_code(kAccount, "empty"));
  EXPECT_EQ(wrong.status, 401);

  const Reply ok = bootstrap("d1", first, right);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.json()["device_sync_token"].get<std::string>().starts_with("v2.d1."));
  ASSERT_EQ(stand_in_.devices(kAccount, "empty").size(), 1u);
  EXPECT_EQ(stand_in_.devices(kAccount, "empty")[0].device_name, "First");
  // The same device may bootstrap again; another one, or the same id with
  // another key, needs approval.
  EXPECT_EQ(bootstrap("d1", first, right).status, 200);
  // A right code is not enough once a device is registered; a second one has to go through an
  // approval request.
  const Reply second = bootstrap("d2", StandIn::generate_device_keys(), right);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "existing_devices_require_approval");
  EXPECT_EQ(bootstrap("d1", StandIn::generate_device_keys(), right).status, 409);
  // Repeating the bootstrap added no duplicate, and the two refused calls registered nothing.
  EXPECT_EQ(stand_in_.devices(kAccount, "empty").size(), 1u);
}

// A replaced issuer gives the tokens of every route that hands some out; when
// it gives none, the route fails and nothing is registered or approved.
TEST_F(RemoteUnlockStandInTest, AReplacedIssuerGivesTheTokensOrFailsTheRoute) {
  std::vector<std::string> asked;
  bool issuing = true;
  // Records whom each token is asked for and can be switched to giving nothing. The views are
  // copied into strings because the recorded text has to outlast the call.
  stand_in_.set_token_issuer([&](std::string_view account, std::string_view vault,
                                 std::string_view device) -> std::optional<StandIn::TokenPair> {
    asked.push_back(std::string(account) + "|" + std::string(vault) + "|" + std::string(device));
    if (!issuing) return std::nullopt;
    return StandIn::TokenPair{"backup-for-" + std::string(device),
                              "sync-for-" + std::string(device)};
  });
  stand_in_.add_vault(kAccount, "empty");
  // Has no code yet; each call below adds a current one to its own copy.
  const Json bootstrap_body{{"account_id", kAccount}, {"app_version", "0.1.89"},
                            {"device_id", "d1"},      {"device_model", "x86_64"},
                            {"device_name", "First"}, {"device_public_key", keys_.public_key},
                            {"platform", "macOS"},    {"vault_id", "empty"}};
  const auto bootstrap = [&] {
    Json body = bootstrap_body;
    body["totp_code"] = stand_in_.current_totp_code(kAccount, "empty");
    return post("/api/v1/device-authorization/devices/bootstrap", body);
  };
  // Started while the issuer still works. The same request is then decided in both phases, which
  // shows that a failed approval can be tried again.
  const Json started = new_device_request(StandIn::generate_device_keys(), "device-new");
  const std::string request_id = started["request_id"];
  const auto decide = [&] {
    return signed_post("requests/" + request_id + "/decision",
                       {{"decision", "approve"}, {"selected_number", started["matching_number"]}});
  };

  issuing = false;
  const Reply refused_credentials = signed_post("credentials");
  // A failing issuer is reported as 502, apart from the 4xx answers for a caller's own mistakes.
  EXPECT_EQ(refused_credentials.status, 502);
  EXPECT_EQ(refused_credentials.error(), "token_issue_failed");
  const Reply refused_bootstrap = bootstrap();
  EXPECT_EQ(refused_bootstrap.status, 502);
  // Tokens must be obtained before the device is stored. The other order would leave a registered
  // device without tokens, and the vault would no longer be empty for the next try.
  EXPECT_TRUE(stand_in_.devices(kAccount, "empty").empty());
  EXPECT_EQ(decide().status, 502);
  // The direct call follows the same rule as the HTTP route: it reports false and the request goes
  // on waiting.
  EXPECT_FALSE(stand_in_.decide_authorization_request(request_id, true));
  EXPECT_EQ(stand_in_.authorization_request(request_id)->status, "waiting_for_trusted_device");
  EXPECT_TRUE(stand_in_.issued_tokens(kAccount, kVault).empty());

  issuing = true;
  // Drops the asks made while nothing was issued, so the list compared below starts from here.
  asked.clear();
  const Reply credentials = signed_post("credentials");
  ASSERT_EQ(credentials.status, 200) << credentials.body;
  EXPECT_EQ(credentials.json()["device_sync_token"], "sync-for-device-a");
  EXPECT_EQ(credentials.json()["backup_upload_token"], "backup-for-device-a");
  const Reply registered = bootstrap();
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(registered.json()["device_sync_token"], "sync-for-d1");
  EXPECT_EQ(stand_in_.devices(kAccount, "empty").size(), 1u);
  ASSERT_EQ(decide().status, 200);
  const auto approved = stand_in_.authorization_request(request_id);
  ASSERT_TRUE(approved && approved->tokens);
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->tokens->device_sync_token, "sync-for-device-new");
  // One ask for each of the three routes, in the order they were called. The account appears
  // decoded, as "acct 1", although the path carried "acct%201".
  EXPECT_EQ(asked, (std::vector<std::string>{"acct 1|vault-1|device-a", "acct 1|empty|d1",
                                             "acct 1|vault-1|device-new"}));
  // Two, because the bootstrap's pair belongs to the vault "empty".
  ASSERT_EQ(stand_in_.issued_tokens(kAccount, kVault).size(), 2u);
}

TEST_F(RemoteUnlockStandInTest, ATrustedDeviceApprovesANewOneByItsNumber) {
  const auto keys = StandIn::generate_device_keys();
  const Json started = new_device_request(keys, "device-new");
  const std::string request_id = started["request_id"];
  const std::string status_path = "/api/v1/device-authorization/requests/" + request_id + "/status";
  // The new device has no registered key to sign with, so this secret from the start of the
  // request is what proves that the poll comes from the same device.
  const httplib::Headers secret{{"x-device-request-secret", started["request_secret"]}};

  EXPECT_EQ(get(status_path).status, 401);
  // A wrong secret is answered like an absent one.
  EXPECT_EQ(get(status_path, {{"x-device-request-secret", "other"}}).status, 401);
  const Json waiting = get(status_path, secret).json();
  EXPECT_EQ(waiting["status"], "waiting_for_trusted_device");
  EXPECT_TRUE(waiting["handled_at"].is_null());
  // No token may appear before approval; the poll carries the status alone until then.
  EXPECT_FALSE(waiting.contains("device_sync_token"));

  const Json pending = signed_post("pending").json();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["request_id"], request_id);
  EXPECT_EQ(pending[0]["device_name"], "New Mac");
  EXPECT_EQ(pending[0]["public_ip"], "127.0.0.1");
  // The approving device sees three numbers without being told which is right. The person has to
  // compare with the new device, whose number must be among them.
  ASSERT_EQ(pending[0]["choices"].size(), 3u);
  const std::string number = started["matching_number"];
  EXPECT_NE(std::find(pending[0]["choices"].begin(), pending[0]["choices"].end(), number),
            pending[0]["choices"].end());

  const std::string decision = "requests/" + request_id + "/decision";
  // The number with a digit added is longer than the real one, so it cannot match. The request
  // survives the mistake, as the approval right after it shows.
  const Reply mismatch =
      signed_post(decision, {{"decision", "approve"}, {"selected_number", number + "0"}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.error(), "matching_number_mismatch");
  ASSERT_EQ(signed_post(decision, {{"decision", "approve"}, {"selected_number", number}}).status,
            200);
  // A decided request is final: even a rejection afterwards gives 409.
  const Reply twice = signed_post(decision, {{"decision", "reject"}, {"selected_number", ""}});
  EXPECT_EQ(twice.status, 409);

  const Json approved = get(status_path, secret).json();
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_TRUE(approved["handled_at"].is_string());
  // The tokens reach the new device through its own poll, not through the answer to the approving
  // one.
  EXPECT_TRUE(approved["device_sync_token"].get<std::string>().starts_with("v2.device-new."));
  EXPECT_TRUE(approved["backup_upload_token"].get<std::string>().starts_with("v2.device-new."));
  // A decided request leaves the pending list, which is then an empty array and not null.
  EXPECT_EQ(signed_post("pending").body, "[]");
  // The new device is trusted now: it gets challenges.
  EXPECT_EQ(post(std::string(kVaultPath) + "challenge", {{"device_id", "device-new"}}).status, 200);
}

TEST_F(RemoteUnlockStandInTest, RecoversALostDeviceThroughTelegram) {
  const auto keys = StandIn::generate_device_keys();
  const Json started = new_device_request(keys, "device-new");
  const std::string base =
      "/api/v1/device-authorization/requests/" + started["request_id"].get<std::string>() + "/";
  const httplib::Headers secret{{"x-device-request-secret", started["request_secret"]}};

  // Without a bound chat there is nowhere to send a code, so the method is refused. The request
  // stays open and is used again below.
  const Reply unbound =
      post(base + "lost-device", {{"method", "telegram"}, {"totp_code", code()}}, secret);
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.error(), "telegram_not_bound");
  // Binding is done by a registered device with a signed proof and the code, not by the device
  // that lost access.
  ASSERT_EQ(
      signed_post("telegram", {{"bot_token", "bot"}, {"chat_id", "42"}, {"totp_code", code()}})
          .status,
      200);
  EXPECT_EQ(stand_in_.vault(kAccount, kVault)->telegram_chat_id, "42");

  EXPECT_EQ(post(base + "lost-device", {{"method", "telegram"}, {"totp_code", code()}}).status,
            401);  // no request secret
  const Reply start =
      post(base + "lost-device", {{"method", "telegram"}, {"totp_code", code()}}, secret);
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json()["status"], "waiting_for_telegram");
  EXPECT_EQ(start.json()["recovery_method"], "telegram");
  const auto messages = stand_in_.telegram_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].chat_id, "42");
  const std::string telegram_code =
      *stand_in_.authorization_request(started["request_id"].get<std::string>())->telegram_code;
  EXPECT_NE(messages[0].text.find(telegram_code), std::string::npos);

  // One character longer than the real code, so it is certain to be wrong. The attempt does not
  // end the request.
  EXPECT_EQ(post(base + "telegram/verify", {{"code", telegram_code + "1"}}, secret).status, 401);
  const Reply verified = post(base + "telegram/verify", {{"code", telegram_code}}, secret);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json()["status"], "approved");
  EXPECT_TRUE(
      verified.json()["device_sync_token"].get<std::string>().starts_with("v2.device-new."));
  // The code worked once and the request is now approved, so a second use conflicts.
  EXPECT_EQ(post(base + "telegram/verify", {{"code", telegram_code}}, secret).status, 409);
}

TEST_F(RemoteUnlockStandInTest, DelayedRecoveryWaitsThenApproves) {
  // Starts a request and puts it into delayed recovery, returning its path and secret header for
  // the finalize call. Used once under the default delay and once with no delay.
  const auto start_delayed = [&](const std::string& device_id) {
    const Json started = new_device_request(StandIn::generate_device_keys(), device_id);
    const std::string base =
        "/api/v1/device-authorization/requests/" + started["request_id"].get<std::string>() + "/";
    const httplib::Headers secret{{"x-device-request-secret", started["request_secret"]}};
    const Reply reply =
        post(base + "lost-device", {{"method", "delayed_48h"}, {"totp_code", code()}}, secret);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["status"], "cooling_down");
    EXPECT_TRUE(reply.json()["recovery_available_at"].is_string());
    return std::pair(base, secret);
  };
  const auto [waiting, waiting_secret] = start_delayed("device-slow");
  // The code is right but the wait is not over, so 423 tells the client to come back later.
  const Reply early = post(waiting + "delayed/finalize", {{"totp_code", code()}}, waiting_secret);
  EXPECT_EQ(early.status, 423);
  EXPECT_EQ(early.error(), "waiting_period");
  // A trusted device can still refuse it.
  EXPECT_EQ(signed_post("pending").json()[0]["status"], "cooling_down");

  // Set before the second request starts its recovery, so that one is due at once. The test does
  // not have to sleep.
  stand_in_.set_recovery_delay(std::chrono::seconds(0));
  const auto [due, due_secret] = start_delayed("device-due");
  // The end of the wait does not replace the code: finalizing a due request still needs a right
  // one.
  EXPECT_EQ(post(due + "delayed/finalize", {{"totp_code", wrong_code()}}, due_secret).status, 401);
  const Reply finalized = post(due + "delayed/finalize", {{"totp_code", code()}}, due_secret);
  ASSERT_EQ(finalized.status, 200) << finalized.body;
  EXPECT_EQ(finalized.json()["status"], "approved");
  EXPECT_TRUE(finalized.json().contains("backup_upload_token"));
}

TEST_F(RemoteUnlockStandInTest, ExpiredAndRejectedRequestsEnd) {
  const Json expiring = new_device_request(StandIn::generate_device_keys(), "device-late");
  const std::string expiring_id = expiring["request_id"];
  const httplib::Headers secret{{"x-device-request-secret", expiring["request_secret"]}};
  // Forces the end of the request's lifetime, so no waiting is needed.
  stand_in_.expire_authorization_request(expiring_id);
  const std::string base = "/api/v1/device-authorization/requests/" + expiring_id + "/";
  // The status can still be read after expiry, so the new device learns why it got no tokens; the
  // steps that would move the request on get 410.
  EXPECT_EQ(get(base + "status", secret).json()["status"], "expired");
  EXPECT_EQ(
      post(base + "lost-device", {{"method", "delayed_48h"}, {"totp_code", code()}}, secret).status,
      410);
  EXPECT_EQ(signed_post("requests/" + expiring_id + "/decision",
                        {{"decision", "approve"}, {"selected_number", ""}})
                .status,
            410);

  const Json refused = new_device_request(StandIn::generate_device_keys(), "device-no");
  const std::string refused_id = refused["request_id"];
  // "not_me" needs no matching number and ends the request as rejected, like a plain rejection.
  ASSERT_EQ(signed_post("requests/" + refused_id + "/decision",
                        {{"decision", "not_me"}, {"selected_number", ""}})
                .status,
            200);
  EXPECT_EQ(stand_in_.authorization_request(refused_id)->status, "rejected");
  // An unknown id gives 404, apart from 410 for expired and 409 for decided requests.
  EXPECT_EQ(
      signed_post("requests/unknown/decision", {{"decision", "reject"}, {"selected_number", ""}})
          .status,
      404);
  // A device that is already trusted cannot ask again.
  EXPECT_EQ(post("/api/v1/device-authorization/requests", {{"account_id", kAccount},
                                                           {"app_version", "0.1.89"},
                                                           {"device_id", kDevice},
                                                           {"device_model", "x86_64"},
                                                           {"device_name", "Again"},
                                                           {"device_public_key", keys_.public_key},
                                                           {"platform", "macOS"},
                                                           {"vault_id", kVault}})
                .status,
            409);
}

TEST_F(RemoteUnlockStandInTest, ReplacesTheAuthenticatorAgainstBothCodes) {
  const std::string fresh = "fedcba9876543210fedc";
  // Made from the new secret: the caller shows that the new authenticator already works before the
  // old one is replaced.
  const std::string fresh_code = totp_code_at(fresh, std::time(nullptr));
  const auto replace = [&](const std::string& current, const std::string& secret,
                           const std::string& new_code) {
    return post("/api/v1/vaults/totp/replace", {{"account_id", kAccount},
                                                {"current_totp_code", current},
                                                {"new_totp_code", new_code},
                                                {"new_totp_secret", StandIn::base64_encode(secret)},
                                                {"vault_id", kVault}});
  };
  EXPECT_EQ(replace(wrong_code(), fresh, fresh_code).status, 401);
  // 12 bytes are too few for a secret. The answer is 400 for bad input and not 401 for a wrong
  // code.
  EXPECT_EQ(replace(code(), "short-secret", fresh_code).status, 400);
  // Checked after both refusals: the old secret must stay in force, or the owner would be locked
  // out by a failed replacement.
  EXPECT_EQ(stand_in_.vault(kAccount, kVault)->totp_secret, kRfcSecret);
  ASSERT_EQ(replace(code(), fresh, fresh_code).status, 200);
  EXPECT_EQ(stand_in_.vault(kAccount, kVault)->totp_secret, fresh);
}

TEST_F(RemoteUnlockStandInTest, AnswersHealth) {
  const Json health = get("/api/health").json();
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["kms_configured"], true);
  EXPECT_TRUE(health["remote_unlock"].is_string());
}

TEST_F(RemoteUnlockStandInTest, FaultsFireOncePerRouteInOrder) {
  // Two faults on one route form a queue: the first request gets the 503, the second is dropped
  // and the third is served normally.
  stand_in_.add_fault(Route::kHealth, StandIn::status_fault(503, "not json"));
  stand_in_.add_fault(Route::kHealth, StandIn::drop_fault());
  const Reply faulted = get("/api/health");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, "not json");
  EXPECT_EQ(get("/api/health").status, -1);  // dropped
  EXPECT_EQ(get("/api/health").status, 200);

  // A dropped release is not served: the challenge stays usable.
  stand_in_.add_fault(Route::kUnlockRelease, StandIn::drop_fault());
  const Json body = signed_release(code());
  // The same body goes out twice. The second can succeed only because the drop happened before the
  // challenge was used up.
  EXPECT_EQ(post("/api/v1/vaults/unlock/release", body).status, -1);
  EXPECT_EQ(post("/api/v1/vaults/unlock/release", body).status, 200);
}

TEST_F(RemoteUnlockStandInTest, HeldAnswersWaitForRelease) {
  stand_in_.add_fault(Route::kCredentials, StandIn::hold_fault());
  // Built before the thread starts, so the thread's single request is the held one and the
  // challenge request is already done.
  const Json body{{"proof", proof()}};
  Reply held;
  // Atomic because the test reads it while the thread may write it. The plain Reply needs no such
  // care, since it is read after join().
  std::atomic<bool> answered = false;
  std::thread client([&] {
    held = post(std::string(kVaultPath) + "credentials", body);
    answered = true;
  });
  // The request is served while its answer waits.
  while (stand_in_.issued_tokens(kAccount, kVault).empty()) std::this_thread::yield();
  // The tokens exist, so the request has been handled, yet the client is still waiting: a hold
  // delays the answer and not the work.
  EXPECT_FALSE(answered);
  // Has to come before join(), which would otherwise wait for an answer that is never let go.
  stand_in_.release_held();
  client.join();
  EXPECT_EQ(held.status, 200);
}

TEST_F(RemoteUnlockStandInTest, JournalsRawRequestsAndRefusesUnknownRoutes) {
  stand_in_.clear_journal();
  const std::string body = R"({"device_id":"device-a"})";
  // Sent raw so that the journal can be compared with the exact text, and with an extra header to
  // check that headers are kept.
  EXPECT_EQ(post_raw(std::string(kVaultPath) + "challenge", body, {{"x-extra", "1"}}).status, 200);
  const Reply unknown = post("/api/v1/vaults/unlock", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "route_not_found");
  // The path is known but takes POST, so this is 405 and not 404.
  EXPECT_EQ(get("/api/v1/vaults/unlock/release").status, 405);
  EXPECT_EQ(get("/health").status, 404);  // outside "/api"

  const auto journal = stand_in_.journal();
  // Four requests were sent and three of them refused; refused ones are journalled like the rest.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].target, std::string(kVaultPath) + "challenge");  // not decoded
  EXPECT_EQ(journal[0].body, body);
  // Gives an empty string for an absent header, so a comparison fails instead of dereferencing
  // end().
  const auto header = [&](const char* name) {
    const auto it = journal[0].headers.find(name);
    return it == journal[0].headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("x-extra"), "1");
  EXPECT_EQ(header("Content-Type"), "application/json");
}

TEST_F(RemoteUnlockStandInTest, DecodesEveryIdSegmentOfAPath) {
  // Ids with characters that have a meaning of their own in a URL: slash, question mark and hash.
  stand_in_.add_vault("a/b", "v?1#x");
  StandIn::Device device;
  device.device_id = kDevice;
  device.device_public_key = keys_.public_key;
  stand_in_.register_device("a/b", "v?1#x", device);
  // %2F, %3F and %23 stand for those characters. The path has to be split at its slashes first and
  // each id decoded afterwards.
  const Reply reply = post("/api/v1/device-authorization/vaults/a%2Fb/v%3F1%23x/challenge",
                           {{"device_id", kDevice}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Not decoded as a whole path: the slash stays inside the id.
  EXPECT_EQ(
      post("/api/v1/device-authorization/vaults/a/b/v%3F1%23x/challenge", {{"device_id", kDevice}})
          .status,
      404);
  // %ZZ is no valid escape. The path is answered with 404 instead of taking the broken text for an
  // id.
  EXPECT_EQ(
      post("/api/v1/device-authorization/vaults/a%2Fb/v%ZZ/challenge", {{"device_id", kDevice}})
          .status,
      404);
}

}  // namespace
}  // namespace quillmar::test_support
