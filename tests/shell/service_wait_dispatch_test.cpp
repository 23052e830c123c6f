// Nothing waits behind a service that holds its answer: the local commands
// and every lock answer at once, and the late answer is applied to nothing.
// The hosted sync stand-in serves a request and then holds its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "file_support.h"
#include "hosted_sync_fixture.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "http_stand_in.h"
#include "platform/secure_store.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "storage/vault_crypt.h"
#include "unlock/notification_endpoints.h"
#include "vault/login_history.h"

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

class ServiceWait : public HostedSyncAppTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_up_hosted({kWaitMaster, kWaitAccount, kWaitVault, kWaitSecret});
    save_open_vault();
  }

  bool session_open() { return vault_session_open(*app_); }
  std::string add_record_args(std::string_view title) { return record_args(*app_, title); }
  // Saves a record while a command waits on a held answer; the file as the
  // save left it.
  std::string save_meanwhile() {
    EXPECT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));
    auto saved = prompt("add_record", add_record_args("Saved meanwhile"));
    EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
    return read_file(path_);
  }
  std::optional<InvokeAnswer> prompt(std::string command, std::string payload = "{}") {
    return answer_within(*app_, std::move(command), std::move(payload), kPrompt);
  }

  // The vault as the user left it when unlocking it again while a command
  // still waits.
  struct Reopened {
    std::string file;
    WipingVaultData data;
  };
  // Unlocks the locked vault again, not through unlock(): that waits for
  // every thread, the held one too.
  std::optional<Reopened> unlock_again() {
    auto unlocked = answer_within(*app_, "unlock_vault",
                                  R"({"password":")" + std::string(kWaitMaster) +
                                      R"(","vaultPath":")" + path_.string() + R"("})",
                                  std::chrono::seconds(10));
    if (!unlocked || !unlocked->resolved) return std::nullopt;
    Reopened left{read_file(path_), {}};
    auto slot = app_->vault.session.lock();
    left.data = (***slot).data;
    return left;
  }
  // Once every thread is done: nothing of a late answer reached the vault
  // unlocked again.
  void expect_as_left(const Reopened& left) {
    app_->wait_for_workers();
    EXPECT_TRUE(read_file(path_) == left.file) << "the late answer changed the reopened vault";
    auto slot = app_->vault.session.lock();
    ASSERT_TRUE((*slot)->has_value());
    EXPECT_TRUE((***slot).data == left.data)
        << "the late answer was recorded in the reopened vault";
  }

  // Sends `command` with its answer held on `route`, saves the record
  // "Meanwhile" while it is held, and lets the answer go: the late answer,
  // which must be the refusal `error`.
  std::optional<InvokeAnswer> save_while_held(Route route, const std::string& command,
                                              const std::string& payload, std::string_view error) {
    service_.add_fault(route, HostedSyncStandIn::hold_fault(kHeld));
    PendingCall waiting(*app_, command, payload);
    EXPECT_TRUE(service_.wait_until_holding(std::chrono::seconds(10)));
    auto saved = prompt("add_record", add_record_args("Meanwhile"));
    EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
    service_.release_holds();
    auto late = waiting.within(std::chrono::seconds(30));
    EXPECT_TRUE(late.has_value()) << command << " never answered";
    if (late) {
      EXPECT_FALSE(late->resolved) << late->json;
      EXPECT_NE(late->json.find(error), std::string::npos) << late->json;
    }
    return late;
  }
};

