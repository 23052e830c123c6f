// A new device's request to join a vault against the remote-unlock
// stand-in: the request and its stored secret, the status queries, the
// readers of the service's answers, and what an approval leaves behind.
#include "remote_unlock/device_authorization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "common/hash.h"
#include "new_device_support.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_settings.h"
#include "storage/session_support.h"
#include "vault/login_history.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

// These are the trimmed forms. The begin test passes both with whitespace around them and expects
// exactly these in the request and in storage.
constexpr std::string_view kRequestAccount = "request-account";
constexpr std::string_view kRequestVault = "request-vault";

// Copies by length, so a zero byte inside the item would not cut the text short.
std::string item_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class DeviceAuthorization : public NewDeviceTest {
 protected:
  DeviceAuthorization() : NewDeviceTest(kRequestAccount, kRequestVault) {}

  std::string normalized_base() {
    auto url = normalize_remote_server_url(service_.base_url());
    EXPECT_TRUE(url) << url.error();
    return url ? *url : std::string();
  }

  // The raw bytes of the vault's pending item, "" when there is none.
  std::string pending_bytes(std::string_view vault_id = kRequestVault) {
    // Reads the store directly rather than through the loader, so a test sees the exact bytes. A
    // failed read also gives "", but records a test failure, which sets it apart from an item that
    // is not there.
    auto item = store_.read(device_authorization_pending_item_name(vault_id));
    EXPECT_TRUE(item);
    return item && *item ? item_text(**item) : std::string();
  }

  Result<DeviceAuthorizationStart> begin(std::string_view account = kRequestAccount,
                                         std::string_view vault = kRequestVault) {
    return begin_device_authorization("https://ignored.example/api", account, vault);
  }

  // A started request; its service-side id.
  std::string started_request() {
    auto start = begin();
    EXPECT_TRUE(start) << start.error();
    // Clears the start request from the journal, so that a test can count what follows from zero.
    service_.clear_journal();
    return start ? start->request_id : std::string();
  }

  // A pending item of the test's own making against the stand-in.
  void store_pending(std::string request_id, std::string secret) {
    ASSERT_TRUE(save_device_authorization_pending_secret({
        .request_id = std::move(request_id),
        .request_secret = SecretString(secret),
        .server_url = normalized_base(),
        .account_id = std::string(kRequestAccount),
        .vault_id = std::string(kRequestVault),
    }));
  }
};

TEST(DeviceAuthorizationItem, NameIsThePrefixAndTheHexDigestOfTheVaultId) {
  // The digest of "abc" is written out instead of computed, so a mistake in the hash function
  // can't cancel itself out as it could in the comparison below.
  EXPECT_EQ(device_authorization_pending_item_name("abc"),
            "device-authorization-pending:"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest is taken over the bytes of the id, here with a character outside ASCII.
  EXPECT_EQ(device_authorization_pending_item_name("vault ü"),
            "device-authorization-pending:" + sha256_hex(std::string_view("vault ü")));
}

TEST(DeviceAuthorizationItem, WritesCompactInTableOrderAndReadsStrictly) {
  // The quote in the secret checks the escaping: it is written as \" and must read back as the
  // same three characters.
  const DeviceAuthorizationPendingSecret secret{
      .request_id = "r-1",
      .request_secret = SecretString("s\"1"),
      .server_url = "https://unlock.example/api",
      .account_id = "a",
      .vault_id = "v",
  };
  const std::string written(secret.write_json().view());
  // Compared as text, so a change in key order or any added space fails, even where the JSON would
  // mean the same.
  EXPECT_EQ(
      written,
      R"({"request_id":"r-1","request_secret":"s\"1","server_url":"https://unlock.example/api",)"
      R"("account_id":"a","vault_id":"v"})");
  auto back = DeviceAuthorizationPendingSecret::from_json_bytes(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->request_secret.view(), "s\"1");
  EXPECT_EQ(back->server_url, "https://unlock.example/api");

  // The members without their braces, so that the cases can add keys inside the object or text
  // around it.
  const std::string full =
      R"("request_id":"r","request_secret":"s","server_url":"u","account_id":"a","vault_id":"v")";
  struct Case {
    std::string bytes;
    bool readable;
  };
  // Strict about the five known keys, lenient about the rest: an unknown key with a nested value
  // and whitespace around the object pass, while a repeated, missing or null member, text after
  // the object and empty input are refused. The second vault_id is refused rather than the last
  // one winning.
  const Case cases[] = {
      {"{" + full + R"(,"other":[1,{"x":null}]})", true},
      {" {" + full + "}\n\t", true},
      {"{" + full + R"(,"vault_id":"w"})", false},
      {R"({"request_id":"r","request_secret":"s","server_url":"u","account_id":"a"})", false},
      {R"({"request_id":"r","request_secret":null,"server_url":"u","account_id":"a","vault_id":"v"})",
       false},
      {"{" + full + "} x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(DeviceAuthorizationPendingSecret::from_json_bytes(c.bytes)),
              c.readable)
        << c.bytes;
  }
}

