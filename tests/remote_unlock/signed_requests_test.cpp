/*
 * Checks the signed requests a device sends about its vault, and the context they are built from.
 * A signed call takes two posts: one to "/challenge" with the device id, then one to the real
 * endpoint whose body carries the proof made from that challenge. The tests therefore script one
 * of the two answers and vary the other, and count requests to see where a call stopped. The later
 * tests build the context from an open vault and the local credential store, and check how errors
 * are renamed and which base address wins.
 */
#include "remote_unlock/signed_requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "http_stand_in.h"
#include "raw_http_listener.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/device_sync_provisioning.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using client_test::challenge_answer;
using client_test::expected_proof;
using client_test::test_credential;
using test_support::HttpStandIn;
using test_support::RawHttpListener;
using testing::ScopedEnv;
using Answer = HttpStandIn::Answer;

// Matches the ids that context() fills in, with the "/api" of the base in front. A change to
// either id there has to be made here too.
constexpr std::string_view kSignedVaultPath = "/api/v1/device-authorization/vaults/acc/v-1";

// The shared server serves tests with a single script. Tests that count requests per table row
// start a server of their own for each row, so that the count begins at zero.
class SignedRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // Without an argument the context points at the fixture's server with "/api" added. A given
  // address is used exactly as passed, which lets tests show that the client adds a missing "/api"
  // itself.
  DeviceAuthorizationContext context(std::string server_url = {}) const {
    return DeviceAuthorizationContext{
        .server_url = server_url.empty() ? server_.base_url() + "/api" : std::move(server_url),
        .account_id = "acc",
        .vault_id = "v-1",
        .credential = test_credential(),
    };
  }

  // The challenge answered as the service does, the second request with `second`.
  void answer_second_with(Answer second) {
    // The answer is chosen by the end of the target and not by the request's number, so one script
    // holds for several exchanges in a test. The lambda keeps its own copy of the answer because
    // it runs after this function has returned.
    server_.respond_with([second](const HttpStandIn::Recorded& request, std::size_t) {
      if (request.target.ends_with("/challenge")) {
        return Answer{.status = 200, .body = challenge_answer()};
      }
      return second;
    });
  }

  HttpStandIn server_;
};

TEST_F(SignedRequests, CredentialsExchangeOnTheWire) {
  // The members are in no special order around an unknown "extra", which must not disturb the
  // reading of the two tokens.
  answer_second_with({.status = 200,
                      .body = R"({"backup_upload_token":"v2.dev-1.b","extra":[1],)"
                              R"("device_sync_token":"v2.dev-1.s"})"});
  auto pair = request_device_authorized_sync_credentials(context(), nlohmann::json::object());
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->backup_upload_token, "v2.dev-1.b");
  EXPECT_EQ(pair->device_sync_token, "v2.dev-1.s");

  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, std::string(kSignedVaultPath) + "/challenge");
  EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1"})");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, std::string(kSignedVaultPath) + "/credentials");
  // The caller passed an empty object, so the proof is the only member. Comparing exact text works
  // only while the same key and challenge give the same proof.
  EXPECT_EQ(sent[1].body, R"({"proof":)" + expected_proof() + "}");
  // Both requests carry no extra header beyond the content type: the device is proven in the body,
  // not by a header.
  for (const auto& request : sent) {
    EXPECT_EQ(client_test::extra_header_names(request.headers),
              std::vector<std::string>{"Content-Type: application/json"});
  }
}

