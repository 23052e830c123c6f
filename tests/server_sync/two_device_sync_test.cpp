// Two devices editing one vault through the stand-in of the hosted service,
// in the orders two people with two computers produce. Every row ends with
// each saved edit on both devices (session and file) and in the service's
// current copy, or with the user asked to choose; none may lose an edit in
// silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "server_sync/manual_sync.h"
#include "server_sync/remote_backups.h"
#include "server_sync/server_copy_replace.h"
#include "sync_merge/merge_base.h"
#include "two_device_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;
using testing::kTwoDeviceAccount;
using testing::kTwoDeviceVault;
using testing::TwoDeviceSync;
using Route = HostedSyncStandIn::Route;

constexpr std::string_view kRestoreSecret = "dHdvLWRldmljZS1hdXRoZW50aWNhdG9yLXNlY3JldCE=";

class TwoDeviceRows;
struct Row {
  const char* name;
  void (TwoDeviceRows::*play)();
};

class TwoDeviceRows : public TwoDeviceSync, public ::testing::WithParamInterface<Row> {
 public:
  // Automatic sync off on A, with its on-change hosted backup: the 60 s
  // retry uploads A's edit while B syncs automatically.
  void retry_after_another_devices_upload() {
    start_shared_vault(/*a_automatic=*/false, /*b_automatic=*/true);
    edit(b_, "username", "bob");
    expect_status(auto_sync(b_), "uploaded");
    edit(a_, "notes", "from a");
    auto retried = retry(a_);
    ASSERT_TRUE(retried) << retried.error();
    expect_status(auto_sync(b_), "");
    expect_everywhere("username", "bob", "retry");
    expect_everywhere("notes", "from a", "retry");
  }

  // B looks at the service, A uploads, then B uploads. A's next run finds a
  // current copy that lacks its change and merges instead of downloading,
  // keeping its newer stamps below the subtree B's copy left unchanged.
  // (B cannot fetch A's version itself: the service hands out history
  // versions only against the authenticator code, which a run does not have.)
  void upload_between_look_and_upload() {
    start_shared_vault(true, true);
    edit(a_, "notes", "from a");
    edit(b_, "username", "bob");
    interleave(
        b_, Route::kGetVault,
        [&] { (void)server_sync_auto_background(b_.state, b_.backup_dir.string()); },
        [&] { expect_status(auto_sync(a_), "uploaded"); });
    expect_status(auto_sync(a_), "");
    expect_status(auto_sync(b_), "");
    expect_status(auto_sync(a_), "");
    expect_everywhere("username", "bob", "race");
    expect_everywhere("notes", "from a", "race");
  }

  // The same race against the upload the user starts with an authenticator
  // code: with the code B fetches A's version from the history after its
  // own upload and merges it in, so the current copy holds both even if A
  // is never run again (the computer put away).
  void upload_between_look_and_history_upload() {
    start_shared_vault(true, true);
    service_.bind_totp_secret(kTwoDeviceAccount, kTwoDeviceVault, kRestoreSecret);
    edit(a_, "notes", "from a");
    edit(b_, "username", "bob");
    interleave(
        b_, Route::kGetVault,
        [&] {
          auto slot = b_.state.session.lock();
          auto uploaded =
              server_sync_upload_backup(**slot, HostedSyncStandIn::current_code(kRestoreSecret));
          EXPECT_TRUE(uploaded) << uploaded.error();
        },
        [&] { expect_status(auto_sync(a_), "uploaded"); });
    EXPECT_EQ(field_on_service("notes"), "from a") << "A's edit is only in the history";
    EXPECT_EQ(field_on_service("username"), "bob");
    EXPECT_EQ(field_in_session(b_, "notes"), "from a");
    EXPECT_EQ(field_on_disk(b_, "notes"), "from a");
    expect_status(auto_sync(a_), "");
    expect_everywhere("username", "bob", "race with a code");
    expect_everywhere("notes", "from a", "race with a code");
  }

  // B lost its sync progress (a first exchange looks the same); A saved
  // more often, so its file has the higher generation. Without the stored
  // base too (a vault file copied to a new device) the merge goes by stamps.
  void without_last_synced_state(bool drop_base) {
    start_shared_vault(true, true);
    with(b_, [&](UnlockedVault& s) {
      s.data.server_sync.last_sync_hash.clear();
      s.data.server_sync.remote_hash.clear();
      s.data.server_sync.remote_version.clear();
      ASSERT_TRUE(persist_device_sync_state(s.data));
      if (drop_base) {
        auto base = sync_merge_base_path(trim_white_space(s.data.server_sync.vault_id));
        ASSERT_TRUE(base);
        ASSERT_TRUE(std::filesystem::remove(*base));
      }
    });
    edit(a_, "notes", "from a");
    edit(a_, "password", "second");
    expect_status(auto_sync(a_), "uploaded");
    edit(b_, "username", "bob");
    // Merged: nothing to ask, nothing to retry every 15 s.
    expect_status(auto_sync(b_), "merged");
    expect_status(auto_sync(a_), "");
    expect_everywhere("username", "bob", "no last synced");
    expect_everywhere("notes", "from a", "no last synced");
    expect_everywhere("password", "second", "no last synced");
  }
  void no_last_synced_state() { without_last_synced_state(false); }
  void copied_vault_first_exchange() { without_last_synced_state(true); }

