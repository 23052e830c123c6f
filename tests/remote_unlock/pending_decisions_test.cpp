// A trusted device's side of new-device requests against the remote-unlock
// stand-in: the strict list, the decision and the recovery chat, each in its
// own signed name, and the owner prompt that comes before any of it.
#include "remote_unlock/pending_decisions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_authentication.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;
using Route = RemoteUnlockStandIn::Route;
using Prompt = platform::FakeLocalAuthenticator::Prompt;

// These two ids must match the literal path in kVaultPrefix below; changing one alone makes the
// target comparisons fail while the calls still go through.
constexpr std::string_view kTrustAccount = "trust-account";
constexpr std::string_view kTrustVault = "trust-vault";
// The start of the targets of this device's own signed calls; the tests append an ending such as
// "/pending". The new device's begin call lies outside it.
constexpr std::string_view kVaultPrefix =
    "/api/v1/device-authorization/vaults/trust-account/trust-vault";

// An answer that arrives at once and succeeds. With call false instead, the prompt ends without an
// outcome, which the commands report as touch_id_failed.
constexpr Prompt kAllow{.call = true, .success = true};

// The eleven members in the order the command answers them.
constexpr std::string_view kRequestText =
    R"({"request_id":"r-1","status":"waiting_for_trusted_device","device_name":"New laptop",)"
    R"("platform":"macOS","device_model":"arm64","app_version":"0.1.90",)"
    R"("public_ip":"198.51.100.7","approximate_region":"Somewhere",)"
    R"("choices":["12","47","83"],"created_at":"2025-05-01T10:00:00Z",)"
    R"("expires_at":"2025-05-01T10:10:00Z"})";

