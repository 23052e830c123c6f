#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "stand_in_program.h"

namespace quillmar::test_support {
namespace {

using Json = nlohmann::json;
using Fault = HostedSyncStandIn::Fault;
using Route = HostedSyncStandIn::Route;

constexpr char kSyncToken[] = "sync-token";
// Ids that need percent-encoding in a path.
constexpr char kAccount[] = "acct 1";
constexpr char kVault[] = "vault/1";
// %20 is the space of the account id and %2F the slash of the vault id. The slash has to stay
// encoded, since a bare one would split the id into two path segments.
constexpr char kVaultPath[] = "/api/v1/sync/vaults/acct%201/vault%2F1";
// Standard base64 of "12345678901234567890".
constexpr char kSecret[] = "MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=";
// Used for rebinding only, where a secret different from the bound one is needed.
constexpr char kOtherSecret[] = "b3HsZPQam1YqmiM4FPL1xLVc";

// Writes two lower-case hex digits per byte, so the 32 digest bytes give 64 characters. The case
// matters because the tests compare these strings exactly.
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The zero padding keeps small bytes two digits wide: 0x0a becomes "0a", where "a" alone would
    // shorten the whole hash.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For the 8 bytes of
  // "sealed-1" this is 4 * ((8 + 2) / 3) + 1 = 13, of which 12 are text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the terminating zero, so this cuts it off; otherwise it would
  // end up inside the JSON string.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The upload body as the client writes it.
std::string upload_body(std::string_view bytes, std::uint64_t generation,
                        std::optional<std::optional<std::uint64_t>> expected,
                        std::uint32_t schema = 0) {
  Json body = Json::object();
  body["ciphertext_base64"] = base64(bytes);
  // The nested optional tells three cases apart: an empty outer one leaves the key out, as the
  // backup route wants; an empty inner one writes null; a number is written as the expected
  // generation.
  if (expected) body["expected_previous_generation"] = *expected ? Json(**expected) : Json();
  body["format_version"] = 2;
  body["generation"] = generation;
  body["operation_id"] = "00000000-0000-4000-8000-000000000000";
  body["rekey"] = false;
  body["security_epoch"] = 1;
  // The hash covers the raw bytes, not their base64 text, so a change to one of the two members
  // alone makes them disagree.
  body["sha256_hash"] = hex_sha256(bytes);
  body["sync_schema"] = schema;
  body["version_tag"] = "2026-01-01T00:00:00Z";
  return body.dump();
}

// Parses the finished body, sets one string member and dumps it again. The other members stay
// valid, so a refusal can be traced to the one that changed.
std::string with_member(const std::string& body, const char* key, const std::string& value) {
  Json json = Json::parse(body);
  json[key] = value;
  return json.dump();
}

// What a test sees of an answer, detached from the HTTP client that received it.
struct Reply {
  int status = -1;  // -1: no answer
  std::string body;
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
  // error() relies on this: such a value is not an object, so it returns an empty string and the
  // comparison fails normally.
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error() const {
    const Json parsed = json();
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                          : std::string();
  }
};

// Google Test builds a new fixture object for each test, so wrong-code counts, queued faults and
// the journal do not carry over from one test to the next.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.started());
    // Generation 1 and schema 0 are the starting point that the uploads build on: an upload
    // expecting {1} matches until something else has been written.
    stand_in_.seed_vault(kAccount, kVault, "sealed-1", 1, 0, "tag-1");
    stand_in_.bind_totp_secret(kAccount, kVault, kSecret);
    tokens_ = stand_in_.issue_device_tokens(kAccount, kVault, "device-a");
  }

  // Sends one request over a client of its own, so no connection is reused after a drop or a
  // timeout. Any method other than GET and POST goes out as DELETE, and the body is ignored for
  // GET. A failed exchange returns the default Reply with status -1.
  Reply send(const std::string& method, const std::string& path, httplib::Headers headers,
             const std::string& body = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    httplib::Client client("127.0.0.1", stand_in_.port());
    // The paths are already percent-encoded; encoding them again would turn %2F into %252F and
    // name another vault.
    client.set_url_encode(false);
    // Bounds the wait for an answer. The default of 10 seconds suits normal calls, while the test
    // of held answers passes 200 ms.
    client.set_read_timeout(timeout);
    httplib::Result result = method == "GET" ? client.Get(path, headers)
                             : method == "POST"
                                 ? client.Post(path, headers, body, "application/json")
                                 : client.Delete(path, headers, body, "application/json");
    if (!result) return {};
    return {result->status, result->body};
  }

