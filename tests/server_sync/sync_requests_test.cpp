#include "server_sync/sync_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "hosted_test_support.h"
#include "raw_http_listener.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"

namespace quillmar {
namespace {

using testing::HttpStandIn;
using testing::kVaultPath;
using testing::sent_header;
using testing::sent_header_names;
using testing::stand_in_settings;
using Names = std::set<std::string>;

TEST(SyncRequestUrls, BaseIdsAndSuffixes) {
  struct Case {
    const char* server_url;
    const char* account_id;
    const char* vault_id;
    const char* suffix;
    const char* url;  // or the error
  };
  // Account and vault ids are trimmed and percent-encoded as one path segment each: " my acct "
  // becomes "my%20acct", and "a/b" becomes "a%2Fb", so a slash inside an id cannot add a path
  // level. Non-ASCII text is encoded byte by byte from UTF-8, three escapes for each of the two
  // characters here. Leading slashes of a suffix are dropped, which makes "///" the same as no
  // suffix at all.
  const Case cases[] = {
      {"https://sync.example.com", "acct", "vault", "",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault"},
      {" https://sync.example.com/// ", "acct", "vault", "",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com/api", "acct", "vault", "",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com/api///", "acct", "vault", "",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com/API", "acct", "vault", "",
       "https://sync.example.com/API/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com/base/api/", "acct", "vault", "",
       "https://sync.example.com/base/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com", " my acct ", "a/b", "",
       "https://sync.example.com/api/v1/sync/vaults/my%20acct/a%2Fb"},
      {"https://sync.example.com", "保险", "v~._-1", "",
       "https://sync.example.com/api/v1/sync/vaults/%E4%BF%9D%E9%99%A9/v~._-1"},
      {"https://sync.example.com", "acct", "vault", "backups",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault/backups"},
      {"https://sync.example.com", "acct", "vault", "/backups",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault/backups"},
      {"https://sync.example.com", "acct", "vault", "///",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault"},
      {"https://sync.example.com", "acct", "vault", "backups/old",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault/backups/old"},
      // The caller encodes a backup id; the suffix is not encoded again.
      {"https://sync.example.com", "acct", "vault", "backups/a%2Fb",
       "https://sync.example.com/api/v1/sync/vaults/acct/vault/backups/a%2Fb"},
      {"", "acct", "vault", "", "remote_unlock_server_url_required"},
      {" /// ", "acct", "vault", "", "remote_unlock_server_url_required"},
      {"http://sync.example.com", "acct", "vault", "", "remote_unlock_server_url_must_use_https"},
      {"http://127.0.0.1:8080/", "acct", "vault", "",
       "http://127.0.0.1:8080/api/v1/sync/vaults/acct/vault"},
  };
  for (const auto& c : cases) {
    ServerSyncSettings settings;
    settings.server_url = c.server_url;
    settings.account_id = c.account_id;
    settings.vault_id = c.vault_id;
    auto url = server_sync_url(settings, c.suffix);
    // Either outcome ends up in one string, so URL rows and error rows share a single comparison,
    // and a URL that comes back where an error was due shows up as an ordinary mismatch.
    const std::string got = url ? *url : url.error();
    EXPECT_EQ(got, c.url) << c.server_url << " | " << c.account_id << " | " << c.vault_id << " | "
                          << c.suffix;
  }
}

// The end of the base must be the whole segment "/api" in lower case. "/apix" and "/Api" fail that
// check and are extended, whereas "/api// " matches once the space and slashes are gone.
TEST(SyncRequestUrls, ApiBaseOfTheServiceUrl) {
  EXPECT_EQ(*remote_api_base_url("https://x.example/api/"), "https://x.example/api");
  EXPECT_EQ(*remote_api_base_url("https://x.example/apix"), "https://x.example/apix/api");
  EXPECT_EQ(*remote_api_base_url("https://x.example/Api"), "https://x.example/Api/api");
  EXPECT_EQ(*remote_api_base_url(" https://x.example/api// "), "https://x.example/api");
  EXPECT_EQ(*remote_api_base_url("https://x.example"), "https://x.example/api");
  // Only the end of the text counts: a query after "/api" gets one more.
  EXPECT_EQ(*remote_api_base_url("https://x.example/api?v=1"), "https://x.example/api?v=1/api");
  // With no "//" the text before the colon reads as a scheme named "localhost", so the complaint
  // is about https and not about an invalid URL.
  EXPECT_EQ(remote_api_base_url("localhost:8080").error(),
            "remote_unlock_server_url_must_use_https");
  // A percent sign is itself encoded, "%d" becoming "%25d", so passing text that is already
  // encoded would encode it twice. A space becomes "%20" and a plus sign "%2B", which keeps the
  // two apart.
  EXPECT_EQ(percent_encode_path_segment("a b/c%d+e"), "a%20b%2Fc%25d%2Be");
}

// Trimming only reaches the ends, so " 123456\t" passes and "123 456" does not. Full-width digits
// are refused even when just one is mixed in, because a code must consist of the ASCII characters
// 0 to 9.
TEST(SyncRequestCodes, SixAsciiDigitsAfterTrimming) {
  struct Case {
    const char* code;
    bool accepted;
  };
  const Case cases[] = {
      {"123456", true},   {" 123456\t", true},     {"\n000000 ", true}, {"12345", false},
      {"1234567", false}, {"123 456", false},      {"+12345", false},   {"-12345", false},
      {"12345a", false},  {"１２３４５６", false}, {"", false},         {"      ", false},
      {"12345６", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authenticator_code(c.code), c.accepted) << c.code;
}

// Several rows carry two or three faults at once, and the expected text shows which check runs
// first: the URL, then the method, then the code. For example, bad_url with "get" and "12" reports
// the https error, and the good URL with "post" and "12" reports the method. Method names are
// matched in upper case only.
TEST(SyncRequestBuilders, RefusalsInTheirOrder) {
  ServerSyncSettings settings;
  settings.server_url = "https://sync.example.com";
  settings.account_id = "acct";
  settings.vault_id = "vault";
  ServerSyncSettings with_backup_token = settings;
  // A non-blank backup token moves backup_sync_request to backup mode, which needs no code and has
  // its own English text for a bad method. Without one, the same function applies the code-mode
  // rules and returns the code-mode texts.
  with_backup_token.backup_upload_token = "backup-token";
  ServerSyncSettings bad_url = settings;
  bad_url.server_url = "http://sync.example.com";

  struct Case {
    const char* name;
    Result<PreparedSyncRequest> prepared;
    const char* error;  // null: prepared
  };
  // The builders run while this table is being initialised. The loop afterwards only inspects
  // their results, and no request leaves the process.
  const Case cases[] = {
      {"code mode, lowercase", server_sync_request(settings, "get", "", "123456"),
       "不支持的自有服务器同步方法"},
      {"code mode, PUT", server_sync_request(settings, "PUT", "", "123456"),
       "不支持的自有服务器同步方法"},
      {"code mode, method before code", server_sync_request(settings, "post", "", "12"),
       "不支持的自有服务器同步方法"},
      {"code mode, URL before method", server_sync_request(bad_url, "get", "", "12"),
       "remote_unlock_server_url_must_use_https"},
      {"code mode, bad code", server_sync_request(settings, "GET", "", "12345"),
       "请输入 Google Authenticator 6 位验证码"},
      {"code mode, DELETE", server_sync_request(settings, "DELETE", "backups/old", "123456"),
       nullptr},
      {"backup mode, lowercase", backup_sync_request(with_backup_token, "post", "backups", ""),
       "unsupported server sync method"},
      {"backup mode, no code needed", backup_sync_request(with_backup_token, "POST", "backups", ""),
       nullptr},
      {"backup mode, URL before method", backup_sync_request(bad_url, "post", "", ""),
       "remote_unlock_server_url_must_use_https"},
      {"no backup token, lowercase", backup_sync_request(settings, "delete", "backups/old", ""),
       "不支持的自有服务器同步方法"},
      {"no backup token, no code", backup_sync_request(settings, "GET", "backups", ""),
       "请输入 Google Authenticator 6 位验证码"},
      {"no backup token, blank token",
       backup_sync_request(
           [&] {
             // Works on a copy, so the shared settings keep their missing backup token. The token
             // " \t " is blank after trimming and counts as none, so the code is required, and " "
             // is then refused as a code.
             auto s = settings;
             s.backup_upload_token = " \t ";
             return s;
           }(),
           "GET", "backups", " "),
       "请输入 Google Authenticator 6 位验证码"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // A fatal assertion, because the error on the next line may only be read from a result that
      // failed.
      ASSERT_FALSE(c.prepared) << c.name;
      EXPECT_EQ(c.prepared.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(c.prepared) << c.name;
    }
  }
}

// The code passed in is the same valid one both times, so the backup token alone switches the
// mode: in backup_sync_request a token beats a valid code. Fetching works the other way round,
// with a valid code beating the device token.
TEST(SyncRequestBuilders, ModesAndTimeout) {
  ServerSyncSettings settings;
  settings.server_url = "https://sync.example.com";
  settings.account_id = "acct";
  settings.vault_id = "vault";
  auto code = backup_sync_request(settings, "GET", "backups", "123456");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->mode, ServerSyncAuthMode::kAuthenticatorCode);
  // The same 30 seconds that sync_request_timeout() reports when no test override is set.
  EXPECT_EQ(code->http.timeout, std::chrono::seconds{30});
  settings.backup_upload_token = "b";
  auto backup = backup_sync_request(settings, "GET", "backups", "123456");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->mode, ServerSyncAuthMode::kBackupToken);
  EXPECT_EQ(backup->http.method, platform::HttpMethod::kGet);
  EXPECT_EQ(backup->http.url, "https://sync.example.com/api/v1/sync/vaults/acct/vault/backups");
}

// What the service sees of each mode: the header set and the values,
// tokens and codes trimmed.
class SyncRequestWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    // A valid download is the default answer. A later call to answer() replaces it, which is how
    // the refusal and failure tests below get their replies.
    server_.answer({.status = 200, .body = testing::download_answer("sealed")});
  }

  // Uses EXPECT because fatal assertions cannot be used in a function that returns a value. With
  // nothing recorded it returns an empty record, so front() is never called on an empty list and
  // the caller's comparisons fail instead.
  HttpStandIn::Recorded only_request() {
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? HttpStandIn::Recorded{} : requests.front();
  }

  HttpStandIn server_;
};

// The header names are compared as whole sets, so a credential of another mode that slips into a
// request fails the test just as a missing header does.
TEST_F(SyncRequestWire, EachModesHeaders) {
  const Names code_mode{"x-sync-token", "x-totp-code"};
  const Names device_mode{"x-sync-token", "x-device-sync-token", "x-quillmar-app-version",
                          "x-quillmar-sync-capabilities"};
  const Names backup_mode{"x-sync-token", "x-backup-token", "x-quillmar-app-version",
                          "x-quillmar-sync-capabilities"};

  {
    SCOPED_TRACE("code mode");
    auto settings = stand_in_settings(server_);
    // Set although a valid code is passed below: the device token must stay out of the headers in
    // code mode.
    settings.device_sync_token = "device-token";
    ASSERT_TRUE(fetch_server_vault(settings, " 654321 "));
    const auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kVaultPath);
    EXPECT_EQ(sent_header_names(request), code_mode);
    EXPECT_EQ(sent_header(request, "x-sync-token"), "sync-token");
    EXPECT_EQ(sent_header(request, "x-totp-code"), "654321");
  }
  {
    SCOPED_TRACE("device mode");
    HttpStandIn server;
    server.answer({.status = 200, .body = testing::download_answer("sealed")});
    auto settings = stand_in_settings(server);
    settings.device_sync_token = " v2.d-1.s \n";
    // Present but unused. A fetch does not turn to the backup token, and x-backup-token must not
    // appear in the device mode set.
    settings.backup_upload_token = "v2.d-1.b";
    // Five digits are not a valid code, so the fetch uses the device token and sends no
    // x-totp-code header.
    ASSERT_TRUE(fetch_server_vault(settings, "12345"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(sent_header_names(requests[0]), device_mode);
    EXPECT_EQ(sent_header(requests[0], "x-device-sync-token"), "v2.d-1.s");
    // The expected values are written out as literals, so a change to the version or the
    // capabilities sent will fail here until the test is changed with it.
    EXPECT_EQ(sent_header(requests[0], "x-quillmar-app-version"), "0.1.89");
    EXPECT_EQ(sent_header(requests[0], "x-quillmar-sync-capabilities"), "sync-schema-v1-bridge-v1");
  }
  {
    SCOPED_TRACE("backup mode");
    HttpStandIn server;
    server.answer({.status = 200, .body = "{\"backups\":[]}"});
    auto settings = stand_in_settings(server);
    settings.backup_upload_token = "\tv2.d-1.b ";
    // The valid code is ignored once a backup token is set, which is why x-totp-code is missing
    // from the expected names.
    auto request = backup_sync_request(settings, "GET", "backups", "123456");
    ASSERT_TRUE(request);
    auto response = send_sync_request(*request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/sync/vaults/acct-1/vault-1/backups");
    EXPECT_EQ(sent_header_names(requests[0]), backup_mode);
    EXPECT_EQ(sent_header(requests[0], "x-sync-token"), "sync-token");
    EXPECT_EQ(sent_header(requests[0], "x-backup-token"), "v2.d-1.b");
  }
}

// The stand-in's parser drops empty headers; the raw wire shows the blank
// sync token going out empty in every mode.
TEST(SyncRequestRawWire, BlankSyncTokenIsStillSent) {
  test_support::RawHttpListener listener(testing::download_answer("sealed"));
  ASSERT_TRUE(listener.started());
  ServerSyncSettings settings;
  settings.server_url = listener.base_url();
  settings.account_id = "acct-1";
  settings.vault_id = "vault-1";
  // Trimming leaves nothing of this token, so the header is expected with an empty value.
  settings.sync_token = " \t ";
  settings.device_sync_token = "device-token";
  // The three sends cover the three modes in turn: a valid code wins over the device token, an
  // empty code falls back to it, and the backup token then selects backup mode.
  ASSERT_TRUE(fetch_server_vault(settings, "123456"));
  ASSERT_TRUE(fetch_server_vault(settings, ""));
  settings.backup_upload_token = "backup-token";
  auto backup = backup_sync_request(settings, "GET", "backups", "");
  ASSERT_TRUE(backup);
  ASSERT_TRUE(send_sync_request(*backup));
  const auto heads = listener.heads();
  ASSERT_EQ(heads.size(), 3u);
  for (const auto& head : heads) {
    // The leading line break ties the match to the start of a header line, and the one right after
    // the colon proves that the value is empty.
    EXPECT_NE(head.find("\r\nx-sync-token:\r\n"), std::string::npos) << head;
  }
}

// A DELETE can carry a body, which goes out unchanged and marked as JSON. The suffix starts with a
// slash here, and the target must still have only one between the vault id and "backups".
TEST_F(SyncRequestWire, DeleteAndJsonBody) {
  auto settings = stand_in_settings(server_);
  settings.backup_upload_token = "b";
  auto request = backup_sync_request(settings, "DELETE", "/backups/old", "");
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_sync_request(*request, "{\"keep_latest\":0}"));
  const auto sent = only_request();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.target, "/api/v1/sync/vaults/acct-1/vault-1/backups/old");
  EXPECT_EQ(sent.body, "{\"keep_latest\":0}");
  EXPECT_EQ(sent_header(sent, "content-type"), "application/json");
}

// A valid code comes first, then a non-blank device token, and with neither the fetch is refused.
// A malformed code is not an error while a device token can take its place.
TEST_F(SyncRequestWire, FetchChoosesItsMode) {
  struct Case {
    const char* name;
    const char* code;
    const char* device_token;
    const char* mode_header;  // null: nothing sent
    const char* error;
  };
  const Case cases[] = {
      {"valid code wins over a device token", "123456", "device-token", "x-totp-code", nullptr},
      {"valid code, no device token", "123456", "", "x-totp-code", nullptr},
      {"five digits fall back to the device token", "12345", "device-token", "x-device-sync-token",
       nullptr},
      {"no code, device token", "", "device-token", "x-device-sync-token", nullptr},
      {"bad code, blank device token", "12345", " \t", nullptr, "device_sync_credential_required"},
      {"nothing at all", "", "", nullptr, "device_sync_credential_required"},
  };
  for (const auto& c : cases) {
    HttpStandIn server;
    server.answer({.status = 200, .body = testing::download_answer("sealed")});
    auto settings = stand_in_settings(server);
    settings.device_sync_token = c.device_token;
    auto download = fetch_server_vault(settings, c.code);
    const auto requests = server.requests();
    if (c.error) {
      ASSERT_FALSE(download) << c.name;
      EXPECT_EQ(download.error(), c.error) << c.name;
      EXPECT_TRUE(requests.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(download) << c.name << ": " << download.error();
    EXPECT_EQ(download->version_tag, "2025-03-04T05:00:00Z") << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // Checks only that the header is there, "<absent>" being what the helper gives for a missing
    // one. Rows with a null mode_header have left the loop body through the continue above.
    EXPECT_NE(sent_header(requests[0], c.mode_header), "<absent>") << c.name;
  }
}

// One and the same 403 answer turns into two errors, depending on the credential that was sent.
// This lets a caller tell a wrong code from a device credential that no longer works.
TEST_F(SyncRequestWire, FetchMapsRefusalsByTheModeUsed) {
  // Stays in force for both fetches below, replacing the 200 from SetUp.
  server_.answer({.status = 403, .body = "{\"error\":\"verification_failed\"}"});
  auto settings = stand_in_settings(server_);
  settings.device_sync_token = "device-token";
  auto by_device = fetch_server_vault(settings, "");
  ASSERT_FALSE(by_device);
  EXPECT_EQ(by_device.error(), "server_sync_device_credential_invalid");
  auto by_code = fetch_server_vault(settings, "123456");
  ASSERT_FALSE(by_code);
  EXPECT_EQ(by_code.error(), "server_sync_totp_invalid");
}

// For 503 and 404 the status decides, whatever the body holds. A 200 must contain exactly the
// expected object: an array with matching values in the same order is refused, as are 1.0 where an
// integer belongs and a key given twice.
TEST_F(SyncRequestWire, FetchFailures) {
  struct Case {
    const char* name;
    HttpStandIn::Answer answer;
    const char* error;
  };
  const Case cases[] = {
      {"service down", {.status = 503, .body = "busy"}, "server_sync_service_unavailable"},
      {"not found", {.status = 404, .body = ""}, "server_sync_remote_not_found"},
      {"not JSON", {.status = 200, .body = "<html>"}, "server_sync_response_invalid"},
      {"an array",
       {.status = 200, .body = "[\"a\",\"b\",1,\"c\"]"},
       "server_sync_response_invalid"},
      {"size 1.0",
       {.status = 200,
        .body = "{\"ciphertext_base64\":\"\",\"sha256_hash\":\"h\",\"size_bytes\":1.0,"
                "\"version_tag\":\"t\"}"},
       "server_sync_response_invalid"},
      {"duplicate key",
       {.status = 200,
        .body = "{\"ciphertext_base64\":\"\",\"sha256_hash\":\"h\",\"size_bytes\":1,"
                "\"version_tag\":\"t\",\"version_tag\":\"u\"}"},
       "server_sync_response_invalid"},
  };
  auto settings = stand_in_settings(server_);
  for (const auto& c : cases) {
    server_.answer(c.answer);
    auto download = fetch_server_vault(settings, "123456");
    ASSERT_FALSE(download) << c.name;
    EXPECT_EQ(download.error(), c.error) << c.name;
  }
}

TEST_F(SyncRequestWire, UnsendableTokenSendsNothing) {
  // Only the service's own answers may reach the headers: a line break in a
  // token would start a header of its own.
  auto settings = stand_in_settings(server_);
  // The failure is reported with the same text as an unreachable service, so the empty request
  // list at the end is what shows that nothing went out.
  settings.device_sync_token = "v2.d-1.s\r\nx-evil: 1";
  auto download = fetch_server_vault(settings, "");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "server_sync_network_unavailable");

  settings.device_sync_token.clear();
  // The escape ends at "t", which is not a hex digit, so this is the single control byte 0x01
  // followed by "token".
  settings.sync_token = "sync\x01token";
  auto by_code = fetch_server_vault(settings, "123456");
  ASSERT_FALSE(by_code);
  EXPECT_EQ(by_code.error(), "server_sync_network_unavailable");
  EXPECT_TRUE(server_.requests().empty());
}

TEST(SyncRequestTransport, NoAnswerAndTimeOut) {
  ServerSyncSettings settings;
  {
    HttpStandIn gone;
    settings = stand_in_settings(gone);
  }
  auto nobody = fetch_server_vault(settings, "123456");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "server_sync_network_unavailable");

  HttpStandIn silent;
  silent.answer({.hold = true});
  // The held reply would otherwise keep the test waiting for the full 30 seconds.
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{300});
  auto held = fetch_server_vault(stand_in_settings(silent), "123456");
  // Cleared before the assertion, because a fatal failure returns at once and would leave the 300
  // ms limit in place for later tests.
  clear_sync_request_timeout_for_testing();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "server_sync_network_unavailable");
  EXPECT_EQ(sync_request_timeout(), std::chrono::seconds{30});
}

}  // namespace
}  // namespace quillmar