struct HeldCommand {
  const char* command;
  // The page's arguments, "<code>" standing for a current authenticator code.
  const char* payload;
  Route route;
  // Applies its answer to the open vault: the lock ends its wait, so it
  // answers a failure.
  bool applies_to_the_vault;
  // Sent from a temporary session opened from the service.
  bool from_remote_session = false;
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

class HeldServiceAnswer : public ServiceWait, public ::testing::WithParamInterface<HeldCommand> {
 protected:
  // Sends the row's command with its answer held; nothing when the
  // service never held it.
  std::unique_ptr<PendingCall> send_held() {
    const HeldCommand& held = GetParam();
    if (held.from_remote_session) {
      auto slot = app_->vault.session.lock();
      (***slot).remote_session = true;
    }
    service_.add_fault(held.route, HostedSyncStandIn::hold_fault(kHeld));
    auto waiting =
        std::make_unique<PendingCall>(*app_, held.command, with_code(held.payload, code()));
    if (!service_.wait_until_holding(std::chrono::seconds(10))) return nullptr;
    return waiting;
  }
};

// While the service holds one command's answer: the generator, a record
// read and saving another record answer; the lock button's lock takes the
// session; the late answer changes neither the file nor the locked state.
TEST_P(HeldServiceAnswer, LocalCommandsAndTheLockDoNotWaitForIt) {
  const HeldCommand& held = GetParam();
  auto waiting = send_held();
  ASSERT_TRUE(waiting) << held.command << " was never held";

  expect_nothing_waits_for_the_held_answer(*app_);
  const std::string at_lock = read_file(path_);

  service_.release_holds();
  auto late = waiting->within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << held.command << " never answered";
  EXPECT_FALSE(session_open()) << "the late answer left an unlocked copy";
  EXPECT_EQ(read_file(path_), at_lock) << "the late answer changed the locked vault";
  if (held.applies_to_the_vault) {
    EXPECT_FALSE(late->resolved) << late->json;
  }
  app_->wait_for_workers();
}

// The rows whose wait the lock ends: all but the account's list, which
// holds nothing of the open vault.
class HeldVaultServiceAnswer : public HeldServiceAnswer {};

// The lock ends the held wait at once: the command answers within a second
// and leaves no copy of the vault behind, though the service still holds
// its answer.
TEST_P(HeldVaultServiceAnswer, TheLockEndsTheWaitAtOnce) {
  const HeldCommand& held = GetParam();
  auto waiting = send_held();
  ASSERT_TRUE(waiting) << held.command << " was never held";
  expect_the_lock_ends_the_wait(*app_, *waiting, held.command, held.applies_to_the_vault);
  service_.release_holds();
  app_->wait_for_workers();
}

// Held, locked, the same vault unlocked again, then the answer let go:
// nothing of it reaches the vault the user reopened.
TEST_P(HeldServiceAnswer, NothingReachesTheVaultUnlockedAgain) {
  const HeldCommand& held = GetParam();
  auto waiting = send_held();
  ASSERT_TRUE(waiting) << held.command << " was never held";
  auto locked = prompt("lock_vault_session");
  ASSERT_TRUE(locked && locked->resolved);
  auto reopened = unlock_again();
  ASSERT_TRUE(reopened.has_value());

  service_.release_holds();
  auto late = waiting->within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << held.command << " never answered";
  if (held.applies_to_the_vault) {
    EXPECT_FALSE(late->resolved) << late->json;
  }
  expect_as_left(*reopened);
}

const HeldCommand kHeldCommands[] = {
    HeldCommand{"list_remote_server_vaults", R"({"accountId":"acct-w","totpCode":"<code>"})",
                Route::kListAccountVaults, false},
    HeldCommand{"server_sync_list_backups", R"({"totpCode":"<code>"})", Route::kListBackups, false},
    HeldCommand{"server_sync_current_info", R"({"totpCode":"<code>"})", Route::kGetVault, true},
    HeldCommand{"server_sync_upload", R"({"force":false,"totpCode":"<code>"})", Route::kPostVault,
                true},
    HeldCommand{"server_sync_upload_remote_session", R"({"force":false,"totpCode":"<code>"})",
                Route::kPostVault, true, true},
    HeldCommand{"server_sync_download", R"({"force":true,"backupDir":"","totpCode":"<code>"})",
                Route::kGetVault, true},
    HeldCommand{"server_sync_upload_backup", R"({"totpCode":"<code>"})", Route::kPostBackup, true},
    HeldCommand{"server_sync_download_backup",
                R"({"backupId":"backup-1","backupDir":"","totpCode":"<code>"})", Route::kGetBackup,
                true},
    HeldCommand{"server_sync_configure", kConfigurePayload, Route::kBindTotp, true},
};

std::vector<HeldCommand> held_vault_commands() {
  std::vector<HeldCommand> rows;
  for (const HeldCommand& held : kHeldCommands) {
    if (held.command != std::string_view("list_remote_server_vaults")) rows.push_back(held);
  }
  return rows;
}

std::string held_command_name(const ::testing::TestParamInfo<HeldCommand>& info) {
  return info.param.command;
}

INSTANTIATE_TEST_SUITE_P(Commands, HeldServiceAnswer, ::testing::ValuesIn(kHeldCommands),
                         held_command_name);
INSTANTIATE_TEST_SUITE_P(Commands, HeldVaultServiceAnswer,
                         ::testing::ValuesIn(held_vault_commands()), held_command_name);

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

// A record saved while the upload's answer is held is newer than what went
// up: the upload is not counted as synced, the vault owes a backup, and the
// next upload puts the newer file on the service without a false conflict.
TEST_F(ServiceWait, ASaveWhileTheUploadIsHeldIsOwedAndGoesUpNext) {
  const std::string upload_args = R"({"force":false,"totpCode":")" + code() + R"("})";
  ASSERT_TRUE(invoke_on(*app_, "server_sync_upload", upload_args).resolved);
  ASSERT_TRUE(invoke_on(*app_, "add_record", add_record_args("Before")).resolved);
  ASSERT_TRUE(save_while_held(Route::kPostVault, "server_sync_upload", upload_args,
                              "server_sync_local_changed_during_request"));
  {
    auto slot = app_->vault.session.lock();
    const VaultData& data = (***slot).data;
    EXPECT_NE(data.server_sync.status, "synced") << "an older upload was taken as the file's";
    EXPECT_TRUE(data.backup_settings.remote.pending) << "the newer file is not owed";
  }

  const InvokeAnswer again = invoke_on(*app_, "server_sync_upload", upload_args);
  ASSERT_TRUE(again.resolved) << again.json;
  EXPECT_NE(again.json.find(R"("status":"synced")"), std::string::npos) << again.json;
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->bytes, read_file(path_)) << "the newer file did not go up";
  ASSERT_TRUE(invoke_on(*app_, "lock_vault_session").resolved);
  unlock();
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Meanwhile"), std::string::npos) << "the saved record was lost";
  EXPECT_NE(records.json.find("Before"), std::string::npos);
}