TEST(DeviceAuthorizationAnswers, StartAnswerIsAnObjectOrAnArrayOfFourTexts) {
  struct Case {
    std::string body;
    bool readable;
  };
  // In an object the order is free and unknown keys are skipped. In an array the place decides:
  // request id, secret, number, expiry, and exactly four of them, so three or five are refused.
  // The matching number has to be the text "42"; the bare number 42 is not converted.
  const Case cases[] = {
      {R"({"request_id":"r","request_secret":"s","matching_number":"42","expires_at":"e"})", true},
      {R"({"expires_at":"e","extra":1,"matching_number":"42","request_secret":"s","request_id":"r"})",
       true},
      {R"(["r","s","42","e"])", true},
      {R"(["r","s","42"])", false},
      {R"(["r","s","42","e","more"])", false},
      {R"({"request_id":"r","request_secret":"s","expires_at":"e"})", false},
      {R"({"request_id":"r","request_id":"r","request_secret":"s","matching_number":"42","expires_at":"e"})",
       false},
      {R"({"request_id":"r","request_secret":"s","matching_number":42,"expires_at":"e"})", false},
      {R"({"request_id":"r","request_secret":"s","matching_number":"42","expires_at":"e"}{})",
       false},
  };
  for (const Case& c : cases) {
    auto start = DeviceAuthorizationStart::from_json_bytes(c.body);
    EXPECT_EQ(static_cast<bool>(start), c.readable) << c.body;
    // The readable bodies all hold the same values, so object and array form must lead to the same
    // written answer.
    if (start) {
      std::string answer;
      start->write_json(answer);
      // Never the secret.
      EXPECT_EQ(answer, R"({"request_id":"r","matching_number":"42","expires_at":"e"})");
    }
  }
}

TEST(DeviceAuthorizationAnswers, StatusEnvelopeRules) {
  struct Case {
    std::string body;
    bool readable;
    std::string sync_token;  // when readable
  };
  // The three members that a status can't do without. Leaving out expires_at, as one case does,
  // makes the envelope unreadable.
  const std::string base =
      R"("request_id":"r","status":"waiting_for_trusted_device","expires_at":"e")";
  // A token may be missing, which reads as "", but it may not be null. Unlike the start answer,
  // the envelope is refused in array form. Repeated keys are refused for the tokens and for status
  // alike, so a later "approved" can't replace the status before it.
  const Case cases[] = {
      {"{" + base + "}", true, ""},
      {"{" + base + R"(,"device_sync_token":"v2.d.x","backup_upload_token":"v2.d.y"})", true,
       "v2.d.x"},
      {"{" + base + R"(,"unknown":{"deep":[1,2]}})", true, ""},
      {"{" + base + R"(,"device_sync_token":null})", false, ""},
      {"{" + base + R"(,"backup_upload_token":null})", false, ""},
      {"{" + base + R"(,"device_sync_token":"a","device_sync_token":"b"})", false, ""},
      {"{" + base + R"(,"status":"approved"})", false, ""},
      {R"(["r","waiting_for_trusted_device",null,null,"e",null])", false, ""},
      {R"({"request_id":"r","status":"approved"})", false, ""},
      {"{" + base + "} trailing", false, ""},
  };
  for (const Case& c : cases) {
    auto read = read_device_authorization_status_envelope(c.body);
    EXPECT_EQ(static_cast<bool>(read), c.readable) << c.body;
    // sync_token is compared for readable bodies alone; in the refused cases it is a mere
    // placeholder.
    if (read) EXPECT_EQ(read->tokens.device_sync_token, c.sync_token) << c.body;
  }
}