  httplib::Headers code_headers(const std::string& code) {
    return {{"x-sync-token", kSyncToken}, {"x-totp-code", code}};
  }
  // Carries the device token and no code, so these requests depend on the token alone.
  httplib::Headers device_headers(const std::string& token) {
    return {{"x-sync-token", kSyncToken}, {"x-device-sync-token", token}};
  }
  httplib::Headers backup_headers() {
    return {{"x-sync-token", kSyncToken}, {"x-backup-token", tokens_.backup_upload_token}};
  }
  // Computed anew at each call because the code depends on the current time; one stored at the
  // start of a test could expire before a later request.
  std::string code() { return HostedSyncStandIn::current_code(kSecret); }

  HostedSyncStandIn stand_in_{kSyncToken};
  HostedSyncStandIn::TokenPair tokens_;
};

// The 8-digit codes come from the RFC. The default length must give their last six digits, since
// both are the same number reduced by a power of ten: "94287082" becomes "287082".
TEST(TotpCodeTest, MatchesTheSha1VectorsOfRfc6238) {
  const std::string secret = "12345678901234567890";
  const struct {
    // The last row, 20000000000, does not fit in 32 bits, so it also checks that the time is not
    // cut short on the way.
    std::int64_t time;
    const char* code;
  } kRows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.time);
    EXPECT_EQ(totp_code_at(secret, row.time, 8), row.code);
    EXPECT_EQ(totp_code_at(secret, row.time), std::string(row.code).substr(2));
  }
}

TEST(TotpCodeTest, CurrentCodeIsTheCodeOfNowAndTheWrongOneDiffers) {
  const std::string now = HostedSyncStandIn::current_code(kSecret);
  EXPECT_EQ(now.size(), 6u);
  EXPECT_NE(HostedSyncStandIn::wrong_code(kSecret), now);
}

TEST_F(StandInTest, DownloadsInEitherModeAndUploadsAgainstTheCurrentGeneration) {
  Reply download = send("GET", kVaultPath, device_headers(tokens_.device_sync_token));
  ASSERT_EQ(download.status, 200);
  // Keys in the order of the record.
  EXPECT_EQ(download.body, R"({"ciphertext_base64":")" + base64("sealed-1") +
                               R"(","sha256_hash":")" + hex_sha256("sealed-1") +
                               R"(","size_bytes":8,"version_tag":"tag-1","updated_at":")" +
                               stand_in_.current(kAccount, kVault)->updated_at + R"("})");
  EXPECT_EQ(send("GET", kVaultPath, code_headers(code())).status, 200);

  // Expects generation 1, which is the seeded one, so the upload is accepted and the copy moves to
  // generation 2.
  Reply upload = send("POST", kVaultPath, code_headers(code()), upload_body("sealed-2", 2, {1}));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const Json vault = upload.json()["vault"];
  EXPECT_EQ(vault["sha256_hash"], hex_sha256("sealed-2"));
  EXPECT_EQ(vault["size_bytes"], 8);
  EXPECT_EQ(vault["version_tag"], "2026-01-01T00:00:00Z");

  // The copy moved on: the same expectation is now a conflict.
  Reply stale = send("POST", kVaultPath, code_headers(code()), upload_body("sealed-3", 3, {1}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "sync_conflict");
  // A refused upload must leave the stored bytes alone, which the status by itself would not show.
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "sealed-2");

  // Null skips the check.
  Reply unknown = send("POST", kVaultPath, code_headers(code()),
                       upload_body("sealed-3", 3, std::optional<std::uint64_t>()));
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  // The copy goes from generation 2 to 3, although the upload did not say what it expected to
  // replace.
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->generation, 3u);
}

TEST_F(StandInTest, AnotherDeviceWritingBeforeTheUploadMakesItAConflict) {
  // Arms a write of generation 2 that happens when the next upload arrives. The upload expects 1,
  // which was true when it was sent, and so loses the race without any threads in the test.
  stand_in_.write_by_another_device_before_next_upload(kAccount, kVault, "theirs", 2);
  Reply upload = send("POST", kVaultPath, code_headers(code()), upload_body("mine", 2, {1}));
  EXPECT_EQ(upload.status, 409);
  EXPECT_EQ(upload.error(), "sync_conflict");
  // The other device's bytes have to survive; the retry below then expects generation 2 and gets
  // through.
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "theirs");
  // Only once.
  EXPECT_EQ(send("POST", kVaultPath, code_headers(code()), upload_body("mine", 3, {2})).status,
            200);
}