// The same in a temporary session opened from the service: the edit made
// meanwhile stays unsaved to the service until the next upload sends it.
TEST_F(ServiceWait, AnEditWhileATemporarySessionsUploadIsHeldGoesUpNext) {
  {
    auto slot = app_->vault.session.lock();
    (***slot).remote_session = true;
  }
  const std::string upload_args = R"({"force":false,"totpCode":")" + code() + R"("})";
  ASSERT_TRUE(invoke_on(*app_, "server_sync_upload_remote_session", upload_args).resolved);
  ASSERT_TRUE(invoke_on(*app_, "add_record", add_record_args("Before")).resolved);
  ASSERT_TRUE(save_while_held(Route::kPostVault, "server_sync_upload_remote_session", upload_args,
                              "server_sync_local_changed_during_request"));
  {
    auto slot = app_->vault.session.lock();
    const UnlockedVault& open = ***slot;
    EXPECT_TRUE(open.remote_session_dirty) << "the edit made meanwhile was taken as uploaded";
    EXPECT_NE(open.data.server_sync.status, "synced");
    EXPECT_TRUE(open.data.backup_settings.remote.pending);
  }

  const InvokeAnswer again = invoke_on(*app_, "server_sync_upload_remote_session", upload_args);
  ASSERT_TRUE(again.resolved) << again.json;
  EXPECT_NE(again.json.find(R"("status":"synced")"), std::string::npos) << again.json;
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  auto slot = app_->vault.session.lock();
  const UnlockedVault& open = ***slot;
  EXPECT_FALSE(open.remote_session_dirty);
  EXPECT_EQ(current->bytes, *open.vault_file.write_json_pretty()) << "the edit did not go up";
}

// A record saved while the download's answer is held is never overwritten
// by the server copy the request brought.
TEST_F(ServiceWait, ASaveWhileTheDownloadIsHeldIsNotOverwritten) {
  ASSERT_TRUE(
      invoke_on(*app_, "server_sync_upload", R"({"force":false,"totpCode":")" + code() + R"("})")
          .resolved);
  ASSERT_TRUE(invoke_on(*app_, "add_record", add_record_args("Before")).resolved);
  const std::string backups = (dir_ / "backups").string();
  const std::string before_download = read_file(path_);
  ASSERT_TRUE(save_while_held(
      Route::kGetVault, "server_sync_download",
      R"({"force":true,"backupDir":")" + backups + R"(","totpCode":")" + code() + R"("})",
      "server_sync_local_changed_during_download"));
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  EXPECT_NE(read_file(path_), current->bytes) << "the server copy went over the newer file";
  EXPECT_NE(read_file(path_), before_download) << "the save made meanwhile is not on disk";
  // The file on disk holds the save.
  ASSERT_TRUE(invoke_on(*app_, "lock_vault_session").resolved);
  unlock();
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Meanwhile"), std::string::npos) << "the saved record was lost";
  EXPECT_NE(records.json.find("Before"), std::string::npos);
}

