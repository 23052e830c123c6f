/*
 * Runs tables of server answers through the functions that turn a failed sync request into an
 * error code. One mapper weighs status, body and credential mode; another weighs status, body and
 * the schema sent, and hands back the caller's fallback text when nothing matches; a third sees
 * the status alone. Transport failures, the set of codes counted as transient and the JSON form of
 * a sync result are checked after them. The loops print the inputs of a failing row, so it can be
 * found in its table.
 */
#include "server_sync/sync_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "common/time.h"
#include "storage/storage_support.h"

namespace quillmar {
namespace {

using Mode = ServerSyncAuthMode;

// Only status and body are set; every other response field keeps its default, so a row's outcome
// depends on these two and the extra argument.
platform::HttpResponse failed_answer(long status, std::string body) {
  platform::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(SyncErrorMaps, RefusedRequestByStatusErrorAndMode) {
  const std::string verification = R"({"error":"verification_failed"})";
  struct Case {
    long status;
    std::string body;
    Mode mode;
    const char* code;
  };
  // For 401 and 403 the body must say exactly verification_failed before the mode picks the code;
  // other letter case, an empty body or a repeated "error" key ends in server_sync_auth_failed. A
  // 404 counts as not found with error not_found, an empty body or HTML, but the readable error
  // vault_gone turns it into the general failure. For 429 and 5xx the body has no say, as the 503
  // row with verification_failed shows. The 499 and 600 rows fix the edges of the 5xx range.
  const Case cases[] = {
      {401, verification, Mode::kAuthenticatorCode, "server_sync_totp_invalid"},
      {403, verification, Mode::kAuthenticatorCode, "server_sync_totp_invalid"},
      {403, verification, Mode::kDeviceToken, "server_sync_device_credential_invalid"},
      {401, verification, Mode::kDeviceToken, "server_sync_device_credential_invalid"},
      {403, verification, Mode::kBackupToken, "server_sync_backup_credential_invalid"},
      {401, "", Mode::kDeviceToken, "server_sync_auth_failed"},
      {403, R"({"error":"Verification_Failed"})", Mode::kAuthenticatorCode,
       "server_sync_auth_failed"},
      {403, R"({"error":"verification_failed","error":"x"})", Mode::kDeviceToken,
       "server_sync_auth_failed"},
      {404, R"({"error":"not_found"})", Mode::kAuthenticatorCode, "server_sync_remote_not_found"},
      {404, "", Mode::kDeviceToken, "server_sync_remote_not_found"},
      {404, "<html>Not Found</html>", Mode::kBackupToken, "server_sync_remote_not_found"},
      {404, R"({"error":"vault_gone"})", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {429, verification, Mode::kAuthenticatorCode, "server_sync_rate_limited"},
      {500, "", Mode::kAuthenticatorCode, "server_sync_service_unavailable"},
      {503, verification, Mode::kDeviceToken, "server_sync_service_unavailable"},
      {599, "", Mode::kBackupToken, "server_sync_service_unavailable"},
      {400, verification, Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {402, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {405, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {409, R"({"error":"sync_conflict"})", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {428, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {430, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {499, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {302, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
      {600, "", Mode::kAuthenticatorCode, "server_sync_request_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_sync_http_error(failed_answer(c.status, c.body), c.mode), c.code)
        << c.status << " " << c.body << " mode " << static_cast<int>(c.mode);
  }
}

TEST(SyncErrorMaps, RefusedUploadOrTheFallback) {
  // The caller supplies this text, so a row expecting it shows that the mapper recognised no
  // specific refusal.
  constexpr std::string_view kFallback = "自有服务器上传失败，请检查网络和服务状态";
  const std::string upgrade1 = R"({"error":"sync_schema_upgrade_required","current_schema":1})";
  struct Case {
    long status;
    std::string body;
    std::uint32_t schema_sent;
    std::string_view result;
  };
  // The upgrade code needs status 409 and a whole-number current_schema above the schema sent: 1
  // against 0 passes, while 1 against 1 and 0 against 0 give the fallback, as do null, 1.0 and a
  // missing value. Each error name is tied to its own status, so sync_write_frozen counts with 423
  // but not with 409.
  const Case cases[] = {
      {409, R"({"error":"sync_conflict"})", 0, "server_sync_cas_conflict"},
      {409, R"({"error":"sync_conflict"})", 1, "server_sync_cas_conflict"},
      {409, upgrade1, 0, "sync_schema_upgrade_required"},
      {409, R"({"current_schema":2,"error":"sync_schema_upgrade_required"})", 0,
       "sync_schema_upgrade_required"},
      {409, upgrade1, 1, kFallback},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":0})", 0, kFallback},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":null})", 0, kFallback},
      {409, R"({"error":"sync_schema_upgrade_required"})", 0, kFallback},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":1.0})", 0, kFallback},
      {409, "", 0, kFallback},
      {400, upgrade1, 0, kFallback},
      {423, R"({"error":"sync_write_frozen"})", 1, "sync_write_frozen"},
      {423, R"({"error":"frozen"})", 1, kFallback},
      {409, R"({"error":"sync_write_frozen"})", 1, kFallback},
      {426, R"({"error":"sync_schema_v1_rollout_not_enabled"})", 1,
       "sync_schema_v1_rollout_not_enabled"},
      {426, R"({"error":"upgrade"})", 1, kFallback},
      {403, R"({"error":"verification_failed"})", 1, kFallback},
      {500, "", 1, kFallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_sync_write_error(failed_answer(c.status, c.body), c.schema_sent, kFallback),
              c.result)
        << c.status << " " << c.body << " schema " << c.schema_sent;
  }
}

TEST(SyncErrorMaps, DeviceCredentialRequestStatuses) {
  struct Case {
    long status;
    const char* code;
  };
  // 401 and 403 share one code, and 600 is no longer a server error but falls to the general one,
  // like 402 and 404.
  const Case cases[] = {
      {400, "device_sync_credential_invalid_request"},
      {401, "device_sync_credential_unauthorized"},
      {403, "device_sync_credential_unauthorized"},
      {409, "device_sync_credential_conflict"},
      {429, "device_sync_credential_rate_limited"},
      {500, "device_sync_credential_server_error"},
      {503, "device_sync_credential_server_error"},
      {404, "device_sync_credential_request_failed"},
      {402, "device_sync_credential_request_failed"},
      {600, "device_sync_credential_request_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_sync_credential_http_error(c.status), c.code) << c.status;
}

TEST(SyncErrorMaps, SendFailures) {
  using F = platform::HttpFailure;
  // The marker words differ so that swapping the second and third argument would show up. This
  // group must return the second.
  for (const F failure :
       {F::kClientUnavailable, F::kUrlRefused, F::kNoAnswer, F::kTimedOut, F::kHeaderRefused}) {
    EXPECT_EQ(sync_send_failure(failure, "transport", "unreadable"), "transport")
        << static_cast<int>(failure);
  }
  // These two kinds concern the body of an answer, so they return the third argument.
  for (const F failure : {F::kBodyBroken, F::kAnswerTooLarge}) {
    EXPECT_EQ(sync_send_failure(failure, "transport", "unreadable"), "unreadable")
        << static_cast<int>(failure);
  }
}

TEST(SyncErrorMaps, TransientSetIsExact) {
  for (const char* code :
       {"server_sync_worker_failed", "remote_unlock_unavailable", "server_sync_network_unavailable",
        "device_authorization_unavailable", "device_sync_credential_network_unavailable"}) {
    EXPECT_TRUE(is_transient_sync_error(code)) << code;
  }
  // Near misses come first: a suffix, a trailing space and a capital letter would get through a
  // prefix or case-blind comparison. server_sync_service_unavailable and server_sync_rate_limited
  // sound temporary but are not in the set.
  for (const char* code :
       {"server_sync_network_unavailable:x", "server_sync_network_unavailable ",
        "Server_sync_network_unavailable", "", "server_sync_service_unavailable",
        "server_sync_rate_limited", "device_authorization_revoked", "server_sync_response_invalid",
        "自有服务器上传失败", "device_sync_credential_server_error"}) {
    EXPECT_FALSE(is_transient_sync_error(code)) << code;
  }
}

TEST(SyncResults, KeysInOrderAndTheTimeOfBuilding) {
  // The clock stands at 7.89 seconds and the expected text ends in :07Z, so the fraction is cut
  // off, not rounded up to 08.
  TestClock clock{testing::utc(2025, 3, 4, 5, 6, 7, 890'000'000)};
  ScopedClock use_clock{clock};
  std::string out;
  server_sync_result("synced", "已同步 \"ok\"", "v1", "lh", "rh").write_json(out);
  EXPECT_EQ(
      out,
      R"({"status":"synced","message":"已同步 \"ok\"","remote_version":"v1","local_hash":"lh",)"
      R"("remote_hash":"rh","remote_updated_at":"","synced_at":"2025-03-04T05:06:07Z"})");

  // The remote time is passed through as given, while synced_at still comes from the clock.
  const ServerSyncResult timed =
      server_sync_result_with_remote_time("s", "m", "", "", "", "2025-01-01T00:00:00Z");
  EXPECT_EQ(timed.remote_updated_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(timed.synced_at, "2025-03-04T05:06:07Z");
  EXPECT_EQ(timed.remote_version, "");
}

}  // namespace
}  // namespace quillmar