TEST_F(StandInTest, RefusesUploadsAsTheServiceDoes) {
  const std::string frozen_vault = "/api/v1/sync/vaults/acct%201/frozen";
  stand_in_.seed_vault(kAccount, "frozen", "x", 1);
  stand_in_.bind_totp_secret(kAccount, "frozen", kSecret);
  // Freezing a second vault keeps this state away from the main one, which would otherwise answer
  // 423 in the checks that follow.
  stand_in_.set_writes_frozen(kAccount, "frozen", true);
  stand_in_.set_rollout_enabled(kAccount, kVault, false);

  Reply frozen = send("POST", frozen_vault, code_headers(code()), upload_body("y", 2, {1}));
  EXPECT_EQ(frozen.status, 423);
  EXPECT_EQ(frozen.error(), "sync_write_frozen");

  // The body claims schema 1 while the rollout is off for this vault. The expected generation is
  // right, so the schema is the reason for the 426.
  Reply rollout = send("POST", kVaultPath, code_headers(code()), upload_body("y", 2, {1}, 1));
  EXPECT_EQ(rollout.status, 426);
  EXPECT_EQ(rollout.error(), "sync_schema_v1_rollout_not_enabled");

  // Set after the rollout check on purpose: from here on the vault is at schema 1, and an upload
  // with schema 0 is behind it. The answer names the current schema so that the client can tell
  // what is required.
  stand_in_.set_current_schema(kAccount, kVault, 1);
  Reply schema = send("POST", std::string(kVaultPath) + "/backups", backup_headers(),
                      upload_body("y", 2, std::nullopt, 0));
  EXPECT_EQ(schema.status, 409);
  EXPECT_EQ(schema.body, R"({"error":"sync_schema_upgrade_required","current_schema":1})");

  // Bodies that are not the upload body of their route.
  const struct {
    std::string path;
    std::string body;
    const char* error;
  } kRows[] = {
      {kVaultPath, upload_body("y", 2, std::nullopt), "invalid_request"},  // key left out
      {std::string(kVaultPath) + "/backups", upload_body("y", 2, {1}, 1), "invalid_request"},
      {kVaultPath, "[]", "invalid_request"},
      {kVaultPath, with_member(upload_body("y", 2, {1}), "sha256_hash", hex_sha256("z")),
       "sha256_mismatch"},
      {kVaultPath, with_member(upload_body("y", 2, {1}), "ciphertext_base64", "eQ"),
       "invalid_request"},
  };
  // The vault is still at schema 1 with the rollout off, so some rows would also fail the schema
  // checks. Expecting 400 for them pins the order: the body is checked first. The "eQ" row is the
  // base64 of "y" without its two padding characters.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.body);
    // Each route takes its own credential. With the wrong one the request would be refused before
    // its body counts.
    const httplib::Headers headers =
        row.path == kVaultPath ? code_headers(code()) : backup_headers();
    Reply reply = send("POST", row.path, headers, row.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), row.error);
  }
  // None of the uploads above may have touched the copy.
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "sealed-1");
}

TEST_F(StandInTest, KeepsHistoryThatAlsoBecomesTheCurrentCopy) {
  const std::string backups = std::string(kVaultPath) + "/backups";
  // Backup uploads leave out the expected generation, so they replace the current copy without a
  // conflict check.
  Reply first = send("POST", backups, backup_headers(), upload_body("one", 2, std::nullopt));
  ASSERT_EQ(first.status, 200) << first.body;
  Reply second = send("POST", backups, backup_headers(), upload_body("two", 3, std::nullopt));
  ASSERT_EQ(second.status, 200);
  const Json receipt = second.json();
  EXPECT_EQ(receipt["backup"]["sha256_hash"], hex_sha256("two"));
  EXPECT_EQ(receipt["vault"]["sha256_hash"], hex_sha256("two"));
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "two");

  const Json list = send("GET", backups, backup_headers()).json()["backups"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["sha256_hash"], hex_sha256("two"));  // newest first
  // The list runs from newest to oldest, so the last of two entries is "one", the version that
  // pruning has to remove.
  const std::string oldest = list[1]["id"];

  Reply version = send("GET", backups + "/" + oldest, code_headers(code()));
  ASSERT_EQ(version.status, 200);
  EXPECT_EQ(version.json()["ciphertext_base64"], base64("one"));

  // Keeping 1 of 2 versions deletes 1. Fetching the older id afterwards proves that the right one
  // went.
  Reply pruned = send("DELETE", backups + "/old", backup_headers(), R"({"keep_latest":1})");
  EXPECT_EQ(pruned.body, R"({"deleted":1})");
  Reply gone = send("GET", backups + "/" + oldest, code_headers(code()));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "not_found");
}