  void not_found_without_proof(std::string body) {
    start_shared_vault(true, true);
    edit(a_, "notes", "from a");
    expect_status(auto_sync(a_), "uploaded");
    edit(b_, "username", "bob");
    service_.add_fault(Route::kGetVault, HostedSyncStandIn::status_fault(404, std::move(body)));
    auto refused = auto_sync(b_);
    EXPECT_FALSE(refused) << "a 404 that proves nothing must not lead to a first upload";
    EXPECT_EQ(field_on_service("notes"), "from a");
    expect_status(auto_sync(b_), "");
    expect_status(auto_sync(a_), "");
    expect_everywhere("username", "bob", "404");
    expect_everywhere("notes", "from a", "404");
  }
  void proxy_html_404() { not_found_without_proof("<html><body>Not Found</body></html>"); }
  void empty_404() { not_found_without_proof(""); }

  // A restores the first version from the history; B keeps syncing.
  void history_restore_stays() {
    start_shared_vault(true, true);
    service_.bind_totp_secret(kTwoDeviceAccount, kTwoDeviceVault, kRestoreSecret);
    edit(a_, "password", "second");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
    restore_first_version(a_, kRestoreSecret);
    expect_status(auto_sync(a_), "");
    expect_status(auto_sync(b_), "");
    expect_status(auto_sync(a_), "");
    expect_everywhere("password", "first", "restore");
  }

  // The service holds the vault in a newer schema: A is read-only, and a
  // run that fails on the network must not lift that.
  void failed_run_keeps_read_only() {
    start_shared_vault(true, true);
    with(a_, [](UnlockedVault& s) {
      s.data.server_sync.status = std::string(sync_status::kUpgradeRequiredReadOnly);
      s.data.backup_settings.remote.pending = false;
      ASSERT_TRUE(persist_device_sync_state(s.data));
    });
    service_.add_fault(Route::kGetVault, HostedSyncStandIn::status_fault(503, ""));
    EXPECT_FALSE(auto_sync(a_));
    EXPECT_EQ(status_of(a_), sync_status::kUpgradeRequiredReadOnly);
    set_automatic(a_, false);
    with(a_, [](UnlockedVault& s) { s.data.backup_settings.remote.pending = true; });
    service_.set_offline(true);
    auto retried = retry(a_);
    service_.set_offline(false);
    EXPECT_EQ(status_of(a_), sync_status::kUpgradeRequiredReadOnly);
    with(a_, [](UnlockedVault& s) {
      s.data.records.front().fields["notes"] = "forked";
      auto saved = save_session_after_record_change(s);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "sync_schema_upgrade_required_read_only");
    });
  }

  void different_fields_of_one_record() {
    start_shared_vault(true, true);
    edit(a_, "username", "alice-a");
    edit(b_, "notes", "note-b");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "merged");
    expect_status(auto_sync(a_), "downloaded");
    expect_everywhere("username", "alice-a", "different fields");
    expect_everywhere("notes", "note-b", "different fields");
  }

  // The later edit wins; the earlier one stays in the service's history.
  void same_field_newer_stamp_wins() {
    start_shared_vault(true, true);
    edit(a_, "password", "pw-a");
    edit(b_, "password", "pw-b");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "merged");
    expect_status(auto_sync(a_), "downloaded");
    expect_everywhere("password", "pw-b", "same field");
    const auto values = field_in_history("password");
    EXPECT_NE(std::find(values.begin(), values.end(), "pw-a"), values.end());
  }

  // The user's upload on A while A's automatic exchange comes due: one
  // exchange of the vault at a time, so the automatic one gives way (it runs
  // again on its next turn) and every edit of both devices ends everywhere.
  void manual_upload_racing_the_automatic_exchange() {
    start_shared_vault(true, true);
    edit(b_, "username", "bob");
    expect_status(auto_sync(b_), "uploaded");
    edit(a_, "notes", "from a");
    interleave(
        a_, Route::kGetVault,
        [&] {
          // As the command runs it: the vault's mark, then the upload.
          auto mark = take_exchange_mark(a_.state);
          ASSERT_TRUE(mark) << mark.error();
          (void)server_sync_upload(a_.state, false, "");
        },
        [&] {
          edit(a_, "password", "pw-a");
          expect_status(auto_sync(a_), "coalesced");
        });
    for (testing::Device* device : {&a_, &b_, &a_, &b_}) expect_status(auto_sync(*device), "");
    expect_everywhere("username", "bob", "manual upload race");
    expect_everywhere("notes", "from a", "manual upload race");
    expect_everywhere("password", "pw-a", "manual upload race");
  }
};

TEST_P(TwoDeviceRows, EverySavedEditReachesBothDevicesAndTheService) { (this->*GetParam().play)(); }

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoDeviceRows,
    ::testing::Values(
        Row{"RetryAfterAnotherDevicesUpload", &TwoDeviceRows::retry_after_another_devices_upload},
        Row{"UploadBetweenLookAndUpload", &TwoDeviceRows::upload_between_look_and_upload},
        Row{"UploadBetweenLookAndHistoryUpload",
            &TwoDeviceRows::upload_between_look_and_history_upload},
        Row{"NoLastSyncedState", &TwoDeviceRows::no_last_synced_state},
        Row{"CopiedVaultFirstExchange", &TwoDeviceRows::copied_vault_first_exchange},
        Row{"ProxyHtml404", &TwoDeviceRows::proxy_html_404},
        Row{"Empty404", &TwoDeviceRows::empty_404},
        Row{"HistoryRestoreStays", &TwoDeviceRows::history_restore_stays},
        Row{"FailedRunKeepsReadOnly", &TwoDeviceRows::failed_run_keeps_read_only},
        Row{"DifferentFieldsOfOneRecord", &TwoDeviceRows::different_fields_of_one_record},
        Row{"SameFieldNewerStampWins", &TwoDeviceRows::same_field_newer_stamp_wins},
        Row{"ManualUploadRacingTheAutomaticExchange",
            &TwoDeviceRows::manual_upload_racing_the_automatic_exchange}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar
