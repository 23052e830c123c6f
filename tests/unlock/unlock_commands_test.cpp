#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server_sync/device_sync_state.h"
#include "storage/revoked_device.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "sync_merge/field_versions.h"
#include "unlock/app_lock.h"
#include "unlock/throttle.h"
#include "vault/login_history.h"
#include "vault/record_usage.h"
#include "vault_commands_support.h"

namespace quillmar::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class UnlockCommands : public VaultCommandTest {
 protected:
  // A closed vault whose hosted sync is on and bound to the authenticator.
  void create_synced_vault() {
    create();
    ASSERT_TRUE(unlock());
    {
      auto slot = state_.session.lock();
      (**slot)->data.server_sync.enabled = true;
      (**slot)->data.server_sync.totp_bound = true;
      (**slot)->data.server_sync.vault_id = "synced-vault";
      ASSERT_TRUE(save_session(***slot));
    }
    ASSERT_TRUE(lock_vault(state_));
  }
};

void expect_unlock_failed(const Result<VaultData>& answer) {
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "密码错误或保险箱损坏");
}

TEST_F(UnlockCommands, CreateUnlockEditLockUnlockKeepsTheRecord) {
  create();
  auto view = unlock();
  ASSERT_TRUE(view) << view.error();
  ASSERT_NE(session(), nullptr);
  EXPECT_FALSE(session()->ui_locked);
  EXPECT_EQ(session()->vault_path, path_.string());
  ASSERT_FALSE(view->login_history.empty());
  EXPECT_EQ(view->login_history[0].auth_mode, "master");
  EXPECT_TRUE(view->login_history[0].success);
  {
    auto slot = state_.session.lock();
    UnlockedVault& open = ***slot;
    Record record = note("rec-1", "Mail");
    record.fields["password"] = "s3cret-value";
    open.data.records.push_back(record);
    ASSERT_TRUE(save_session(open));
  }
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(session(), nullptr);

  auto again = unlock();
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->records.size(), 1u);
  EXPECT_EQ(again->records[0].title, "Mail");
  // The page's view is masked; the session keeps the secret.
  EXPECT_EQ(again->records[0].fields["password"], "");
  EXPECT_EQ(session()->data.records[0].fields["password"], "s3cret-value");
}

TEST_F(UnlockCommands, WrongPasswordMissingDamagedAndRolledBackFilesLookAlike) {
  create();
  expect_unlock_failed(unlock("Zz9!wrong-password-x"));

  // Flip one character of the sealed data: the file still parses.
  std::string bytes = read_file(path_);
  const auto at = bytes.find("\"data_ciphertext\": \"") + 20;
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
  write_file(path_, bytes);
  expect_unlock_failed(unlock());

  write_file(path_, "not a vault");
  expect_unlock_failed(unlock());
  fs::remove(path_);
  expect_unlock_failed(unlock());
  EXPECT_EQ(session(), nullptr);
  // Only the wrong password and the damaged data counted.
  EXPECT_EQ(state_.unlock_throttle.lock().value()->failed_attempts, 2u);

  // An older copy of an anchored file is refused without counting.
  create();
  ASSERT_TRUE(unlock());
  const std::string older = read_file(path_);
  {
    auto slot = state_.session.lock();
    ASSERT_TRUE(save_session(***slot));
  }
  ASSERT_TRUE(lock_vault(state_));
  write_file(path_, older);
  expect_unlock_failed(unlock());
  // Refused whatever the password: the guess it was not is not counted.
  expect_unlock_failed(unlock("Zz9!wrong-password-x"));
  EXPECT_EQ(state_.unlock_throttle.lock().value()->failed_attempts, 0u);
  EXPECT_EQ(session(), nullptr);
}

TEST_F(UnlockCommands, ThrottleWaitsRefuseEvenTheRightPassword) {
  create();
  for (int i = 0; i < 4; ++i) expect_unlock_failed(unlock("Zz9!wrong-password-x"));
  EXPECT_EQ(*unlock_delay_remaining(state_), 0u);
  expect_unlock_failed(unlock("Zz9!wrong-password-x"));
  EXPECT_EQ(*unlock_delay_remaining(state_), 30u);

  clock_.advance(seconds{29} + milliseconds{600});
  EXPECT_EQ(*unlock_delay_remaining(state_), 1u);
  expect_unlock_failed(unlock());  // refused without reading or counting
  EXPECT_EQ(state_.unlock_throttle.lock().value()->failed_attempts, 5u);
  EXPECT_EQ(session(), nullptr);

  clock_.advance(milliseconds{500});
  EXPECT_EQ(*unlock_delay_remaining(state_), 0u);
  ASSERT_TRUE(unlock());
  EXPECT_EQ(*state_.unlock_throttle.lock().value(), AttemptThrottle{});
}

