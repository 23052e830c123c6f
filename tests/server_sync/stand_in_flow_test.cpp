// Hosted sync's client against the stand-in of the service: tokens got with
// an authenticator code and through device authorisation, the download in
// each mode, and how each failure of the service reaches the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/text.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/remote_vault_list.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "stand_in_device_authorization.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;

// The space and the slash are characters a URL path must escape, so an id placed in one unescaped
// would not name the seeded vault.
constexpr std::string_view kFlowAccount = "acct 1";
constexpr std::string_view kFlowVault = "vault/1";
constexpr std::string_view kFlowSyncToken = "flow-sync-token";
constexpr std::string_view kFlowSecret = "Zmnoxi4yzOUgWA23bGErmG2gSIZwC8ZlaE2cIdH6hYBvHW==";
constexpr std::string_view kFlowSealed = "sealed vault bytes, opaque to the service";

class StandInFlow : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    set_remote_unlock_api_base_for_testing("https://unlock.test.invalid/api");
    service_.seed_vault(kFlowAccount, kFlowVault, kFlowSealed, 3);
    service_.bind_totp_secret(kFlowAccount, kFlowVault, kFlowSecret);
    state_.remote_unlock = std::make_unique<testing::StandInDeviceAuthorization>(
        service_, std::string(kFlowAccount), std::string(kFlowVault), "d-1");
    UnlockedVault vault;
    vault.data = document();
    **state_.session.lock() = std::move(vault);
  }
  // Clears the timeout and the answer bound too, though only single tests set them: a failed
  // ASSERT leaves a test early, and the override would otherwise reach the next one.
  void TearDown() override {
    clear_sync_request_timeout_for_testing();
    clear_sync_vault_answer_bound_for_testing();
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // Holds neither a backup nor a device token, so a test has to obtain one or pass a code. Each
  // call builds a new document, so tokens written into one do not carry over to another.
  static VaultData document() {
    VaultData data = sample_data();
    data.server_sync.enabled = true;
    data.server_sync.totp_bound = true;
    data.server_sync.server_url = "https://sync.test.invalid";
    data.server_sync.sync_token = std::string(kFlowSyncToken);
    data.server_sync.account_id = std::string(kFlowAccount);
    data.server_sync.vault_id = std::string(kFlowVault);
    data.server_sync.status = "configured";
    return data;
  }
  // ASSERT_* cannot be used in a function that returns a value. A failed resolve is therefore
  // recorded and default settings are returned, and the test runs on as failed.
  static ServerSyncSettings effective(const VaultData& data) {
    auto settings = resolve_server_sync_settings(data);
    EXPECT_TRUE(settings) << settings.error();
    return settings ? *settings : ServerSyncSettings{};
  }
  // Computed at each call, since an authenticator code is valid only for a short time.
  static std::string code() { return HostedSyncStandIn::current_code(kFlowSecret); }

  HostedSyncStandIn service_{std::string(kFlowSyncToken)};
  VaultState state_;
};

TEST_F(StandInFlow, TokensGotWithACodeOpenTheirModes) {
  VaultData data = document();
  auto backup = ensure_backup_upload_credential(data, code());
  ASSERT_TRUE(backup) << backup.error();
  // True where the document held no such token before the call; the token itself is written into
  // data.
  EXPECT_TRUE(*backup);
  EXPECT_TRUE(data.server_sync.backup_upload_token.starts_with("v2.")) << "the service's token";
  auto listed = backup_sync_request(effective(data), "GET", "backups", "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->mode, ServerSyncAuthMode::kBackupToken);
  auto answer = send_sync_request(*listed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;

  auto device = ensure_device_sync_credential(data, code());
  ASSERT_TRUE(device) << device.error();
  EXPECT_TRUE(*device);
  // No code: the device token downloads the current copy.
  auto download = fetch_server_vault(effective(data), "");
  ASSERT_TRUE(download) << download.error();
  auto decoded = decode_server_ciphertext(*download);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), kFlowSealed);
  EXPECT_EQ(decoded->sha256_hex, service_.current(kFlowAccount, kFlowVault)->sha256_hash);
}

TEST_F(StandInFlow, ProvisionedTokensDownloadUntilTheDeviceIsRevoked) {
  // The authorisation's bootstrap always fails, so success here means the tokens came from its
  // request for device d-1.
  ASSERT_TRUE(provision_current_device_sync_credentials(state_, ""));
  auto stored = load_device_sync_credentials(kFlowVault);
  // Two checks: the load itself succeeded, and it found something stored.
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->device_sync_token.starts_with("v2.d-1."));

  VaultData data = document();
  // This document is new, so the stored tokens have to be copied into it before the download can
  // use them.
  ASSERT_TRUE(apply_device_sync_credentials(data));
  ASSERT_TRUE(fetch_server_vault(effective(data), ""));

  // Only the service's side changes. The document keeps its token, and the same call that passed
  // above is now refused.
  service_.revoke_device(kFlowAccount, kFlowVault, "d-1");
  auto refused = fetch_server_vault(effective(data), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "server_sync_device_credential_invalid");
  // A wrong code in code mode is the authenticator's failure.
  auto wrong = fetch_server_vault(effective(data), HostedSyncStandIn::wrong_code(kFlowSecret));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "server_sync_totp_invalid");
}