TEST_F(SignedRequests, ActionBodyIsSortedAndCarriesOnlyTheComputedProof) {
  struct Case {
    const char* name;
    std::string action;
    nlohmann::json body;
    std::string target;
    std::string sent;
  };
  const std::string proof = expected_proof();
  // Members go out sorted by name, so "decision" comes before "proof" and "selected_number" after
  // it, whatever order the caller used. Leading slashes of the action are dropped, turning
  // "///devices/revoke" into a single "/devices/revoke" below the vault. A body that is an array
  // or null is discarded, and an object holding just the proof is sent in its place.
  const Case cases[] = {
      {"members around the proof",
       "requests/r-1/decision",
       {{"selected_number", 42}, {"decision", "approve"}},
       std::string(kSignedVaultPath) + "/requests/r-1/decision",
       R"({"decision":"approve","proof":)" + proof + R"(,"selected_number":42})"},
      {"a caller's proof is replaced",
       "///devices/revoke",
       {{"proof", "forged"}, {"target_device_id", "dev-2"}, {"totp_code", "123456"}},
       std::string(kSignedVaultPath) + "/devices/revoke",
       R"({"proof":)" + proof + R"(,"target_device_id":"dev-2","totp_code":"123456"})"},
      {"not an object", "/telegram", nlohmann::json::array({1, 2}),
       std::string(kSignedVaultPath) + "/telegram", R"({"proof":)" + proof + "}"},
      {"null", "telegram", nullptr, std::string(kSignedVaultPath) + "/telegram",
       R"({"proof":)" + proof + "}"},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps the expected count at two: the challenge, then the action.
    HttpStandIn server;
    server.respond_with([](const HttpStandIn::Recorded& request, std::size_t) {
      if (request.target.ends_with("/challenge")) {
        return Answer{.status = 200, .body = challenge_answer()};
      }
      return Answer{.status = 200, .body = R"({"ok":true})"};
    });
    // The address is passed without "/api", yet the expected targets start with it, so these rows
    // also cover the completed base.
    auto ctx = context(server.base_url());
    auto answer = post_device_authorized_vault_action(ctx, c.action, c.body);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, nlohmann::json({{"ok", true}})) << c.name;
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[1].target, c.target) << c.name;
    EXPECT_EQ(sent[1].body, c.sent) << c.name;
  }
}

