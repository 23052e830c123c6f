/*
 * Covers the remote unlock that is used when no real service is built in, then the way password
 * commands use whichever object the state holds. The first checks its input but releases no key
 * share and changes nothing on the device. For the wiring test a recording subclass is put into
 * the state, so the calls made by each command can be compared.
 */
#include "storage/remote_unlock_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unlock/app_lock.h"
#include "unlock/master_password_change.h"
#include "vault_commands_support.h"

namespace quillmar::testing {
namespace {

// Passes validation with a six-digit code, so each case below fails for the one thing it spoils.
RemoteUnlockSettings complete_settings() {
  RemoteUnlockSettings settings;
  settings.enabled = true;
  settings.server_url = "https://unlock.example";
  settings.account_id = "acct-7";
  settings.vault_id = "remote-vault";
  return settings;
}

TEST(NotBuiltRemoteUnlock, ValidatesTheReleaseInputAsBefore) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*spoil)(RemoteUnlockSettings&);
    std::string_view code;
    bool valid;
  };
  const auto keep = [](RemoteUnlockSettings&) {};
  // Spaces, tabs and line breaks around the code are dropped before exactly six ASCII digits are
  // required, so " \t123456\n" passes. "123 456" fails because its space is inside, and full-width
  // digits fail because they are other characters.
  const Case cases[] = {
      {"complete", keep, "123456", true},
      {"code trimmed", keep, " \t123456\n", true},
      {"five digits", keep, "12345", false},
      {"seven digits", keep, "1234567", false},
      {"a letter", keep, "12345a", false},
      {"full-width digits", keep, "１２３４５６", false},
      {"inner space", keep, "123 456", false},
      {"no code", keep, "", false},
      {"blank URL", [](RemoteUnlockSettings& s) { s.server_url = " "; }, "123456", false},
      {"blank account", [](RemoteUnlockSettings& s) { s.account_id.clear(); }, "123456", false},
      {"blank vault id", [](RemoteUnlockSettings& s) { s.vault_id = "\t"; }, "123456", false},
  };
  NotBuiltRemoteUnlock remote;
  for (const Case& c : cases) {
    // Built anew for each case, so one case's blank field does not carry over.
    RemoteUnlockSettings settings = complete_settings();
    c.spoil(settings);
    EXPECT_EQ(remote.validate_release_input(settings, c.code), c.valid) << c.name;
  }
}

TEST(NotBuiltRemoteUnlock, ReleasesNothingAndLeavesTheDeviceAlone) {
  NotBuiltRemoteUnlock remote;
  // The input is complete, so the refusal is about the service and not about what was typed.
  auto share = remote.release_key_share(complete_settings(), "123456");
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error(), "remote_unlock_unavailable");

  VaultData data;
  data.server_sync.enabled = true;
  data.server_sync.totp_bound = true;
  data.server_sync.device_sync_token = "kept";
  // The whole data is compared, so a refresh that touched the token or another field would show.
  const VaultData before = data;
  EXPECT_TRUE(remote.refresh_device_sync_credentials(data));
  EXPECT_EQ(data, before);
  EXPECT_TRUE(remote.forget_revoked_device("remote-vault"));
  auto credential = remote.load_local_device_credential("remote-vault");
  ASSERT_TRUE(credential);
  // Success with an empty optional: having no stored credential is not an error.
  EXPECT_FALSE(credential->has_value());
  // Both device requests answer the transient "unavailable".
  DeviceAuthorizationContext context;
  EXPECT_EQ(remote.request_device_authorized_sync_credentials(context, "{}").error(),
            "device_authorization_unavailable");
  EXPECT_EQ(remote.bootstrap_device_authorization(ServerSyncSettings{}, "123456").error(),
            "device_authorization_unavailable");
}

// Accepts every input and refuses every release; remembers the codes asked for.
struct RefusingRelease : NotBuiltRemoteUnlock {
  // Accepting everything here means the commands always get as far as the release, which is where
  // they must fail.
  bool validate_release_input(const RemoteUnlockSettings&, std::string_view) override {
    return true;
  }
  Result<std::string> release_key_share(const RemoteUnlockSettings& settings,
                                        std::string_view code) override {
    asked.push_back(settings.account_id + ":" + std::string(code));
    return fail("remote_unlock_unavailable");
  }
  std::vector<std::string> asked;
};

using RemoteUnlockWiring = VaultCommandTest;

TEST_F(RemoteUnlockWiring, PasswordCommandsAskTheStatesRemoteUnlock) {
  auto remote = std::make_unique<RefusingRelease>();
  // Bound before the move; the object stays where it is and the state now owns it, so the list can
  // still be read.
  const std::vector<std::string>& asked = remote->asked;
  state_.remote_unlock = std::move(remote);
  create();
  ASSERT_TRUE(unlock());
  {
    // Turns remote unlock on in the open session only. The file stays as it was created, which the
    // last check relies on.
    auto slot = state_.session.lock();
    (**slot)->data.remote_unlock = complete_settings();
  }
  const std::string before = read_file(path_);

  auto app_lock = configure_app_lock(state_, true, SecretString(kMasterPassword),
                                     SecretString("Lamp-42x"), " 123456 ");
  ASSERT_FALSE(app_lock);
  // The command answers with its own text instead of passing on the service's error code.
  EXPECT_EQ(app_lock.error(), "Google 验证失败或远程授权服务不可用");
  auto change =
      change_master_password(state_, SecretString(kMasterPassword),
                             SecretString(kNewMasterPassword), SecretString(" 654321 "), kTestKdf);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), "Google 验证失败或远程授权服务不可用");

  // One request per command, in the order they ran, each with the spaces around its code removed.
  // " 123456 " was asked as "123456".
  EXPECT_EQ(asked, (std::vector<std::string>{"acct-7:123456", "acct-7:654321"}));
  EXPECT_EQ(read_file(path_), before);
}

}  // namespace
}  // namespace quillmar::testing
