/*
 * Runs the client side of the key share release against local HTTP servers, checking both what is
 * sent and which error code each failure becomes. With a device credential the client fetches a
 * challenge, signs it and sends the signature with the release; without one it sends the release
 * alone. A failed challenge ends the call, which is why many tests count requests as well as
 * comparing codes. Later tests call the JSON readers and the identity writer directly, then the
 * merge that folds the service's recent attempts into the vault's login history, where this
 * device's own entries take precedence.
 */
#include "remote_unlock/key_share_release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "common/time.h"
#include "http_stand_in.h"
#include "raw_http_listener.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/device_sync_provisioning.h"

namespace quillmar {
namespace {

using client_test::challenge_answer;
using client_test::expected_signature;
using client_test::kChallengeBytes;
using client_test::test_credential;
using test_support::HttpStandIn;
using test_support::RawHttpListener;
using Answer = HttpStandIn::Answer;

// Holds the two required members and nothing else, so reading it also shows that the address,
// region and attempt list may be absent.
constexpr std::string_view kMinimalRelease =
    R"({"server_key_share":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","server_share_version":3})";
// Compared with the sent body as one string, so member order and the explicit nulls are part of
// what is checked. Leaving a null member out would fail the test.
constexpr std::string_view kReleaseWithoutCredential =
    R"({"account_id":"acc","vault_id":"v-1","totp_code":"123456","device_id":null,)"
    R"("challenge_id":null,"device_signature":null,"recovery_device":null})";

// GoogleTest builds a new fixture object for each test, so the recorded requests and the scripted
// answers never carry over from one test to the next.
class KeyShareRelease : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on to talk to a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  std::string api() const { return server_.base_url() + "/api"; }

  // Fixes every argument but the credential, the one input that decides whether a challenge is
  // requested first. The expected bodies below repeat these values.
  Result<RemoteUnlockReleaseResponse> release(
      const std::optional<LocalDeviceCredential>& credential) {
    return release_remote_unlock_key_share(api(), "acc", "v-1", "123456", credential);
  }

  // The challenge answered with `challenge`, the release with `release`.
  void script(Answer challenge, Answer release) {
    // The answers are captured by value because the parameters are gone by the time a request
    // arrives. They are chosen by position, so this suits calls with a credential; without one,
    // the release would be the first request and receive the challenge's answer.
    server_.respond_with([=](const HttpStandIn::Recorded&, std::size_t index) {
      return index == 0 ? challenge : release;
    });
  }

  HttpStandIn server_;
};

TEST_F(KeyShareRelease, WithoutCredentialOnlyTheReleaseIsSent) {
  server_.answer({.status = 200, .body = std::string(kMinimalRelease)});
  auto released = release(std::nullopt);
  ASSERT_TRUE(released) << released.error();
  // The share is handed on as the base64 text received; this step does not turn it into bytes.
  EXPECT_EQ(released->server_key_share.view(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(released->server_share_version, 3u);
  // Members missing from the answer read as empty values, not as an error.
  EXPECT_EQ(released->client_ip, "");
  EXPECT_EQ(released->client_region, "");
  EXPECT_TRUE(released->recent_attempts.empty());

  const auto sent = server_.requests();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/vaults/unlock/release");
  EXPECT_EQ(sent[0].body, kReleaseWithoutCredential);
  EXPECT_EQ(client_test::extra_header_names(sent[0].headers),
            std::vector<std::string>{"Content-Type: application/json"});
}

// Follows the whole exchange: the first request names the device, and the second carries the
// challenge id from the answer together with the signature made over the challenge.
TEST_F(KeyShareRelease, WithCredentialTheSignedChallengeGoesWithTheRelease) {
  script({.status = 200, .body = challenge_answer("ch-7")},
         {.status = 200, .body = std::string(kMinimalRelease)});
  auto released = release(test_credential());
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->server_share_version, 3u);

  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v1/vaults/unlock/challenge");
  // The members stand in a different order here than in the release body, and the text is compared
  // exactly, so the two layouts have to be kept apart.
  EXPECT_EQ(sent[0].body, R"({"account_id":"acc","device_id":"dev-1","vault_id":"v-1"})");
  EXPECT_EQ(sent[1].target, "/api/v1/vaults/unlock/release");
  // The signature is expected over the decoded challenge bytes, not over their base64 text.
  // recovery_device stays null even when a credential is present.
  EXPECT_EQ(sent[1].body, R"({"account_id":"acc","vault_id":"v-1","totp_code":"123456",)"
                          R"("device_id":"dev-1","challenge_id":"ch-7","device_signature":")" +
                              expected_signature(kChallengeBytes) + R"(","recovery_device":null})");
  for (const auto& request : sent) {
    EXPECT_EQ(client_test::extra_header_names(request.headers),
              std::vector<std::string>{"Content-Type: application/json"});
  }
}

