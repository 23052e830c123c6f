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

#include "file_support.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "http_stand_in.h"
#include "server_sync/sync_settings.h"
#include "service_wait_support.h"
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

// Longer than any test waits: the answer comes when the test lets it go.
constexpr auto kHeld = std::chrono::seconds(60);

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
  bool session_open() { return testing::session_open(*app_); }
  std::string add_record_args(std::string_view title) {
    return testing::add_record_args(*app_, title);
  }
  std::optional<InvokeAnswer> prompt(std::string command, std::string payload = "{}") {
    return prompt_answer(*app_, command, std::move(payload));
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
    ::testing::Values(HeldCommand{"list_remote_server_vaults",
                                  R"({"accountId":"acct-w","totpCode":"<code>"})",
                                  Route::kListAccountVaults, false},
                      HeldCommand{"server_sync_list_backups", R"({"totpCode":"<code>"})",
                                  Route::kListBackups, false},
                      HeldCommand{"server_sync_current_info", R"({"totpCode":"<code>"})",
                                  Route::kGetVault, false},
                      HeldCommand{"server_sync_upload", R"({"force":false,"totpCode":"<code>"})",
                                  Route::kPostVault, true}),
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

}  // namespace
}  // namespace quillmar::testing