// The secure store, whose writes of the device-local login history wait
// until the test lets them go.
class HeldLoginHistoryStore final : public platform::SecureStore {
 public:
  explicit HeldLoginHistoryStore(platform::SecureStore& inner) : inner_(inner) {}
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return inner_.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    if (key.starts_with(kLocalLoginHistoryPrefix)) {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --holding_;
    }
    return inner_.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return inner_.remove(key); }

  bool wait_until_holding(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return holding_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  platform::SecureStore& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

constexpr std::string_view kAppPassword = "Lamp-42x-wait";

class AppLockWait : public ServiceWait {
 protected:
  void SetUp() override {
    ServiceWait::SetUp();
    const InvokeAnswer configured = invoke_on(
        *app_, "configure_app_lock",
        R"({"enabled":true,"currentPassword":")" + std::string(kWaitMaster) +
            R"(","newAppPassword":")" + std::string(kAppPassword) + R"(","remoteTotpCode":""})");
    ASSERT_TRUE(configured.resolved) << configured.json;
    const InvokeAnswer locked = invoke_on(*app_, "lock_vault_session");
    ASSERT_EQ(locked.json, R"({"app_lock_required":true})");
    use_held_.emplace(held_);
  }
  void TearDown() override {
    held_.release();
    ServiceWait::TearDown();
  }
  bool app_locked() {
    auto slot = app_->vault.session.lock();
    return slot && (*slot)->has_value() && (***slot).ui_locked;
  }

  HeldLoginHistoryStore held_{store_};
  std::optional<platform::ScopedSecureStore> use_held_;
};

struct LockDuringAppLockWait {
  const char* name;
  // The shortcut's and the tray's lock, which drops the vault; else the
  // page's lock, under which the app lock stays over the open vault.
  bool emergency;
};

void PrintTo(const LockDuringAppLockWait& row, std::ostream* os) { *os << row.name; }

class AppLockUnlockAcrossALock : public AppLockWait,
                                 public ::testing::WithParamInterface<LockDuringAppLockWait> {};

// While the app-lock unlock waits on the secure store: the generator, a
// record read (refused while app-locked, but answered) and the lock answer at
// once; the late success leaves the interface locked or the vault closed.
TEST_P(AppLockUnlockAcrossALock, TheLockWinsOverTheLateUnlock) {
  const LockDuringAppLockWait& row = GetParam();
  PendingCall waiting(*app_, "unlock_app_lock",
                      R"({"appPassword":")" + std::string(kAppPassword) + R"("})");
  ASSERT_TRUE(held_.wait_until_holding(std::chrono::seconds(10)));

  auto generated = prompt("generate_secure_password", kGeneratorArgs);
  EXPECT_TRUE(generated && generated->resolved);
  auto records = prompt("get_records");
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->json, R"("应用界面已锁定")");
  if (row.emergency) {
    const std::size_t events = shell_.events().size();
    app_->on_tray_menu("emergency-lock");
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (shell_.events().size() == events && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(shell_.events().size(), events + 1) << "the lock waited behind the unlock";
  } else {
    auto locked = prompt("lock_vault_session");
    EXPECT_TRUE(locked && locked->resolved);
  }
  const std::string at_lock = read_file(path_);

  held_.release();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << "unlock_app_lock never answered";
  EXPECT_FALSE(late->resolved) << "the late unlock answered the vault view: " << late->json;
  if (row.emergency) {
    EXPECT_FALSE(session_open()) << "the late unlock left an unlocked copy";
  } else {
    EXPECT_TRUE(app_locked()) << "the late unlock opened the interface after the lock";
  }
  EXPECT_EQ(read_file(path_), at_lock);
  app_->wait_for_workers();
}

INSTANTIATE_TEST_SUITE_P(Locks, AppLockUnlockAcrossALock,
                         ::testing::Values(LockDuringAppLockWait{"lock_vault_session", false},
                                           LockDuringAppLockWait{"emergency_lock", true}),
                         [](const ::testing::TestParamInfo<LockDuringAppLockWait>& info) {
                           return std::string(info.param.name);
                         });

// Without a lock the unlock completes once the store answers, and the
// interface opens.
TEST_F(AppLockWait, TheUnlockOpensTheInterfaceOnceTheStoreAnswers) {
  PendingCall waiting(*app_, "unlock_app_lock",
                      R"({"appPassword":")" + std::string(kAppPassword) + R"("})");
  ASSERT_TRUE(held_.wait_until_holding(std::chrono::seconds(10)));
  held_.release();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->resolved) << late->json;
  EXPECT_FALSE(app_locked());
  EXPECT_TRUE(session_open());
  EXPECT_TRUE(invoke_on(*app_, "get_records").resolved);
}

using test_support::RemoteUnlockStandIn;

constexpr std::string_view kRemoteMaster = "Tq4vz8mx2pw7rt3ny";
constexpr std::string_view kRemoteNewMaster = "Wq8&hv3Tz6mr2Kcs#";
constexpr std::string_view kRemoteAccount = "change-account";