TEST_F(SignedRequests, ChallengeOutcomes) {
  struct Case {
    const char* name;
    Answer challenge;
    std::string error;
  };
  const std::string not_registered = "device_authorization_device_not_registered";
  const std::string unavailable = "device_authorization_unavailable";
  const std::string invalid = "device_authorization_invalid";
  const std::string proxy_page = "<html><body><h1>403 Forbidden</h1>nginx</body></html>";
  // A refusal needs both a 401, 403 or 404 and one of the two device errors in the body to count
  // as "not registered". A 200 must bring challenge_id and challenge as text, else it is
  // "invalid". Text that is not base64 fails one step later with an error of its own: a lone "A"
  // carries 6 bits, too few for a byte.
  const Case cases[] = {
      // Only the service's own refusal of this device says it is gone.
      {"401 device not found",
       {.status = 401, .body = R"({"error":"device_not_found"})"},
       not_registered},
      {"403 device revoked",
       {.status = 403, .body = R"({"error":"device_revoked"})"},
       not_registered},
      {"404 device not found",
       {.status = 404, .body = R"({"error":"device_not_found"})"},
       not_registered},
      // A bare status, a proxy's page or another error is a service that
      // could not be reached.
      {"401 bare", {.status = 401}, unavailable},
      {"403 with a challenge", {.status = 403, .body = challenge_answer()}, unavailable},
      {"404 bare", {.status = 404}, unavailable},
      {"401 proxy page", {.status = 401, .body = proxy_page}, unavailable},
      {"403 proxy page", {.status = 403, .body = proxy_page}, unavailable},
      {"404 proxy page", {.status = 404, .body = proxy_page}, unavailable},
      {"404 another error", {.status = 404, .body = R"({"error":"vault_not_found"})"}, unavailable},
      {"402", {.status = 402}, unavailable},
      {"409", {.status = 409}, unavailable},
      {"410", {.status = 410}, unavailable},
      {"429", {.status = 429}, unavailable},
      {"500", {.status = 500}, unavailable},
      {"599", {.status = 599}, unavailable},
      {"without challenge_id", {.status = 200, .body = R"({"challenge":"AAAA"})"}, invalid},
      {"challenge not text",
       {.status = 200, .body = R"({"challenge_id":"c","challenge":[]})"},
       invalid},
      {"empty body", {.status = 200}, invalid},
      {"not JSON", {.status = 200, .body = "ok"}, invalid},
      {"challenge not base64",
       {.status = 200, .body = R"({"challenge_id":"c","challenge":"A"})"},
       "remote_unlock_challenge_invalid"},
  };
  for (const auto& c : cases) {
    HttpStandIn server;
    // This answer is given to whatever request arrives, so a second request sent by mistake would
    // be served and show up in the count below.
    server.answer(c.challenge);
    auto pair =
        request_device_authorized_sync_credentials(context(server.base_url()), nlohmann::json{});
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error(), c.error) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": no second request";
  }

  server_.answer({.status = 200, .body = challenge_answer()});
  auto ctx = context();
  // The challenge is good this time, so the failure comes from the key. One recorded request shows
  // that the key error stops the call after the challenge and before anything is posted to the
  // action.
  ctx.credential.device_private_key = SecretString("not a key");
  auto unusable = post_device_authorized_vault_action(ctx, "telegram", nlohmann::json::object());
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "remote_unlock_device_key_invalid");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SignedRequests, SecondOutcomes) {
  struct Case {
    const char* name;
    Answer second;
    const char* error;  // null: answered
  };
  // A 2xx answer is judged by its body, which must be exactly one JSON value, so an empty 204
  // fails. For 401 and 403 the error named in the body decides, and without a known one the
  // service counts as unavailable. The other statuses speak alone: 409 is already handled, 410
  // expired, 5xx unavailable, and the rest rejected. The challenge step differs, since 409, 410
  // and 429 are all "unavailable" there.
  const Case cases[] = {
      {"200", {.status = 200, .body = "[1]"}, nullptr},
      {"201", {.status = 201, .body = "{}"}, nullptr},
      {"299", {.status = 299, .body = "null"}, nullptr},
      {"204 empty", {.status = 204}, "device_authorization_invalid"},
      {"200 not JSON", {.status = 200, .body = "{"}, "device_authorization_invalid"},
      {"200 trailing text", {.status = 200, .body = "{} {}"}, "device_authorization_invalid"},
      {"401 device revoked",
       {.status = 401, .body = R"({"error":"device_revoked"})"},
       "device_authorization_device_not_registered"},
      {"403 device not found",
       {.status = 403, .body = R"({"error":"device_not_found"})"},
       "device_authorization_device_not_registered"},
      {"401 wrong code",
       {.status = 401, .body = R"({"error":"verification_failed"})"},
       "device_authorization_verification_failed"},
      {"403 signature refused",
       {.status = 403, .body = R"({"error":"device_verification_failed"})"},
       "device_authorization_verification_failed"},
      {"401 without an error", {.status = 401, .body = "{}"}, "device_authorization_unavailable"},
      {"403 bare", {.status = 403}, "device_authorization_unavailable"},
      {"401 proxy page",
       {.status = 401, .body = "<html><body>401 Authorization Required</body></html>"},
       "device_authorization_unavailable"},
      // Below a vault, 404 may name another device (a revocation's target).
      {"404 device not found",
       {.status = 404, .body = R"({"error":"device_not_found"})"},
       "device_authorization_rejected"},
      {"409", {.status = 409}, "device_authorization_already_handled"},
      {"410", {.status = 410}, "device_authorization_expired"},
      {"500", {.status = 500, .body = "{}"}, "device_authorization_unavailable"},
      {"503", {.status = 503}, "device_authorization_unavailable"},
      {"599", {.status = 599}, "device_authorization_unavailable"},
      {"400", {.status = 400}, "device_authorization_rejected"},
      {"402", {.status = 402}, "device_authorization_rejected"},
      {"404", {.status = 404, .body = "{}"}, "device_authorization_rejected"},
      {"423", {.status = 423}, "device_authorization_rejected"},
      {"429", {.status = 429}, "device_authorization_rejected"},
      {"302", {.status = 302, .headers = {{"Location", "/x"}}}, "device_authorization_rejected"},
  };
  for (const auto& c : cases) {
    HttpStandIn server;
    server.respond_with([&c](const HttpStandIn::Recorded& request, std::size_t) {
      if (request.target.ends_with("/challenge")) {
        return Answer{.status = 200, .body = challenge_answer()};
      }
      return c.second;
    });
    auto answer = post_device_authorized_vault_action(context(server.base_url()), "pending",
                                                      nlohmann::json::object());
    // Settles whether the result holds a value or an error before error() is read, and ends the
    // test on a mismatch.
    ASSERT_EQ(!answer, c.error != nullptr) << c.name;
    if (c.error) {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    // Exactly two requests in each row means that failures are not retried and the 302 is not
    // followed to "/x", which would have been a third.
    EXPECT_EQ(server.requests().size(), 2u) << c.name;
  }
}

TEST_F(SignedRequests, AnswersOfEveryJsonKind) {
  // The action's answer is handed back as parsed, with no demand that it be an object. A JSON null
  // is therefore a successful answer, and callers must check the kind themselves before they look
  // up members.
  for (const char* body : {"[1,\"a\"]", "\"text\"", "-3.5", "true", "null", "{\"a\":{}}"}) {
    answer_second_with({.status = 200, .body = body});
    auto answer = post_device_authorized_vault_action(context(), "x", nlohmann::json::object());
    ASSERT_TRUE(answer) << body << ": " << answer.error();
    EXPECT_EQ(*answer, nlohmann::json::parse(body)) << body;
  }
}

TEST_F(SignedRequests, CredentialsAnswerIsReadLeniently) {
  struct Case {
    const char* body;
    const char* error;  // null: read
    const char* backup;
    const char* device;
  };
  // A missing token reads as an empty string and unknown members are skipped, so even "{}"
  // succeeds and a success does not promise that either token is filled. A token that is there
  // must be text and may appear once: the number 5 or a repeated member fails the whole answer, as
  // do an array and an empty body.
  const Case cases[] = {
      {"{}", nullptr, "", ""},
      {R"({"device_sync_token":"s","other":{"x":1}})", nullptr, "", "s"},
      {R"({"device_sync_token":"s","device_sync_token":"t"})", "device_authorization_invalid", "",
       ""},
      {R"({"device_sync_token":5})", "device_authorization_invalid", "", ""},
      {"[]", "device_authorization_invalid", "", ""},
      {"", "device_authorization_invalid", "", ""},
  };
  for (const auto& c : cases) {
    answer_second_with({.status = 200, .body = c.body});
    auto pair = request_device_authorized_sync_credentials(context(), nlohmann::json::object());
    ASSERT_EQ(!pair, c.error != nullptr) << c.body;
    if (c.error) {
      EXPECT_EQ(pair.error(), c.error) << c.body;
    } else {
      EXPECT_EQ(pair->backup_upload_token, c.backup) << c.body;
      EXPECT_EQ(pair->device_sync_token, c.device) << c.body;
    }
  }
}

TEST_F(SignedRequests, NoAnswerAndUnusableAddresses) {
  auto closed = request_device_authorized_sync_credentials(context(client_test::closed_base_url()),
                                                           nlohmann::json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "device_authorization_unavailable");

  // Plain HTTP is accepted for the local test listener but not for this host. The error differs
  // from the one for an unreachable service, so a wrong setting can be told from an outage.
  auto insecure = request_device_authorized_sync_credentials(context("http://example.com"),
                                                             nlohmann::json::object());
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "remote_unlock_server_url_must_use_https");

  // Without "/api" the base gets it.
  answer_second_with({.status = 200, .body = "{}"});
  ASSERT_TRUE(request_device_authorized_sync_credentials(context(server_.base_url()),
                                                         nlohmann::json::object()));
  // The two failed calls above went to other addresses, so the last request recorded here belongs
  // to the call just made.
  EXPECT_EQ(server_.requests().back().target, std::string(kSignedVaultPath) + "/credentials");

  // Shortened only from here on, so that the exchange above runs with the normal limits and the
  // withheld answer below does not slow the test down. No head arrives in this case, hence
  // "unavailable"; the next test has a head that does arrive.
  client_test::ShortTimeouts short_timeouts;
  answer_second_with({.hold = true});
  auto held = request_device_authorized_sync_credentials(context(), nlohmann::json::object());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "device_authorization_unavailable");
}