TEST(DeviceAuthorizationAnswers, StatusIsWrittenWithAllSixKeysAbsentOnesAsNull) {
  // handled_at may be null here, which the tokens may not. recovery_method is absent and
  // handled_at is null, and both come out as null. The token is read into the envelope's separate
  // tokens member, so it doesn't appear in the written status.
  auto read = read_device_authorization_status_envelope(
      R"({"handled_at":null,"expires_at":"e","recovery_available_at":"2030-01-03T00:00:00Z",)"
      R"("status":"cooling_down","request_id":"r","device_sync_token":"secret"})");
  ASSERT_TRUE(read) << read.error();
  std::string out;
  read->status.write_json(out);
  EXPECT_EQ(
      out, R"({"request_id":"r","status":"cooling_down","recovery_method":null,)"
           R"("recovery_available_at":"2030-01-03T00:00:00Z","expires_at":"e","handled_at":null})");
}

TEST(DeviceAuthorizationHeader, RefusesControlCharactersButATab) {
  struct Case {
    std::string secret;
    bool added;
  };
  // The bytes 0x00, 0x0A, 0x0D, 0x1B and 0x7F are refused, while the tab, 0x09, and the two bytes
  // of "ü", both above 0x7F, pass. The zero byte case gives its length of 4 because a plain
  // literal would end at the zero and turn into the acceptable "nul".
  const Case cases[] = {
      {"plain-secret", true},
      {"with\ttab", true},
      {"with\nline feed", false},
      {"with\rreturn", false},
      {std::string("nul\0", 4), false},
      {"del\x7f", false},
      {"esc\x1b", false},
      {"utf-8 ü", true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, SecretString>> headers;
    EXPECT_EQ(with_device_request_secret(headers, c.secret), c.added) << c.secret;
    // A refused secret must leave the header list untouched, not add an empty or shortened header.
    ASSERT_EQ(headers.size(), c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(headers[0].first, "x-device-request-secret");
      EXPECT_EQ(headers[0].second.view(), c.secret);
    }
  }
}

TEST_F(DeviceAuthorization, BeginSendsTheSortedBodyAndKeepsTheRequestSecretToItself) {
  auto start = begin(" \t request-account ", "\n request-vault  ");
  ASSERT_TRUE(start) << start.error();

  const auto request = service_.authorization_request(start->request_id);
  ASSERT_TRUE(request);
  std::string answer;
  start->write_json(answer);
  // The whole text is compared, so the request secret would be noticed if it were added to the
  // answer.
  EXPECT_EQ(answer, R"({"request_id":")" + request->request_id + R"(","matching_number":")" +
                        request->matching_number + R"(","expires_at":")" + request->expires_at +
                        R"("})");

  // The credential was made for this request and saved under the trimmed id.
  auto credential = load_local_device_credential(kRequestVault);
  ASSERT_TRUE(credential && *credential);
  const LocalDeviceInfo info = local_device_info();
  const auto journal = service_.journal();
  // Starting a request takes a single call; nothing is fetched before or after it.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests");
  // The keys are in alphabetical order, from account_id to vault_id, and the text is compared
  // exactly. The public key sent is the saved credential's, so the key the service would approve
  // is the one this device keeps.
  EXPECT_EQ(journal[0].body,
            R"({"account_id":"request-account","app_version":")" + info.app_version +
                R"(","device_id":")" + (*credential)->device_id + R"(","device_model":")" +
                info.device_model + R"(","device_name":")" + info.device_name +
                R"(","device_public_key":")" + (*credential)->device_public_key +
                R"(","platform":")" + info.platform + R"(","vault_id":"request-vault"})");
  // Apart from what HTTP needs, Content-Type is the sole header. There is no request secret to
  // send yet, as the service hands it out in this answer.
  EXPECT_EQ(client_test::extra_header_names(journal[0].headers),
            std::vector<std::string>{"Content-Type: application/json"});

  // The stored item keeps its own fixed order, not the alphabetical one of the request. It holds
  // the secret and the normalized address, which the later status queries rely on.
  EXPECT_EQ(pending_bytes(), R"({"request_id":")" + request->request_id +
                                 R"(","request_secret":")" + request->request_secret +
                                 R"(","server_url":")" + normalized_base() +
                                 R"(","account_id":"request-account","vault_id":"request-vault"})");
}