// A vault opened with the remote-unlock service's help; the password change
// releases the service's key share for its code.
class RemoteChangeWait : public ServiceWait {
 protected:
  void SetUp() override {
    ServiceWait::SetUp();
    ASSERT_TRUE(remote_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    path_ = dir_ / "remote.enc";
    secret_ = RemoteUnlockStandIn::base64_encode("twenty-secret-bytes!");
    const InvokeAnswer created =
        invoke_on(*app_, "create_remote_assisted_vault",
                  R"({"password":")" + std::string(kRemoteMaster) + R"(","vaultPath":")" +
                      path_.string() + R"(","serverUrl":"","accountId":")" +
                      std::string(kRemoteAccount) + R"(","totpSecret":")" + secret_ +
                      R"(","totpCode":")" + HostedSyncStandIn::current_code(secret_) + R"("})");
    ASSERT_TRUE(created.resolved) << created.json;
    auto slot = app_->vault.session.lock();
    remote_vault_id_ = (***slot).data.remote_unlock.vault_id;
  }
  void TearDown() override {
    remote_.release_held();
    ServiceWait::TearDown();
    clear_remote_unlock_api_base_for_testing();
  }

  std::string remote_code() const {
    return remote_.current_totp_code(kRemoteAccount, remote_vault_id_);
  }
  std::string change_args() const {
    return R"({"currentPassword":")" + std::string(kRemoteMaster) + R"(","newPassword":")" +
           std::string(kRemoteNewMaster) + R"(","remoteTotpCode":")" + remote_code() + R"("})";
  }
  InvokeAnswer unlock_remote(std::string_view password) {
    return invoke_on(*app_, "unlock_remote_assisted_vault",
                     R"({"password":")" + std::string(password) + R"(","vaultPath":")" +
                         path_.string() + R"(","serverUrl":"","accountId":")" +
                         std::string(kRemoteAccount) + R"(","vaultId":")" + remote_vault_id_ +
                         R"(","totpCode":")" + remote_code() + R"("})");
  }
  // Holds the key-share release and sends the change; nothing when the
  // release never reached the service.
  std::optional<PendingCall> send_change_with_release_held() {
    remote_.add_fault(RemoteUnlockStandIn::Route::kUnlockRelease,
                      RemoteUnlockStandIn::hold_fault());
    PendingCall change(*app_, "change_master_password", change_args());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& request : remote_.journal()) {
        if (request.target.ends_with("/unlock/release")) return change;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  RemoteUnlockStandIn remote_;
  std::string secret_;
  std::string remote_vault_id_;
};

// While the service holds the key share: the vault answers reads and saves;
// the change then re-keys the vault with the record saved meanwhile, and
// only the new password opens it.
TEST_F(RemoteChangeWait, ARecordSavedWhileTheServiceAnswersIsKeptUnderTheNewPassword) {
  const std::string another = add_record_args("Saved meanwhile");
  auto change = send_change_with_release_held();
  ASSERT_TRUE(change.has_value());

  auto generated = prompt("generate_secure_password", kGeneratorArgs);
  EXPECT_TRUE(generated && generated->resolved);
  auto records = prompt("get_records");
  EXPECT_TRUE(records && records->resolved);
  auto saved = prompt("add_record", another);
  EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");

  remote_.release_held();
  auto late = change->within(std::chrono::seconds(60));
  ASSERT_TRUE(late.has_value()) << "change_master_password never answered";
  EXPECT_TRUE(late->resolved) << late->json;
  app_->wait_for_workers();

  ASSERT_TRUE(invoke_on(*app_, "lock_vault").resolved);
  EXPECT_FALSE(unlock_remote(kRemoteMaster).resolved) << "the old password still opens it";
  const InvokeAnswer reopened = unlock_remote(kRemoteNewMaster);
  ASSERT_TRUE(reopened.resolved) << reopened.json;
  const InvokeAnswer after = invoke_on(*app_, "get_records");
  EXPECT_NE(after.json.find("Saved meanwhile"), std::string::npos) << "the saved record was lost";
}

// A lock while the service answers: the late change applies nothing, and
// the old password still opens the vault.
TEST_F(RemoteChangeWait, ALockWhileTheServiceAnswersLeavesTheOldPassword) {
  auto change = send_change_with_release_held();
  ASSERT_TRUE(change.has_value());
  auto locked = prompt("lock_vault_session");
  EXPECT_TRUE(locked && locked->resolved);
  EXPECT_FALSE(session_open());
  const std::string at_lock = read_file(path_);

  remote_.release_held();
  auto late = change->within(std::chrono::seconds(60));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->resolved) << late->json;
  EXPECT_FALSE(session_open()) << "the late change left an unlocked copy";
  EXPECT_EQ(read_file(path_), at_lock);
  app_->wait_for_workers();
  EXPECT_TRUE(unlock_remote(kRemoteMaster).resolved);
}