// The second answer's head in time and its body never complete: a
// successful status makes it unreadable, another status speaks alone.
TEST_F(SignedRequests, SecondBodyThatNeverEnds) {
  client_test::ShortTimeouts short_timeouts;
  for (const auto& [status, error] : {std::pair{200, "device_authorization_invalid"},
                                      std::pair{404, "device_authorization_rejected"},
                                      std::pair{409, "device_authorization_already_handled"}}) {
    int connections = 0;
    // The first connection gets a whole challenge, and later ones a head that promises 50 bytes
    // followed by a single one. The "Connection: close" header matters: it makes the client open a
    // new connection for its second request, and the script counts connections, not requests.
    RawHttpListener listener([&connections, status = status](int connection) {
      std::string answer;
      if (connections++ == 0) {
        const std::string body = challenge_answer();
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        answer = "HTTP/1.1 " + std::to_string(status) +
                 " X\r\nConnection: close\r\nContent-Length: 50\r\n\r\n{";
      }
      // The counter has already gone up, so it is 1 while the challenge is served and that
      // connection ends at once. On the second it is 2 and the connection stays open, which leaves
      // the client waiting for the missing 49 bytes.
      if (RawHttpListener::send_all(connection, answer) && connections > 1) {
        (void)RawHttpListener::pause_unless_closed(connection, std::chrono::seconds{10});
      }
    });
    ASSERT_TRUE(listener.started());
    auto answer =
        post_device_authorized_vault_action(context(listener.base_url()), "x", nlohmann::json{});
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error(), error) << status;
    // Two heads mean that the stalled answer did not lead to another try.
    EXPECT_EQ(listener.heads().size(), 2u) << status;
  }
}