// Tests add their own trust and open vault, because SetUp leaves the session without one. The two
// steps are separate helpers so that a test can stop between them.
class PendingDecisions : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_remote_unlock_api_base_for_testing(service_.base_url());
    service_.add_vault(kTrustAccount, kTrustVault);
    authenticator_.set_prompt(kAllow);
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    VaultCommandTest::TearDown();
  }

  // This device, trusted for the vault.
  void trust_device() {
    // Trust has two halves that must agree: the credential saved locally under the vault id, and
    // the same device id and public key registered with the service. A failed assertion here
    // leaves only this helper, not the calling test.
    const LocalDeviceCredential credential = generate_local_device_credential();
    ASSERT_TRUE(save_local_device_credential(kTrustVault, credential));
    service_.register_device(kTrustAccount, kTrustVault,
                             {.device_id = credential.device_id,
                              .device_name = credential.device_name,
                              .device_public_key = credential.device_public_key});
    device_id_ = credential.device_id;
  }

  // With ui_locked true the vault is open but its interface is locked, which the commands refuse
  // with a different error than a missing vault.
  void trust_and_open(bool ui_locked = false) {
    trust_device();
    open_trusted_vault(ui_locked);
  }

  // Fills the session as an unlock would, with remote unlock enabled for the same account and
  // vault that trust_device registers. It needs no credential itself, so it can also run while a
  // command is waiting for its prompt.
  void open_trusted_vault(bool ui_locked = false) {
    VaultData data = sample_data();
    data.remote_unlock.enabled = true;
    data.remote_unlock.account_id = std::string(kTrustAccount);
    data.remote_unlock.vault_id = std::string(kTrustVault);
    UnlockedVault vault = open_vault(path_, data);
    // Set before the vault enters the session, so no other thread can see it open with the wrong
    // lock state.
    vault.ui_locked = ui_locked;
    // The result holds the guard, and the guard holds the session's slot, hence the two
    // dereferences below. The lock lasts until the helper returns.
    auto slot = state_.session.lock();
    ASSERT_TRUE(slot);
    **slot = std::move(vault);
  }

  // A new device asks to join, as its own begin call would: the request id.
  std::string start_request(std::string device_name) {
    // Posts directly over HTTP rather than through a command, so it neither prompts nor needs an
    // open vault. Each call makes a fresh key, and the device id comes from the name: "First"
    // becomes "new-First".
    httplib::Client client("127.0.0.1", service_.port());
    const nlohmann::json body{
        {"account_id", kTrustAccount},
        {"vault_id", kTrustVault},
        {"device_id", "new-" + device_name},
        {"device_name", device_name},
        {"device_public_key", RemoteUnlockStandIn::generate_device_keys().public_key},
        {"platform", "macOS"},
        {"device_model", "arm64"},
        {"app_version", "0.1.90"}};
    auto answer =
        client.Post("/api/v1/device-authorization/requests", body.dump(), "application/json");
    // Throws because an ASSERT cannot be used in a function that returns a value; a missing answer
    // and any status but 200 both end the test here.
    if (!answer || answer->status != 200) throw std::runtime_error("the request was not started");
    return nlohmann::json::parse(answer->body).at("request_id").get<std::string>();
  }

  std::string matching_number(const std::string& request_id) const {
    return service_.authorization_request(request_id)->matching_number;
  }
  std::string request_status(const std::string& request_id) const {
    return service_.authorization_request(request_id)->status;
  }

  // The requests that reached the service, by target.
  std::vector<std::string> targets() const {
    // Kept in order of arrival, so back() is the latest request and a whole-list comparison also
    // proves that nothing else was sent.
    std::vector<std::string> out;
    for (const auto& request : service_.journal()) out.push_back(request.target);
    return out;
  }

  // The last request's body around its proof: what comes before it and
  // after the proof object ends.
  std::pair<std::string, std::string> body_around_proof() const {
    // Needs at least one request in the journal. For
    // {"decision":"reject","proof":{...},"selected_number":""} the result is {"decision":"reject",
    // and ,"selected_number":""}, which pins the member order without knowing the signature.
    const std::string body = service_.journal().back().body;
    const auto proof = body.find(R"("proof":{)");
    // Takes the first closing brace after the proof opens, so it relies on the proof holding no
    // nested object. If no proof was found, this search starts past the end and finds nothing
    // either.
    const auto end = body.find('}', proof);
    // A body without a proof comes back whole with an empty second part, so a failed comparison
    // prints what was really sent.
    if (proof == std::string::npos || end == std::string::npos) return {body, ""};
    return {body.substr(0, proof), body.substr(end + 1)};
  }

  // Passes the three texts on untouched, so any trimming or encoding a test sees was done by the
  // command.
  Status decide(std::string request_id, std::string decision, std::string number) {
    return decide_device_authorization(
        state_, {std::move(request_id), std::move(decision), std::move(number)});
  }
  Status bind(std::string_view token, std::string_view chat, std::string_view code) {
    return bind_device_recovery_telegram(
        state_, {SecretString(token), SecretString(chat), SecretString(code)});
  }
  std::string code() const { return service_.current_totp_code(kTrustAccount, kTrustVault); }

  RemoteUnlockStandIn service_;
  // Declared before the scope object that installs it, so it is built first and destroyed last;
  // the installed authenticator never outlives its target.
  platform::FakeLocalAuthenticator authenticator_;
  platform::ScopedLocalAuthenticator use_authenticator_{authenticator_};
  std::string device_id_;
};

