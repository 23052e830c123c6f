// Remote unlock's vault commands wait on the service without the open
// vault: while the remote-unlock stand-in holds an answer, the local commands
// and the lock answer at once, and what the command applies afterwards goes
// to the vault as it is by then, or to nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "file_support.h"
#include "remote_unlock_fixture.h"
#include "storage/create_vault.h"
#include "storage/session_support.h"

namespace quillmar::testing {
// Named, not anonymous: a unity build compiles it with the other held-answer tests.
namespace remote_unlock_wait {

using test_support::HostedSyncStandIn;
using test_support::RemoteUnlockStandIn;

using Route = RemoteUnlockStandIn::Route;

constexpr std::string_view kWaitMaster = "Hv6qz2mx8pw4rt7ny";
constexpr std::string_view kWaitAccount = "wait-account";

// The page's arguments of the conversion (the marks of fill()).
constexpr const char* kEnableArgs =
    R"({"currentPassword":"<master>","serverUrl":"","accountId":"<account>",)"
    R"("totpSecret":"<secret>","totpCode":"<code>"})";

void replace_mark(std::string& text, std::string_view mark, const std::string& value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), value);
    at += value.size();
  }
}

class RemoteUnlockWait : public RemoteUnlockAppTest {
 protected:
  void SetUp() override {
    RemoteUnlockAppTest::SetUp();
    path_ = dir_ / "vault.enc";
  }

  static std::string new_secret() {
    return RemoteUnlockStandIn::base64_encode("another-twenty-bytes");
  }

  // A local vault at `path`, unlocked.
  void open_local(const fs::path& path) {
    ASSERT_TRUE(create_vault(SecretString(kWaitMaster), path.string(), "", kTestKdf));
    const InvokeAnswer unlocked = invoke_on(*app_, "unlock_vault",
                                            R"({"password":")" + std::string(kWaitMaster) +
                                                R"(","vaultPath":")" + path.string() + R"("})");
    ASSERT_TRUE(unlocked.resolved) << unlocked.json;
  }
  // A new remote-assisted vault at path_, open.
  void open_remote() {
    ASSERT_FALSE(create_remote_vault(path_, kWaitMaster, kWaitAccount).empty());
  }

  // The page's arguments with their marks filled in.
  std::string fill(std::string payload) {
    const std::string vault_id =
        payload.find("<current>") != std::string::npos ? remote_vault_id() : std::string();
    replace_mark(payload, "<master>", std::string(kWaitMaster));
    replace_mark(payload, "<account>", std::string(kWaitAccount));
    replace_mark(payload, "<secret>", secret());
    replace_mark(payload, "<code>", HostedSyncStandIn::current_code(secret()));
    replace_mark(payload, "<new_secret>", new_secret());
    replace_mark(payload, "<new_code>", HostedSyncStandIn::current_code(new_secret()));
    replace_mark(payload, "<current>", remote_.current_totp_code(kWaitAccount, vault_id));
    return payload;
  }

  fs::path path_;
};

struct HeldRemoteCommand {
  const char* command;
  // The page's arguments; <master>, <account>, <secret>, <code>,
  // <new_secret>, <new_code> and <current> (the vault's code now) are filled.
  const char* payload;
  Route route;
  const char* path;   // the route's path, to see the request arrive
  bool remote_vault;  // the command needs a remote-assisted vault open
  // The answer's JSON when another vault was opened meanwhile.
  const char* refusal_elsewhere;
};

void PrintTo(const HeldRemoteCommand& held, std::ostream* os) { *os << held.command; }

class HeldRemoteUnlockAnswer : public RemoteUnlockWait,
                               public ::testing::WithParamInterface<HeldRemoteCommand> {
 protected:
  // Opens the row's vault and sends its command with the answer held;
  // nothing when the request never arrived.
  std::unique_ptr<PendingCall> send_held() {
    const HeldRemoteCommand& held = GetParam();
    if (held.remote_vault) {
      open_remote();
    } else {
      open_local(path_);
    }
    const std::string payload = fill(held.payload);
    const std::size_t before = requests_to(held.path);
    remote_.add_fault(held.route, RemoteUnlockStandIn::hold_fault());
    auto waiting = std::make_unique<PendingCall>(*app_, held.command, payload);
    if (!arrived(held.path, before)) return nullptr;
    return waiting;
  }
};