TEST_F(SignedRequests, IdsCannotLeaveTheVaultsPath) {
  answer_second_with({.status = 200, .body = "{}"});
  auto ctx = context();
  // Each id has to stay a single segment. In the first only the slashes are escaped, as its dots
  // are then ordinary characters: "..%2F..%2Fvaults%2Fother". The second consists of dots alone
  // and becomes "%2E%2E". Both requests of the exchange must build their path this way.
  ctx.account_id = "../../vaults/other";
  ctx.vault_id = "..";
  ASSERT_TRUE(request_device_authorized_sync_credentials(ctx, nlohmann::json::object()));
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target,
            "/api/v1/device-authorization/vaults/..%2F..%2Fvaults%2Fother/%2E%2E/challenge");
  EXPECT_EQ(sent[1].target,
            "/api/v1/device-authorization/vaults/..%2F..%2Fvaults%2Fother/%2E%2E/credentials");
}

// Only the service's refusal of this device means revoked; a request it
// refused otherwise (a code, a signature) says nothing of the device.
TEST(DeviceAuthorizationCheckError, OnlyTheRefusalOfTheDeviceMeansRevoked) {
  struct Case {
    const char* error;
    const char* checked;
  };
  // One exact string is renamed to "revoked" and everything else passes through untouched. The
  // rows with a trailing space, a suffix or a capital letter guard against a looser match. As
  // "revoked" maps to itself, applying the function twice gives the same result as once.
  const Case cases[] = {
      {"device_authorization_device_not_registered", "device_authorization_revoked"},
      {"device_authorization_verification_failed", "device_authorization_verification_failed"},
      {"device_authorization_unavailable", "device_authorization_unavailable"},
      {"device_authorization_revoked", "device_authorization_revoked"},
      {"device_authorization_verification_failed ", "device_authorization_verification_failed "},
      {"device_authorization_verification_failed_x", "device_authorization_verification_failed_x"},
      {"Device_authorization_device_not_registered", "Device_authorization_device_not_registered"},
      {"device_authorization_expired", "device_authorization_expired"},
      {"device_authorization_rejected", "device_authorization_rejected"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_authorization_check_error(c.error), c.checked) << c.error;
  }
}