TEST(PendingDeviceAuthorizationList, EveryMemberRequiredOnceAndOfItsKind) {
  // The baseline for the table below: the unmodified request must read, or the cases that fail
  // would prove nothing.
  auto one = read_pending_device_authorization_list("[" + std::string(kRequestText) + "]");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].approximate_region, "Somewhere");
  EXPECT_EQ((*one)[0].choices, (std::vector<std::string>{"12", "47", "83"}));
  // Written back in the same member order.
  std::string written;
  // Comparing the written text with the input checks the names, the order and the escaping of all
  // eleven members at once.
  write_pending_device_authorizations(written, *one);
  EXPECT_EQ(written, "[" + std::string(kRequestText) + "]");

  const std::string request(kRequestText);
  // The ordered JSON type keeps the members in their original order, so the body differs from a
  // good one in just the missing member.
  const auto without = [&request](std::string_view key) {
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(request);
    object.erase(std::string(key));
    return "[" + object.dump() + "]";
  };
  // The value is JSON text, not a plain string: null gives a real null, and a string needs its own
  // quotes. An existing key is replaced in place, a new one goes to the end.
  const auto with = [&request](std::string_view key, std::string_view value) {
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(request);
    object[std::string(key)] = nlohmann::ordered_json::parse(value);
    return "[" + object.dump() + "]";
  };
  struct Case {
    std::string name;
    std::string body;
    bool read;
  };
  // Unknown members and an empty choices list are accepted; wrong kinds, repeats and trailing text
  // are not. The repeated member is spliced in as text before the closing brace, because a JSON
  // object would merge the two.
  std::vector<Case> cases = {
      {"none", "[]", true},
      {"blank around", " \n[ ]\t", true},
      {"an unknown member", with("extra", R"({"x":[1]})"), true},
      {"no choices", with("choices", "[]"), true},
      {"a repeated member", "[" + request.substr(0, request.size() - 1) + R"(,"status":"x"})" + "]",
       false},
      {"a number among the choices", with("choices", R"(["12",47])"), false},
      {"choices as text", with("choices", R"("12")"), false},
      {"a null member", with("public_ip", "null"), false},
      {"a number member", with("created_at", "1746093600"), false},
      {"an object, not a list", request, false},
      {"an element not an object", "[" + request + ",[]]", false},
      {"text after the list", "[] []", false},
      {"empty", "", false},
      {"not JSON", "[{", false},
  };
  // Removes each of the eleven members in turn, so a member that became optional in the reader
  // would show up by name.
  for (const char* key :
       {"request_id", "status", "device_name", "platform", "device_model", "app_version",
        "public_ip", "approximate_region", "choices", "created_at", "expires_at"}) {
    cases.push_back({std::string("without ") + key, without(key), false});
  }
  // Every unreadable body gives the same error, whatever was wrong with it.
  for (const auto& c : cases) {
    auto list = read_pending_device_authorization_list(c.body);
    EXPECT_EQ(bool(list), c.read) << c.name;
    if (!list) {
      EXPECT_EQ(list.error(), "device_authorization_invalid") << c.name;
    }
  }
}

TEST_F(PendingDecisions, ListsTheWaitingRequestsSignedAndWithoutAPrompt) {
  trust_and_open();
  // No waiting requests is a success with an empty list, not an error. Even then two calls go out:
  // a challenge, then the signed request that answers it.
  auto none = list_pending_device_authorizations(state_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kVaultPrefix) + "/challenge",
                                                 std::string(kVaultPrefix) + "/pending"}));
  EXPECT_EQ(service_.journal()[0].body, R"({"device_id":")" + device_id_ + R"("})");
  // The list call sends nothing but its proof, so only the outer braces remain around it.
  EXPECT_EQ(body_around_proof(), std::make_pair(std::string("{"), std::string("}")));

  const std::string first = start_request("First");
  const std::string second = start_request("Second");
  const std::string handled = start_request("Handled");
  ASSERT_TRUE(service_.decide_authorization_request(handled, false));
  auto listed = list_pending_device_authorizations(state_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].request_id, first);
  EXPECT_EQ((*listed)[1].request_id, second);
  const auto request = service_.authorization_request(second);
  const PendingDeviceAuthorization& shown = (*listed)[1];
  EXPECT_EQ(shown.status, "waiting_for_trusted_device");
  EXPECT_EQ(shown.device_name, "Second");
  EXPECT_EQ(shown.platform, "macOS");
  EXPECT_EQ(shown.device_model, "arm64");
  EXPECT_EQ(shown.app_version, "0.1.90");
  // The service records the address it sees, and start_request connects over loopback.
  EXPECT_EQ(shown.public_ip, "127.0.0.1");
  EXPECT_EQ(shown.approximate_region, "Loopback");
  EXPECT_EQ(shown.choices, request->choices);
  EXPECT_EQ(shown.created_at, request->created_at);
  EXPECT_EQ(shown.expires_at, request->expires_at);
  // Reading the list, unlike deciding or binding, does not ask the owner, even after two calls.
  EXPECT_EQ(authenticator_.prompts(), 0u);
}

