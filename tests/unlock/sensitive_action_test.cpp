// The repeated proof before a sensitive change of a remote-assisted vault:
// the password and a key share released for the code must open the file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/base64.h"
#include "storage/crypto.h"
#include "unlock/app_lock.h"
#include "unlock/throttle.h"
#include "vault_commands_support.h"

namespace quillmar::testing {
namespace {

const std::vector<unsigned char> kSensitiveShare(32, 0x5a);
constexpr std::string_view kRemoteVaultId = "remote-vault-9";

// Hands out a scripted share text (or error) and remembers what it was asked.
struct ScriptedRelease : NotBuiltRemoteUnlock {
  bool validate_release_input(const RemoteUnlockSettings& settings,
                              std::string_view code) override {
    // Address and code are joined into one string, so a single comparison also shows whether
    // spaces were kept.
    asked_validate.push_back(settings.server_url + "|" + std::string(code));
    return input_valid;
  }
  Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                        std::string_view code) override {
    asked_release.push_back(settings.vault_id + "|" + std::string(code));
    // No share text stands for a service that refuses; a text that is present is handed out as it
    // is, even when it cannot be decoded.
    if (!share_text) return fail("remote_unlock_unavailable");
    return *share_text;
  }
  bool input_valid = true;
  std::optional<std::string> share_text = base64_encode(kSensitiveShare);
  std::vector<std::string> asked_validate;
  std::vector<std::string> asked_release;
};

class SensitiveActionCheck : public VaultCommandTest {
 protected:
  // A fresh scripted service in the state, with the unlock throttle reset.
  ScriptedRelease& scripted() {
    auto release = std::make_unique<ScriptedRelease>();
    // Taken before the move. It stays good until the next scripted() call replaces the object in
    // the state.
    ScriptedRelease& out = *release;
    state_.remote_unlock = std::move(release);
    **state_.unlock_throttle.lock() = AttemptThrottle{};
    return out;
  }
  std::uint32_t failed_attempts() { return state_.unlock_throttle.lock().value()->failed_attempts; }
  // A remote-assisted session of `version` sealed under the master password
  // and kSensitiveShare.
  UnlockedVault remote_session(int version) {
    VaultData data = sample_data(std::string(kRemoteVaultId));
    std::string text;
    data.write_json(text);
    UnlockedVault session;
    // Version 2 gets file and key together from the creating function. For version 1 the key is
    // derived here from password, salt and share, and the text is then sealed with it.
    if (version == 2) {
      auto sealed = create_remote_assisted_vault_file(text, kMasterPassword, kSensitiveShare,
                                                      kRemoteVaultId, 1, kTestKdf);
      EXPECT_TRUE(sealed);
      session.vault_file = sealed->file;
      session.vault_key = sealed->key;
    } else {
      VaultFile header = sample_v1_file();
      // Header and derivation must use the same parameters and salt, because the check has only
      // the header to derive the key from again.
      header.kdf_params = kTestKdf;
      const Salt salt = random_salt();
      header.salt = base64_encode(salt);
      std::array<unsigned char, 32> share{};
      std::copy(kSensitiveShare.begin(), kSensitiveShare.end(), share.begin());
      auto key =
          derive_remote_assisted_final_key(kMasterPassword, salt, kTestKdf, share, kRemoteVaultId);
      EXPECT_TRUE(key);
      auto sealed = reseal_vault_file(text, header, *key);
      EXPECT_TRUE(sealed);
      session.vault_file = *sealed;
      session.vault_key = *key;
    }
    // Set after the text was sealed, so these settings exist in the session but not inside the
    // file.
    data.remote_unlock.enabled = true;
    data.remote_unlock.server_url = "https://unlock.example/api";
    data.remote_unlock.account_id = "acct";
    // The file was sealed for the id without the trailing space. The check must still pass, and a
    // later test expects the service to get the id with the space.
    data.remote_unlock.vault_id = std::string(kRemoteVaultId) + " ";
    session.data = std::move(data);
    return session;
  }
};

TEST_F(SensitiveActionCheck, EachCauseAnswersItsOwnText) {
  struct Case {
    const char* name;
    int version;
    std::string_view password;
    // Spoils either the service or the session just before the check runs.
    void (*script)(ScriptedRelease&, UnlockedVault&);
    const char* answer;  // empty: passes
  };
  const auto keep = [](ScriptedRelease&, UnlockedVault&) {};
  const Case cases[] = {
      {"v2 right", 2, kMasterPassword, keep, ""},
      {"v1 right", 1, kMasterPassword, keep, ""},
      {"empty password", 2, "", keep, "请输入当前主密码"},
      {"v2 wrong password", 2, "not the password", keep, "当前主密码不正确"},
      {"v1 wrong password", 1, "not the password", keep, "当前主密码不正确"},
      {"input refused", 2, kMasterPassword,
       [](ScriptedRelease& r, UnlockedVault&) { r.input_valid = false; },
       "高级安全保险箱需要 Google Authenticator 6 位验证码"},
      {"service refuses", 2, kMasterPassword,
       [](ScriptedRelease& r, UnlockedVault&) { r.share_text.reset(); },
       "Google 验证失败或远程授权服务不可用"},
      {"share of 31 bytes", 2, kMasterPassword,
       [](ScriptedRelease& r, UnlockedVault&) {
         // Decodes properly but is one byte short of 32, so the answer is that the vault cannot be
         // verified, not that the password is wrong.
         r.share_text = base64_encode(std::vector<unsigned char>(31, 0x5a));
       },
       "无法验证当前保险箱"},
      {"share not base64", 1, kMasterPassword,
       [](ScriptedRelease& r, UnlockedVault&) { r.share_text = "not base64!"; },
       "无法验证当前保险箱"},
      {"another share", 2, kMasterPassword,
       [](ScriptedRelease& r, UnlockedVault&) {
         // The right length with other bytes: the file does not open, and that looks the same as a
         // wrong password.
         r.share_text = base64_encode(std::vector<unsigned char>(32, 0x11));
       },
       "当前主密码不正确"},
      {"salt unreadable", 1, kMasterPassword,
       [](ScriptedRelease&, UnlockedVault& s) { s.vault_file.salt = "c2FsdA=="; },
       "无法验证当前保险箱"},
  };
  for (const Case& c : cases) {
    // Resets the throttle as well. Several cases fail on the password, and their failures would
    // otherwise add up across the table and start a wait.
    ScriptedRelease& remote = scripted();
    UnlockedVault session = remote_session(c.version);
    c.script(remote, session);
    auto checked = verify_sensitive_action_credentials(state_, session, c.password, " 123456 ");
    // Compares the first character, since an empty text marks the cases that pass.
    if (*c.answer == '\0') {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.answer) << c.name;
    }
  }
}