// Sorts challenge failures into three codes. A refusal status whose body says the device is
// unknown or revoked blames the device; another status outside the successful ones means
// unavailable; a successful status with an unusable body means invalid. The difference matters
// because a proxy's bare 404 must not pass for the service's verdict on the device.
TEST_F(KeyShareRelease, ChallengeOutcomes) {
  struct Case {
    const char* name;
    Answer challenge;
    std::string error;
  };
  const std::string invalid = "remote_unlock_challenge_invalid";
  const std::string unavailable = "remote_unlock_challenge_unavailable";
  const std::string not_authorized = "remote_restore_device_not_authorized";
  // The status and the body have to agree: "device_not_found" under 200 is just an invalid answer,
  // and a well-formed challenge under 401 or 402 is not used.
  const Case cases[] = {
      // Only the service's own word that it does not know the device refuses it.
      {"401 device unknown",
       {.status = 401, .body = R"({"error":"device_not_found"})"},
       not_authorized},
      {"403 device revoked",
       {.status = 403, .body = R"({"error":"device_revoked"})"},
       not_authorized},
      {"404 device unknown",
       {.status = 404, .body = R"({"error":"device_not_found"})"},
       not_authorized},
      // A bare status, a page or another error of a proxy says nothing of it.
      {"401 other body", {.status = 401, .body = challenge_answer()}, unavailable},
      {"403 bare", {.status = 403}, unavailable},
      {"404 page", {.status = 404, .body = "gone"}, unavailable},
      {"404 vault unknown", {.status = 404, .body = R"({"error":"vault_not_found"})"}, unavailable},
      {"200 device unknown", {.status = 200, .body = R"({"error":"device_not_found"})"}, invalid},
      {"402", {.status = 402, .body = challenge_answer()}, unavailable},
      {"409", {.status = 409}, unavailable},
      {"429", {.status = 429}, unavailable},
      {"500", {.status = 500}, unavailable},
      {"503", {.status = 503}, unavailable},
      {"302", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, unavailable},
      {"without challenge", {.status = 200, .body = R"({"challenge_id":"c"})"}, invalid},
      {"without challenge_id", {.status = 200, .body = R"({"challenge":"AAAA"})"}, invalid},
      {"challenge not text",
       {.status = 200, .body = R"({"challenge_id":"c","challenge":5})"},
       invalid},
      {"array form", {.status = 200, .body = R"(["c","AAAA"])"}, invalid},
      {"empty body", {.status = 204}, invalid},
      {"trailing text", {.status = 200, .body = challenge_answer() + "x"}, invalid},
      {"challenge not base64",
       {.status = 200, .body = R"({"challenge_id":"c","challenge":"@@"})"},
       invalid},
  };
  for (const auto& c : cases) {
    // A new server for each row starts the request count at zero, so the check for exactly one
    // request needs no bookkeeping.
    HttpStandIn server;
    // The same answer goes to whatever arrives. A client that went on to the release, or followed
    // the 302 to its Location, would therefore be recorded as a second request.
    server.answer(c.challenge);
    auto released = release_remote_unlock_key_share(server.base_url(), "acc", "v-1", "123456",
                                                    test_credential());
    ASSERT_FALSE(released) << c.name;
    EXPECT_EQ(released.error(), c.error) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": no release after a failed challenge";
  }
}

// The challenge is the same usable one as in the successful exchange, so the failure can only come
// from the replaced key. The single recorded request shows that signing is tried after the
// challenge and before anything is released.
TEST_F(KeyShareRelease, UnusableDeviceKeyStopsBeforeTheRelease) {
  server_.answer({.status = 200, .body = challenge_answer()});
  auto credential = test_credential();
  credential.device_private_key = SecretString("AAAA");
  auto released = release(credential);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), "remote_unlock_device_key_invalid");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The status and the body together decide the code. A refusal counts as a wrong code only when its