TEST_F(StandInTest, AnswersNotFoundWithoutACurrentCopy) {
  // Creates the vault without any bytes. The secret is bound so that the code is accepted and the
  // 404 is about the copy, not the credential.
  stand_in_.add_vault(kAccount, "empty");
  stand_in_.bind_totp_secret(kAccount, "empty", kSecret);
  Reply reply = send("GET", "/api/v1/sync/vaults/acct%201/empty", code_headers(code()));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"not_found"})");
}

TEST_F(StandInTest, RefusesCredentialsItDidNotIssueOrThatWereRevoked) {
  // Uses the same device name as the fixture's pair, so the vault is the only difference and the
  // refusal shows that tokens are tied to it.
  const auto other_vault = stand_in_.issue_device_tokens(kAccount, "other", "device-a");
  const auto revoked = stand_in_.issue_device_tokens(kAccount, kVault, "device-r");
  // Revokes a device of its own, which leaves the fixture's tokens valid for the rows and the
  // check that still need them.
  stand_in_.revoke_device(kAccount, kVault, "device-r");
  // A credential that is sent but not accepted gives 403; a missing one, or a wrong or missing
  // sync token, gives 401. The sync token rows carry a valid device token, so nothing else can
  // cause their refusal.
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* error;
  } kRows[] = {
      {"unknown device token", device_headers("v2.device-a.0000"), 403, "verification_failed"},
      {"backup token as device token", device_headers(tokens_.backup_upload_token), 403,
       "verification_failed"},
      {"token of another vault", device_headers(other_vault.device_sync_token), 403,
       "verification_failed"},
      {"revoked device", device_headers(revoked.device_sync_token), 403, "verification_failed"},
      {"wrong code", code_headers(HostedSyncStandIn::wrong_code(kSecret)), 403,
       "verification_failed"},
      {"wrong sync token",
       {{"x-sync-token", "other"}, {"x-device-sync-token", tokens_.device_sync_token}},
       401,
       "sync_token_invalid"},
      {"no sync token",
       {{"x-device-sync-token", tokens_.device_sync_token}},
       401,
       "sync_token_invalid"},
      {"no credential", {{"x-sync-token", kSyncToken}}, 401, "verification_required"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Reply reply = send("GET", kVaultPath, row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.error(), row.error);
  }
  // A device token does not reach the routes of the other modes.
  EXPECT_EQ(
      send("GET", std::string(kVaultPath) + "/backups", device_headers(tokens_.device_sync_token))
          .status,
      401);
}

TEST_F(StandInTest, RevokesADeviceAfterTheGivenNumberOfRequests) {
  // The limit of 2 lets two requests through and refuses the third. The backup token belongs to
  // the same device, so it stops working as well.
  stand_in_.revoke_device_after(kAccount, kVault, "device-a", 2);
  const auto headers = device_headers(tokens_.device_sync_token);
  EXPECT_EQ(send("GET", kVaultPath, headers).status, 200);
  EXPECT_EQ(send("GET", kVaultPath, headers).status, 200);
  EXPECT_EQ(send("GET", kVaultPath, headers).status, 403);
  EXPECT_EQ(send("POST", std::string(kVaultPath) + "/backups", backup_headers(),
                 upload_body("x", 2, std::nullopt))
                .status,
            403);
}