TEST_F(UnlockCommands, VersionOneFileIsRewrittenAsVersionTwo) {
  VaultData data = sample_data("v1-vault-id");
  data.records.push_back(note("rec-1", "Old"));
  write_v1_vault(data);
  auto view = unlock();
  ASSERT_TRUE(view) << view.error();
  const auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 2u);
  EXPECT_EQ(file->vault_id, "v1-vault-id");
  EXPECT_EQ(session()->vault_file, *file);
  ASSERT_EQ(view->records.size(), 1u);
  EXPECT_EQ(view->records[0].title, "Old");
}

TEST_F(UnlockCommands, DocumentWithAnotherVaultIdTakesTheFilesAndIsSavedOnce) {
  // A file whose header carries another id than its document.
  {
    std::string text;
    sample_data("document-id").write_json(text);
    auto sealed = create_local_vault_file(text, kMasterPassword, "header-id", "", kTestKdf);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_vault_file_atomically(path_, sealed->file));
  }
  ASSERT_TRUE(unlock());
  EXPECT_EQ(session()->data.vault_id, "header-id");
  EXPECT_EQ(generation_on_disk(path_), 2u);
  EXPECT_EQ(data_on_disk(path_, session()->vault_key).vault_id, "header-id");
}

TEST_F(UnlockCommands, FailureAfterTheSessionWasInstalledDropsIt) {
  create();
  ASSERT_TRUE(unlock());
  {
    auto slot = state_.session.lock();
    (**slot)->data.server_sync.vault_id = "sync-vault";
    ASSERT_TRUE(save_session(***slot));
  }
  ASSERT_TRUE(lock_vault(state_));
  // This device's sync state, applied once the session is in place, is unreadable.
  store_.put(device_sync_state_key("sync-vault"), "not json");
  expect_unlock_failed(unlock());
  EXPECT_EQ(session(), nullptr);
}

TEST_F(UnlockCommands, TheSessionSavesThroughTheStatesSteps) {
  struct CountingSteps : SaveSteps {
    Status persist_device_sync_state(const VaultData&) const override {
      ++saves;
      return {};
    }
    mutable int saves = 0;
  } steps;
  state_.save_steps = &steps;
  create();
  ASSERT_TRUE(unlock());
  EXPECT_EQ(session()->save_steps, &steps);
  ASSERT_TRUE(save_session(*session()));
  EXPECT_EQ(steps.saves, 1);
}

TEST_F(UnlockCommands, DeviceLocalHistoryThatCannotBeStoredFailsTheUnlock) {
  create();
  store_.fail_writes = true;
  expect_unlock_failed(unlock());
  EXPECT_EQ(session(), nullptr);
  EXPECT_EQ(state_.unlock_throttle.lock().value()->failed_attempts, 0u);
}

// The application's unlock, answering the page's text.
Status unlock_answer(VaultState& state, const fs::path& path, std::string& answer,
                     std::string_view password = kMasterPassword) {
  return unlock_vault_answer(state, SecretString(password), path.string(), answer, kTestKdf);
}

std::size_t stored_logins(std::string_view vault_id) {
  auto stored = read_local_login_history(vault_id);
  EXPECT_TRUE(stored);
  return stored && *stored ? (*stored)->size() : 0;
}

// The login history is stored beside the answer's text, and the answer waits
// for it: a lock right after the answer finds the entry written, and a store
// that fails leaves no answer and no session.
TEST_F(UnlockCommands, TheLoginIsStoredBeforeTheAnswerAndAFailedStoreAnswersNothing) {
  create();
  std::string answer;
  ASSERT_TRUE(unlock_answer(state_, path_, answer));
  const std::string vault_id = session()->data.vault_id;
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(stored_logins(vault_id), 1u);
  answer.clear();
  ASSERT_TRUE(unlock_answer(state_, path_, answer));
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(stored_logins(vault_id), 2u);

  store_.fail_writes = true;
  answer = "{";
  auto failed = unlock_answer(state_, path_, answer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "密码错误或保险箱损坏");
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(session(), nullptr);
  store_.fail_writes = false;
  EXPECT_EQ(stored_logins(vault_id), 2u);
}