// error member is exactly "verification_failed"; "device_verification_failed" contains that text
// and still ends as a plain rejection. A valid share under 401 or 500 is not accepted either,
// while 201 serves as well as 200.
TEST_F(KeyShareRelease, ReleaseOutcomes) {
  struct Case {
    const char* name;
    Answer release;
    const char* error;  // null: released
  };
  const Case cases[] = {
      {"200", {.status = 200, .body = std::string(kMinimalRelease)}, nullptr},
      {"201", {.status = 201, .body = std::string(kMinimalRelease)}, nullptr},
      // Only the service's word makes the code wrong.
      {"401 wrong code",
       {.status = 401, .body = R"({"error":"verification_failed"})"},
       "remote_restore_auth_failed"},
      {"403 wrong code",
       {.status = 403, .body = R"( {"error":"verification_failed","detail":"x"} )"},
       "remote_restore_auth_failed"},
      // A bare status, a proxy's page or another refusal is the service
      // failing to release, never a wrong code.
      {"401 with a share",
       {.status = 401, .body = std::string(kMinimalRelease)},
       "remote_unlock_release_rejected"},
      {"403 bare", {.status = 403}, "remote_unlock_release_rejected"},
      {"401 proxy page",
       {.status = 401, .body = "<html><body>401 Authorization Required</body></html>"},
       "remote_unlock_release_rejected"},
      {"403 signature refused",
       {.status = 403, .body = R"({"error":"device_verification_failed"})"},
       "remote_unlock_release_rejected"},
      {"429", {.status = 429}, "remote_restore_rate_limited"},
      {"400", {.status = 400}, "remote_unlock_release_rejected"},
      {"404", {.status = 404}, "remote_unlock_release_rejected"},
      {"409", {.status = 409}, "remote_unlock_release_rejected"},
      {"500",
       {.status = 500, .body = std::string(kMinimalRelease)},
       "remote_unlock_release_rejected"},
      {"200 not JSON", {.status = 200, .body = "<html>"}, "remote_unlock_release_invalid"},
      {"200 without version",
       {.status = 200, .body = R"({"server_key_share":"AAAA"})"},
       "remote_unlock_release_invalid"},
      {"204", {.status = 204}, "remote_unlock_release_invalid"},
  };
  for (const auto& c : cases) {
    // With and without a credential the release is judged alike.
    for (const bool with_credential : {false, true}) {
      HttpStandIn server;
      // Capturing by reference is enough, since the row lives longer than the server, which is
      // rebuilt on every pass.
      server.respond_with([&](const HttpStandIn::Recorded& request, std::size_t) {
        // Chosen by target instead of position: the release is the second request with a
        // credential but the first without one.
        if (request.target.ends_with("/challenge")) {
          return Answer{.status = 200, .body = challenge_answer()};
        }
        return c.release;
      });
      auto released = release_remote_unlock_key_share(
          server.base_url() + "/api", "acc", "v-1", "123456",
          with_credential ? std::optional(test_credential()) : std::nullopt);
      // Checks both directions at once, and being fatal it keeps error() from being read on a
      // successful result.
      ASSERT_EQ(!released, c.error != nullptr) << c.name;
      if (c.error) {
        EXPECT_EQ(released.error(), c.error) << c.name;
      }
      // Both counts also rule out a retry: a 429 or 500 is reported after a single release
      // request.
      EXPECT_EQ(server.requests().size(), with_credential ? 2u : 1u) << c.name;
    }
  }
}

// The address is judged before any traffic, and its usable forms are brought to one base: with no
// path, with "/api" and with "/api//", the challenge goes to the same target. "  / " counts as
// missing because nothing is left once blanks and slashes are taken off.
TEST_F(KeyShareRelease, AddressRulesComeFirst) {
  struct Case {
    // Owns its text, unlike the other fields, because some rows are put together at run time from
    // the server's address.
    std::string server_url;
    const char* error;         // null: reaches the service
    const char* first_target;  // the challenge's target when it does
  };
  const Case cases[] = {
      {"", "remote_unlock_server_url_required", nullptr},
      {"  / ", "remote_unlock_server_url_required", nullptr},
      {"http://example.com/api", "remote_unlock_server_url_must_use_https", nullptr},
      {server_.base_url(), nullptr, "/api/v1/vaults/unlock/challenge"},
      {server_.base_url() + "/api", nullptr, "/api/v1/vaults/unlock/challenge"},
      {server_.base_url() + "/api//", nullptr, "/api/v1/vaults/unlock/challenge"},
  };
  server_.respond_with([](const HttpStandIn::Recorded& request, std::size_t) {
    if (request.target.ends_with("/challenge")) {
      return Answer{.status = 200, .body = challenge_answer()};
    }
    return Answer{.status = 200, .body = std::string(kMinimalRelease)};
  });
  // The rows share one server, so its list keeps growing and each row must look just past what
  // earlier rows sent. The three accepted rows start at 0, 2 and 4, two requests each.
  std::size_t sent_before = 0;
  for (const auto& c : cases) {
    auto released =
        release_remote_unlock_key_share(c.server_url, "acc", "v-1", "123456", test_credential());
    const auto sent = server_.requests();
    if (c.error) {
      ASSERT_FALSE(released) << c.server_url;
      EXPECT_EQ(released.error(), c.error) << c.server_url;
      // An unchanged total is the evidence that a refused address was never contacted.
      EXPECT_EQ(sent.size(), sent_before) << c.server_url << ": nothing sent";
    } else {
      ASSERT_TRUE(released) << c.server_url << ": " << released.error();
      // Fatal, so that the index on the next line is known to exist.
      ASSERT_EQ(sent.size(), sent_before + 2) << c.server_url;
      EXPECT_EQ(sent[sent_before].target, c.first_target) << c.server_url;
    }
    sent_before = sent.size();
  }
}

// The code names the step that got no answer. Against a closed port, a call with a credential
// already fails at the challenge, while a call without one fails at the release.
TEST_F(KeyShareRelease, NoAnswerAtAll) {
  const std::string closed = client_test::closed_base_url();
  auto with = release_remote_unlock_key_share(closed, "acc", "v-1", "123456", test_credential());
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "remote_unlock_challenge_unavailable");
  auto without = release_remote_unlock_key_share(closed, "acc", "v-1", "123456", std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "remote_unlock_unavailable");

  // A named local lasts until the end of the test, so it still applies when the held request below
  // is made.
  client_test::ShortTimeouts short_timeouts;
  server_.respond_with([](const HttpStandIn::Recorded& request, std::size_t) {
    if (request.target.ends_with("/challenge")) {
      return Answer{.status = 200, .body = challenge_answer()};
    }
    // The challenge gets through and the release alone stays unanswered, so this must give the
    // release step's code even though a credential was used.
    return Answer{.hold = true};
  });
  auto held = release(test_credential());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "remote_unlock_unavailable");
}