// Only the request id is cleaned up on its way out. The decision and the number are signed and
// sent exactly as given, so a stray space in them is left for the service to refuse.
TEST_F(PendingDecisions, DecisionsCarryTheirBodyAsGivenAndTheTrimmedEncodedId) {
  trust_and_open();
  struct Case {
    const char* decision;
    bool matching;  // the number the new device shows, else ""
    const char* status;
  };
  const Case cases[] = {
      {"approve", true, "approved"},
      {"reject", false, "rejected"},
      {"not_me", false, "rejected"},
  };
  for (const auto& c : cases) {
    const std::string id = start_request(c.decision);
    const std::string number = c.matching ? matching_number(id) : "";
    // Drops the begin call from the journal, so what follows concerns this decision alone.
    service_.clear_journal();
    // The id is wrapped in a space, a tab, an ideographic space and a newline; trimming must cover
    // Unicode blanks, not just ASCII ones.
    auto done = decide(" \t" + id + "\u3000\n", c.decision, number);
    ASSERT_TRUE(done) << c.decision << ": " << done.error();
    EXPECT_EQ(request_status(id), c.status) << c.decision;
    EXPECT_EQ(targets().back(), std::string(kVaultPrefix) + "/requests/" + id + "/decision")
        << c.decision;
    // The proof sits between the decision and the number. A rejection still sends selected_number,
    // as an empty string, rather than leaving it out.
    EXPECT_EQ(body_around_proof(),
              std::make_pair(R"({"decision":")" + std::string(c.decision) + R"(",)",
                             R"(,"selected_number":")" + number + R"("})"))
        << c.decision;
  }
  // One prompt for each of the three decisions; a confirmation is not reused for the next one.
  EXPECT_EQ(authenticator_.prompts(), 3u);
  EXPECT_EQ(authenticator_.last_policy(), platform::kPolicyDeviceOwner);
  EXPECT_EQ(authenticator_.last_reason(), "确认是你本人正在处理 Quillmar 新设备安全申请");

  // The decision and the number keep their spaces; the service refuses them.
  const std::string id = start_request("Spaced");
  // If the number were 47, this sends " 47 ", which matches none of the choices.
  auto spaced_number = decide(id, "approve", " " + matching_number(id) + " ");
  ASSERT_FALSE(spaced_number);
  EXPECT_EQ(spaced_number.error(), "device_authorization_rejected");
  EXPECT_EQ(body_around_proof().second,
            R"(,"selected_number":" )" + matching_number(id) + R"( "})");
  auto spaced_decision = decide(id, " reject", "");
  ASSERT_FALSE(spaced_decision);
  EXPECT_EQ(body_around_proof().first, R"({"decision":" reject",)");
  // Neither refused attempt uses up the request; it can still be decided.
  EXPECT_EQ(request_status(id), "waiting_for_trusted_device");
}