// While the service holds the command's answer: the generator, a record
// read, saving another record and the lock button answer; the late answer
// changes neither the locked file nor the locked state.
TEST_P(HeldRemoteUnlockAnswer, LocalCommandsAndTheLockDoNotWaitForIt) {
  const HeldRemoteCommand& held = GetParam();
  auto sent = send_held();
  ASSERT_TRUE(sent) << held.command << " never reached the service";
  auto late = expect_the_late_answer_changes_nothing(*sent, path_, held.command);
  if (late) EXPECT_FALSE(late->resolved) << late->json;
}

// The lock ends the held wait at once and leaves no copy of the vault.
TEST_P(HeldRemoteUnlockAnswer, TheLockEndsTheWaitAtOnce) {
  const HeldRemoteCommand& held = GetParam();
  auto waiting = send_held();
  ASSERT_TRUE(waiting) << held.command << " never reached the service";
  expect_the_lock_ends_the_wait(*app_, *waiting, held.command, true);
  remote_.release_held();
  app_->wait_for_workers();
}

// Held, locked, the same vault unlocked again, then the answer let go:
// nothing of it reaches the reopened vault.
TEST_P(HeldRemoteUnlockAnswer, NothingReachesTheVaultUnlockedAgain) {
  const HeldRemoteCommand& held = GetParam();
  auto waiting = send_held();
  ASSERT_TRUE(waiting) << held.command << " never reached the service";
  const std::string vault_id = held.remote_vault ? remote_vault_id() : std::string();
  auto locked = prompt("lock_vault_session");
  ASSERT_TRUE(locked && locked->resolved);
  // Not through invoke_on(): that waits for every thread, the held one too.
  const std::string reopen_args =
      held.remote_vault
          ? R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" + path_.string() +
                R"(","serverUrl":"","accountId":")" + std::string(kWaitAccount) +
                R"(","vaultId":")" + vault_id + R"(","totpCode":")" +
                remote_.current_totp_code(kWaitAccount, vault_id) + R"("})"
          : R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" + path_.string() +
                R"("})";
  auto reopened =
      answer_within(*app_, held.remote_vault ? "unlock_remote_assisted_vault" : "unlock_vault",
                    reopen_args, std::chrono::seconds(10));
  ASSERT_TRUE(reopened && reopened->resolved) << (reopened ? reopened->json : "");
  const std::string at_reopen = read_file(path_);
  WipingVaultData as_left;
  {
    auto slot = app_->vault.session.lock();
    as_left = (***slot).data;
  }

  remote_.release_held();
  auto late = waiting->within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value()) << held.command << " never answered";
  EXPECT_FALSE(late->resolved) << late->json;
  app_->wait_for_workers();
  EXPECT_TRUE(read_file(path_) == at_reopen) << "the late answer changed the reopened vault";
  auto slot = app_->vault.session.lock();
  ASSERT_TRUE((*slot)->has_value());
  EXPECT_TRUE((***slot).data == as_left) << "the late answer was recorded in the reopened vault";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HeldRemoteUnlockAnswer,
    ::testing::Values(
        HeldRemoteCommand{"enable_remote_unlock_for_current_vault", kEnableArgs, Route::kInit,
                          "/v1/vaults/init", false, R"("保险箱状态不可用")"},
        HeldRemoteCommand{"replace_remote_unlock_totp",
                          R"({"serverUrl":"","currentTotpCode":"<current>",)"
                          R"("newTotpSecret":"<new_secret>","newTotpCode":"<new_code>"})",
                          Route::kTotpReplace, "/v1/vaults/totp/replace", true,
                          R"("remote_unlock_totp_replaced_not_saved")"},
        HeldRemoteCommand{"bootstrap_current_device_authorization", R"({"totpCode":"<current>"})",
                          Route::kBootstrap, "/v1/device-authorization/devices/bootstrap", true,
                          R"("保险箱状态不可用")"}),
    [](const ::testing::TestParamInfo<HeldRemoteCommand>& info) {
      return std::string(info.param.command);
    });