TEST_F(StandInTest, LimitsWrongCodesPerAccountOnEveryCodeRoute) {
  // This vault has no secret bound here, yet a wrong code sent to it still counts against the
  // account.
  stand_in_.add_vault(kAccount, "second");
  const std::string wrong = HostedSyncStandIn::wrong_code(kSecret);
  const std::string list = "/api/v1/sync/accounts/acct%201/vaults";
  // Three failures here, one on the list route and one on the second vault add up to the limit of
  // five, which shows that routes and vaults share one count per account.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("GET", kVaultPath, code_headers(wrong)).status, 403);
  }
  EXPECT_EQ(send("GET", list, {{"x-totp-code", wrong}}).status, 403);
  EXPECT_EQ(send("POST", "/api/v1/sync/vaults/acct%201/second/device-sync-credential",
                 code_headers(wrong))
                .status,
            403);
  // Five wrong codes: now even the right one is refused, on each route.
  EXPECT_EQ(send("GET", kVaultPath, code_headers(code())).status, 429);
  // The list route takes a code without a sync token, and it is locked along with the others.
  Reply listed = send("GET", list, {{"x-totp-code", code()}});
  EXPECT_EQ(listed.status, 429);
  EXPECT_EQ(listed.error(), "rate_limited");
  // Tokens are not codes.
  EXPECT_EQ(send("GET", kVaultPath, device_headers(tokens_.device_sync_token)).status, 200);
  // Another account counts apart.
  stand_in_.seed_vault("acct-2", "v", "x", 1);
  // The same secret is bound on purpose: if failures were counted per secret, this account would
  // be locked too.
  stand_in_.bind_totp_secret("acct-2", "v", kSecret);
  EXPECT_EQ(send("GET", "/api/v1/sync/vaults/acct-2/v", code_headers(code())).status, 200);

  // Lifts the lock without waiting, after which the right code works again.
  stand_in_.clear_code_failures(kAccount);
  EXPECT_EQ(send("GET", kVaultPath, code_headers(code())).status, 200);
}

TEST_F(StandInTest, ListsTheAccountsVaultsInCreationOrder) {
  // In alphabetical order "b-vault" would come before "vault/1", so the order checked below can
  // only be that of creation.
  stand_in_.seed_vault(kAccount, "b-vault", "b", 1, 0, "tag-b");
  stand_in_.add_vault(kAccount, "no-copy-yet");
  stand_in_.seed_vault("acct-2", "elsewhere", "c", 1);
  Reply reply = send("GET", "/api/v1/sync/accounts/acct%201/vaults", {{"x-totp-code", code()}});
  ASSERT_EQ(reply.status, 200);
  const Json vaults = reply.json()["vaults"];
  // Four vaults exist by now, but the one without a copy and the one of the other account are left
  // out.
  ASSERT_EQ(vaults.size(), 2u);
  EXPECT_EQ(vaults[0]["vault_id"], kVault);
  EXPECT_EQ(vaults[1]["vault_id"], "b-vault");
  EXPECT_EQ(vaults[1]["account_id"], kAccount);
  EXPECT_EQ(vaults[1]["size_bytes"], 1);
  EXPECT_EQ(vaults[1]["version_tag"], "tag-b");
}

TEST_F(StandInTest, RebindingNeedsACodeOfTheBoundSecret) {
  const std::string totp = std::string(kVaultPath) + "/totp";
  // Builds a body that proves knowledge of the new secret by a code made from it. Whether the
  // caller also holds the secret bound so far is shown by the header, which this body does not
  // cover.
  const auto bind_body = [](const char* secret) {
    return Json{{"totp_code", HostedSyncStandIn::current_code(secret)},
                {"totp_secret_base64", secret}}
        .dump();
  };
  const httplib::Headers sync_only = {{"x-sync-token", kSyncToken}};

  // The body is valid for the new secret, but without a code of the bound one it must not replace
  // it.
  Reply refused = send("POST", totp, sync_only, bind_body(kOtherSecret));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "totp_already_bound");
  Reply wrong_proof = send("POST", totp, code_headers(HostedSyncStandIn::wrong_code(kSecret)),
                           bind_body(kOtherSecret));
  EXPECT_EQ(wrong_proof.status, 403);
  // Checked after both refusals, so neither a missing nor a wrong proof may have changed the
  // binding.
  EXPECT_EQ(stand_in_.bound_totp_secret(kAccount, kVault), kSecret);

  // The bound secret itself may be bound again: its code is the proof.
  EXPECT_EQ(send("POST", totp, sync_only, bind_body(kSecret)).status, 200);

  // The code header belongs to the old secret and the body to the new one; both together allow the
  // change.
  Reply rebound = send("POST", totp, code_headers(code()), bind_body(kOtherSecret));
  ASSERT_EQ(rebound.status, 200) << rebound.body;
  EXPECT_EQ(stand_in_.bound_totp_secret(kAccount, kVault), kOtherSecret);
  const Json pair = rebound.json();
  // Binding issues a token pair by itself, under the fixed device name "authenticator" that
  // appears as the second part of the token.
  EXPECT_TRUE(pair["device_sync_token"].get<std::string>().starts_with("v2.authenticator."));
  EXPECT_TRUE(pair["backup_upload_token"].get<std::string>().starts_with("v2.authenticator."));
  // The issued tokens work.
  EXPECT_EQ(send("GET", kVaultPath, device_headers(pair["device_sync_token"])).status, 200);

  // A fresh vault binds with the new secret's code alone.
  Reply fresh =
      send("POST", "/api/v1/sync/vaults/acct%201/fresh/totp", sync_only, bind_body(kSecret));
  EXPECT_EQ(fresh.status, 200);
}