TEST_F(PendingDecisions, ARequestIdStaysOneSegmentOfTheDecisionPath) {
  trust_and_open();
  struct Case {
    const char* id;
    const char* segment;
  };
  // A lone "." or ".." has its dots encoded, since URL handling would otherwise resolve it as a
  // path step. In "../../devices/revoke" encoding the slashes is enough, and the dots stay. The "
  // . " case shows that trimming comes before encoding.
  const Case cases[] = {
      {"..", "%2E%2E"},
      {" . ", "%2E"},
      {"../../devices/revoke", "..%2F..%2Fdevices%2Frevoke"},
      {"a?b#c", "a%3Fb%23c"},
      {"id 1", "id%201"},
  };
  for (const auto& c : cases) {
    service_.clear_journal();
    // No such request exists, so a refusal is expected; the point is the target, which must still
    // end in /decision under this vault.
    auto done = decide(c.id, "reject", "");
    ASSERT_FALSE(done) << c.id;
    EXPECT_EQ(done.error(), "device_authorization_rejected") << c.id << ": no such request";
    EXPECT_EQ(targets().back(), std::string(kVaultPrefix) + "/requests/" + c.segment + "/decision")
        << c.id;
  }
}

TEST_F(PendingDecisions, HandledAndLapsedRequests) {
  trust_and_open();
  const std::string twice = start_request("Twice");
  ASSERT_TRUE(decide(twice, "reject", ""));
  // Even the right number cannot turn a rejection into an approval: the first decision stands.
  EXPECT_EQ(decide(twice, "approve", matching_number(twice)).error(),
            "device_authorization_already_handled");

  // Another trusted device was first.
  const std::string elsewhere = start_request("Elsewhere");
  ASSERT_TRUE(service_.decide_authorization_request(elsewhere, true));
  EXPECT_EQ(decide(elsewhere, "not_me", "").error(), "device_authorization_already_handled");

  const std::string lapsed = start_request("Lapsed");
  service_.expire_authorization_request(lapsed);
  EXPECT_EQ(decide(lapsed, "approve", matching_number(lapsed)).error(),
            "device_authorization_expired");

  const std::string mismatch = start_request("Mismatch");
  const auto choices = service_.authorization_request(mismatch)->choices;
  // Picks a choice that is surely wrong. With choices 12, 47, 83 and the matching number 12 it
  // takes 47; with any other matching number it takes 12.
  const std::string other = choices[0] == matching_number(mismatch) ? choices[1] : choices[0];
  EXPECT_EQ(decide(mismatch, "approve", other).error(), "device_authorization_rejected");
  // A wrong number is refused without closing the request, unlike a rejection.
  EXPECT_EQ(request_status(mismatch), "waiting_for_trusted_device");
}

// The service took the decision but its answer is unreadable: the command
// still reports the answer's fault, as the page is told to expect.
TEST_F(PendingDecisions, AnAcceptedDecisionWithoutAReadableAnswerIsInvalid) {
  trust_and_open();
  for (const char* body : {"", "accepted"}) {
    const std::string id = start_request(std::string("Quiet") + body);
    service_.add_fault(Route::kDecision, RemoteUnlockStandIn::status_fault(200, body));
    auto done = decide(id, "reject", "");
    ASSERT_FALSE(done) << body;
    EXPECT_EQ(done.error(), "device_authorization_invalid") << body;
  }
  // The stand-in's own answer is an object, which is read and dropped.
  const std::string id = start_request("Answered");
  EXPECT_TRUE(decide(id, "reject", ""));
}