// A head that came in time and a body that did not: a successful status
// makes it an unreadable answer, any other status speaks alone.
TEST_F(KeyShareRelease, BodyThatNeverEnds) {
  // Needed because these answers never complete: each row lasts until the client gives up waiting
  // for the rest of the body.
  client_test::ShortTimeouts short_timeouts;
  // Builds a connection handler for one status. The inner lambda copies the status, as the outer
  // parameter no longer exists when a connection is served.
  auto stalled = [](int status) {
    return [status](int connection) {
      // The head promises 100 bytes and a single "{" follows, so the client has a valid status and
      // a body that stays 99 bytes short.
      const std::string head = "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nConnection: close\r\nContent-Length: 100\r\n\r\n{";
      if (RawHttpListener::send_all(connection, head)) {
        (void)RawHttpListener::pause_unless_closed(connection, std::chrono::seconds{10});
      }
    };
  };
  struct Case {
    int status;
    bool with_credential;
    const char* error;
  };
  // The 404 row is the delicate one: with a readable body it could have meant an unknown device,
  // but without one it must stay "unavailable".
  const Case cases[] = {
      {200, true, "remote_unlock_challenge_invalid"},
      // A refusal whose body never came names no device: nothing is forgotten.
      {404, true, "remote_unlock_challenge_unavailable"},
      {503, true, "remote_unlock_challenge_unavailable"},
      {200, false, "remote_unlock_release_invalid"},
      {429, false, "remote_restore_rate_limited"},
  };
  for (const auto& c : cases) {
    // A raw listener is used here because the answer has to break off in the middle of its body.
    RawHttpListener listener(stalled(c.status));
    ASSERT_TRUE(listener.started());
    auto released = release_remote_unlock_key_share(
        listener.base_url(), "acc", "v-1", "123456",
        c.with_credential ? std::optional(test_credential()) : std::nullopt);
    ASSERT_FALSE(released) << c.status;
    EXPECT_EQ(released.error(), c.error) << c.status;
    // One request head per row: with a credential the call stops at the challenge, and without one
    // the release is all there is to send.
    EXPECT_EQ(listener.heads().size(), 1u) << c.status;
  }
}

// Restoring takes no server address from the caller, so the test has to redirect the built-in one.
// The different code, 654321, shows that the caller's value reaches the release body.
TEST_F(KeyShareRelease, RestoreUsesTheBuiltInService) {
  set_remote_unlock_api_base_for_testing(api());
  script({.status = 200, .body = challenge_answer()},
         {.status = 200, .body = std::string(kMinimalRelease)});
  auto released = release_remote_key_share_for_restore("acc", "v-1", "654321", test_credential());
  // Cleared before the first assertion on the result: a fatal failure returns from the test at
  // once and would leave later tests pointed at this server.
  clear_remote_unlock_api_base_for_testing();
  ASSERT_TRUE(released) << released.error();
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/api/v1/vaults/unlock/release");
  EXPECT_NE(sent[1].body.find(R"("totp_code":"654321")"), std::string::npos);
}

