// Nothing waits behind the remote-unlock service while it holds an answer:
// the local commands and the lock answer at once, and the late answer is
// applied to nothing. The vault is a remote-assisted one, its device known
// to the stand-in.
#include <gtest/gtest.h>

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

class HeldRemoteAnswer : public RemoteServiceWait,
                         public ::testing::WithParamInterface<HeldRemoteCommand> {
 protected:
  // Sends the row's command with its answer held; nothing when the request
  // never arrived.
  std::unique_ptr<PendingCall> send_held() {
    const HeldRemoteCommand& held = GetParam();
    remote_.clear_journal();
    remote_.add_fault(held.route, RemoteUnlockStandIn::hold_fault());
    auto waiting = std::make_unique<PendingCall>(
        *app_, held.command,
        filled(filled(filled(held.payload, "<password>", kHeldMaster), "<code>", code()), "<dir>",
               dir_.string()));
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
  PendingCall& waiting = *sent;

  expect_nothing_waits_for_the_held_answer(*app_);
  const std::string at_lock = read_file(path_);

  remote_.release_held();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << held.command << " never answered";
  EXPECT_FALSE(session_open()) << "the late answer left an unlocked copy";
  EXPECT_EQ(read_file(path_), at_lock) << "the late answer changed the locked vault";
  EXPECT_FALSE(fs::exists(dir_ / "export.csv")) << "the late answer exported the locked vault";
  app_->wait_for_workers();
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
        HeldRemoteCommand{"configure_app_lock",
                          R"({"enabled":true,"currentPassword":"<password>",)"
                          R"("newAppPassword":"Hx4kq9tz","remoteTotpCode":"<code>"})",
                          Route::kUnlockRelease, "/unlock/release"},
        HeldRemoteCommand{"list_authorized_devices", "{}", Route::kDevices, "/devices"},
        HeldRemoteCommand{"list_pending_device_authorizations", "{}", Route::kPending, "/pending"},
        HeldRemoteCommand{"export_plaintext_csv",
                          R"({"exportPath":"<dir>/export.csv","currentPassword":"<password>",)"
                          R"("remoteTotpCode":"<code>","confirmExportAll":true})",
                          Route::kUnlockRelease, "/unlock/release"}),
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

}  // namespace device_list_wait
}  // namespace quillmar::testing