// The lock ends the change while the service holds the key share; the
// vault reopened with the old password stays under it when the share comes.
TEST_F(RemoteChangeWait, TheLockEndsTheChangeAndTheReopenedVaultKeepsItsPassword) {
  auto change = send_change_with_release_held();
  ASSERT_TRUE(change.has_value());
  expect_the_lock_ends_the_wait(*app_, *change, "change_master_password", true);
  // Not through unlock_remote(): that waits for every thread, the held one too.
  auto unlocked = answer_within(
      *app_, "unlock_remote_assisted_vault",
      R"({"password":")" + std::string(kRemoteMaster) + R"(","vaultPath":")" + path_.string() +
          R"(","serverUrl":"","accountId":")" + std::string(kRemoteAccount) + R"(","vaultId":")" +
          remote_vault_id_ + R"(","totpCode":")" + remote_code() + R"("})",
      std::chrono::seconds(10));
  ASSERT_TRUE(unlocked && unlocked->resolved);
  const std::string reopened = read_file(path_);

  remote_.release_held();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app_->wait_for_workers();
  EXPECT_TRUE(read_file(path_) == reopened) << "the late change re-keyed the reopened vault";
  ASSERT_TRUE(invoke_on(*app_, "lock_vault").resolved);
  EXPECT_TRUE(unlock_remote(kRemoteMaster).resolved) << "the old password no longer opens it";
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

// A history restore whose publish, the look at the service's current copy
// and the upload of the restored version, waits on the service: a backup is
// up, and a record saved after it gives the restore something to undo.
class HistoryRestoreWait : public ServiceWait {
 protected:
  void SetUp() override {
    ServiceWait::SetUp();
    const InvokeAnswer uploaded =
        invoke_on(*app_, "server_sync_upload_backup", R"({"totpCode":")" + code() + R"("})");
    ASSERT_TRUE(uploaded.resolved) << uploaded.json;
    const auto history = service_.history(kWaitAccount, kWaitVault);
    ASSERT_FALSE(history.empty());
    version_id_ = history.front().id;
    ASSERT_TRUE(invoke_on(*app_, "add_record", add_record_args("After the backup")).resolved);
  }
  // Sends the restore of that version with the publish's look held; nothing
  // when the look never reached the service.
  std::unique_ptr<PendingCall> restore_with_the_look_held() {
    service_.add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(kHeld));
    auto call = std::make_unique<PendingCall>(
        *app_, "server_sync_download_backup",
        R"({"backupId":")" + version_id_ + R"(","backupDir":"","totpCode":")" + code() + R"("})");
    if (!service_.wait_until_holding(std::chrono::seconds(10))) return nullptr;
    return call;
  }

  std::string version_id_;
};

// A record saved while the publish looks is kept; the restored version goes
// up all the same, and since it is older than the file, the newer file stays
// owed: the next upload sends it.
TEST_F(HistoryRestoreWait, ASaveWhileThePublishLooksIsKeptAndTheNewerFileOwed) {
  auto restore = restore_with_the_look_held();
  ASSERT_TRUE(restore) << "the publish never looked";
  const std::string after_save = save_meanwhile();

  service_.release_holds();
  auto late = restore->within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->resolved) << late->json;
  EXPECT_NE(late->json.find(R"("status":"restored_backup")"), std::string::npos)
      << "the restored version did not go up: " << late->json;
  EXPECT_EQ(read_file(path_), after_save) << "the publish's record changed the saved file";
  auto records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Saved meanwhile"), std::string::npos) << "the save was lost";
  EXPECT_EQ(records.json.find("After the backup"), std::string::npos) << "nothing was restored";
  {
    auto slot = app_->vault.session.lock();
    const VaultData& data = (***slot).data;
    EXPECT_TRUE(data.backup_settings.remote.pending) << "the newer file is no longer owed";
    EXPECT_NE(data.server_sync.last_sync_hash, sha256_hex(after_save));
  }

  const InvokeAnswer again =
      invoke_on(*app_, "server_sync_upload_backup", R"({"totpCode":")" + code() + R"("})");
  ASSERT_TRUE(again.resolved) << again.json;
  auto current = service_.current(kWaitAccount, kWaitVault);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->sha256_hash, sha256_hex(read_file(path_))) << "the newer file did not go up";
  auto slot = app_->vault.session.lock();
  EXPECT_FALSE((***slot).data.backup_settings.remote.pending);
}