// Builds contexts from a session that the tests fill directly. The override gives them a fixed
// server_url to compare with, and it is cleared before the base fixture is torn down, in the
// reverse order of SetUp.
class OpenVaultContext : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_remote_unlock_api_base_for_testing("https://unlock.example/api");
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    SessionTest::TearDown();
  }

  // Puts the vault straight into the session and replaces the one before, without an unlock. The
  // lock is released on return, so the call under test can take it. A failed ASSERT in here leaves
  // only this helper, and the calling test runs on.
  void open(const VaultData& data, bool ui_locked = false) {
    auto session = state_.session.lock();
    ASSERT_TRUE(session);
    UnlockedVault vault;
    vault.vault_path = (dir_ / "vault.enc").string();
    vault.data = data;
    vault.ui_locked = ui_locked;
    **session = std::move(vault);
  }

  // The spaces around the account id are deliberate: they show whether the context trims the id or
  // copies it.
  static VaultData remote_unlock_vault() {
    VaultData data = sample_data();
    data.remote_unlock.enabled = true;
    data.remote_unlock.account_id = " ru-acc ";
    data.remote_unlock.vault_id = "ru-vault";
    return data;
  }

  VaultState state_;
};

TEST_F(OpenVaultContext, IdsComeFromRemoteUnlockElseBoundHostedSync) {
  // Credentials are filed under the vault id. The two device ids differ so that a context reveals
  // which entry was loaded.
  ASSERT_TRUE(save_local_device_credential("ru-vault", test_credential("dev-ru")));
  ASSERT_TRUE(save_local_device_credential("hs-vault", test_credential("dev-hs")));
  struct Case {
    const char* name;
    bool remote_unlock;
    bool sync_enabled;
    bool sync_bound;
    const char* account;  // null: not configured
    const char* vault;
    const char* device;
  };
  // Remote unlock wins whenever it is enabled, even beside a bound sync. Sync supplies the ids
  // only if it is both enabled and bound; either flag alone ends in "not configured", just as when
  // neither feature is on.
  const Case cases[] = {
      {"remote unlock and bound sync", true, true, true, " ru-acc ", "ru-vault", "dev-ru"},
      {"remote unlock only", true, false, false, " ru-acc ", "ru-vault", "dev-ru"},
      {"bound sync only", false, true, true, "hs-acc", "hs-vault", "dev-hs"},
      {"sync without its authenticator", false, true, false, nullptr, nullptr, nullptr},
      {"sync bound but off", false, false, true, nullptr, nullptr, nullptr},
      {"neither", false, false, false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    VaultData data = remote_unlock_vault();
    data.remote_unlock.enabled = c.remote_unlock;
    data.server_sync.enabled = c.sync_enabled;
    data.server_sync.totp_bound = c.sync_bound;
    data.server_sync.account_id = "hs-acc";
    data.server_sync.vault_id = "hs-vault";
    open(data);
    auto context = unlocked_device_authorization_context(state_);
    if (!c.account) {
      ASSERT_FALSE(context) << c.name;
      EXPECT_EQ(context.error(), "device_authorization_not_configured") << c.name;
      continue;
    }
    ASSERT_TRUE(context) << c.name << ": " << context.error();
    EXPECT_EQ(context->server_url, "https://unlock.example/api") << c.name;
    EXPECT_EQ(context->account_id, c.account) << c.name << ": copied as stored";
    EXPECT_EQ(context->vault_id, c.vault) << c.name;
    EXPECT_EQ(context->credential.device_id, c.device) << c.name;
    // Both stored credentials share one test key, so this proves that the key survives storing and
    // loading, while the device id above tells the entries apart.
    EXPECT_EQ(context->credential.device_private_key.view(),
              test_credential().device_private_key.view())
        << c.name;
  }
}

// The error of building the context, or "<context>" when one was built.
std::string open_vault_context_error(VaultState& state) {
  auto context = unlocked_device_authorization_context(state);
  return context ? "<context>" : context.error();
}

TEST_F(OpenVaultContext, RefusalsBeforeAnyCredentialIsRead) {
  // With a credential in place for this vault, the next refusals can only come from the state of
  // the session.
  ASSERT_TRUE(save_local_device_credential("ru-vault", test_credential()));
  EXPECT_EQ(open_vault_context_error(state_), "保险箱未解锁");

  // The vault's data is present in the session, but a locked interface must still refuse, and with
  // a message other than the one for a vault that is not open.
  open(remote_unlock_vault(), /*ui_locked=*/true);
  EXPECT_EQ(open_vault_context_error(state_), "应用界面已锁定");

  VaultState poisoned;
  // The guard is destroyed while the exception unwinds, so the lock is given up by a holder that
  // failed. A later caller must get the ordinary "not unlocked" error, not an exception or a wait
  // without end.
  try {
    auto guard = poisoned.session.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(open_vault_context_error(poisoned), "保险箱未解锁");

  // A vault this device holds no credential for.
  VaultData other = remote_unlock_vault();
  // The lookup goes by vault id, so the credential stored for "ru-vault" does not help here.
  other.remote_unlock.vault_id = "other-vault";
  open(other);
  EXPECT_EQ(open_vault_context_error(state_), "device_authorization_device_not_registered");
}

TEST_F(OpenVaultContext, CredentialErrorPassesUnchangedAndTheSessionStaysFree) {
  ASSERT_TRUE(save_local_device_credential("ru-vault", test_credential()));
  open(remote_unlock_vault());
  store_.fail_reads = true;
  // The store's own error is fetched first and compared with, so the test does not depend on its
  // wording. Had the context replaced it with "not registered", a passing read failure would look
  // like a device that is gone.
  auto direct = load_local_device_credential("ru-vault");
  ASSERT_FALSE(direct) << "the secure store's failure is an error of its own";
  auto context = unlocked_device_authorization_context(state_);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), direct.error());
  store_.fail_reads = false;
  // The session lock is not held after the call.
  EXPECT_TRUE(state_.session.lock());
}

