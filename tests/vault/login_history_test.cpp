/*
 * Checks the list of local login attempts and the name this computer gives itself. Recording an
 * attempt changes the list in memory only; storing writes it as JSON to a secure-store item named
 * after the vault; loading replaces the list in memory with that item, and clearing empties both.
 * The fixture's store can be told to fail reads or writes, which shows what is left in memory
 * after an error.
 */
#include "vault/login_history.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <string>

#include "common/hash.h"
#include "record_command_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

class LoginHistory : public RecordCommandTest {
 protected:
  // Built here independently of the tested code: with another prefix or hash, lists already stored
  // on a device would no longer be found.
  std::string item_key() const {
    return "local-login-history:" + sha256_hex(std::string_view("vault-under-test"));
  }
  // No value means that there is no item, which loading treats differently from a stored "[]".
  std::optional<std::string> item() { return store_.text(item_key()); }

  static LoginHistoryEntry entry(std::string id) {
    LoginHistoryEntry e;
    e.id = std::move(id);
    e.device_id = "local-device";
    e.device_name = "desk";
    e.auth_mode = "master";
    e.occurred_at = "2025-03-01T00:00:00Z";
    return e;
  }
};

// The vault name is taken from the remote account id, and the new entry goes before the older one,
// so the list stays newest first without sorting.
TEST_F(LoginHistory, RecordsAnAttemptAtTheFrontWithTheLocalValues) {
  ScopedEnv computer("COMPUTERNAME", "  studio  ");
  data().remote_unlock.account_id = "acct-7";
  data().login_history = {entry("older")};
  record_local_login_attempt(data(), "app_lock", false, "invalid_secondary_password");

  ASSERT_EQ(data().login_history.size(), 2u);
  const LoginHistoryEntry& added = data().login_history.front();
  EXPECT_EQ(added.id.size(), 36u);
  EXPECT_EQ(added.vault_name, "acct-7");
  EXPECT_EQ(added.device_id, "local-device");
  EXPECT_EQ(added.device_name, "  studio  ");  // used as set, unlike local_device_name
  EXPECT_FALSE(added.success);
  EXPECT_EQ(added.auth_mode, "app_lock");
  EXPECT_EQ(added.ip_address, "本机");
  EXPECT_EQ(added.region, "不可用");
  EXPECT_EQ(added.failure_code, "invalid_secondary_password");
  EXPECT_EQ(added.occurred_at, kRecordNow);
  EXPECT_EQ(data().login_history.back().id, "older");
}

// HOSTNAME is set but not consulted here, so the fixed text is used. Without a remote account the
// vault name stays empty.
TEST_F(LoginHistory, DeviceNameOfAnAttemptWithoutComputerName) {
  ScopedEnv computer("COMPUTERNAME", std::nullopt);
  ScopedEnv host("HOSTNAME", "box");
  record_local_login_attempt(data(), "master", true, "");
  EXPECT_EQ(data().login_history.front().device_name, "当前设备");
  EXPECT_EQ(data().login_history.front().vault_name, "");
  EXPECT_TRUE(data().login_history.front().success);
}

// The new entry pushes "0" to index 1 and "999" out at the end, leaving "998" last. Position
// decides, not time: the entries made here share one occurred_at.
TEST_F(LoginHistory, RecordingIntoAFullListDropsTheOldest) {
  for (int i = 0; i < 1000; ++i) data().login_history.push_back(entry(std::to_string(i)));
  record_local_login_attempt(data(), "master", true, "");
  ASSERT_EQ(data().login_history.size(), 1000u);
  EXPECT_EQ(data().login_history[1].id, "0");
  EXPECT_EQ(data().login_history.back().id, "998");
}

TEST_F(LoginHistory, StoresTheCompactArrayUnderTheVaultItem) {
  ASSERT_TRUE(store_local_login_history("vault-under-test", {}));
  EXPECT_EQ(item(), "[]");
  ASSERT_TRUE(store_local_login_history("vault-under-test", {entry("a"), entry("b")}));
  const std::string one =
      R"({"id":"a","vault_name":"","device_id":"local-device","device_name":"desk",)"
      R"("success":true,"auth_mode":"master","ip_address":"本机","region":"不可用",)"
      R"("failure_code":"","occurred_at":"2025-03-01T00:00:00Z"})";
  // The quotes are part of the search, so that it hits the id and not a letter a inside some name.
  std::string two = one;
  two.replace(two.find("\"a\""), 3, "\"b\"");
  EXPECT_EQ(item(), "[" + one + "," + two + "]");

  store_.fail_writes = true;
  EXPECT_EQ(store_local_login_history("vault-under-test", {}).error(),
            "local_audit_secure_store_failed");
}

TEST_F(LoginHistory, LoadingWithoutAnItem) {
  // Nothing anywhere: nothing written.
  ASSERT_TRUE(load_local_login_history(data()));
  EXPECT_TRUE(data().login_history.empty());
  EXPECT_EQ(item(), std::nullopt);

  // The file's list becomes the first device-local copy and stays.
  data().login_history = {entry("from-file")};
  ASSERT_TRUE(load_local_login_history(data()));
  ASSERT_EQ(data().login_history.size(), 1u);
  EXPECT_NE(item()->find("from-file"), std::string::npos);
}

