// The manual hosted exchanges through the dispatcher against the stand-in of
// the service: their arguments, the answer's shape and the refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>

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

constexpr std::string_view kManualMaster = "Hv4kq9zt2mw7rx3pd";
constexpr std::string_view kManualAccount = "acct-md";
constexpr std::string_view kManualVault = "vault-md";
constexpr std::string_view kManualSecret = "bWRgqKAcBIXwg9TnkHDqSGK1iSnwbqLuO1G7m4Kem2QbkzL4";

class ManualSyncDispatch : public HostedSyncAppTest {
 protected:
  // The session fixture's SetUp is called by name, so one declared in HostedSyncAppTest would not
  // run here. The session has to exist before the hosted settings go in.
  void SetUp() override {
    SessionTest::SetUp();
    set_up_hosted({kManualMaster, kManualAccount, kManualVault, kManualSecret});
    save_open_vault();
  }

  // A plain text search, not a parser. In {"status":"synced"} the lead is 10 characters long and
  // found at 1, so the value runs from 11 to the quote at 17. A number, a null or a missing key
  // gives "<absent>"; an escaped quote inside a value would end it early.
  static std::string field(const std::string& json, const std::string& key) {
    const std::string lead = "\"" + key + "\":\"";
    const auto at = json.find(lead);
    if (at == std::string::npos) return "<absent>";
    const auto from = at + lead.size();
    return json.substr(from, json.find('"', from) - from);
  }
};