// This computer's items are read while the key is derived; a wrong password
// takes none of them and writes nothing; the right one takes them: the
// replica id made at the first unlock, the login history and this device's
// view counts in the answer.
TEST_F(UnlockCommands, ItemsReadBesideTheDerivationCountOnlyForTheRightPassword) {
  create();
  std::string answer;
  ASSERT_TRUE(unlock_answer(state_, path_, answer));
  const std::string vault_id = session()->data.vault_id;
  {
    auto slot = state_.session.lock();
    (**slot)->data.records.push_back(note("rec-1", "Mail"));
    ASSERT_TRUE(save_session(***slot));
  }
  ASSERT_TRUE(lock_vault(state_));
  LocalRecordUsageState usage{vault_id, {{"rec-1", 7}}};
  SecretString usage_json = record_usage_json(usage);
  store_.put(secure_store_key(kRecordUsagePrefix, vault_id), usage_json.view());
  const auto replica = store_.text(sync_replica_key(vault_id));
  ASSERT_TRUE(replica);

  const int writes = store_.writes;
  answer.clear();
  ASSERT_FALSE(unlock_answer(state_, path_, answer, "Zz9!wrong-password-x"));
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(store_.writes, writes);
  EXPECT_EQ(stored_logins(vault_id), 1u);

  ASSERT_TRUE(unlock_answer(state_, path_, answer));
  EXPECT_NE(answer.find("\"view_count\":7"), std::string::npos);
  EXPECT_EQ(session()->data.login_history.size(), 2u);
  EXPECT_EQ(store_.text(sync_replica_key(vault_id)), replica);
  EXPECT_EQ(stored_logins(vault_id), 2u);
}

// Remote unlock whose refresh answers `refresh_error`; remembers what it forgot.
struct RefreshFailing : NotBuiltRemoteUnlock {
  explicit RefreshFailing(std::string error) : refresh_error(std::move(error)) {}
  Status refresh_device_sync_credentials(VaultData&) override { return fail(refresh_error); }
  Status forget_revoked_device(std::string_view id) override {
    forgotten = id;
    return {};
  }
  std::string refresh_error;
  std::string forgotten;
};

TEST_F(UnlockCommands, RevokedDeviceEndsWithItsOwnTextAndNoSession) {
  create_synced_vault();
  auto remote = std::make_unique<RefreshFailing>("device_authorization_revoked");
  const std::string& forgotten = remote->forgotten;
  state_.remote_unlock = std::move(remote);
  int cleared = 0;
  state_.lock_steps.clear_bridge_state = [&] { ++cleared; };
  auto answer = unlock();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "remote_restore_device_not_authorized");
  EXPECT_EQ(session(), nullptr);
  // The material is kept under the hosted vault's id, not the document's.
  EXPECT_EQ(forgotten, "synced-vault");
  EXPECT_EQ(cleared, 1);
}

// The right password settles the throttle before the device-sync step,
// whatever that step answers.
TEST_F(UnlockCommands, TheThrottleIsResetBeforeTheDeviceSyncStep) {
  struct StoreBreaking : NotBuiltRemoteUnlock {
    explicit StoreBreaking(ScriptedStore& s) : store(s) {}
    Status refresh_device_sync_credentials(VaultData&) override {
      store.fail_reads = true;
      return fail("device_authorization_unavailable");
    }
    ScriptedStore& store;
  };
  create_synced_vault();
  for (int i = 0; i < 2; ++i) expect_unlock_failed(unlock("Zz9!wrong-password-x"));
  state_.remote_unlock = std::make_unique<StoreBreaking>(store_);
  expect_unlock_failed(unlock());
  EXPECT_EQ(session(), nullptr);
  EXPECT_EQ(*state_.unlock_throttle.lock().value(), AttemptThrottle{});
}

TEST_F(UnlockCommands, ARevokedSessionThatIsNotThereOrHiddenRemovesNothing) {
  create();
  int dropped = 0;
  int cleared = 0;
  state_.lock_steps.drop_import_session = [&] { ++dropped; };
  state_.lock_steps.clear_bridge_state = [&] { ++cleared; };
  auto ended = invalidate_revoked_device_session(state_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "保险箱未解锁");

  ASSERT_TRUE(unlock());
  session()->ui_locked = true;
  ended = invalidate_revoked_device_session(state_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "应用界面已锁定");
  EXPECT_NE(session(), nullptr);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(cleared, 0);
}