TEST_F(SensitiveActionCheck, AsksWithTheStoredRecordAndTheTrimmedCode) {
  ScriptedRelease& remote = scripted();
  UnlockedVault session = remote_session(2);
  ASSERT_TRUE(verify_sensitive_action_credentials(state_, session, kMasterPassword, " 123456 "));
  // The untrimmed code is validated; the stored ids go out as they are.
  EXPECT_EQ(remote.asked_validate,
            (std::vector<std::string>{"https://unlock.example/api| 123456 "}));
  // The release gets the trimmed code, but the vault id still has its trailing space.
  EXPECT_EQ(remote.asked_release, (std::vector<std::string>{"remote-vault-9 |123456"}));
}

TEST_F(SensitiveActionCheck, ALocalVaultIgnoresTheCodeAndAsksNothing) {
  create();
  ASSERT_TRUE(unlock());
  // Put in after the unlock, so the empty lists below speak of the two checks alone.
  ScriptedRelease& remote = scripted();
  // "x" could never be a valid code; it passes because a local vault needs just the password.
  EXPECT_TRUE(verify_sensitive_action_credentials(state_, *session(), kMasterPassword, "x"));
  auto wrong = verify_sensitive_action_credentials(state_, *session(), "wrong password", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "当前主密码不正确");
  EXPECT_TRUE(remote.asked_validate.empty());
  EXPECT_TRUE(remote.asked_release.empty());
}