TEST_F(StandInTest, FaultsFireOnceEach) {
  // Faults queue up per route and are used in the order they were added: first the 503, then the
  // duplicate key.
  stand_in_.add_fault(Route::kGetVault, HostedSyncStandIn::status_fault(503, "down"));
  stand_in_.add_fault(Route::kGetVault, HostedSyncStandIn::shape_fault(Fault::Kind::kDuplicateKey));
  const auto headers = device_headers(tokens_.device_sync_token);
  Reply down = send("GET", kVaultPath, headers);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "down");
  // A shape fault waits for a 2xx answer.
  EXPECT_EQ(send("GET", kVaultPath, device_headers("v2.x.y")).status, 403);
  Reply duplicate = send("GET", kVaultPath, headers);
  // Compares the raw text, because a parsed object keeps one value per key and would hide the
  // repeated one.
  EXPECT_TRUE(duplicate.body.ends_with(",\"ciphertext_base64\":\"" + base64("sealed-1") + "\"}"))
      << duplicate.body;
  // Both faults are used up, so the third accepted request gets the ordinary answer.
  Reply plain = send("GET", kVaultPath, headers);
  EXPECT_TRUE(plain.json().is_object());
  EXPECT_EQ(plain.json()["size_bytes"], 8);
}

TEST_F(StandInTest, ShapeFaultsBendTheAnswer) {
  const std::string backups = std::string(kVaultPath) + "/backups";
  // Sends the same upload each time, so whatever differs between the answers comes from the fault
  // queued just before.
  const auto post = [&] {
    return send("POST", backups, backup_headers(), upload_body("abc", 2, std::nullopt));
  };
  stand_in_.add_fault(Route::kPostBackup,
                      HostedSyncStandIn::shape_fault(Fault::Kind::kSizeAsFloat));
  // Searches the text because a parsed 3.0 compares equal to 3 and would not show the float.
  EXPECT_NE(post().body.find("\"size_bytes\":3.0"), std::string::npos);

  stand_in_.add_fault(Route::kPostBackup,
                      HostedSyncStandIn::shape_fault(Fault::Kind::kUppercaseHash));
  Json upper = post().json();
  // This is the SHA-256 of "abc" in upper case, spelled out because hex_sha256 writes lower case.
  EXPECT_EQ(upper["backup"]["sha256_hash"],
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

  stand_in_.add_fault(Route::kPostBackup,
                      HostedSyncStandIn::shape_fault(Fault::Kind::kStaleVaultReceipt));
  // Only the vault half of the receipt is stale; the backup half still matches the upload. The
  // next case swaps the two.
  Json stale = post().json();
  EXPECT_EQ(stale["backup"]["sha256_hash"], hex_sha256("abc"));
  EXPECT_NE(stale["vault"]["sha256_hash"], hex_sha256("abc"));

  stand_in_.add_fault(Route::kPostBackup,
                      HostedSyncStandIn::shape_fault(Fault::Kind::kStaleBackupReceipt));
  Json stale_backup = post().json();
  EXPECT_NE(stale_backup["backup"]["sha256_hash"], hex_sha256("abc"));
  EXPECT_EQ(stale_backup["vault"]["sha256_hash"], hex_sha256("abc"));

  stand_in_.add_fault(Route::kPostBackup,
                      HostedSyncStandIn::shape_fault(Fault::Kind::kMissingVaultReceipt));
  Json missing = post().json();
  EXPECT_TRUE(missing.contains("backup"));
  EXPECT_FALSE(missing.contains("vault"));
}

TEST_F(StandInTest, DropsTheConnectionWithoutServing) {
  // A drop acts before the request is served, so the stored copy stays as it was and the same
  // upload, still expecting generation 1, succeeds afterwards.
  stand_in_.add_fault(Route::kPostVault, HostedSyncStandIn::drop_fault());
  Reply dropped = send("POST", kVaultPath, code_headers(code()), upload_body("new", 2, {1}));
  EXPECT_EQ(dropped.status, -1);
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "sealed-1");
  EXPECT_EQ(send("POST", kVaultPath, code_headers(code()), upload_body("new", 2, {1})).status, 200);
}