// A record saved while the service holds the registration is in the
// converted vault: in the answer, the session and the file on disk.
TEST_F(RemoteUnlockWait, ARecordSavedWhileEnablingWaitsIsKept) {
  open_local(path_);
  const std::size_t before = requests_to("/v1/vaults/init");
  remote_.add_fault(Route::kInit, RemoteUnlockStandIn::hold_fault());
  PendingCall enabling(*app_, "enable_remote_unlock_for_current_vault", fill(kEnableArgs));
  ASSERT_TRUE(arrived("/v1/vaults/init", before));
  auto saved = prompt("add_record", add_record_args("Saved meanwhile"));
  ASSERT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");

  remote_.release_held();
  auto enabled = enabling.within(std::chrono::seconds(30));
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->resolved) << enabled->json;
  EXPECT_NE(enabled->json.find("Saved meanwhile"), std::string::npos) << enabled->json;
  const std::string vault_id = remote_vault_id();
  ASSERT_FALSE(vault_id.empty());

  ASSERT_TRUE(invoke_on(*app_, "lock_vault_session").resolved);
  const InvokeAnswer reopened = invoke_on(
      *app_, "unlock_remote_assisted_vault",
      R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" + path_.string() +
          R"(","serverUrl":"","accountId":")" + std::string(kWaitAccount) + R"(","vaultId":")" +
          vault_id + R"(","totpCode":")" + remote_.current_totp_code(kWaitAccount, vault_id) +
          R"("})");
  ASSERT_TRUE(reopened.resolved) << reopened.json;
  const InvokeAnswer records = invoke_on(*app_, "get_records");
  EXPECT_NE(records.json.find("Saved meanwhile"), std::string::npos) << records.json;
}

// Another vault unlocked while the service holds the answer: what the
// command applies afterwards goes to neither vault, and the answer says so.
TEST_P(HeldRemoteUnlockAnswer, AppliesToNoOtherVaultOpenedMeanwhile) {
  const HeldRemoteCommand& held = GetParam();
  if (held.remote_vault) {
    open_remote();
  } else {
    open_local(path_);
  }
  const fs::path other = dir_ / "other.enc";
  ASSERT_TRUE(create_vault(SecretString(kWaitMaster), other.string(), "", kTestKdf));
  const std::string payload = fill(held.payload);
  const std::size_t before = requests_to(held.path);
  remote_.add_fault(held.route, RemoteUnlockStandIn::hold_fault());
  PendingCall waiting(*app_, held.command, payload);
  ASSERT_TRUE(arrived(held.path, before));
  const std::string first_file = read_file(path_);
  const std::string other_file = read_file(other);
  PendingCall switching(*app_, "unlock_vault",
                        R"({"password":")" + std::string(kWaitMaster) + R"(","vaultPath":")" +
                            other.string() + R"("})");
  auto switched = switching.within(std::chrono::seconds(10));
  ASSERT_TRUE(switched.has_value()) << "the unlock waited behind the held answer";
  ASSERT_TRUE(switched->resolved) << switched->json;

  remote_.release_held();
  auto late = waiting.within(std::chrono::seconds(30));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, (InvokeAnswer{false, held.refusal_elsewhere}));
  EXPECT_EQ(read_file(path_), first_file);
  EXPECT_EQ(read_file(other), other_file);
  auto slot = app_->vault.session.lock();
  ASSERT_TRUE((*slot)->has_value());
  EXPECT_EQ((***slot).vault_path, other.string());
  EXPECT_FALSE((***slot).data.remote_unlock.enabled);
}

}  // namespace remote_unlock_wait
}  // namespace quillmar::testing