TEST_F(DeviceAuthorization, BeginSendsAStoredCredentialUnderTheCurrentName) {
  LocalDeviceCredential stored = generate_local_device_credential();
  // The outdated name is the one thing expected to change. A new id or key here would make the
  // service see a different device.
  stored.device_name = "An old name";
  ASSERT_TRUE(save_local_device_credential(kRequestVault, stored));
  ASSERT_TRUE(begin());
  const auto requests = service_.authorization_requests(kRequestAccount, kRequestVault);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].device.device_id, stored.device_id);
  EXPECT_EQ(requests[0].device.device_public_key, stored.device_public_key);
  auto saved = load_local_device_credential(kRequestVault);
  ASSERT_TRUE(saved && *saved);
  // The current name is saved as well as sent, so the local copy agrees with what the service was
  // told.
  EXPECT_EQ((*saved)->device_name, local_device_info().device_name);
}

TEST_F(DeviceAuthorization, AFailedBeginLeavesNoCredentialAndNoItem) {
  using Service = RemoteUnlockStandIn;
  struct Case {
    RemoteUnlockStandIn::Fault fault;
    std::string error;
  };
  // Complete but for matching_number, so it fails in the reading and not through its status.
  const std::string no_number = R"({"request_id":"r","request_secret":"s","expires_at":"e"})";
  // Three kinds of failure: a dropped connection is unavailable, an error status is rejected
  // whatever its body says, and a success with an unreadable body is invalid. 201 counts as
  // success too: "not json" under it gives invalid, not rejected. The last body is a good array
  // followed by text.
  const Case cases[] = {
      {Service::drop_fault(), "device_authorization_unavailable"},
      {Service::status_fault(503, R"({"error":"down"})"), "device_authorization_rejected"},
      {Service::status_fault(404, R"({"error":"vault_not_found"})"),
       "device_authorization_rejected"},
      {Service::status_fault(409, "{}"), "device_authorization_rejected"},
      {Service::status_fault(200, no_number), "device_authorization_invalid"},
      {Service::status_fault(201, "not json"), "device_authorization_invalid"},
      {Service::status_fault(200, R"(["r","s","42","e"] x)"), "device_authorization_invalid"},
  };
  std::vector<std::string> device_ids;
  for (const Case& c : cases) {
    service_.add_fault(RemoteUnlockStandIn::Route::kStartRequest, c.fault);
    service_.clear_journal();
    auto start = begin();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), c.error);
    auto credential = load_local_device_credential(kRequestVault);
    ASSERT_TRUE(credential);
    // The store was empty before the try and must be empty after it, so a credential made for a
    // failed request is not left behind.
    EXPECT_FALSE(*credential) << c.error;
    EXPECT_EQ(pending_bytes(), "") << c.error;
    // Each try made a fresh key pair and id.
    const auto journal = service_.journal();
    // A dropped connection may leave no journal entry, so the first element is taken only if there
    // is one.
    if (!journal.empty()) {
      auto body = nlohmann::json::parse(journal[0].body);
      device_ids.push_back(body["device_id"]);
    }
  }
  // std::unique finds neighbouring duplicates only, hence the sort. It returns the end when there
  // were none, which means no id was used for two tries.
  std::sort(device_ids.begin(), device_ids.end());
  EXPECT_EQ(std::unique(device_ids.begin(), device_ids.end()), device_ids.end());
}

TEST_F(DeviceAuthorization, BeginTakesAnArrayAnswerAndReplacesAnEarlierItem) {
  // Leaves a first item in place, so that the second request has something to replace.
  ASSERT_TRUE(begin());
  service_.add_fault(RemoteUnlockStandIn::Route::kStartRequest,
                     RemoteUnlockStandIn::status_fault(200, R"(["r-2","s-2","17","e-2"])"));
  auto start = begin();
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->matching_number, "17");
  auto pending = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_TRUE(pending) << pending.error();
  // The item name depends on the vault alone, so a vault has one pending request at a time, and
  // the status queries follow the newest.
  EXPECT_EQ(pending->request_id, "r-2");
  EXPECT_EQ(pending->request_secret.view(), "s-2");
}

