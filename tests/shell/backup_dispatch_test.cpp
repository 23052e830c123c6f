// Hosted backups through the dispatcher against the stand-in of the service:
// the four commands' arguments and answers, their refusals, and a vault the
// service froze staying read-only across a lock and an unlock.
#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"
#include "hosted_sync_fixture.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;

constexpr std::string_view kDispatchMaster = "Kq7vz3mx9pw2rt5ny";
constexpr std::string_view kDispatchAccount = "acct-d";
constexpr std::string_view kDispatchVault = "vault-d";
constexpr std::string_view kDispatchSecret = "ZGlzcGF0Y2gtYXV0aGVudGljYXRvci1zZWNyZXQtMzJi";

class BackupDispatch : public HostedSyncAppTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_up_hosted({kDispatchMaster, kDispatchAccount, kDispatchVault, kDispatchSecret});
    {
      auto slot = app_->vault.session.lock();
      BackupAutomationTarget& remote = (***slot).data.backup_settings.remote;
      remote.enabled = true;
      remote.automatic = true;
      remote.trigger = "on_change";
      remote.keep_latest = 30;
    }
    save_open_vault();
  }

  static std::string code_args(std::string_view code) {
    return R"({"totpCode":")" + std::string(code) + R"("})";
  }
  static InvokeAnswer ok(std::string json) { return {true, std::move(json)}; }
  static InvokeAnswer rejected(std::string_view text) {
    return {false, "\"" + std::string(text) + "\""};
  }
  std::string add_record_args() {
    auto slot = app_->vault.session.lock();
    const UnlockedVault& open = ***slot;
    return R"({"record":{"category_id":")" + open.data.categories.front().id +
           R"(","template_id":")" + open.data.templates.front().id +
           R"(","title":"Mail","tags":[],"fields":{"title":"Mail"}}})";
  }

  // The built-in sync token, as a vault without its own uses it.
};

TEST_F(BackupDispatch, UploadListAndPruneAnswerThePagesShapes) {
  const InvokeAnswer uploaded = invoke("server_sync_upload_backup", code_args(code()));
  ASSERT_TRUE(uploaded.resolved) << uploaded.json;
  const auto history = service_.history(kDispatchAccount, kDispatchVault);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(uploaded.json, R"({"id":")" + history[0].id + R"(","sha256_hash":")" +
                               history[0].sha256_hash + R"(","size_bytes":)" +
                               std::to_string(history[0].size_bytes) + R"(,"version_tag":")" +
                               history[0].version_tag + R"(","created_at":")" +
                               history[0].updated_at + R"("})");

  // The token fetched with the code serves from now on, with any code text.
  const InvokeAnswer listed = invoke("server_sync_list_backups", code_args(""));
  EXPECT_EQ(listed, ok("[" + uploaded.json + "]"));

  EXPECT_EQ(invoke("server_sync_delete_old_backups", R"({"keepLatest":-5,"totpCode":""})"),
            ok("1"));
  EXPECT_EQ(invoke("server_sync_list_backups", code_args("")), ok("[]"));
  // No answer carries a token of this device or the sync token.
  for (const auto& request : service_.requests()) {
    for (const char* header : {"x-backup-token", "x-sync-token"}) {
      if (!request.headers.count(header)) continue;
      const std::string secret = request.headers.find(header)->second;
      EXPECT_EQ(uploaded.json.find(secret), std::string::npos) << header;
      EXPECT_EQ(listed.json.find(secret), std::string::npos) << header;
    }
  }
}