TEST(RemoteUnlockServiceBase, OverrideThenEnvironmentThenBuild) {
  clear_remote_unlock_api_base_for_testing();
  // The variable is removed only while the lambda runs, so this yields the built-in address
  // whatever the environment holds. The override had to be cleared first, because it outranks both
  // other sources.
  const std::string built_in = [] {
    ScopedEnv none(kRemoteUnlockEndpointVariable, std::nullopt);
    return remote_unlock_service_base();
  }();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_TRUE(built_in.ends_with("/api")) << built_in;
  {
    // An empty variable counts as unset and falls back to the built-in address.
    ScopedEnv empty(kRemoteUnlockEndpointVariable, "");
    EXPECT_EQ(remote_unlock_service_base(), built_in);
  }
  // The variable stays set until the test ends. The ports show which source answers: 9 from the
  // variable, 8 while the override is in place, and 9 again once it is cleared.
  ScopedEnv env(kRemoteUnlockEndpointVariable, "http://127.0.0.1:9/api");
  EXPECT_EQ(remote_unlock_service_base(), "http://127.0.0.1:9/api");
  set_remote_unlock_api_base_for_testing("http://127.0.0.1:8/api");
  EXPECT_EQ(remote_unlock_service_base(), "http://127.0.0.1:8/api");
  clear_remote_unlock_api_base_for_testing();
  EXPECT_EQ(remote_unlock_service_base(), "http://127.0.0.1:9/api");
}

}  // namespace
}  // namespace quillmar