TEST_F(DeviceAuthorization, AnItemThatCannotBeWrittenLeavesTheCredentialSaved) {
  // The credential's key is written first; the item's write is the next one.
  LocalDeviceCredential stored = generate_local_device_credential();
  ASSERT_TRUE(save_local_device_credential(kRequestVault, stored));
  // Passes everything on to the real store except writes under the pending item's prefix. The
  // credential's key can still be written, so the failure hits the later step alone.
  struct FailItemWrites final : platform::SecureStore {
    explicit FailItemWrites(platform::SecureStore& inner) : inner(inner) {}
    Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
      return inner.read(key);
    }
    Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
      if (key.starts_with("device-authorization-pending:")) return Err{-25308};
      return inner.write(key, value);
    }
    Result<void, int> remove(std::string_view key) override { return inner.remove(key); }
    platform::SecureStore& inner;
  } failing(store_);
  // Stays in force to the end of the test, so the load below also goes through the wrapper, whose
  // read() hands on to store_.
  platform::ScopedSecureStore use_failing(failing);
  auto start = begin();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "device_authorization_secure_store_failed");
  auto saved = load_local_device_credential(kRequestVault);
  ASSERT_TRUE(saved && *saved);
  // The same id as before: the failed item write neither removes the credential nor puts a new one
  // in its place.
  EXPECT_EQ((*saved)->device_id, stored.device_id);
}

TEST_F(DeviceAuthorization, TheItemLoadsOrAnswersItsTwoErrors) {
  auto missing = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "device_authorization_request_not_found");

  const std::string name = device_authorization_pending_item_name(kRequestVault);
  // An item that is there but lacks members is a storage failure, not a missing request; the first
  // error above is kept for no item at all.
  ASSERT_TRUE(secure_store_write(name, client_test::bytes_of(R"({"request_id":"r"})")));
  auto broken = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "device_authorization_secure_store_failed");

  store_pending("r-1", "s-1");
  // The item just stored is good, so the error comes from the read alone. It gets the same text as
  // a broken item, without the store's code.
  store_.fail_next(-25293);
  auto unreadable = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "device_authorization_secure_store_failed");

  ASSERT_TRUE(delete_device_authorization_pending_secret(kRequestVault));
  // Deleting an item that is already gone succeeds, so a cleanup can be repeated.
  EXPECT_TRUE(delete_device_authorization_pending_secret(kRequestVault));
  store_.fail_next(-25293);
  auto refused = delete_device_authorization_pending_secret(kRequestVault);
  ASSERT_FALSE(refused);
  // Unlike loading, a failed delete carries the store's code in its text.
  EXPECT_EQ(refused.error(), "keychain_delete_failed:-25293");
}

TEST_F(DeviceAuthorization, StatusWithoutARequestAsksNobody) {
  auto status = device_authorization_status(kRequestVault);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "device_authorization_request_not_found");
  // The stored item holds the address, the id and the secret, so without one the query must end
  // before any connection is made.
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(DeviceAuthorization, AWaitingStatusCarriesTheSecretAndChangesNothing) {
  const std::string id = started_request();
  // The vault id is trimmed here as in begin(), or the lookup would go to an item of another name.
  auto status = device_authorization_status("  request-vault\t");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "waiting_for_trusted_device");
  EXPECT_EQ(status->request_id, id);
  EXPECT_FALSE(status->recovery_method);
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests/" + id + "/status");
  // The secret from the stored item is sent as a header; the path holds the request id and the
  // query has no other place for it.
  EXPECT_EQ(journal[0].headers.find("x-device-request-secret")->second,
            service_.authorization_request(id)->request_secret);
  // Waiting is not an ending, so the item has to stay for the next query.
  EXPECT_NE(pending_bytes(), "");
}

TEST_F(DeviceAuthorization, RequestIdsFromTheServiceAreEncodedInThePath) {
  struct Case {
    std::string request_id;
    std::string target;
  };
  // The id has to remain a single path segment: "a/b c" becomes a%2Fb%20c, and the dots of ".."
  // are encoded so that they can't be taken for a step up. "?" and "#" would otherwise cut the
  // path short. The spaces around " padded " are kept and encoded, whereas those around a vault id
  // are trimmed.
  const Case cases[] = {
      {"a/b c", "/api/v1/device-authorization/requests/a%2Fb%20c/status"},
      {"..", "/api/v1/device-authorization/requests/%2E%2E/status"},
      {"x?y#z", "/api/v1/device-authorization/requests/x%3Fy%23z/status"},
      {" padded ", "/api/v1/device-authorization/requests/%20padded%20/status"},
  };
  for (const Case& c : cases) {
    store_pending(c.request_id, "s");
    service_.clear_journal();
    auto status = device_authorization_status(kRequestVault);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "device_authorization_status_rejected");
    const auto journal = service_.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].target, c.target);
  }
}