// Each wrong password of a vault left open counts like a failed unlock; the
// wait refuses even the right one, saying it is a wait, and then ends.
TEST_F(SensitiveActionCheck, WrongPasswordsStartTheUnlockWaitWhichIsToldAsSuch) {
  const auto wait_text = [](int seconds) {
    return "主密码尝试次数过多，请等待 " + std::to_string(seconds) + " 秒后再试";
  };
  // 0 stands for the local vault; 2 is the file version passed to remote_session().
  for (const int version : {0, 2}) {
    SCOPED_TRACE(version == 0 ? "local vault" : "remote-assisted vault");
    ScriptedRelease& remote = scripted();
    UnlockedVault remote_vault;
    if (version == 0) {
      // A null pointer means that no session is open yet.
      if (session() == nullptr) {
        create();
        ASSERT_TRUE(unlock());
      }
    } else {
      remote_vault = remote_session(version);
    }
    // Both branches are lvalues of one type, so the reference binds to the chosen vault without a
    // copy.
    const UnlockedVault& open = version == 0 ? *session() : remote_vault;
    // The fifth failure is still answered as a wrong password; only the attempt after it meets the
    // wait.
    for (int i = 0; i < 5; ++i) {
      auto wrong = verify_sensitive_action_credentials(state_, open, "wrong password", "123456");
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), "当前主密码不正确");
    }
    EXPECT_EQ(failed_attempts(), 5u);
    // Compared after the refused attempt: the count must not move, because the wait is checked
    // before the service is asked for a share.
    const std::size_t asked = remote.asked_release.size();
    auto waiting = verify_sensitive_action_credentials(state_, open, kMasterPassword, "123456");
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error(), wait_text(30));
    EXPECT_EQ(remote.asked_release.size(), asked);
    // An attempt refused by the wait is not counted, so asking again does not push the count up.
    EXPECT_EQ(failed_attempts(), 5u);
    // The wait is the unlock's own.
    EXPECT_EQ(*unlock_delay_remaining(state_), 30u);
    // One second past the wait of 30, on the fixture's clock, so the test does not sleep.
    clock_.advance(std::chrono::seconds(31));
    EXPECT_TRUE(verify_sensitive_action_credentials(state_, open, kMasterPassword, "123456"));
  }
}

// Through the command that changes the app lock, the way the page asks.
TEST_F(SensitiveActionCheck, TheAppLockCommandCannotBeUsedToTryPasswords) {
  create();
  ASSERT_TRUE(unlock());
  for (int i = 0; i < 5; ++i) {
    auto wrong =
        configure_app_lock(state_, false, SecretString("wrong password"), SecretString(""), "");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "当前主密码不正确");
  }
  EXPECT_EQ(failed_attempts(), 5u);
  // The right password is refused as well, so the answer during the wait does not tell whether it
  // was right.
  auto waiting =
      configure_app_lock(state_, false, SecretString(kMasterPassword), SecretString(""), "");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "主密码尝试次数过多，请等待 30 秒后再试");
}

// A wait started by failed unlocks holds the check back too.
TEST_F(SensitiveActionCheck, FailedUnlocksHoldTheCheckBack) {
  create();
  ASSERT_TRUE(unlock());
  // Called for its reset of the throttle, so it has to come before the failed unlocks that are to
  // be counted.
  scripted();
  // The results are dropped because only the count matters. The open session survives these
  // failures and is used by the check below.
  for (int i = 0; i < 5; ++i) {
    (void)unlock_vault(state_, SecretString("wrong password"), (dir_ / "vault.enc").string(),
                       kTestKdf);
  }
  auto waiting = verify_sensitive_action_credentials(state_, *session(), kMasterPassword, "");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "主密码尝试次数过多，请等待 30 秒后再试");
}

}  // namespace
}  // namespace quillmar::testing