// Nothing the session granted may be reached between its end and the
// clearing: another command waiting for the session finds both done.
TEST_F(UnlockCommands, ARevokedSessionEndsWithItsNeighboursUnderTheSessionLock) {
  create();
  ASSERT_TRUE(unlock());
  std::atomic<int> steps_done{0};
  int seen_by_waiter = -1;
  std::thread waiter;
  state_.lock_steps.clear_bridge_state = [&] {
    waiter = std::thread([&] {
      auto slot = state_.session.lock();
      seen_by_waiter = steps_done.load();
    });
    std::this_thread::sleep_for(milliseconds{100});
    ++steps_done;
  };
  state_.lock_steps.cancel_health_scan = [&] { ++steps_done; };
  ASSERT_TRUE(invalidate_revoked_device_session(state_));
  waiter.join();
  EXPECT_EQ(seen_by_waiter, 2);
  EXPECT_EQ(session(), nullptr);
}

TEST_F(UnlockCommands, OtherDeviceSyncErrorsGiveWayToTheStoredState) {
  create_synced_vault();
  state_.remote_unlock = std::make_unique<RefreshFailing>("device_authorization_unavailable");
  EXPECT_TRUE(unlock());
}

TEST_F(UnlockCommands, AppLockEqualToTheMasterPasswordIsSwitchedOff) {
  create();
  ASSERT_TRUE(unlock());
  {
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {true, *hash_app_lock_password(kMasterPassword)};
    ASSERT_TRUE(save_session(***slot));
  }
  ASSERT_TRUE(lock_vault(state_));
  ASSERT_TRUE(unlock());
  EXPECT_FALSE(session()->data.app_lock.enabled);
  EXPECT_EQ(session()->data.app_lock.password_hash, "");
}

TEST_F(UnlockCommands, LockVaultSessionHidesOnlyBehindAConfiguredAppLock) {
  EXPECT_EQ(lock_vault_session(state_).error(), "保险箱未解锁");
  create();
  ASSERT_TRUE(unlock());
  {
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {true, " \t"};
  }
  auto hidden = lock_vault_session(state_);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  EXPECT_EQ(session(), nullptr);

  ASSERT_TRUE(unlock());
  {
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {true, *hash_app_lock_password("Other-app-lock")};
  }
  state_.app_lock_throttle.lock().value()->failed_attempts = 3;
  hidden = lock_vault_session(state_);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(*hidden);
  ASSERT_NE(session(), nullptr);
  EXPECT_TRUE(session()->ui_locked);
  EXPECT_EQ(*state_.app_lock_throttle.lock().value(), AttemptThrottle{});
}

TEST_F(UnlockCommands, LockAndEmergencyLockEndTheSession) {
  // No session: both still succeed; lock_vault resets the app-lock throttle.
  state_.app_lock_throttle.lock().value()->failed_attempts = 2;
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(state_.app_lock_throttle.lock().value()->failed_attempts, 0u);
  emergency_lock(state_);

  create();
  ASSERT_TRUE(unlock());
  int imports_dropped = 0;
  state_.lock_steps.drop_import_session = [&] { ++imports_dropped; };
  state_.app_lock_throttle.lock().value()->failed_attempts = 2;
  state_.unlock_throttle.lock().value()->failed_attempts = 1;
  int scans_cancelled = 0;
  state_.lock_steps.cancel_health_scan = [&] { ++scans_cancelled; };
  emergency_lock(state_);
  EXPECT_EQ(session(), nullptr);
  EXPECT_EQ(imports_dropped, 1);
  EXPECT_EQ(scans_cancelled, 1);
  // Neither throttle is touched.
  EXPECT_EQ(state_.app_lock_throttle.lock().value()->failed_attempts, 2u);
  EXPECT_EQ(state_.unlock_throttle.lock().value()->failed_attempts, 1u);
}

#ifdef QUILLMAR_TEST_HOOKS
// The lock answers before its document is wiped and let go: once that is
// waited for, or the state it belonged to is gone, no copy of it is left.
TEST_F(UnlockCommands, ALockedDocumentIsGoneOnceItsDropIsWaitedForOrTheStateEnds) {
  create();
  const long before = WipingVaultData::live_for_testing();
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(session(), nullptr);
  state_.ended_sessions.wait();
  EXPECT_EQ(WipingVaultData::live_for_testing(), before);

  {
    VaultState other;
    ASSERT_TRUE(unlock_vault(other, SecretString(kMasterPassword), path_.string(), kTestKdf));
    EXPECT_EQ(WipingVaultData::live_for_testing(), before + 1);
    emergency_lock(other);
    // Locked twice: the second waits for nothing.
    ASSERT_TRUE(lock_vault(other));
  }
  EXPECT_EQ(WipingVaultData::live_for_testing(), before);
}
#endif

}  // namespace
}  // namespace quillmar::testing