TEST_F(StandInFlow, EachFailureOfTheDownloadHasItsCode) {
  using Fault = HostedSyncStandIn::Fault;
  // Well below the three seconds of the held answer, so that row ends at the deadline instead of
  // receiving a late answer.
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{500});
  struct Case {
    const char* name;
    Fault fault;
    std::string_view error;  // empty: the download passes
  };
  const Case cases[] = {
      {"503", HostedSyncStandIn::status_fault(503, R"({"error":"down"})"),
       "server_sync_service_unavailable"},
      {"429", HostedSyncStandIn::status_fault(429, ""), "server_sync_rate_limited"},
      {"404 not_found", HostedSyncStandIn::status_fault(404, R"({"error":"not_found"})"),
       "server_sync_remote_not_found"},
      {"dropped connection", HostedSyncStandIn::drop_fault(), "server_sync_network_unavailable"},
      {"held past the deadline", HostedSyncStandIn::hold_fault(std::chrono::seconds{3}),
       "server_sync_network_unavailable"},
      {"size as 1.0", HostedSyncStandIn::shape_fault(Fault::Kind::kSizeAsFloat),
       "server_sync_response_invalid"},
      {"duplicate key", HostedSyncStandIn::shape_fault(Fault::Kind::kDuplicateKey),
       "server_sync_response_invalid"},
      {"uppercase hash", HostedSyncStandIn::shape_fault(Fault::Kind::kUppercaseHash), ""},
  };
  for (const auto& c : cases) {
    // A fault must be spent by the download it was added for: the last row expects success, which
    // a leftover from an earlier row would spoil.
    service_.add_fault(HostedSyncStandIn::Route::kGetVault, c.fault);
    auto download = fetch_server_vault(effective(document()), code());
    if (c.error.empty()) {
      ASSERT_TRUE(download) << c.name << ": " << download.error();
      EXPECT_TRUE(decode_server_ciphertext(*download)) << c.name;
    } else {
      ASSERT_FALSE(download) << c.name;
      EXPECT_EQ(download.error(), c.error) << c.name;
    }
  }
}

// Each answer is read up to the bound its content can need: a vault may be
// large, a list is small. Past its bound an answer is refused as unreadable,
// however well formed; the padding keeps every answer the same JSON.
TEST_F(StandInFlow, EachAnswerIsBoundByWhatItCarries) {
  using Route = HostedSyncStandIn::Route;
  // 256 << 10 is 262144 bytes. Padding of that size plus the answer's own JSON exceeds the bound,
  // while half of it, 131072, leaves ample room for the rest.
  constexpr std::size_t kVaultBound = 256 << 10;
  set_sync_vault_answer_bound_for_testing(kVaultBound);
  struct Case {
    const char* name;
    Route route;
    std::size_t padding;
    std::string_view error;  // empty: the answer is taken
  };
  // The 2 MiB list is eight times the lowered vault bound and still passes, so that bound does not
  // apply to lists.
  const Case cases[] = {
      // An unreadable list is the listing's general failure to the page.
      {"vault list past a few MiB", Route::kListAccountVaults, kMaxSyncAnswerBytes,
       "remote_restore_failed"},
      {"vault list of 2 MiB", Route::kListAccountVaults, 2 << 20, ""},
      {"vault download past the vault bound", Route::kGetVault, kVaultBound,
       "server_sync_response_invalid"},
      {"vault download within the vault bound", Route::kGetVault, kVaultBound / 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.add_fault(c.route, HostedSyncStandIn::padding_fault(c.padding));
    // The two routes return different result types; both are reduced to a Status so that one check
    // at the end serves every row.
    Status outcome;
    if (c.route == Route::kGetVault) {
      auto download = fetch_server_vault(effective(document()), code());
      if (download) {
        EXPECT_TRUE(decode_server_ciphertext(*download));
        outcome = {};
      } else {
        outcome = Err{download.error()};
      }
    } else {
      auto list = list_remote_server_vaults(kFlowAccount, code());
      if (list) {
        // Finding the seeded vault's id shows that the padded list was really read, not merely let
        // through.
        EXPECT_NE(list->find(std::string(kFlowVault)), std::string::npos) << *list;
        outcome = {};
      } else {
        outcome = Err{list.error()};
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillmar
