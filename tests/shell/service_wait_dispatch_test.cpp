// Nothing waits behind a service that holds its answer: the local commands
// and every lock answer at once, and the late answer is applied to nothing.
// The hosted sync stand-in serves a request and then holds its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/hash.h"
#include "file_support.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "http_stand_in.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "unlock/notification_endpoints.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;
using Route = HostedSyncStandIn::Route;

constexpr std::string_view kWaitMaster = "Pz8nq3vx6kt2wm9rb";
constexpr std::string_view kWaitAccount = "acct-w";
constexpr std::string_view kWaitVault = "vault-w";
constexpr std::string_view kWaitSecret = "c2VydmljZS13YWl0LWF1dGhlbnRpY2F0b3Itc2VjcmV0LTMy";

// Generous: a prompt answer takes milliseconds; a queued one the hold.
constexpr auto kPrompt = std::chrono::seconds(2);
// Longer than any test waits: the answer comes when the test lets it go.
constexpr auto kHeld = std::chrono::seconds(60);

// The generator's settings as the page sends them.
constexpr const char* kGeneratorArgs =
    R"({"config":{"length":20,"uppercase":true,"lowercase":true,"digits":true,"symbols":false,)"
    R"("excludeAmbiguous":false,"useCustomSymbols":false,"customSymbols":"","minUppercase":1,)"
    R"("minLowercase":1,"minDigits":1,"minSymbols":0,"preventRepeated":false,)"
    R"("preventSequential":false}})";

// One call whose answer is awaited later.
class PendingCall {
 public:
  PendingCall(Application& app, std::string command, std::string payload) {
    auto answer = std::make_shared<std::promise<InvokeAnswer>>();
    future_ = answer->get_future();
    app.on_invoke(InvokeCall{std::move(command), std::move(payload), false,
                             [answer](InvokeAnswer a) { answer->set_value(std::move(a)); }});
  }
  // The answer when it came within `limit`.
  std::optional<InvokeAnswer> within(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::future<InvokeAnswer> future_;
};

class ServiceWait : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(kWaitAccount, kWaitVault);
    service_.bind_totp_secret(kWaitAccount, kWaitVault, kWaitSecret);
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    path_ = dir_ / "vault.enc";
    ASSERT_TRUE(create_vault(SecretString(kWaitMaster), path_.string(), "", kTestKdf));
    unlock();
    auto slot = app_->vault.session.lock();
    UnlockedVault& open = ***slot;
    ServerSyncSettings& sync = open.data.server_sync;
    sync.enabled = true;
    sync.server_url = service_.endpoint();
    sync.account_id = std::string(kWaitAccount);
    sync.vault_id = std::string(kWaitVault);
    sync.status = "configured";
    ASSERT_TRUE(save_session(open));
  }
  void TearDown() override {
    service_.release_holds();
    app_.reset();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  void unlock() {
    auto unlocked = invoke_on(*app_, "unlock_vault",
                              R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" +
                                  path_.string() + R"("})");
    ASSERT_TRUE(unlocked.resolved) << unlocked.json;
  }
  bool session_open() {
    auto slot = app_->vault.session.lock();
    return slot && (*slot)->has_value();
  }
  std::string add_record_args(std::string_view title) {
    auto slot = app_->vault.session.lock();
    const UnlockedVault& open = ***slot;
    return R"({"record":{"category_id":")" + open.data.categories.front().id +
           R"(","template_id":")" + open.data.templates.front().id + R"(","title":")" +
           std::string(title) + R"(","tags":[],"fields":{"title":")" + std::string(title) +
           R"("}}})";
  }
  // Saves a record while a command waits on a held answer; the file as the
  // save left it.
  std::string save_meanwhile() {
    EXPECT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));
    auto saved = prompt("add_record", add_record_args("Saved meanwhile"));
    EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
    return read_file(path_);
  }
  // Sends `command` and expects its answer within the bound.
  std::optional<InvokeAnswer> prompt(std::string command, std::string payload = "{}") {
    PendingCall call(*app_, command, std::move(payload));
    auto answer = call.within(kPrompt);
    EXPECT_TRUE(answer.has_value()) << command << " waited behind the held answer";
    return answer;
  }
  static std::string code() { return HostedSyncStandIn::current_code(kWaitSecret); }

  HostedSyncStandIn service_{effective_sync_token("")};
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  fs::path path_;
};

struct HeldCommand {
  const char* command;
  // The page's arguments, "<code>" standing for a current authenticator code.
  const char* payload;
  Route route;
  // Keeps the session for its whole run (the manual exchanges): only the
  // lock may take it meanwhile.
  bool keeps_the_session;
};

// The set-up with the authenticator's secret: binding and enrolment requests.
constexpr const char* kConfigurePayload =
    R"({"config":{"account_id":"acct-w","vault_id":"vault-w",)"
    R"("totp_secret":"c2VydmljZS13YWl0LWF1dGhlbnRpY2F0b3Itc2VjcmV0LTMy","totp_code":"<code>"}})";

std::string with_code(std::string payload, const std::string& code) {
  const std::string mark = "<code>";
  if (auto at = payload.find(mark); at != std::string::npos) payload.replace(at, mark.size(), code);
  return payload;
}

class HeldServiceAnswer : public ServiceWait, public ::testing::WithParamInterface<HeldCommand> {};

// While the service holds one command's answer: the generator, a record
// read and saving another record answer; the lock button's lock takes the
// session; the late answer changes neither the file nor the locked state.
TEST_P(HeldServiceAnswer, LocalCommandsAndTheLockDoNotWaitForIt) {
  const HeldCommand& held = GetParam();
  service_.add_fault(held.route, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall waiting(*app_, held.command, with_code(held.payload, code()));
  ASSERT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));

  auto generated = prompt("generate_secure_password", kGeneratorArgs);
  EXPECT_TRUE(generated && generated->resolved);
  if (!held.keeps_the_session) {
    auto records = prompt("get_records");
    EXPECT_TRUE(records && records->resolved);
    auto saved = prompt("add_record", add_record_args("Another"));
    EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
  }
  auto locked = prompt("lock_vault_session");
  EXPECT_TRUE(locked && locked->resolved) << (locked ? locked->json : "");
  EXPECT_FALSE(session_open()) << "the lock did not take the session";
  const std::string at_lock = read_file(path_);

  service_.release_holds();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << held.command << " never answered";
  EXPECT_FALSE(session_open()) << "the late answer left an unlocked copy";
  EXPECT_EQ(read_file(path_), at_lock) << "the late answer changed the locked vault";
  // One that kept the session had its wait ended by the lock.
  if (held.keeps_the_session) {
    EXPECT_FALSE(late->resolved) << late->json;
  }
  app_->wait_for_workers();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HeldServiceAnswer,
    ::testing::Values(
        HeldCommand{"list_remote_server_vaults", R"({"accountId":"acct-w","totpCode":"<code>"})",
                    Route::kListAccountVaults, false},
        HeldCommand{"server_sync_list_backups", R"({"totpCode":"<code>"})", Route::kListBackups,
                    false},
        HeldCommand{"server_sync_current_info", R"({"totpCode":"<code>"})", Route::kGetVault,
                    false},
        HeldCommand{"server_sync_upload", R"({"force":false,"totpCode":"<code>"})",
                    Route::kPostVault, true},
        HeldCommand{"server_sync_upload_backup", R"({"totpCode":"<code>"})", Route::kPostBackup,
                    false},
        HeldCommand{"server_sync_download_backup",
                    R"({"backupId":"backup-1","backupDir":"","totpCode":"<code>"})",
                    Route::kGetBackup, false},
        HeldCommand{"server_sync_configure", kConfigurePayload, Route::kBindTotp, false}),
    [](const ::testing::TestParamInfo<HeldCommand>& info) {
      return std::string(info.param.command);
    });