// Even an empty stored list beats the five entries from the file; otherwise a cleared history
// would come back at the next load. White space after the array is accepted.
TEST_F(LoginHistory, TheDeviceLocalCopyWins) {
  store_.put(item_key(), "[]");
  data().login_history.assign(5, entry("from-file"));
  ASSERT_TRUE(load_local_login_history(data()));
  EXPECT_TRUE(data().login_history.empty());

  std::string stored = "[";
  entry("local").write_json(stored);
  stored += "] \n";
  store_.put(item_key(), stored);
  ASSERT_TRUE(load_local_login_history(data()));
  ASSERT_EQ(data().login_history.size(), 1u);
  EXPECT_EQ(data().login_history[0].id, "local");
}

// The bad items are text after the array, an object instead of an array, an element that is no
// object, and an id of the wrong type. Each empties the list, so entries from the file are never
// taken for this device's own history.
TEST_F(LoginHistory, LoadFailuresEmptyTheList) {
  const std::vector<std::string> bad_items = {"[] x", "{}", "[1]", "[{\"id\":5}]"};
  for (const auto& bad : bad_items) {
    store_.put(item_key(), bad);
    data().login_history = {entry("from-file")};
    auto loaded = load_local_login_history(data());
    ASSERT_FALSE(loaded) << bad;
    EXPECT_EQ(loaded.error(), "local_audit_secure_store_failed");
    EXPECT_TRUE(data().login_history.empty());
  }
  store_.fail_reads = true;
  EXPECT_EQ(load_local_login_history(data()).error(), "local_audit_secure_store_failed");
  // No item and a failing write: the taken list is not kept either.
  store_.fail_reads = false;
  // With the item gone and reads working again, loading reaches the step that stores the file's
  // list, and only the write can fail.
  ASSERT_TRUE(store_.store.remove(item_key()));
  store_.fail_writes = true;
  data().login_history = {entry("from-file")};
  EXPECT_EQ(load_local_login_history(data()).error(), "local_audit_secure_store_failed");
  EXPECT_TRUE(data().login_history.empty());
}

TEST_F(LoginHistory, ClearEmptiesBothCopiesWithoutSaving) {
  data().login_history = {entry("a")};
  ASSERT_TRUE(store_local_login_history("vault-under-test", data().login_history));
  const auto generation = generation_on_disk(path_);

  // The lock is checked before anything is touched, so a refusal leaves both the list and the
  // stored item as they were.
  slot_->ui_locked = true;
  EXPECT_EQ(clear_login_history(slot_).error(), "应用界面已锁定");
  EXPECT_EQ(data().login_history.size(), 1u);
  EXPECT_NE(item(), "[]");
  slot_->ui_locked = false;

  ASSERT_TRUE(clear_login_history(slot_));
  EXPECT_TRUE(data().login_history.empty());
  EXPECT_EQ(item(), "[]");
  // An unchanged generation shows that the vault file was not written.
  EXPECT_EQ(generation_on_disk(path_), generation);

  // A failed store still leaves the list empty in memory.
  data().login_history = {entry("b")};
  store_.fail_writes = true;
  EXPECT_EQ(clear_login_history(slot_).error(), "local_audit_secure_store_failed");
  EXPECT_TRUE(data().login_history.empty());
}

// The name and system other computers show for this one: the Linux host
// name and "Linux", never a fixed text for every computer.
TEST(LocalDevice, NameFromTheEnvironmentThenTheHost) {
  // One byte is held back and the buffer starts zeroed, because gethostname need not end a
  // shortened name with a null.
  std::array<char, 256> buffer{};
  ASSERT_EQ(gethostname(buffer.data(), buffer.size() - 1), 0);
  const std::string host = buffer.data();
  ASSERT_FALSE(host.empty());
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string name;
  };
  // COMPUTERNAME comes first, then HOSTNAME, then the system's host name, with white space
  // trimmed. Only an unset or unreadable COMPUTERNAME leads on to HOSTNAME; a blank one goes
  // straight to the host name.
  const std::vector<Case> cases = {
      {"studio", "box", "studio"},
      {std::nullopt, "  box \t", "box"},
      {std::nullopt, std::nullopt, host},
      {"   ", "box", host},  // a blank COMPUTERNAME never falls back to HOSTNAME
      {std::nullopt, " ", host},
      {std::string("\xff"), "box", "box"},  // not valid text: unreadable
  };
  for (const auto& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computer);
    ScopedEnv host_variable("HOSTNAME", c.host);
    EXPECT_EQ(local_device_name(), c.name) << c.computer.value_or("<unset>");
  }
  ScopedEnv computer("COMPUTERNAME", "studio");
  EXPECT_EQ(local_device_info(), (LocalDeviceInfo{"studio", system.machine, "Linux", "0.1.89"}));
  EXPECT_NE(local_device_info().platform, "macOS");
}

}  // namespace
}  // namespace quillmar