// The lock ends the publish's wait at once, and its late answer reaches
// nothing of the same vault unlocked again.
TEST_F(HistoryRestoreWait, ALockEndsThePublishAndNothingReachesTheReopenedVault) {
  auto restore = restore_with_the_look_held();
  ASSERT_TRUE(restore) << "the publish never looked";
  expect_the_lock_ends_the_wait(*app_, *restore, "server_sync_download_backup", true);
  auto reopened = unlock_again();
  ASSERT_TRUE(reopened.has_value());
  service_.release_holds();
  expect_as_left(*reopened);
}

// A remote unlock whose device-token refresh, asked while unlocking a bound
// vault, waits until the test lets it go.
class HeldRefresh : public NotBuiltRemoteUnlock, public HeldGate {
 public:
  Status refresh_device_sync_credentials(VaultData& data) override {
    hold(kHeld);
    return NotBuiltRemoteUnlock::refresh_device_sync_credentials(data);
  }
};

// How the user locks.
enum class LockedBy { kButton, kFullLock, kShortcut };

const char* lock_name(LockedBy by) {
  switch (by) {
    case LockedBy::kButton:
      return "Button";
    case LockedBy::kFullLock:
      return "FullLock";
    case LockedBy::kShortcut:
      return "Shortcut";
  }
  return "";
}

struct OpeningDuringLock {
  // A command that opens a session after a wait on a service.
  const char* command;
  LockedBy lock;
};

// The page is on the unlock screen: the open vault was locked, the service
// holds a copy of it, and remote unlock is the held stand-in above.
class LockWhileOpening : public ServiceWait,
                         public ::testing::WithParamInterface<OpeningDuringLock> {
 protected:
  void SetUp() override {
    ServiceWait::SetUp();
    {
      auto slot = app_->vault.session.lock();
      UnlockedVault& open = ***slot;
      open.data.server_sync.totp_bound = true;
      ASSERT_TRUE(save_session(open));
    }
    VaultData copy = VaultData::make_default();
    copy.vault_id = std::string(kWaitVault);
    std::string text;
    copy.write_json(text);
    auto sealed = create_local_vault_file(text, kWaitMaster, kWaitVault, "", kTestKdf);
    ASSERT_TRUE(sealed);
    auto bytes = sealed->file.write_json_pretty();
    ASSERT_TRUE(bytes);
    service_.seed_vault(kWaitAccount, kWaitVault, *bytes, sealed->file.generation);
    ASSERT_TRUE(invoke_on(*app_, "lock_vault").resolved);
    auto held = std::make_unique<HeldRefresh>();
    refresh_ = held.get();
    app_->vault.remote_unlock = std::move(held);
  }
  void TearDown() override {
    refresh_->release();
    ServiceWait::TearDown();
  }

  std::string payload(std::string_view command) {
    if (command == "unlock_vault") {
      return R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" + path_.string() +
             R"("})";
    }
    return R"({"password":")" + std::string(kWaitMaster) +
           R"(","serverUrl":"","syncToken":"","accountId":"acct-w","vaultId":"vault-w",)"
           R"("syncTotpCode":")" +
           code() + R"(","remoteUnlockEnabled":false,"remoteTotpCode":""})";
  }
  // Sends the command, its wait held where it waits.
  std::unique_ptr<PendingCall> start_held(std::string_view command) {
    if (command != "unlock_vault") {
      service_.add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(kHeld));
    }
    auto call = std::make_unique<PendingCall>(*app_, std::string(command), payload(command));
    const bool holding = command == "unlock_vault"
                             ? refresh_->wait_until_holding()
                             : service_.wait_until_holding(std::chrono::seconds(10));
    EXPECT_TRUE(holding) << command << " never reached its wait";
    return call;
  }
  void release() {
    service_.release_holds();
    refresh_->release();
  }
  // The lock as the page or the shell sends it; the page's answer, if any.
  std::unique_ptr<PendingCall> lock(LockedBy by) {
    switch (by) {
      case LockedBy::kButton:
        return std::make_unique<PendingCall>(*app_, "lock_vault_session", "{}");
      case LockedBy::kFullLock:
        return std::make_unique<PendingCall>(*app_, "lock_vault", "{}");
      case LockedBy::kShortcut:
        app_->on_global_shortcut(Shortcut{.super = true, .shift = true, .key = 'l'}, true);
        return nullptr;
    }
    return nullptr;
  }

  HeldRefresh* refresh_ = nullptr;
};