// The Telegram test message waits on the Bot API without the session.
TEST_F(ServiceWait, TheTelegramTestMessageHoldsNothingWhileTheBotApiAnswers) {
  test_support::HttpStandIn bot_api;
  ASSERT_TRUE(bot_api.started());
  bot_api.answer({.body = R"({"ok":true,"result":{}})", .hold = true});
  set_endpoint_override_for_testing(NotificationEndpoint::kTelegramBotApi,
                                    {bot_api.base_url(), std::chrono::seconds(30)});
  PendingCall waiting(*app_, "test_telegram_safe_message",
                      R"({"settings":{"telegram_enabled":true,)"
                      R"("telegram_bot_token":"123456:ABCdefGhIJKlmNoPQRsTUVwxyZ0123456789",)"
                      R"("telegram_chat_id":"42","telegram_message_safe_mode":true},)"
                      R"("message":"hello"})");
  ASSERT_TRUE(bot_api.wait_until_holding(std::chrono::seconds(10)));
  auto generated = prompt("generate_secure_password", kGeneratorArgs);
  EXPECT_TRUE(generated && generated->resolved);
  auto records = prompt("get_records");
  EXPECT_TRUE(records && records->resolved);
  auto saved = prompt("add_record", add_record_args("Another"));
  EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
  auto locked = prompt("lock_vault_session");
  EXPECT_TRUE(locked && locked->resolved);
  EXPECT_FALSE(session_open());
  bot_api.release();
  EXPECT_TRUE(waiting.within(std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(session_open());
  app_->wait_for_workers();
  clear_endpoint_overrides_for_testing();
}

// The shortcut's and the tray's lock takes the session from a command
// waiting on the service, and tells the page, without waiting for the answer.
TEST_F(ServiceWait, EmergencyLockTakesTheSessionFromACommandWaitingOnTheService) {
  // The manual upload keeps the session while the service answers.
  service_.add_fault(Route::kPostVault, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall waiting(*app_, "server_sync_upload",
                      R"({"force":false,"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));

  app_->on_tray_menu("emergency-lock");
  const auto deadline = std::chrono::steady_clock::now() + kPrompt;
  while (shell_.events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(shell_.events().size(), 1u) << "the lock waited for the service";
  EXPECT_FALSE(session_open());

  service_.release_holds();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->resolved) << late->json;
  EXPECT_FALSE(session_open());
}

// An upload the service took but answered after the lock is not counted as
// synced; the next exchange after the unlock finds the service's copy is
// this device's own and answers synced, with the service holding it.
TEST_F(ServiceWait, AnUploadHeldAcrossTheLockIsRedoneByTheNextExchange) {
  ASSERT_TRUE(invoke_on(*app_, "add_record", add_record_args("Kept")).resolved);
  service_.add_fault(Route::kPostVault, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall upload(*app_, "server_sync_upload",
                     R"({"force":false,"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));
  auto locked = prompt("lock_vault_session");
  EXPECT_TRUE(locked && locked->resolved);
  const std::string at_lock = read_file(path_);
  service_.release_holds();
  auto late = upload.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->resolved) << late->json;
  EXPECT_FALSE(session_open());
  EXPECT_EQ(read_file(path_), at_lock);

  unlock();
  {
    auto slot = app_->vault.session.lock();
    const ServerSyncSettings& sync = (***slot).data.server_sync;
    EXPECT_NE(sync.status, "synced") << "an answer never received was taken as applied";
  }
  const InvokeAnswer again =
      invoke_on(*app_, "server_sync_upload", R"({"force":false,"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(again.resolved) << again.json;
  EXPECT_NE(again.json.find(R"("status":"synced")"), std::string::npos) << again.json;
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  EXPECT_NE(again.json.find(current->sha256_hash), std::string::npos) << again.json;
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Kept"), std::string::npos) << "the saved record was lost";
}

// A record saved while a history upload waits on the service is kept, and
// since the version that went up is older than the file, the backup stays
// owed: the next upload sends the file with the record.
TEST_F(ServiceWait, ASaveDuringAHistoryUploadLeavesTheNewerFileOwed) {
  {
    auto slot = app_->vault.session.lock();
    UnlockedVault& open = ***slot;
    BackupAutomationTarget& remote = open.data.backup_settings.remote;
    remote.enabled = true;
    remote.automatic = true;
    remote.trigger = "on_change";
    ASSERT_TRUE(save_session(open));
  }
  service_.add_fault(Route::kPostBackup, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall upload(*app_, "server_sync_upload_backup", R"({"totpCode":")" + code() + R"("})");
  const std::string after_save = save_meanwhile();

  service_.release_holds();
  auto late = upload.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  // The older version is up all the same.
  EXPECT_TRUE(late->resolved) << late->json;
  EXPECT_EQ(read_file(path_), after_save) << "the upload's record changed the saved file";
  {
    auto slot = app_->vault.session.lock();
    const VaultData& data = (***slot).data;
    EXPECT_TRUE(data.backup_settings.remote.pending) << "the newer file is no longer owed";
    EXPECT_NE(data.server_sync.last_sync_hash, sha256_hex(after_save));
  }
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Saved meanwhile"), std::string::npos) << records.json;

  const InvokeAnswer again =
      invoke_on(*app_, "server_sync_upload_backup", R"({"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(again.resolved) << again.json;
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->sha256_hash, sha256_hex(read_file(path_))) << again.json;
  auto slot = app_->vault.session.lock();
  EXPECT_FALSE((***slot).data.backup_settings.remote.pending);
}

// A record saved while the set-up waits on the binding is kept: the settings
// go into the document as it is by then.
TEST_F(ServiceWait, ASaveDuringTheSetUpIsKeptWithTheSettings) {
  service_.add_fault(Route::kBindTotp, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall configure(*app_, "server_sync_configure", with_code(kConfigurePayload, code()));
  const std::string after_save = save_meanwhile();

  service_.release_holds();
  auto late = configure.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->resolved) << late->json;
  {
    auto slot = app_->vault.session.lock();
    const ServerSyncSettings& sync = (***slot).data.server_sync;
    EXPECT_TRUE(sync.totp_bound);
    EXPECT_EQ(sync.account_id, kWaitAccount);
  }
  EXPECT_NE(read_file(path_), after_save) << "the set-up was not saved";
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Saved meanwhile"), std::string::npos) << records.json;
}

// A version chosen for restore while a record is saved is not put over the
// record: the restore is refused, and the record kept.
TEST_F(ServiceWait, ASaveWhileAChosenVersionArrivesIsNotOverwritten) {
  const InvokeAnswer uploaded =
      invoke_on(*app_, "server_sync_upload_backup", R"({"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(uploaded.resolved) << uploaded.json;
  const auto history = service_.history(kWaitAccount, kWaitVault);
  ASSERT_FALSE(history.empty());
  service_.add_fault(Route::kGetBackup, HostedSyncStandIn::hold_fault(kHeld));
  PendingCall restore(*app_, "server_sync_download_backup",
                      R"({"backupId":")" + history.front().id + R"(","backupDir":"","totpCode":")" +
                          code() + R"("})");
  const std::string after_save = save_meanwhile();

  service_.release_holds();
  auto late = restore.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->resolved) << late->json;
  EXPECT_NE(late->json.find("server_sync_local_changed_during_request"), std::string::npos)
      << late->json;
  EXPECT_EQ(read_file(path_), after_save);
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Saved meanwhile"), std::string::npos) << records.json;
}

}  // namespace
}  // namespace quillmar::testing