TEST_F(DeviceAuthorization, AFailedStatusQueryKeepsTheItem) {
  using Service = RemoteUnlockStandIn;
  struct Case {
    RemoteUnlockStandIn::Fault fault;
    std::string error;
  };
  // Even 410 leaves the item alone, because a request is ended by the status text in a readable
  // envelope and not by an HTTP status. The last case says "approved" but has a null token, so the
  // envelope is unreadable and the approval is not acted on.
  const Case cases[] = {
      {Service::drop_fault(), "device_authorization_unavailable"},
      {Service::status_fault(401, R"({"error":"request_secret_invalid"})"),
       "device_authorization_status_rejected"},
      {Service::status_fault(410, "{}"), "device_authorization_status_rejected"},
      {Service::status_fault(503, "{}"), "device_authorization_status_rejected"},
      {Service::status_fault(200, "[]"), "device_authorization_invalid"},
      {Service::status_fault(200, envelope("approved", R"(,"device_sync_token":null)")),
       "device_authorization_invalid"},
  };
  started_request();
  // The exact bytes are compared after each failure, so rewriting the item would be noticed as
  // well as deleting it.
  const std::string before = pending_bytes();
  for (const Case& c : cases) {
    service_.add_fault(RemoteUnlockStandIn::Route::kRequestStatus, c.fault);
    auto status = device_authorization_status(kRequestVault);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(pending_bytes(), before) << c.error;
  }
  EXPECT_FALSE(tokens_stored());
}

TEST_F(DeviceAuthorization, ASecretWithALineFeedIsNeverSent) {
  // With the line feed sent as it is, the rest of the text would become a header of its own. The
  // query is given up before connecting and reported as unavailable.
  store_pending("r-1", "secret\nx-other: injected");
  auto status = device_authorization_status(kRequestVault);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "device_authorization_unavailable");
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(DeviceAuthorization, OnlyTheExactEndingsChangeLocalState) {
  struct Case {
    std::string status;
    bool item_kept;
  };
  // The comparison is exact: "Approved" with a capital and "approved " with a space are unknown
  // states like "something_new", which are reported but change nothing. The true "approved" is
  // left out, since it needs tokens and has its own tests.
  const Case cases[] = {
      {"Approved", true},      {"approved ", true},
      {"cooling_down", true},  {"waiting_for_telegram", true},
      {"something_new", true}, {"rejected", false},
      {"expired", false},
  };
  for (const Case& c : cases) {
    // A new request for each case, because the endings delete the item that a query needs.
    started_request();
    service_.add_fault(RemoteUnlockStandIn::Route::kRequestStatus,
                       RemoteUnlockStandIn::status_fault(200, envelope(c.status)));
    auto status = device_authorization_status(kRequestVault);
    ASSERT_TRUE(status) << c.status << ": " << status.error();
    // The service's text is handed on unchanged, even when it is not a known state.
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(pending_bytes() != "", c.item_kept) << c.status;
  }
  EXPECT_FALSE(tokens_stored());
}

TEST_F(DeviceAuthorization, TheServiceEndingARequestDeletesTheItem) {
  const std::string rejected = started_request();
  ASSERT_TRUE(service_.decide_authorization_request(rejected, false));
  auto status = device_authorization_status(kRequestVault);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "rejected");
  EXPECT_TRUE(status->handled_at);
  EXPECT_EQ(pending_bytes(), "");

  const std::string expired = started_request();
  service_.expire_authorization_request(expired);
  status = device_authorization_status(kRequestVault);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "expired");
  EXPECT_EQ(pending_bytes(), "");
  // The credential stays for the next request.
  auto credential = load_local_device_credential(kRequestVault);
  // Only the request is over. The key pair is kept, so the next begin() sends the same device id
  // and key.
  EXPECT_TRUE(credential && *credential);
}