// A lock asked while the unlock waits wins: the unlock answers a failure,
// opens nothing, and the vault stays locked.
TEST_P(LockWhileOpening, TheLockAskedDuringTheWaitKeepsTheVaultLocked) {
  const OpeningDuringLock& c = GetParam();
  auto opening = start_held(c.command);
  const std::uint64_t before = app_->vault.lock_epoch.load();
  auto locking = lock(c.lock);
  // The service answers once the lock is asked for, not before.
  const auto deadline = std::chrono::steady_clock::now() + kPrompt;
  while (app_->vault.lock_epoch.load() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(app_->vault.lock_epoch.load(), before) << "the lock was not asked for";
  release();
  auto answer = opening->within(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << c.command << " never answered";
  EXPECT_FALSE(answer->resolved) << c.command << " opened its session after the lock";
  if (!answer->resolved) EXPECT_EQ(answer->json, R"("保险箱未解锁")");
  if (locking) EXPECT_TRUE(locking->within(std::chrono::seconds(30)).has_value());
  app_->wait_for_workers();
  EXPECT_FALSE(session_open()) << "the vault was unlocked after the user locked it";
}

// A lock the page sent before the unlock is not held against it.
TEST_P(LockWhileOpening, ALockSentBeforeTheUnlockDoesNotRefuseIt) {
  const OpeningDuringLock& c = GetParam();
  auto locking = lock(c.lock);
  if (locking) EXPECT_TRUE(locking->within(kPrompt).has_value());
  app_->wait_for_workers();
  auto opening = start_held(c.command);
  release();
  auto answer = opening->within(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << c.command << " never answered";
  EXPECT_TRUE(answer->resolved) << answer->json;
  EXPECT_TRUE(session_open());
}

// While the opening waits (the unlock on its token refresh) and a lock is
// asked, the generator answers within a second: nothing waits under the
// vault's lock, so neither the lock nor the calls after it queue behind it.
TEST_P(LockWhileOpening, TheGeneratorAnswersWhileTheOpeningWaits) {
  const OpeningDuringLock& c = GetParam();
  auto opening = start_held(c.command);
  auto locking = lock(c.lock);
  auto generated =
      answer_within(*app_, "generate_secure_password", kGeneratorArgs, std::chrono::seconds(1));
  EXPECT_TRUE(generated && generated->resolved);
  release();
  EXPECT_TRUE(opening->within(std::chrono::seconds(30)).has_value());
  if (locking) {
    EXPECT_TRUE(locking->within(std::chrono::seconds(30)).has_value());
  }
  app_->wait_for_workers();
  EXPECT_FALSE(session_open());
}

// The rows locked by the shortcut, the only lock that overtakes the queue.
class ShortcutWhileOpening : public LockWhileOpening {};

// An opening the page sent before the shortcut, still queued behind a slow
// command when it is pressed, counts the press: it opens nothing.
TEST_P(ShortcutWhileOpening, AnOpeningQueuedBeforeTheShortcutOpensNothing) {
  const OpeningDuringLock& c = GetParam();
  if (c.command != std::string_view("unlock_vault")) {
    service_.add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(kHeld));
  }
  std::optional<PendingCall> slow;
  std::optional<PendingCall> opening;
  const std::size_t events = shell_.events().size();
  {
    // The command thread's in-call command waits for the vault meanwhile.
    auto slot = app_->vault.session.lock();
    slow.emplace(*app_, "get_records", "{}");
    opening.emplace(*app_, c.command, payload(c.command));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock(c.lock);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell_.events().size() == events && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(shell_.events().size(), events) << "the emergency lock never ran";
  release();
  auto answer = opening->within(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << c.command << " never answered";
  EXPECT_FALSE(answer->resolved) << c.command << " opened its session after the shortcut";
  EXPECT_TRUE(slow->within(std::chrono::seconds(30)).has_value());
  app_->wait_for_workers();
  EXPECT_FALSE(session_open()) << "the vault was unlocked after the emergency lock";
}

std::string opening_name(const ::testing::TestParamInfo<OpeningDuringLock>& info) {
  return std::string(info.param.command) + "_" + lock_name(info.param.lock);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LockWhileOpening,
    ::testing::Values(OpeningDuringLock{"unlock_remote_server_vault", LockedBy::kButton},
                      OpeningDuringLock{"unlock_remote_server_vault", LockedBy::kFullLock},
                      OpeningDuringLock{"unlock_remote_server_vault", LockedBy::kShortcut},
                      OpeningDuringLock{"unlock_vault", LockedBy::kButton},
                      OpeningDuringLock{"unlock_vault", LockedBy::kShortcut}),
    opening_name);
INSTANTIATE_TEST_SUITE_P(Commands, ShortcutWhileOpening,
                         ::testing::Values(OpeningDuringLock{"unlock_remote_server_vault",
                                                             LockedBy::kShortcut},
                                           OpeningDuringLock{"unlock_vault", LockedBy::kShortcut}),
                         opening_name);

}  // namespace
}  // namespace quillmar::testing