TEST_F(StandInTest, HoldsAnAnswerPastTheClientsDeadlineAfterServing) {
  // The opposite of a drop: the upload is stored first and only its answer is held back. The
  // client sees -1 in both cases, so the stored bytes are what tells them apart.
  stand_in_.add_fault(Route::kPostVault, HostedSyncStandIn::hold_fault(std::chrono::minutes(5)));
  Reply held = send("POST", kVaultPath, code_headers(code()), upload_body("new", 2, {1}),
                    std::chrono::milliseconds(200));
  EXPECT_EQ(held.status, -1);
  EXPECT_EQ(stand_in_.current(kAccount, kVault)->bytes, "new");
  // The journal saw it; the stand-in's end releases the held answer.
  const auto requests = stand_in_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "POST");
}

TEST_F(StandInTest, RefusesConnectionsWhileOfflineAndKeepsItsStateAndPort) {
  // Read before going offline, to compare with the port after the return.
  const int port = stand_in_.port();
  ASSERT_TRUE(stand_in_.set_offline(true));
  ASSERT_TRUE(stand_in_.set_offline(true)) << "going offline twice is harmless";
  // Uses a client directly because send() reduces every failure to -1, and this test needs the
  // kind: a refused connection, not a timeout.
  httplib::Client client("127.0.0.1", port);
  auto refused = client.Get(kVaultPath, device_headers(tokens_.device_sync_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::Connection);

  ASSERT_TRUE(stand_in_.set_offline(false));
  EXPECT_EQ(stand_in_.port(), port);
  Reply served = send("GET", kVaultPath, device_headers(tokens_.device_sync_token));
  EXPECT_EQ(served.status, 200);
  // The seeded copy and the issued token both outlive the offline period.
  EXPECT_EQ(Json::parse(served.body)["ciphertext_base64"], base64("sealed-1"));
}

TEST_F(StandInTest, NoOtherProgramTakesItsPortWhileOffline) {
  const int port = stand_in_.port();
  ASSERT_TRUE(stand_in_.set_offline(true));
  // Another program binding the port meanwhile: a driver given it, or a server with SO_REUSEADDR.
  for (const bool reuse_address : {false, true}) {
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    const int yes = 1;
    // Tried both ways because SO_REUSEADDR can let a bind succeed where a plain one fails,
    // depending on how the port is held.
    if (reuse_address) setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must be in network byte order, or the bind would try a different port and
    // prove nothing.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "the port was free while offline (SO_REUSEADDR " << reuse_address << ")";
    // Closed in each pass, so that this socket cannot be the reason why the next bind fails.
    close(other);
  }
  ASSERT_TRUE(stand_in_.set_offline(false));
  Reply served = send("GET", kVaultPath, device_headers(tokens_.device_sync_token));
  EXPECT_EQ(served.status, 200);
  // A second round shows that coming back online leaves the port in a state where it can be held
  // and released again.
  ASSERT_TRUE(stand_in_.set_offline(true)) << "the port can be held again";
  ASSERT_TRUE(stand_in_.set_offline(false));
  EXPECT_EQ(send("GET", kVaultPath, device_headers(tokens_.device_sync_token)).status, 200);
}

TEST_F(StandInTest, KnowsOnlyTheServicesRoutes) {
  // An unknown path gives 404, while a known path with a method it does not take gives 405. The
  // last row has a broken percent escape, as %2 lacks its second digit.
  const struct {
    const char* method;
    std::string path;
    int status;
  } kRows[] = {
      {"GET", "/v1/sync/vaults/acct%201/vault%2F1", 404},
      {"GET", std::string(kVaultPath) + "/totp", 405},
      {"DELETE", kVaultPath, 405},
      {"DELETE", std::string(kVaultPath) + "/backups/older", 404},
      {"GET", std::string(kVaultPath) + "/history", 404},
      {"GET", "/api/v1/sync/vaults/acct%201/vault/1", 404},  // a slash is a segment break
      {"GET", "/api/v1/sync/vaults/acct%2/x", 404},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.path);
    // The code is right in each request, so the status is about the route and not the credential.
    EXPECT_EQ(send(row.method, row.path, code_headers(code())).status, row.status);
  }
}