TEST_F(BackupDispatch, ArgumentsAndRefusals) {
  // keepLatest is a JSON integer: a fraction or a text is refused before
  // anything is asked.
  for (const char* keep : {"2.5", R"("3")"}) {
    const InvokeAnswer refused =
        invoke("server_sync_delete_old_backups",
               std::string(R"({"keepLatest":)") + keep + R"(,"totpCode":""})");
    EXPECT_FALSE(refused.resolved) << keep;
    EXPECT_NE(refused.json.find("keepLatest"), std::string::npos) << refused.json;
  }
  EXPECT_TRUE(service_.requests().empty());
  // Without a stored token the code is needed.
  EXPECT_EQ(invoke("server_sync_upload_backup", code_args("")),
            rejected("backup_credential_required"));

  {
    auto slot = app_->vault.session.lock();
    (**slot)->ui_locked = true;
  }
  for (const char* command : {"server_sync_upload_backup", "server_sync_list_backups",
                              "server_sync_delete_old_backups"}) {
    EXPECT_EQ(invoke(command, R"({"totpCode":"","keepLatest":1})"), rejected("应用界面已锁定"))
        << command;
  }
  EXPECT_EQ(invoke("lock_vault"), ok("null"));
  for (const char* command : {"server_sync_upload_backup", "server_sync_list_backups",
                              "server_sync_delete_old_backups", "retry_pending_remote_backup"}) {
    EXPECT_EQ(invoke(command, R"({"totpCode":"","keepLatest":1})"), rejected("保险箱未解锁"))
        << command;
  }
}

TEST_F(BackupDispatch, TheRetryAnswersItsStatusText) {
  EXPECT_EQ(invoke("retry_pending_remote_backup"), ok(R"("idle")"));
  // A record edit owes a backup; the retry needs the device's token.
  const InvokeAnswer added = invoke("add_record", add_record_args());
  ASSERT_TRUE(added.resolved) << added.json;
  EXPECT_EQ(invoke("retry_pending_remote_backup"), ok(R"("pending")"));
  ASSERT_TRUE(invoke("server_sync_list_backups", code_args(code())).resolved);
  // The retry looks at the service's copy before it uploads: that needs a device token.
  {
    auto slot = app_->vault.session.lock();
    const auto tokens = service_.issue_device_tokens(kDispatchAccount, kDispatchVault, "d-1");
    (***slot).data.server_sync.device_sync_token = tokens.device_sync_token;
  }
  EXPECT_EQ(invoke("retry_pending_remote_backup"), ok(R"("synced")"));
  EXPECT_EQ(invoke("retry_pending_remote_backup"), ok(R"("idle")"));
  EXPECT_EQ(service_.history(kDispatchAccount, kDispatchVault).size(), 1u);
}

TEST_F(BackupDispatch, AFrozenVaultStaysReadOnlyAcrossLockAndUnlock) {
  ASSERT_TRUE(invoke("server_sync_list_backups", code_args(code())).resolved);
  // Another device moved the vault to sync schema 1 and holds a device
  // token for this one.
  {
    auto slot = app_->vault.session.lock();
    UnlockedVault& open = ***slot;
    const auto tokens = service_.issue_device_tokens(kDispatchAccount, kDispatchVault, "d-1");
    open.data.server_sync.device_sync_token = tokens.device_sync_token;
    // This device still writes sync schema 0.
    open.data.sync_metadata.schema_version = 0;
    VaultData newer = portable_vault_data(open.data);
    newer.sync_metadata.schema_version = 1;
    auto sealed = seal_vault_document(open.vault_file, open.vault_key, newer);
    ASSERT_TRUE(sealed);
    const std::string bytes = *sealed->write_json_pretty();
    service_.seed_vault(kDispatchAccount, kDispatchVault, bytes, sealed->generation, 1);
    // The copy this device last synced, so the upload goes ahead after its look.
    open.data.server_sync.last_sync_hash = sha256_hex(bytes);
  }
  EXPECT_EQ(invoke("server_sync_upload_backup", code_args("")),
            rejected("sync_schema_upgrade_required_read_only"));
  const std::string record = add_record_args();
  EXPECT_EQ(invoke("add_record", record), rejected("sync_schema_upgrade_required_read_only"));

  EXPECT_EQ(invoke("lock_vault"), ok("null"));
  unlock();
  EXPECT_EQ(invoke("add_record", record), rejected("sync_schema_upgrade_required_read_only"));
}

}  // namespace
}  // namespace quillmar::testing