TEST_F(DeviceAuthorization, ApprovalStoresTheTokensMarksThePromptAndForgetsTheRequest) {
  const std::string id = started_request();
  ASSERT_TRUE(service_.decide_authorization_request(id, true));
  auto status = device_authorization_status(kRequestVault);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "approved");

  auto credential = load_local_device_credential(kRequestVault);
  ASSERT_TRUE(credential && *credential);
  auto tokens = load_device_sync_credentials(kRequestVault);
  ASSERT_TRUE(tokens && *tokens);
  // The token names the device it was issued for, so this ties it to the credential the request
  // was made with.
  EXPECT_TRUE((*tokens)->device_sync_token.starts_with("v2." + (*credential)->device_id + "."));
  auto state = load_device_sync_state(kRequestVault);
  ASSERT_TRUE(state && *state);
  // Built from the defaults and compared as a whole, so a field set beyond these would fail the
  // test. The approval stores a prompt for the user; automatic stays at its default and is not
  // switched on here.
  LocalDeviceSyncState expected;
  expected.vault_id = std::string(kRequestVault);
  expected.server_url = normalized_base();
  expected.account_id = std::string(kRequestAccount);
  expected.status = "automatic_enable_prompt";
  expected.automatic_enable_prompt = true;
  EXPECT_EQ(**state, expected);
  EXPECT_EQ(pending_bytes(), "");
}

TEST_F(DeviceAuthorization, ApprovalWithoutTokensKeepsTheItemUntilTheyCome) {
  const std::string id = started_request();
  // Approved, but with neither token in the envelope.
  service_.add_fault(RemoteUnlockStandIn::Route::kRequestStatus,
                     RemoteUnlockStandIn::status_fault(200, envelope("approved")));
  auto status = device_authorization_status(kRequestVault);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "device_sync_credential_response_invalid");
  // Had the item been deleted at this point, the secret would be gone and the tokens could no
  // longer be asked for.
  EXPECT_NE(pending_bytes(), "");
  EXPECT_FALSE(tokens_stored());
  auto state = load_device_sync_state(kRequestVault);
  // Loading works and finds nothing: without tokens the enable prompt is not marked either.
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);

  ASSERT_TRUE(service_.decide_authorization_request(id, true));
  status = device_authorization_status(kRequestVault);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(tokens_stored());
  EXPECT_EQ(pending_bytes(), "");
}

TEST_F(DeviceAuthorization, ApprovalLeavesAStateTheUserSwitchedOffAlone) {
  LocalDeviceSyncState off;
  // The address and account differ from those of the request, so any overwriting by the approval
  // would show.
  off.vault_id = std::string(kRequestVault);
  off.server_url = "https://sync.example/api";
  off.account_id = "someone";
  off.status = "idle";
  off.automatic_user_disabled = true;
  ASSERT_TRUE(store_device_sync_state(off));
  const std::string id = started_request();
  ASSERT_TRUE(service_.decide_authorization_request(id, true));
  ASSERT_TRUE(device_authorization_status(kRequestVault));
  auto state = load_device_sync_state(kRequestVault);
  ASSERT_TRUE(state && *state);
  // The user's choice stands: there is no prompt, and even the old address and account stay. The
  // tokens are stored all the same and the request is finished.
  EXPECT_EQ(**state, off);
  EXPECT_TRUE(tokens_stored());
  EXPECT_EQ(pending_bytes(), "");
}

TEST_F(DeviceAuthorization, ThePromptMarkKeepsTheSyncProgress) {
  // Every field that the mark has to reset or carry over gets a value other than its default, so
  // that a reset and a kept field can be told apart.
  LocalDeviceSyncState before;
  before.vault_id = std::string(kRequestVault);
  before.server_url = "https://old.example/api";
  before.account_id = "old";
  before.automatic = true;
  before.remote_version = "7";
  before.remote_hash = "rh";
  before.last_sync_hash = "lh";
  before.last_sync_at = "2026-01-01T00:00:00Z";
  before.status = "synced";
  before.pending = true;
  before.automatic_enable_pending = true;
  ASSERT_TRUE(store_device_sync_state(before));
  // Called directly, with a new address and account, to test the mark without an approval around
  // it.
  ASSERT_TRUE(mark_device_sync_enable_prompt(kRequestVault, "https://new.example/api", "new"));
  auto state = load_device_sync_state(kRequestVault);
  ASSERT_TRUE(state && *state);
  // Starts as a copy, so what is not reassigned below must survive: the vault id, the remote
  // version, both hashes and the time of the last sync. Automatic sync and the two pending flags
  // are cleared, leaving the prompt as the one open question.
  LocalDeviceSyncState expected = before;
  expected.server_url = "https://new.example/api";
  expected.account_id = "new";
  expected.automatic = false;
  expected.status = "automatic_enable_prompt";
  expected.pending = false;
  expected.automatic_enable_pending = false;
  expected.automatic_enable_prompt = true;
  EXPECT_EQ(**state, expected);
}