// The program: ports on stdout, the control path, the end when stdin closes.
TEST(StandInProgramTest, ServesAndTakesControlUntilStdinCloses) {
  // The path of the program comes in as a macro from the build. It runs as its own process and is
  // reached only through its two ports and its stdin.
  StandInProgram program(QUILLMAR_STAND_IN_PROGRAM);
  ASSERT_TRUE(program.started());
  const int service_port = program.service_port();
  const int control_port = program.control_port();

  httplib::Client control("127.0.0.1", control_port);
  // For control calls that must succeed: it records a failure for any status but 200 and returns
  // the parsed answer, or null JSON if none came. The calls that expect 400 therefore use the
  // client directly.
  const auto post = [&](const char* path, const Json& body) {
    auto result = control.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(result);
    EXPECT_EQ(result ? result->status : -1, 200) << path;
    return result ? Json::parse(result->body, nullptr, false) : Json();
  };
  // Has to equal the x-sync-token header used on the service port below.
  post("/sync-token", {{"sync_token", "window-token"}});
  post("/vaults", {{"account_id", "a"},
                   {"vault_id", "v"},
                   {"ciphertext_base64", base64("sealed")},
                   {"generation", 4},
                   {"totp_secret_base64", kSecret}});
  const Json pair =
      post("/device-tokens", {{"account_id", "a"}, {"vault_id", "v"}, {"device_id", "d1"}});
  EXPECT_TRUE(pair["device_sync_token"].get<std::string>().starts_with("v2.d1."));
  // Queued for one request, so the first download gets 502 and the second one the vault.
  post("/faults", {{"route", "get_vault"}, {"kind", "status"}, {"status", 502}, {"body", "{}"}});
  const Json codes = post("/totp-code", {{"totp_secret_base64", kSecret}});
  EXPECT_EQ(codes["code"], HostedSyncStandIn::current_code(kSecret));
  auto refused =
      control.Post("/faults", R"({"route":"nowhere","kind":"drop"})", "application/json");
  // The route name is unknown; the 400 shows that the program answers bad control input and keeps
  // running.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  httplib::Client service("127.0.0.1", service_port);
  const httplib::Headers headers = {{"x-sync-token", "window-token"},
                                    {"x-device-sync-token", pair["device_sync_token"]}};
  auto faulted = service.Get("/api/v1/sync/vaults/a/v", headers);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 502);
  auto served = service.Get("/api/v1/sync/vaults/a/v", headers);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(Json::parse(served->body)["ciphertext_base64"], base64("sealed"));

  auto journal = control.Get("/journal");
  ASSERT_TRUE(journal);
  const Json entries = Json::parse(journal->body);
  // The faulted request is recorded as well as the served one, while the calls to the control port
  // are not.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["method"], "GET");
  EXPECT_EQ(entries[1]["target"], "/api/v1/sync/vaults/a/v");
  // Only the service port goes offline. The control port has to stay reachable, or the next call
  // could not bring the service back.
  post("/network", {{"offline", true}});
  EXPECT_FALSE(service.Get("/api/v1/sync/vaults/a/v", headers)) << "offline refuses connections";
  post("/network", {{"offline", false}});
  auto online = service.Get("/api/v1/sync/vaults/a/v", headers);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status, 200);
  // A string in place of a boolean is refused, and the service stays online.
  auto bad = control.Post("/network", R"({"offline":"yes"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto state = control.Get("/vault?account_id=a&vault_id=v");
  ASSERT_TRUE(state);
  // Still the generation given when the vault was created, as downloads, faults and the offline
  // period do not change it.
  EXPECT_EQ(Json::parse(state->body)["current"]["generation"], 4);

  // Ends the program and expects exit code 0, so a crash at shutdown fails the test too.
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace quillmar::test_support
