// Nothing waits behind the remote-unlock service while it holds an answer:
// the local commands and the lock answer at once, and the late answer is
// applied to nothing. The vault is a remote-assisted one, its device known
// to the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "file_support.h"
#include "remote_unlock_fixture.h"
#include "storage/durable_write.h"
#include "storage/session_support.h"
#include "storage/vault_crypt.h"
#include "unlock/app_lock.h"

namespace quillmar::testing {
// Named, not anonymous: a unity build compiles it with the other held-answer tests.
namespace device_list_wait {

using test_support::HostedSyncStandIn;
using test_support::RemoteUnlockStandIn;

using Route = RemoteUnlockStandIn::Route;

constexpr std::string_view kHeldMaster = "Wm5qz8vx3kt7pn2rb";
constexpr std::string_view kHeldAccount = "held-account";

class RemoteServiceWait : public RemoteUnlockAppTest {
 protected:
  void SetUp() override {
    RemoteUnlockAppTest::SetUp();
    path_ = dir_ / "vault.enc";
    vault_id_ = create_remote_vault(path_, kHeldMaster, kHeldAccount);
    ASSERT_FALSE(vault_id_.empty());
  }

  // Until a request whose target ends with `suffix` reached the stand-in.
  bool wait_for_request(std::string_view suffix) {
    return arrived(suffix, 0, std::chrono::seconds(20));
  }
  std::string code() const { return remote_.current_totp_code(kHeldAccount, vault_id_); }
  // The page's arguments with "<password>", "<code>" and "<dir>" filled.
  std::string args_of(const char* payload) const;

  fs::path path_;
  std::string vault_id_;
};

struct HeldRemoteCommand {
  const char* command;
  // "<password>", "<code>" and "<dir>" stand for the master password, a
  // current code and the test's directory.
  const char* payload;
  Route route;
  // The end of the held request's target.
  const char* target_suffix;
};

std::string filled(std::string payload, std::string_view mark, std::string_view value) {
  if (auto at = payload.find(mark); at != std::string::npos) {
    payload.replace(at, mark.size(), value);
  }
  return payload;
}

// The page's arguments of the two commands that confirm the user.
constexpr const char* kConfigureAppLockArgs =
    R"({"enabled":true,"currentPassword":"<password>",)"
    R"("newAppPassword":"Hx4kq9tz","remoteTotpCode":"<code>"})";
constexpr const char* kExportArgs =
    R"({"exportPath":"<dir>/export.csv","currentPassword":"<password>",)"
    R"("remoteTotpCode":"<code>","confirmExportAll":true})";

std::string RemoteServiceWait::args_of(const char* payload) const {
  return filled(filled(filled(payload, "<password>", kHeldMaster), "<code>", code()), "<dir>",
                dir_.string());
}

class HeldRemoteAnswer : public RemoteServiceWait,
                         public ::testing::WithParamInterface<HeldRemoteCommand> {
 protected:
  // Sends the row's command with its answer held; nothing when the request
  // never arrived.
  std::unique_ptr<PendingCall> send_held() {
    const HeldRemoteCommand& held = GetParam();
    remote_.clear_journal();
    remote_.add_fault(held.route, RemoteUnlockStandIn::hold_fault());
    auto waiting = std::make_unique<PendingCall>(*app_, held.command, args_of(held.payload));
    if (!wait_for_request(held.target_suffix)) return nullptr;
    return waiting;
  }
};

// While the service holds one command's answer: the generator, a record
// read and saving another record answer; the lock takes the session; the
// late answer changes neither the file nor the locked state.
TEST_P(HeldRemoteAnswer, LocalCommandsAndTheLockDoNotWaitForIt) {
  const HeldRemoteCommand& held = GetParam();
  auto sent = send_held();
  ASSERT_TRUE(sent) << held.command << " never reached the service";
  expect_the_late_answer_changes_nothing(*sent, path_, held.command);
  EXPECT_FALSE(fs::exists(dir_ / "export.csv")) << "the late answer exported the locked vault";
}

// The lock ends the held wait at once and leaves no copy of the vault.
TEST_P(HeldRemoteAnswer, TheLockEndsTheWaitAtOnce) {
  const HeldRemoteCommand& held = GetParam();
  auto sent = send_held();
  ASSERT_TRUE(sent) << held.command << " never reached the service";
  PendingCall& waiting = *sent;
  expect_the_lock_ends_the_wait(*app_, waiting, held.command, true);
  remote_.release_held();
  app_->wait_for_workers();
  EXPECT_FALSE(fs::exists(dir_ / "export.csv")) << "the late answer exported the locked vault";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HeldRemoteAnswer,
    ::testing::Values(
        HeldRemoteCommand{"configure_app_lock", kConfigureAppLockArgs, Route::kUnlockRelease,
                          "/unlock/release"},
        HeldRemoteCommand{"list_authorized_devices", "{}", Route::kDevices, "/devices"},
        HeldRemoteCommand{"list_pending_device_authorizations", "{}", Route::kPending, "/pending"},
        HeldRemoteCommand{"export_plaintext_csv", kExportArgs, Route::kUnlockRelease,
                          "/unlock/release"}),
    [](const ::testing::TestParamInfo<HeldRemoteCommand>& info) {
      return std::string(info.param.command);
    });

// A record saved while the service checks the code is kept: the app lock
// is set on the vault as it is now, and both reach the file.
TEST_F(RemoteServiceWait, TheAppLockIsSetBesideARecordSavedWhileTheServiceAnswers) {
  remote_.clear_journal();
  remote_.add_fault(Route::kUnlockRelease, RemoteUnlockStandIn::hold_fault());
  PendingCall waiting(*app_, "configure_app_lock",
                      R"({"enabled":true,"currentPassword":")" + std::string(kHeldMaster) +
                          R"(","newAppPassword":"Hx4kq9tz","remoteTotpCode":")" + code() + R"("})");
  ASSERT_TRUE(wait_for_request("/unlock/release"));
  auto saved = prompt("add_record", add_record_args("Saved meanwhile"));
  ASSERT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");