// Runs all three signed commands through the same table, so that they keep mapping answers to
// errors alike. A refusal that names the device counts as not registered; a bare 401 or 403 only
// means the service is unavailable.
TEST_F(PendingDecisions, EveryOutcomeOfTheTwoSignedRequests) {
  trust_and_open();
  const char* const kDeviceNotFound = R"({"error":"device_not_found"})";
  const char* const kDeviceRevoked = R"({"error":"device_revoked"})";
  const char* const kProxyPage = "<html><body><h1>403 Forbidden</h1>nginx</body></html>";
  struct Case {
    const char* name;
    Route route;  // the challenge, or each command's own request
    RemoteUnlockStandIn::Fault fault;
    const char* error;
  };
  const auto status = RemoteUnlockStandIn::status_fault;
  // Only a marker inside the table: the loop swaps it for the route of the command being run.
  // Challenge rows keep their route, as each command starts with a challenge.
  const Route kAction = Route::kPending;  // stands for each command's own route
  const Case cases[] = {
      {"challenge 401, refusal", Route::kDeviceChallenge, status(401, kDeviceNotFound),
       "device_authorization_device_not_registered"},
      {"challenge 403, refusal", Route::kDeviceChallenge, status(403, kDeviceRevoked),
       "device_authorization_device_not_registered"},
      {"challenge 404, refusal", Route::kDeviceChallenge, status(404, kDeviceNotFound),
       "device_authorization_device_not_registered"},
      // A bare status or a proxy's page says nothing of this device.
      {"challenge 401", Route::kDeviceChallenge, status(401, ""),
       "device_authorization_unavailable"},
      {"challenge 403, proxy page", Route::kDeviceChallenge, status(403, kProxyPage),
       "device_authorization_unavailable"},
      {"challenge 404", Route::kDeviceChallenge, status(404, ""),
       "device_authorization_unavailable"},
      {"challenge 409", Route::kDeviceChallenge, status(409, ""),
       "device_authorization_unavailable"},
      {"challenge 503", Route::kDeviceChallenge, status(503, ""),
       "device_authorization_unavailable"},
      {"challenge dropped", Route::kDeviceChallenge, RemoteUnlockStandIn::drop_fault(),
       "device_authorization_unavailable"},
      {"challenge unreadable", Route::kDeviceChallenge, status(200, R"({"challenge":"AAAA"})"),
       "device_authorization_invalid"},
      {"401, refusal", kAction, status(401, kDeviceRevoked),
       "device_authorization_device_not_registered"},
      {"401, wrong code", kAction, status(401, R"({"error":"verification_failed"})"),
       "device_authorization_verification_failed"},
      {"401", kAction, status(401, "{}"), "device_authorization_unavailable"},
      {"403", kAction, status(403, ""), "device_authorization_unavailable"},
      {"403, proxy page", kAction, status(403, kProxyPage), "device_authorization_unavailable"},
      {"409", kAction, status(409, ""), "device_authorization_already_handled"},
      {"410", kAction, status(410, ""), "device_authorization_expired"},
      {"500", kAction, status(500, ""), "device_authorization_unavailable"},
      {"599", kAction, status(599, ""), "device_authorization_unavailable"},
      {"400", kAction, status(400, ""), "device_authorization_rejected"},
      {"404", kAction, status(404, ""), "device_authorization_rejected"},
      {"429", kAction, status(429, ""), "device_authorization_rejected"},
      {"dropped", kAction, RemoteUnlockStandIn::drop_fault(), "device_authorization_unavailable"},
      {"200 not JSON", kAction, status(200, "{"), "device_authorization_invalid"},
  };
  struct Command {
    const char* name;
    Route route;
    std::function<Status()> run;
  };
  const std::string request = start_request("Waiting");
  // One request serves every run, because no faulted call may settle it. The bind code is fetched
  // inside the lambda, so each run uses a current one.
  const Command commands[] = {
      {"list", Route::kPending,
       [&] {
         auto list = list_pending_device_authorizations(state_);
         // Drops the list and keeps the error, to give this command the same result type as the
         // other two.
         return list ? Status{} : Status{Err{list.error()}};
       }},
      {"decide", Route::kDecision, [&] { return decide(request, "reject", ""); }},
      {"bind", Route::kTelegram, [&] { return bind("1:token", "-100", code()); }},
  };
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      // One fault is added and used up per run. If a command failed before reaching the route, the
      // fault would stay behind and disturb the next case.
      service_.add_fault(c.route == kAction ? command.route : c.route, c.fault);
      const Status done = command.run();
      ASSERT_FALSE(done) << command.name << ", " << c.name;
      EXPECT_EQ(done.error(), c.error) << command.name << ", " << c.name;
    }
  }
  // After all the failed runs nothing has changed at the service: the request still waits and no
  // bot token was stored.
  EXPECT_EQ(request_status(request), "waiting_for_trusted_device");
  EXPECT_FALSE(service_.vault(kTrustAccount, kTrustVault)->telegram_bot_token);
}