TEST_F(ManualSyncDispatch, UploadInfoDownloadAndRestoreAnswerTheResultRecord) {
  const InvokeAnswer uploaded =
      invoke("server_sync_upload", R"({"force":false,"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(uploaded.resolved) << uploaded.json;
  EXPECT_EQ(field(uploaded.json, "status"), "synced");
  const std::string hash = field(uploaded.json, "local_hash");
  // The marker for an absent field has 8 characters, so a missing hash fails here too.
  EXPECT_EQ(hash.size(), 64u);

  const InvokeAnswer info =
      invoke("server_sync_current_info", R"({"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(info.resolved) << info.json;
  EXPECT_EQ(field(info.json, "status"), "current");
  EXPECT_EQ(field(info.json, "local_hash"), hash);
  EXPECT_EQ(field(info.json, "remote_hash"), hash);
  EXPECT_NE(field(info.json, "remote_updated_at"), "");

  // Even with force set the answer is unchanged, since both sides hold the hash just uploaded.
  // backupDir may be empty but has to be present.
  const InvokeAnswer downloaded = invoke(
      "server_sync_download", R"({"force":true,"backupDir":"","totpCode":")" + code() + R"("})");
  ASSERT_TRUE(downloaded.resolved) << downloaded.json;
  EXPECT_EQ(field(downloaded.json, "status"), "unchanged");

  EXPECT_EQ(invoke("server_sync_download_backup",
                   R"({"backupId":"  ","backupDir":"","totpCode":")" + code() + R"("})"),
            (InvokeAnswer{false, "\"请选择一个远程历史版本\""}));
  // The empty code is still a text and passes the decoding; the call is refused because the open
  // vault is not a temporary remote session.
  const InvokeAnswer remote_only =
      invoke("server_sync_upload_remote_session", R"({"force":false,"totpCode":""})");
  EXPECT_EQ(remote_only, (InvokeAnswer{false, "\"当前不是远程临时会话\""}));
}

TEST_F(ManualSyncDispatch, ArgumentsAreReadBeforeAnythingRuns) {
  struct Case {
    const char* command;
    const char* payload;
    const char* names;  // the argument the refusal names
  };
  // Each payload lacks one required argument or, with "yes" for a bool, gives it the wrong type.
  // The vault is still unlocked, so the lock cannot be what refuses them.
  const Case cases[] = {
      {"server_sync_upload", R"({"totpCode":"123456"})", "force"},
      {"server_sync_upload", R"({"force":"yes","totpCode":"123456"})", "force"},
      {"server_sync_upload_remote_session", R"({"force":true})", "totpCode"},
      {"server_sync_current_info", R"({})", "totpCode"},
      {"server_sync_download", R"({"force":true,"totpCode":"123456"})", "backupDir"},
      {"server_sync_download_backup", R"({"backupDir":"","totpCode":"123456"})", "backupId"},
  };
  for (const Case& c : cases) {
    const InvokeAnswer refused = invoke(c.command, c.payload);
    EXPECT_FALSE(refused.resolved) << c.command << " " << c.payload;
    EXPECT_NE(refused.json.find(c.names), std::string::npos) << refused.json;
  }
  EXPECT_TRUE(service_.requests().empty());

  EXPECT_EQ(invoke("lock_vault"), (InvokeAnswer{true, "null"}));
  EXPECT_EQ(invoke("server_sync_upload", R"({"force":true,"totpCode":"123456"})"),
            (InvokeAnswer{false, "\"保险箱未解锁\""}));
  EXPECT_EQ(invoke("server_sync_download", R"({"force":true,"backupDir":"","totpCode":"123456"})"),
            (InvokeAnswer{false, "\"保险箱未解锁\""}));
}

// While another exchange of the vault runs (the automatic one, the backup
// retry), an exchange by hand sends nothing and answers busy; once it ended
// the same command goes through.
TEST_F(ManualSyncDispatch, ExchangesByHandWaitForTheRunningOne) {
  std::string vault_id;
  {
    // The inner block drops the guard once the id is copied, so the session is not still locked
    // while the commands run.
    auto slot = app_->vault.session.lock();
    vault_id = (***slot).data.vault_id;
  }
  // This tail starts with a comma and closes the object. The backup upload has no argument before
  // it, so substr(1) cuts the comma and leaves {"totpCode":"..."}.
  const std::string with_code = R"(,"totpCode":")" + code() + R"("})";
  const std::pair<const char*, std::string> commands[] = {
      {"server_sync_upload", R"({"force":false)" + with_code},
      {"server_sync_upload_remote_session", R"({"force":false)" + with_code},
      {"server_sync_upload_backup", "{" + with_code.substr(1)},
      {"server_sync_download", R"({"force":false,"backupDir":"")" + with_code},
      {"server_sync_download_backup", R"({"backupId":"b-1","backupDir":"")" + with_code},
  };
  (*app_->vault.auto_sync_in_flight.lock())->insert(vault_id);
  // The remote-session upload shows the order of the checks: this vault is no such session, yet
  // with the mark set the answer is busy.
  for (const auto& [command, payload] : commands) {
    EXPECT_EQ(invoke(command, payload), (InvokeAnswer{false, "\"另一次同步正在进行，请稍后再试\""}))
        << command;
  }
  EXPECT_TRUE(service_.requests().empty());
  (*app_->vault.auto_sync_in_flight.lock())->erase(vault_id);
  // The command's own mark is gone by the time its answer arrives, so the
  // page's next exchange, sent on that answer, is never refused as busy.
  std::promise<std::pair<InvokeAnswer, bool>> answered;
  // Sent through on_invoke so that the callback sees the marks at the moment of the answer; a look
  // after the wait could miss a mark cleared too late.
  app_->on_invoke(InvokeCall{commands[0].first, commands[0].second, false, [&](InvokeAnswer a) {
                               const bool free = (*app_->vault.auto_sync_in_flight.lock())->empty();
                               answered.set_value({std::move(a), free});
                             }});
  auto [uploaded, mark_free] = answered.get_future().get();
  ASSERT_TRUE(uploaded.resolved) << uploaded.json;
  EXPECT_EQ(field(uploaded.json, "status"), "synced");
  EXPECT_TRUE(mark_free) << "the answer came while the exchange still held the vault's mark";
}

}  // namespace
}  // namespace quillmar::testing