  remote_.release_held();
  auto configured = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->json, R"({"enabled":true})") << configured->json;
  EXPECT_TRUE(configured->resolved);
  // The file holds both: the record saved meanwhile and the app lock's hash.
  app_->wait_for_workers();
  auto slot = app_->vault.session.lock();
  const UnlockedVault& open = ***slot;
  EXPECT_TRUE(open.data.app_lock.enabled);
  auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  auto document = decrypt_vault_file(*file, open.vault_key);
  ASSERT_TRUE(document);
  EXPECT_NE(document->view().find("Saved meanwhile"), std::string_view::npos);
  EXPECT_NE(document->view().find(kAppLockHashPrefix), std::string_view::npos);
}

// Remote unlock as the app has it, but the first key-share release is held
// once the service has answered it, until the test lets it go; later ones
// (the unlock that reopens the vault) pass at once.
class HeldFirstRelease : public RemoteUnlockAccess, public HeldGate {
 public:
  explicit HeldFirstRelease(std::unique_ptr<RemoteUnlockAccess> inner) : inner_(std::move(inner)) {}

  Status refresh_device_sync_credentials(VaultData& data) override {
    return inner_->refresh_device_sync_credentials(data);
  }
  Status forget_revoked_device(std::string_view vault_id) override {
    return inner_->forget_revoked_device(vault_id);
  }
  bool validate_release_input(const RemoteUnlockSettings& settings,
                              std::string_view code) override {
    return inner_->validate_release_input(settings, code);
  }
  Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                        std::string_view code) override {
    auto share = inner_->release_key_share(settings, code);
    if (!first_done_.exchange(true)) hold();
    return share;
  }
  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view vault_id) override {
    return inner_->load_local_device_credential(vault_id);
  }
  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view body) override {
    return inner_->request_device_authorized_sync_credentials(context, body);
  }
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) override {
    return inner_->bootstrap_device_authorization(settings, code);
  }

 private:
  std::unique_ptr<RemoteUnlockAccess> inner_;
  std::atomic<bool> first_done_{false};
};

struct ConfirmingCommand {
  const char* command;
  const char* payload;  // as in HeldRemoteCommand
};

class ConfirmedBeforeALock : public RemoteServiceWait,
                             public ::testing::WithParamInterface<ConfirmingCommand> {
 protected:
  void TearDown() override {
    if (held_) held_->release();
    RemoteServiceWait::TearDown();
  }
  void hold_the_first_release() {
    auto held = std::make_unique<HeldFirstRelease>(std::move(app_->vault.remote_unlock));
    held_ = held.get();
    app_->vault.remote_unlock = std::move(held);
  }

  HeldFirstRelease* held_ = nullptr;
};

// The user is confirmed, then the vault is locked and the same vault
// unlocked again before the command takes it back: nothing was confirmed
// for the reopened session, so the command refuses and changes nothing.
TEST_P(ConfirmedBeforeALock, AVaultLockedAndReopenedMeanwhileIsRefused) {
  const ConfirmingCommand& confirming = GetParam();
  hold_the_first_release();
  PendingCall waiting(*app_, confirming.command, args_of(confirming.payload));
  ASSERT_TRUE(held_->wait_until_holding()) << confirming.command << " never asked the service";
  auto locked = prompt("lock_vault_session");
  ASSERT_TRUE(locked && locked->resolved);
  auto reopened = answer_within(
      *app_, "unlock_remote_assisted_vault",
      R"({"password":")" + std::string(kHeldMaster) + R"(","vaultPath":")" + path_.string() +
          R"(","serverUrl":"","accountId":")" + std::string(kHeldAccount) + R"(","vaultId":")" +
          vault_id_ + R"(","totpCode":")" + code() + R"("})",
      std::chrono::seconds(10));
  ASSERT_TRUE(reopened && reopened->resolved) << (reopened ? reopened->json : "");
  const std::string at_reopen = read_file(path_);

  held_->release();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << confirming.command << " never answered";
  EXPECT_EQ(*late, (InvokeAnswer{false, R"("保险箱未解锁")"}));
  app_->wait_for_workers();
  EXPECT_TRUE(read_file(path_) == at_reopen) << "the command saved the reopened vault";
  EXPECT_FALSE(fs::exists(dir_ / "export.csv")) << "the reopened vault was exported";
  auto slot = app_->vault.session.lock();
  ASSERT_TRUE((*slot)->has_value());
  EXPECT_FALSE((***slot).data.app_lock.enabled) << "the app lock was set on the reopened vault";
}

INSTANTIATE_TEST_SUITE_P(Commands, ConfirmedBeforeALock,
                         ::testing::Values(ConfirmingCommand{"configure_app_lock",
                                                             kConfigureAppLockArgs},
                                           ConfirmingCommand{"export_plaintext_csv", kExportArgs}),
                         [](const ::testing::TestParamInfo<ConfirmingCommand>& info) {
                           return std::string(info.param.command);
                         });

}  // namespace device_list_wait
}  // namespace quillmar::testing