TEST_F(DeviceAuthorization, PendingActionsMapEveryStatus) {
  using Service = RemoteUnlockStandIn;
  struct Case {
    RemoteUnlockStandIn::Fault fault;
    std::string error;  // "" for an envelope
  };
  // Finer than the status query, which answers rejected to 401 and 410: here 401 and 403 are a
  // failed verification, 410 an expired request and 423 a waiting period, while the other error
  // statuses are rejected. A null token makes an envelope unreadable here too.
  const Case cases[] = {
      {Service::drop_fault(), "device_authorization_unavailable"},
      {Service::status_fault(401, "{}"), "device_authorization_verification_failed"},
      {Service::status_fault(403, "{}"), "device_authorization_verification_failed"},
      {Service::status_fault(404, "{}"), "device_authorization_rejected"},
      {Service::status_fault(409, "{}"), "device_authorization_rejected"},
      {Service::status_fault(410, "{}"), "device_authorization_expired"},
      {Service::status_fault(423, "{}"), "device_authorization_waiting_period"},
      {Service::status_fault(429, "{}"), "device_authorization_rejected"},
      {Service::status_fault(503, "{}"), "device_authorization_rejected"},
      {Service::status_fault(200, "{}"), "device_authorization_invalid"},
      {Service::status_fault(200, envelope("approved", R"(,"backup_upload_token":null)")),
       "device_authorization_invalid"},
      {Service::status_fault(200, envelope("approved", R"(,"device_sync_token":"v2.d.t")")), ""},
  };
  // The action takes the loaded secret as an argument, so one item serves the whole table.
  store_pending("r-1", "s-1");
  auto pending = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_TRUE(pending);
  for (const Case& c : cases) {
    service_.add_fault(RemoteUnlockStandIn::Route::kTelegramVerify, c.fault);
    auto answer = post_pending_authorization_action(*pending, "requests/r-1/telegram/verify",
                                                    nlohmann::json{{"code", "123456"}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status.status, "approved");
      EXPECT_EQ(answer->tokens.device_sync_token, "v2.d.t");
      // The envelope held a sync token alone; the missing backup token reads as "" and is no
      // error.
      EXPECT_EQ(answer->tokens.backup_upload_token, "");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(DeviceAuthorization, PendingActionsDropLeadingSlashesAndSendTheSecret) {
  store_pending("r-1", "s-1");
  auto pending = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_TRUE(pending);
  // Both spellings must reach the same target. Kept slashes would give a path with empty segments.
  for (const std::string path : {"requests/r-1/lost-device", "///requests/r-1/lost-device"}) {
    service_.clear_journal();
    // The stand-in knows no request "r-1".
    auto answer = post_pending_authorization_action(
        *pending, path, nlohmann::json{{"totp_code", "1"}, {"method", "m"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "device_authorization_rejected");
    const auto journal = service_.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/requests/r-1/lost-device");
    // The JSON object sorts its keys, so method comes before totp_code although it was given
    // second.
    EXPECT_EQ(journal[0].body, R"({"method":"m","totp_code":"1"})");
    EXPECT_EQ(client_test::extra_header_names(journal[0].headers),
              (std::vector<std::string>{"Content-Type: application/json",
                                        "x-device-request-secret: s-1"}));
  }

  // The loader accepts this secret, as a line feed can be stored in JSON; it is refused when the
  // header is built, before anything is sent.
  store_pending("r-1", "bad\nsecret");
  pending = load_device_authorization_pending_secret(kRequestVault);
  ASSERT_TRUE(pending);
  service_.clear_journal();
  auto refused = post_pending_authorization_action(*pending, "requests/r-1/lost-device",
                                                   nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "device_authorization_unavailable");
  EXPECT_TRUE(service_.journal().empty());
}

}  // namespace
}  // namespace quillmar::testing