TEST_F(PendingDecisions, ARevokedDeviceIsToldItIsNotRegistered) {
  trust_and_open();
  // Revoked at the service only; the local credential and the open vault remain. The id "r-1"
  // names no request, yet the answer is about the device, so that refusal comes first.
  service_.revoke_device(kTrustAccount, kTrustVault, device_id_);
  EXPECT_EQ(list_pending_device_authorizations(state_).error(),
            "device_authorization_device_not_registered");
  EXPECT_EQ(decide("r-1", "reject", "").error(), "device_authorization_device_not_registered");
}

TEST_F(PendingDecisions, ARefusedPromptSendsNothingAndReadsNoState) {
  struct Case {
    const char* name;
    Prompt prompt;
    std::optional<platform::PolicyCheck> check;
    const char* error;
  };
  // An empty check means the policy check passes and the prompt decides. The last two rows pair a
  // failing check with a prompt that would succeed, so ignoring the check would let the command
  // through.
  const Case cases[] = {
      {"cancelled", {.success = false, .error_code = -2}, std::nullopt, "touch_id_canceled"},
      {"wrong password",
       {.success = false, .error_code = -1},
       std::nullopt,
       "touch_id_authentication_failed"},
      {"too many tries", {.success = false, .error_code = -8}, std::nullopt, "touch_id_locked_out"},
      {"no outcome", {.call = false}, std::nullopt, "touch_id_failed"},
      {"not available", kAllow, platform::PolicyCheck{false, -6}, "touch_id_unavailable"},
      {"not set up", kAllow, platform::PolicyCheck{false, -7}, "touch_id_not_configured"},
  };
  trust_and_open();
  const std::string request = start_request("Waiting");
  // A state whose lock fails at once: any read of it would show.
  VaultState poisoned;
  // The exception leaves the block while the guard is alive, and that unwinding is what makes
  // later locks of this state fail.
  try {
    auto guard = poisoned.session.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  for (const auto& c : cases) {
    authenticator_.set_prompt(c.prompt);
    // Set on every round, also when it passes, so a failing check from one row does not carry over
    // to the next.
    authenticator_.set_policy_check(c.check.value_or(platform::PolicyCheck{true, std::nullopt}));
    service_.clear_journal();
    // Both states must give the prompt's error. A command that read the session first would report
    // the broken lock for the second one instead.
    for (VaultState* state : {&state_, &poisoned}) {
      const Status decided = decide_device_authorization(*state, {request, "reject", ""});
      ASSERT_FALSE(decided) << c.name;
      EXPECT_EQ(decided.error(), c.error) << c.name;
      const Status bound = bind_device_recovery_telegram(
          *state, {SecretString("1:token"), SecretString("-100"), SecretString(code())});
      ASSERT_FALSE(bound) << c.name;
      EXPECT_EQ(bound.error(), c.error) << c.name;
    }
    // Checked after both commands ran on both states: not even a challenge goes out before the
    // owner has confirmed.
    EXPECT_TRUE(service_.journal().empty()) << c.name;
  }
  EXPECT_EQ(request_status(request), "waiting_for_trusted_device");
}

// The session is free while the person answers, and read only afterwards.
TEST_F(PendingDecisions, TheVaultIsReadAfterThePromptNotDuringIt) {
  // Replaces the fixture's authenticator for this test. No prompt is set on it, so the prompt
  // stays open until finish is called.
  platform::FakeLocalAuthenticator held;
  platform::ScopedLocalAuthenticator use_held(held);
  trust_device();
  const std::string request = start_request("Waiting");
  // Starts as a failure, so the final check cannot pass unless the command has assigned its own
  // result.
  Status decided = fail("not run");
  // The command blocks until the prompt is answered, so it needs its own thread while the test
  // goes on.
  std::thread command([&] { decided = decide(request, "reject", ""); });
  // Without this wait the vault might open before the command reached its prompt, and the test
  // would prove nothing about the order.
  held.wait_for_held(1);
  // Takes the session lock while the prompt is open, so a command holding it there would hang the
  // test. A command that had read the session earlier would have found no vault and failed.
  open_trusted_vault();
  held.finish(0, kAllow);
  // Must come before decided is read, since the other thread writes it.
  command.join();
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(request_status(request), "rejected");
}

TEST_F(PendingDecisions, AConfirmedPromptStillNeedsAnOpenVisibleVault) {
  // No vault is open yet. The two commands that prompt still do so first and only then find the
  // session empty.
  EXPECT_EQ(decide("r-1", "reject", "").error(), "保险箱未解锁");
  EXPECT_EQ(bind("1:token", "-100", "123456").error(), "保险箱未解锁");
  EXPECT_EQ(list_pending_device_authorizations(state_).error(), "保险箱未解锁");
  // Two prompts for three calls: listing does not ask.
  EXPECT_EQ(authenticator_.prompts(), 2u) << "the prompt comes first";

  trust_and_open(/*ui_locked=*/true);
  EXPECT_EQ(decide("r-1", "reject", "").error(), "应用界面已锁定");
  EXPECT_EQ(bind("1:token", "-100", code()).error(), "应用界面已锁定");
  EXPECT_EQ(list_pending_device_authorizations(state_).error(), "应用界面已锁定");
  // Covers all six calls: neither a missing vault nor a locked interface lets a request reach the
  // service.
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(PendingDecisions, BindsTheRecoveryChatWithTheTrimmedTexts) {
  trust_and_open();
  // Kept in a variable because the same code is needed for the expected body below.
  const std::string totp = code();
  // All three texts are trimmed here, unlike the number of a decision; the no-break space before
  // the chat id must go as well.
  auto bound = bind(" 123456:bot-token\t", "\u00a0-1001234 ", "\n" + totp + " ");
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(targets().back(), std::string(kVaultPrefix) + "/telegram");
  // The proof comes after the token and chat id and before the code, the same pattern as in a
  // decision.
  EXPECT_EQ(body_around_proof(),
            std::make_pair(std::string(R"({"bot_token":"123456:bot-token","chat_id":"-1001234",)"),
                           R"(,"totp_code":")" + totp + R"("})"));
  const auto vault = service_.vault(kTrustAccount, kTrustVault);
  EXPECT_EQ(vault->telegram_bot_token, "123456:bot-token");
  EXPECT_EQ(vault->telegram_chat_id, "-1001234");
  EXPECT_EQ(authenticator_.last_policy(), platform::kPolicyDeviceOwner);
  EXPECT_EQ(authenticator_.last_reason(), "确认是你本人正在处理 Quillmar 新设备安全申请");

  // A wrong code is the service's refusal of this device's call.
  auto wrong = bind("1:other", "-2", service_.wrong_totp_code(kTrustAccount, kTrustVault));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "device_authorization_verification_failed");
  // Blank texts go out empty; the service refuses them.
  auto blank = bind("  ", "-2", code());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "device_authorization_rejected");
  // The two blanks are trimmed to an empty token and still sent; the command has no check of its
  // own for empty texts.
  EXPECT_EQ(body_around_proof().first, R"({"bot_token":"","chat_id":"-2",)");
  // Neither the wrong code nor the blank token replaced the binding made first.
  EXPECT_EQ(service_.vault(kTrustAccount, kTrustVault)->telegram_bot_token, "123456:bot-token");
}

}  // namespace
}  // namespace quillmar::testing