// Pins down what counts as a readable answer. Known members must have the right type and appear
// once, and no text may follow the object, while unknown members are ignored even when repeated.
// Being this strict keeps a garbled answer from being read as a share with made-up defaults.
TEST(RemoteUnlockAnswers, ReleaseReaderIsStrict) {
  const std::string share = R"("server_key_share":"AAAA")";
  // A complete attempt whose two nullable members, device_id and failure_reason_code, are null.
  // Other rows leave both out, which is read just as well.
  const std::string attempt_text =
      R"({"device_id":null,"ip":"1.2.3.4","success":1,"failure_reason_code":null,)"
      R"("request_id":"r","created_at":"t"})";
  // Puts the members behind a valid key share, so a refused row fails for the member it is about
  // and not for a missing share.
  auto with = [&](const std::string& members) { return "{" + share + "," + members + "}"; };
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  // The number limits are tested at their edges. The version is an unsigned 32-bit integer, so
  // 4294967295 is read and 4294967296 is not, and "1.0" or "1e0" is refused although its value is
  // whole. success is a signed 64-bit integer: -5 is read, true and 1.5 are not, and
  // 9223372036854775808 is one past the largest value.
  const Case cases[] = {
      {"minimal", with(R"("server_share_version":0)"), true},
      {"largest version", with(R"("server_share_version":4294967295)"), true},
      {"white space around", " \n" + with(R"("server_share_version":1)") + " \r\n\t", true},
      {"everything",
       with(R"("server_share_version":1,"client_ip":"1.2.3.4","client_region":"X",)"
            R"("recent_attempts":[)" +
            attempt_text + "]"),
       true},
      {"unknown keys, repeated",
       with(R"("server_share_version":1,"extra":1,"extra":{"a":[1]},"recent_attempts":[)"
            R"({"ip":"","success":0,"request_id":"r","created_at":"t","x":1,"x":2}])"),
       true},
      {"attempt with negative success",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","success":-5,)"
            R"("request_id":"r","created_at":"t"}])"),
       true},
      {"no key share", R"({"server_share_version":1})", false},
      {"no version", "{" + share + "}", false},
      {"version 2^32", with(R"("server_share_version":4294967296)"), false},
      {"version -1", with(R"("server_share_version":-1)"), false},
      {"version 1.0", with(R"("server_share_version":1.0)"), false},
      {"version 1e0", with(R"("server_share_version":1e0)"), false},
      {"version as text", with(R"("server_share_version":"1")"), false},
      {"key share null", R"({"server_key_share":null,"server_share_version":1})", false},
      {"client_ip null", with(R"("server_share_version":1,"client_ip":null)"), false},
      {"client_region null", with(R"("server_share_version":1,"client_region":null)"), false},
      {"recent_attempts null", with(R"("server_share_version":1,"recent_attempts":null)"), false},
      {"recent_attempts an object", with(R"("server_share_version":1,"recent_attempts":{})"),
       false},
      {"attempt in array form",
       with(R"("server_share_version":1,"recent_attempts":[[null,"","1","r","t"]])"), false},
      {"success true",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","success":true,)"
            R"("request_id":"r","created_at":"t"}])"),
       false},
      {"success 1.5",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","success":1.5,)"
            R"("request_id":"r","created_at":"t"}])"),
       false},
      {"success past i64",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","success":)"
            R"(9223372036854775808,"request_id":"r","created_at":"t"}])"),
       false},
      {"attempt ip null",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":null,"success":1,)"
            R"("request_id":"r","created_at":"t"}])"),
       false},
      {"attempt without request_id",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","success":1,)"
            R"("created_at":"t"}])"),
       false},
      {"duplicate version", with(R"("server_share_version":1,"server_share_version":1)"), false},
      {"duplicate key share", with(R"("server_share_version":1,"server_key_share":"AAAA")"), false},
      {"duplicate inside an attempt",
       with(R"("server_share_version":1,"recent_attempts":[{"ip":"","ip":"","success":1,)"
            R"("request_id":"r","created_at":"t"}])"),
       false},
      {"trailing text", with(R"("server_share_version":1)") + " x", false},
      {"two values", with(R"("server_share_version":1)") + "{}", false},
      {"array form", R"(["AAAA",1])", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto read = read_remote_unlock_release_response(c.body);
    EXPECT_EQ(read.has_value(), c.read) << c.name;
  }

  // The table only tells whether an answer was read; this second part checks that each value lands
  // in its own field, which is why the values differ from one another.
  auto full = read_remote_unlock_release_response(
      with(R"("server_share_version":7,"client_ip":" 1.2.3.4","client_region":"Region",)"
           R"("recent_attempts":[{"device_id":"d","ip":"5.6.7.8","success":0,)"
           R"("failure_reason_code":"totp_invalid","request_id":"r-1","created_at":"2025"}])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->server_key_share.view(), "AAAA");
  EXPECT_EQ(full->server_share_version, 7u);
  EXPECT_EQ(full->client_ip, " 1.2.3.4") << "kept as received";
  EXPECT_EQ(full->client_region, "Region");
  // Fatal, because the next line takes the first attempt by reference.
  ASSERT_EQ(full->recent_attempts.size(), 1u);
  const auto& a = full->recent_attempts[0];
  // device_id and failure_reason_code are optional, so comparing them with text also proves that
  // they hold a value.
  EXPECT_EQ(a.device_id, "d");
  EXPECT_EQ(a.ip, "5.6.7.8");
  EXPECT_EQ(a.success, 0);
  EXPECT_EQ(a.failure_reason_code, "totp_invalid");
  EXPECT_EQ(a.request_id, "r-1");
  EXPECT_EQ(a.created_at, "2025");
}

// Applies the same rules to the smaller answer: both members are required as text, a repeated
// "ttl" is ignored because the reader does not know it, and a repeated challenge_id is refused.
// Member order does not matter.
TEST(RemoteUnlockAnswers, ChallengeReaderIsStrict) {
  struct Case {
    const char* body;
    bool read;
  };
  const Case cases[] = {
      {R"({"challenge_id":"c","challenge":"AAAA"})", true},
      {R"({"challenge":"AAAA","challenge_id":"c","ttl":30,"ttl":31})", true},
      {R"({"challenge_id":"c"})", false},
      {R"({"challenge":"AAAA"})", false},
      {R"({"challenge_id":1,"challenge":"AAAA"})", false},
      {R"({"challenge_id":"c","challenge":null})", false},
      {R"({"challenge_id":"c","challenge_id":"d","challenge":"AAAA"})", false},
      {R"({"challenge_id":"c","challenge":"AAAA"}])", false},
      {R"(["c","AAAA"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_remote_unlock_challenge_response(c.body).has_value(), c.read) << c.body;
  }
}

// The writer appends to the string and adds no separator, so the caller has to place the comma.
// Using one key twice merely lets a single string cover both forms, null and object.
TEST(RemoteUnlockAnswers, DeviceIdentityKey) {
  std::string out;
  write_remote_unlock_device_identity(out, "device", std::nullopt);
  out += ',';
  write_remote_unlock_device_identity(
      out, "device",
      RemoteUnlockDeviceIdentity{
          .device_id = "d", .device_name = "Mac \"1\"", .device_public_key = "pk="});
  // The quotes in the device name must come out escaped, or the name would end the JSON string
  // early.
  EXPECT_EQ(out, R"("device":null,"device":{"device_id":"d","device_name":"Mac \"1\"",)"
                 R"("device_public_key":"pk="})");
}

// One line per entry: what the page shows of it.
std::vector<std::string> merged_history_lines(const VaultData& data) {
  std::vector<std::string> lines;
  for (const auto& e : data.login_history) {
    // Joining the fields lets one vector comparison check the values, the order and the number of
    // entries together. An empty field shows as two bars in a row, as failure_code does for
    // successful attempts.
    lines.push_back(e.id + "|" + e.vault_name + "|" + e.device_id + "|" + e.device_name + "|" +
                    (e.success ? "ok" : "failed") + "|" + e.auth_mode + "|" + e.ip_address + "|" +
                    e.region + "|" + e.failure_code + "|" + e.occurred_at);
  }
  return lines;
}

// The values differ from what the merge writes for the service's attempts, so a local entry that
// was overwritten would show. success and region are left at their defaults, which the expected
// lines print as "ok" and "不可用" (unavailable).
LoginHistoryEntry local_history_entry(std::string id, std::string occurred_at) {
  LoginHistoryEntry entry;
  entry.id = std::move(id);
  entry.vault_name = "old";
  entry.device_id = "local";
  entry.device_name = "This Mac";
  entry.auth_mode = "master_password";
  entry.ip_address = "本机";
  entry.occurred_at = std::move(occurred_at);
  return entry;
}

// By default builds a successful attempt without a failure code, so a call spells out just what
// its row is about. request_id becomes the entry's id after the merge, which is what duplicates
// are matched on.
RemoteUnlockAttemptResponse remote_attempt(std::string request_id, std::string created_at,
                                           std::optional<std::string> device_id, std::string ip,
                                           std::int64_t success = 1,
                                           std::optional<std::string> failure = std::nullopt) {
  return RemoteUnlockAttemptResponse{.device_id = std::move(device_id),
                                     .ip = std::move(ip),
                                     .success = success,
                                     .failure_reason_code = std::move(failure),
                                     .request_id = std::move(request_id),
                                     .created_at = std::move(created_at)};
}

// Runs the whole merge on one mixed list. Nine attempts and two local entries make eleven; "known"
// is already in the history and "twice" occurs two times, so nine lines remain.
TEST(RemoteLoginAttempts, MergeNamesDedupesAndSortsNewestFirst) {
  VaultData data;
  // The merge uses the account id as the vault name of the entries it adds, hence "acct-9" in
  // their lines.
  data.remote_unlock.account_id = "acct-9";
  data.login_history = {local_history_entry("known", "2025-03-01T00:00:00Z"),
                        local_history_entry("older", "2025-01-01T00:00:00Z")};
  RemoteUnlockReleaseResponse answer;
  answer.client_ip = "9.9.9.9";
  answer.client_region = "Somewhere";
  // Each id names the rule it exercises. "known" carries a later time than the local entry and
  // must still lose to it. "near ip" differs from the client address by a trailing space, which is
  // enough to lose the region. success is 0 for a failed attempt, and the -1 of "other" counts as
  // success.
  answer.recent_attempts = {
      remote_attempt("known", "2025-09-09T00:00:00Z", "dev-1", "9.9.9.9"),
      remote_attempt("twice", "2025-02-01T00:00:00Z", "dev-1", "1.1.1.1"),
      remote_attempt("unbound", "2025-02-02T00:00:00Z", std::nullopt, "9.9.9.9", 0, "totp_invalid"),
      remote_attempt("other", "2025-02-03T00:00:00Z", "dev-2", "", -1),
      remote_attempt("blank ip", "2025-02-04T00:00:00Z", "dev-2", " "),
      remote_attempt("near ip", "2025-02-05T00:00:00Z", "dev-2", "9.9.9.9 "),
      remote_attempt("twice", "2025-02-06T00:00:00Z", "dev-1", "2.2.2.2"),
      remote_attempt("same time", "2025-03-01T00:00:00Z", "dev-1", "9.9.9.9"),
      // Two hours east of UTC: 2025-02-28T23:00:00Z, older than "known".
      remote_attempt("offset", "2025-03-01T01:00:00+02:00", "dev-1", "9.9.9.9"),
  };
  merge_remote_login_attempts(data, answer, test_credential());
  // The device name depends on the id: the credential's own device gets its name, another id the
  // general "已绑定设备" (bound device), and a missing id "未绑定设备" (unbound device).
  const std::vector<std::string> expected = {
      // Equal times keep the merged order: new entries went in front.
      "same time|acct-9|dev-1|Work laptop|ok|master_remote_totp|9.9.9.9|Somewhere||"
      "2025-03-01T00:00:00Z",
      "known|old|local|This Mac|ok|master_password|本机|不可用||2025-03-01T00:00:00Z",
      // By the instant, not the text, which sorts above "known".
      "offset|acct-9|dev-1|Work laptop|ok|master_remote_totp|9.9.9.9|Somewhere||"
      "2025-03-01T01:00:00+02:00",
      // The later of the two with one request id.
      "twice|acct-9|dev-1|Work laptop|ok|master_remote_totp|2.2.2.2|不可用||2025-02-06T00:00:00Z",
      "near ip|acct-9|dev-2|已绑定设备|ok|master_remote_totp|9.9.9.9 |不可用||"
      "2025-02-05T00:00:00Z",
      "blank ip|acct-9|dev-2|已绑定设备|ok|master_remote_totp|不可用|不可用||2025-02-04T00:00:00Z",
      "other|acct-9|dev-2|已绑定设备|ok|master_remote_totp|不可用|不可用||2025-02-03T00:00:00Z",
      "unbound|acct-9|unbound-device|未绑定设备|failed|master_remote_totp|9.9.9.9|Somewhere|"
      "totp_invalid|2025-02-02T00:00:00Z",
      "older|old|local|This Mac|ok|master_password|本机|不可用||2025-01-01T00:00:00Z",
  };
  // Compared as a sequence, so a wrong sort order fails just as a wrong field does.
  EXPECT_EQ(merged_history_lines(data), expected);
}

// Varies one condition at a time. The region is known just for the client's current address, so an
// attempt gets it when both addresses are equal and the region is not blank. Two empty addresses
// also count as equal: that row shows the address as unavailable but keeps the region "R".
TEST(RemoteLoginAttempts, NamesWithoutCredentialAndRegionRules) {
  struct Case {
    const char* name;
    std::optional<std::string> device_id;
    std::string ip;
    std::string client_ip;
    std::string client_region;
    bool with_credential;
    const char* device_name;
    const char* ip_address;
    const char* region;
  };
  const Case cases[] = {
      {"own device", "dev-1", "1.1.1.1", "1.1.1.1", "R", true, "Work laptop", "1.1.1.1", "R"},
      {"own device, no credential given", "dev-1", "1.1.1.1", "1.1.1.1", "R", false, "已绑定设备",
       "1.1.1.1", "R"},
      {"no device, no credential", std::nullopt, "1.1.1.1", "1.1.1.1", "R", false, "未绑定设备",
       "1.1.1.1", "R"},
      {"another address", "dev-1", "1.1.1.1", "2.2.2.2", "R", true, "Work laptop", "1.1.1.1",
       "不可用"},
      {"blank region", "dev-1", "1.1.1.1", "1.1.1.1", " \t", true, "Work laptop", "1.1.1.1",
       "不可用"},
      {"region kept untrimmed", "dev-1", "1.1.1.1", "1.1.1.1", " R ", true, "Work laptop",
       "1.1.1.1", " R "},
      {"empty address on both sides", "dev-1", "", "", "R", true, "Work laptop", "不可用", "R"},
  };
  for (const auto& c : cases) {
    // A new vault for each row, so the attempt id "r" cannot be dropped as a duplicate of the row
    // before.
    VaultData data;
    RemoteUnlockReleaseResponse answer;
    answer.client_ip = c.client_ip;
    answer.client_region = c.client_region;
    answer.recent_attempts = {remote_attempt("r", "2025-01-01T00:00:00Z", c.device_id, c.ip)};
    merge_remote_login_attempts(
        data, answer, c.with_credential ? std::optional(test_credential()) : std::nullopt);
    ASSERT_EQ(data.login_history.size(), 1u) << c.name;
    const auto& entry = data.login_history[0];
    EXPECT_EQ(entry.device_name, c.device_name) << c.name;
    EXPECT_EQ(entry.ip_address, c.ip_address) << c.name;
    EXPECT_EQ(entry.region, c.region) << c.name;
  }
}

// Covers the limit of 1000 entries from both sides: a history already over it is cut even when the
// service sends nothing, and a full one takes no attempt from the service.
TEST(RemoteLoginAttempts, HistoryKeepsTheNewestThousand) {
  // An unsorted history of 1001 entries: an empty answer still sorts and cuts it.
  const auto stamp = [](int i) {
    // Each step is one second after a fixed past date, so a larger i is a newer entry and the
    // expected ends can be named by number.
    return format_rfc3339(*parse_rfc3339("2020-01-01T00:00:00Z") + std::chrono::seconds{i});
  };
  VaultData data;
  for (int i = 0; i < 1001; ++i) {
    data.login_history.push_back(local_history_entry("e" + std::to_string(i), stamp(i)));
  }
  // Puts the newest entry first and the oldest last while the rest still runs from old to new.
  // Cutting without sorting would then drop the wrong entries.
  std::swap(data.login_history.front(), data.login_history.back());
  merge_remote_login_attempts(data, RemoteUnlockReleaseResponse{}, std::nullopt);
  ASSERT_EQ(data.login_history.size(), 1000u);
  EXPECT_EQ(data.login_history.front().occurred_at, stamp(1000));
  // 1001 entries numbered 0 to 1000 leave 1000 to 1 after the cut, so the last one kept is number
  // 1.
  EXPECT_EQ(data.login_history.back().occurred_at, stamp(1)) << "the oldest one went";

  // This device's own entries fill it: the service's attempt finds no room.
  RemoteUnlockReleaseResponse answer;
  // Newer than every local entry, so sorting everything together and then cutting would have put
  // it first and pushed a local one out.
  answer.recent_attempts = {remote_attempt("new", stamp(5000), "dev-1", "1.1.1.1")};
  merge_remote_login_attempts(data, answer, std::nullopt);
  ASSERT_EQ(data.login_history.size(), 1000u);
  EXPECT_EQ(data.login_history.front().occurred_at, stamp(1000));
  EXPECT_EQ(data.login_history.back().occurred_at, stamp(1));
}

// What the service sends can fill the room this device's own entries leave,
// never displace them, and cannot date an attempt in the future.
TEST(RemoteLoginAttempts, TheServiceCannotEvictThisDevicesEntries) {
  // Stamps are relative to the current time because the merge judges attempts against the clock;
  // fixed dates would stop testing that rule as time passes.
  const auto at = [](std::chrono::seconds from_now) {
    return format_rfc3339(utc_now() + from_now);
  };
  VaultData data;
  // These are at least an hour old, while the attempts below go back less than 17 minutes. By age
  // alone the local entries would be the first to go.
  for (int i = 0; i < 10; ++i) {
    data.login_history.push_back(
        local_history_entry("local-" + std::to_string(i), at(std::chrono::seconds{-3600 - i})));
  }
  RemoteUnlockReleaseResponse answer;
  // A thousand later attempts, the newest ones first as the service lists them.
  for (int i = 0; i < 1000; ++i) {
    answer.recent_attempts.push_back(remote_attempt(
        "remote-" + std::to_string(i), at(std::chrono::seconds{-i}), "dev-1", "1.1.1.1"));
  }
  // The two stamps lie on either side of the tolerance: 24 hours ahead is refused, 60 seconds
  // ahead is accepted.
  answer.recent_attempts.push_back(
      remote_attempt("a day ahead", at(std::chrono::hours{24}), "dev-1", "1.1.1.1"));
  answer.recent_attempts.push_back(
      remote_attempt("a minute ahead", at(std::chrono::seconds{60}), "dev-1", "1.1.1.1"));
  merge_remote_login_attempts(data, answer, std::nullopt);

  // Ten local entries leave 990 places for 1001 accepted attempts. Counted from the newest, "a
  // minute ahead" and remote-0 to remote-988 fill them, and the last eleven go.
  ASSERT_EQ(data.login_history.size(), 1000u);
  const auto has = [&](std::string_view id) {
    return std::any_of(data.login_history.begin(), data.login_history.end(),
                       [&](const LoginHistoryEntry& e) { return e.id == id; });
  };
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(has("local-" + std::to_string(i))) << i;
  EXPECT_FALSE(has("a day ahead"));
  EXPECT_TRUE(has("a minute ahead")) << "a small clock skew is tolerated";
  // Being accepted, the skewed stamp is sorted as it stands and so comes before remote-0.
  EXPECT_EQ(data.login_history.front().id, "a minute ahead");
  EXPECT_TRUE(has("remote-0"));
  EXPECT_FALSE(has("remote-999")) << "the service's oldest attempts make the room";
}

// A stamp that names no time cannot put an attempt on top of the history:
// the service's attempt is refused, and an entry kept from before goes below
// every dated one, unlock after unlock.
TEST(RemoteLoginAttempts, AStampThatDoesNotParseIsRefused) {
  VaultData data;
  // Compared as text, "zzzz" would sort above any stamp that starts with a digit. The entry is
  // this device's own, so it is kept, but it has to move to the bottom.
  data.login_history = {local_history_entry("kept from before", "zzzz"),
                        local_history_entry("local", "2025-03-01T00:00:00Z")};
  RemoteUnlockReleaseResponse answer;
  // The stamps fail in different ways: no date at all, a month and day out of range, a 30th of
  // February, hour 24, a date without a time, and nothing.
  for (const char* forged : {"zzzz", "9999-99-99T00:00:00Z", "2025-02-30T00:00:00Z",
                             "2025-03-01T24:00:00Z", "2025-03-01", ""}) {
    // The stamp is part of the id, so the six attempts have different ids and none can vanish as a
    // duplicate instead of being refused.
    answer.recent_attempts.push_back(
        remote_attempt(std::string("forged ") + forged, forged, "dev-1", "1.1.1.1"));
  }
  answer.recent_attempts.push_back(
      remote_attempt("real", "2025-03-02T00:00:00Z", "dev-1", "1.1.1.1"));
  // The second pass merges the same answer into the result of the first. It must neither add
  // "real" again nor let the undated entry rise.
  for (int unlock = 0; unlock < 2; ++unlock) {
    merge_remote_login_attempts(data, answer, std::nullopt);
    std::vector<std::string> ids;
    for (const auto& entry : data.login_history) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"real", "local", "kept from before"})) << unlock;
  }
}

}  // namespace
}  // namespace quillmar
