/*
 * Runs the remote-assisted unlock and the check made before a profile is removed against a
 * scripted HTTP service, then compares the answer text, the requests the service recorded and what
 * is left in this device's stores. A test puts a vault file at `path_`, saves a device credential,
 * scripts the service's answers where the defaults will not do, and calls the command with
 * `state_`. Both commands count wrong guesses in the one throttle held by `state_`, so failures of
 * one can delay the other. Recorded requests pile up over a test, which is why the loops compare
 * against a count taken beforehand.
 */
#include "remote_unlock/remote_unlock_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/secure_store.h"
#include "remote_vault_support.h"
#include "sync_merge/merge_base.h"
#include "unlock/throttle.h"
#include "vault/login_history.h"

namespace quillmar::testing {
namespace {

// A wrong password and a vault file that does not exist both answer this text, so the caller
// cannot tell the two apart.
constexpr std::string_view kUnlockFailed = "密码错误或保险箱损坏";
constexpr std::string_view kChallengePath = "/api/v1/vaults/unlock/challenge";
constexpr std::string_view kReleasePath = "/api/v1/vaults/unlock/release";

class RemoteUnlockCommand : public RemoteServiceTest {
 protected:
  // A valid request made untidy on purpose: spaces or a tab around the ids and the code, and a
  // server address that is not the service's. Tests that succeed with it also show that the
  // padding is removed and the address is not followed.
  RemoteUnlockInput input(std::string_view password = kMasterPassword,
                          std::string_view code = kRightCode) {
    RemoteUnlockInput in;
    in.password = SecretString(password);
    in.vault_path = path_.string();
    in.server_url = "https://another-server.example/api";
    in.account_id = " " + std::string(kRemoteAccount) + " ";
    in.vault_id = std::string(kRemoteVault) + "\t";
    in.totp_code = SecretString(" " + std::string(code) + " ");
    return in;
  }

  // The answer's text, or the failure's.
  std::string unlock_remote(RemoteUnlockInput in) {
    // Success and failure come back as one string. A test that expects an error text therefore
    // also fails when the vault opens unexpectedly, because it then gets the JSON answer.
    std::string answer;
    auto done = unlock_remote_assisted_vault(state_, std::move(in), answer, kTestKdf);
    return done ? answer : done.error();
  }

  // It takes two dereferences to get from the lock's result to the AttemptThrottle. The local
  // variable lives until the return, so the count is read while the lock is held.
  std::uint32_t failed_attempts() {
    auto throttle = state_.unlock_throttle.lock();
    return (**throttle).failed_attempts;
  }

  // An item standing for this device's sync material of the vault.
  void put_sync_material() {
    // The tests look at whether this item is present, not at its token values, so any text would
    // do.
    store_.put(device_sync_credentials_key(kRemoteVault),
               R"({"backup_upload_token":"b","device_sync_token":"d"})");
  }
  bool has_sync_material() {
    return store_.text(device_sync_credentials_key(kRemoteVault)).has_value();
  }
};

// The full success path: the challenge comes first, because the release must carry a signature
// over it.
TEST_F(RemoteUnlockCommand, OpensWithPasswordCodeAndTheDevicesSignature) {
  write_remote_v2();
  const LocalDeviceCredential credential = save_credential();
  const std::string answer = unlock_remote(input());
  // With exceptions switched off, text that is not JSON gives a discarded value. The assertion
  // below can then print the error text the unlock returned.
  const auto view = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(view.is_discarded()) << answer;

  // The built-in service was asked, whatever address the page passed, and the
  // bodies carry the trimmed ids and code and the signed challenge.
  const auto requests = service_.requests();
  // Fatal on purpose: the lines below index both requests and would read past the end of a shorter
  // list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kChallengePath);
  // Bodies are compared as exact strings, so the order of the keys and the absence of spaces are
  // part of the expectation. Reordering fields in the command fails here even though the JSON
  // means the same.
  EXPECT_EQ(requests[0].body, R"({"account_id":"acct-remote","device_id":")" +
                                  credential.device_id + R"(","vault_id":"rv-0001"})");
  // The expected signature is computed again from the saved private key and compared as text. That
  // works because signing the same challenge twice with one key gives the same signature.
  auto signature = sign_remote_unlock_challenge(credential.device_private_key.view(), kChallenge);
  ASSERT_TRUE(signature);
  EXPECT_EQ(requests[1].target, kReleasePath);
  EXPECT_EQ(
      requests[1].body,
      R"({"account_id":"acct-remote","vault_id":"rv-0001","totp_code":"246810","device_id":")" +
          credential.device_id + R"(","challenge_id":"challenge-1","device_signature":")" +
          *signature + R"(","recovery_device":null})");

  const auto& remote = view["remote_unlock"];
  EXPECT_EQ(remote["enabled"], true);
  EXPECT_EQ(remote["status"], "verified");
  // The address reported to the page is the service that was asked, not the one given in
  // `input()`.
  EXPECT_EQ(remote["server_url"], service_.base_url() + "/api");
  EXPECT_EQ(remote["account_id"], kRemoteAccount);
  EXPECT_EQ(remote["vault_id"], kRemoteVault);
  EXPECT_EQ(remote["device_binding_required"], true);
  EXPECT_EQ(remote["device_id"], credential.device_id);
  EXPECT_EQ(remote["device_public_key"], credential.device_public_key);
  EXPECT_EQ(remote["server_share_version"], 3);
  EXPECT_EQ(remote["last_verified_at"], "2025-03-04T05:06:07Z");

  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->vault_path, path_.string());
  EXPECT_FALSE(open->ui_locked);
  // The service's attempt joined the history, stored on this device.
  ASSERT_FALSE(open->data.login_history.empty());
  EXPECT_EQ(open->data.login_history.front().id, "attempt-1");
  EXPECT_EQ(open->data.login_history.front().region, "Somewhere");
  // A missing item becomes an empty text, so the search fails as an ordinary expectation instead
  // of reading an empty optional.
  EXPECT_NE(store_.text(secure_store_key(kLocalLoginHistoryPrefix, kRemoteVault))
                .value_or("")
                .find("attempt-1"),
            std::string::npos);
  EXPECT_EQ(failed_attempts(), 0u);
}

// The password can be tested only once the share has arrived, so each wrong password costs a full
// exchange with the service. The delay, in contrast, is checked before anything is sent.
TEST_F(RemoteUnlockCommand, FiveWrongPasswordsStartTheDelayAndNothingIsAskedDuringIt) {
  write_remote_v2();
  save_credential();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(unlock_remote(input("not the master password")), kUnlockFailed) << i;
  }
  EXPECT_EQ(failed_attempts(), 5u);
  const std::size_t asked = service_.requests().size();
  // Five tries with a challenge and a release each make ten requests.
  EXPECT_EQ(asked, 10u);

  // Password and code are right this time; the wait alone refuses the try.
  EXPECT_EQ(unlock_remote(input()), "请等待 30 秒后再试");
  EXPECT_EQ(service_.requests().size(), asked);
  EXPECT_EQ(session(), nullptr);
  // The local unlock's wait is the same one.
  EXPECT_EQ(*unlock_delay_remaining(state_), 30u);
  // One second past the 30 second wait. The clock is moved by hand, so the test does not sleep.
  clock_.advance(std::chrono::seconds(31));
  EXPECT_NE(unlock_remote(input()).find("\"remote_unlock\""), std::string::npos);
  // A successful unlock takes the count from 5 back to 0, so earlier mistakes do not shorten the
  // way to the next delay.
  EXPECT_EQ(failed_attempts(), 0u);
}

TEST_F(RemoteUnlockCommand, TheServicesRefusalsCountNothingLocally) {
  write_remote_v2();
  save_credential();
  struct Case {
    const char* name;
    // Empty means the service's default behaviour, in which it judges the code itself; a value
    // replaces the release answer whatever the code is.
    std::optional<Answer> release;
    std::string_view code;
    const char* answer;
  };
  const Case cases[] = {
      {"wrong code", std::nullopt, "135790", "remote_restore_auth_failed"},
      {"rate limited", Answer{429, ""}, kRightCode, "remote_restore_rate_limited"},
      {"server error", Answer{500, ""}, kRightCode, "remote_unlock_release_rejected"},
      {"answer unreadable", Answer{200, "{"}, kRightCode, "remote_unlock_release_invalid"},
      // A proxy's refusal is no wrong code: the share could not be had.
      {"bare 401", Answer{401, ""}, kRightCode, "remote_unlock_release_rejected"},
      {"403 proxy page", Answer{403, "<html><body>403 Forbidden</body></html>"}, kRightCode,
       "remote_unlock_release_rejected"},
  };
  // If these refusals were counted, the fifth would start the wait and the sixth case would answer
  // the wait text instead of its own. The second round shows that nothing adds up across repeated
  // refusals either.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      script(std::nullopt, c.release);
      EXPECT_EQ(unlock_remote(input(kMasterPassword, c.code)), c.answer) << c.name;
    }
  }
  // Twelve refusals, and no wait.
  EXPECT_EQ(failed_attempts(), 0u);
  EXPECT_EQ(session(), nullptr);
  // A 401 or 403 at the release does not forget the device. Only the challenge step, tested
  // further down, can lead to that.
  EXPECT_TRUE(has_credential());
}

// The service got the share wrong: its failure, which starts no unlock delay.
TEST_F(RemoteUnlockCommand, AShareThatIsNot32BytesIsTheServicesFailure) {
  write_remote_v2();
  save_credential();
  // The answer is well-formed JSON and the share is valid base64, so the length alone, 31 bytes
  // instead of 32, makes it unusable.
  script(std::nullopt,
         Answer{200, nlohmann::json{{"server_key_share",
                                     base64_encode(std::vector<unsigned char>(31, 1))},
                                    {"server_share_version", 3}}
                         .dump()});
  // The same text as for a release answer that cannot be parsed. The password was never put to the
  // test, so it cannot count as a wrong guess.
  EXPECT_EQ(unlock_remote(input()), "remote_unlock_release_invalid");
  EXPECT_EQ(failed_attempts(), 0u);
}

// Opening a version-1 file also converts it. The test follows the new version in the open session,
// in the file on disk and in the copy kept of the old file.
TEST_F(RemoteUnlockCommand, AVersion1FileIsRewrittenAsVersion2) {
  write_remote_v1();
  save_credential();
  ASSERT_NE(unlock_remote(input()).find("\"remote_unlock\""), std::string::npos);
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->vault_file.version, 2u);
  EXPECT_EQ(open->vault_file.key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(open->vault_file.server_share_version, 3u);
  // Read again from disk, since the session's own `vault_file` would not show whether the rewrite
  // reached the file.
  auto disk = read_vault_file(path_);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->version, 2u);
  // The converted file must still open with the same password and the same share; otherwise the
  // conversion would lock the owner out at the next unlock.
  EXPECT_TRUE(open_remote_assisted_vault_file(*disk, kMasterPassword, kRemoteShare));
  bool kept_copy = false;
  // The copy's full name is not fixed here, so the directory is searched for its marker. The `||`
  // keeps an earlier hit when later names do not match.
  for (const auto& name : names_in(dir_)) {
    kept_copy = kept_copy || name.find(".v1-backup-") != std::string::npos;
  }
  EXPECT_TRUE(kept_copy);

  // A wrong password on a version-1 file counts like on version 2.
  write_remote_v1();
  // The file was just put back to version 1. The count stood at 0 after the successful unlock, so
  // this one failure makes it 1.
  EXPECT_EQ(unlock_remote(input("not the master password")), kUnlockFailed);
  EXPECT_EQ(failed_attempts(), 1u);
}

// Only a missing entry, a key that cannot sign or the service's refusal of
// the device forgets it; a store that cannot be read or a garbled challenge
// leaves this device's identity and sync material in place.
TEST_F(RemoteUnlockCommand, TheDeviceIsForgottenOnlyWhenItsIdentityIsGone) {
  struct Case {
    const char* name;
    // The table fills these fields by position: the first three flags are save, fail reads and
    // drop key. Adding a field in between would silently shift the flags of the rows below.
    bool save = true;
    bool fail_reads = false;
    bool drop_key = false;
    std::optional<Answer> challenge;
    // The targets expected from this case alone. An empty list means that the unlock gave up
    // before it sent anything.
    std::vector<std::string> asked;
    bool forgotten = false;
  };
  const Case cases[] = {
      {"secure store unreadable", true, true, false, std::nullopt, {}, false},
      {"no credential", false, false, false, std::nullopt, {}, true},
      {"key item gone", true, false, true, std::nullopt, {}, true},
      {"challenge 404",
       true,
       false,
       false,
       Answer{404, kDeviceNotFound},
       {std::string(kChallengePath)},
       true},
      {"challenge 401",
       true,
       false,
       false,
       Answer{401, kDeviceNotFound},
       {std::string(kChallengePath)},
       true},
      {"challenge 403",
       true,
       false,
       false,
       Answer{403, kDeviceRevoked},
       {std::string(kChallengePath)},
       true},
      {"challenge garbled",
       true,
       false,
       false,
       Answer{200, R"({"challenge_id":"c"})"},
       {std::string(kChallengePath)},
       false},
  };
  write_remote_v2();
  // Each case removes the credential left by the one before, so that "no credential" really starts
  // without one.
  for (const Case& c : cases) {
    (void)remove_local_device_credential(kRemoteVault);
    if (c.save) save_credential();
    if (c.drop_key) {
      // Deletes the private key but leaves the device's entry in the list, which gives a device
      // that is known here and cannot sign.
      ASSERT_TRUE(secure_store_delete(device_private_key_item_name(kRemoteVault)));
    }
    // Written again for each case, because the cases that forget the device delete it.
    put_sync_material();
    const std::size_t before = service_.requests().size();
    script(c.challenge);
    {
      // Declared before the scoped replacement so that it is destroyed after it; the replacement
      // must not outlive the store it points to. The block ends before the checks below, which
      // therefore read the real store again.
      DeviceKeyUnreadableStore failing(store_);
      std::optional<platform::ScopedSecureStore> use_failing;
      if (c.fail_reads) use_failing.emplace(failing);
      // The answer is the same in each case and does not say whether the device was forgotten.
      // That difference shows only in the stores checked below.
      EXPECT_EQ(unlock_remote(input()), "remote_restore_device_not_authorized") << c.name;
    }
    const auto requests = service_.requests();
    std::vector<std::string> asked;
    // Takes the requests added since `before`, as the service still lists those of earlier cases.
    for (std::size_t i = before; i < requests.size(); ++i) asked.push_back(requests[i].target);
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.save) {
      auto entries = read_local_device_store();
      ASSERT_TRUE(entries) << c.name;
      EXPECT_EQ(entries->devices.count(std::string(kRemoteVault)), c.forgotten ? 0u : 1u) << c.name;
    }
    // This check runs for the case without a saved credential too: sync tokens left behind for a
    // vault whose device identity is missing are deleted as well.
    EXPECT_EQ(has_sync_material(), !c.forgotten) << c.name;
  }
  EXPECT_EQ(failed_attempts(), 0u);
}

// A 401, 403 or 404 at the challenge forgets the device only when the body
// is the service's refusal of this device; a proxy's page, a bare status or
// another error of the service is a service that could not be reached, and
// the private key, the sync tokens and the merge base key all stay.
TEST_F(RemoteUnlockCommand, OnlyTheServicesRefusalOfTheDeviceForgetsIt) {
  struct Body {
    const char* name;
    std::string text;
    bool refusal;
  };
  // What makes a refusal is a JSON object with a known device error at its top level. Surrounding
  // spaces and further fields do not matter, while the same error inside a list does not count.
  const Body bodies[] = {
      {"device not found", kDeviceNotFound, true},
      {"device revoked", R"( {"error":"device_revoked","detail":"x"} )", true},
      {"proxy page", "<html><body><h1>403 Forbidden</h1>nginx</body></html>", false},
      {"empty", "", false},
      {"another error", R"({"error":"vault_not_found"})", false},
      {"error in a list", R"([{"error":"device_not_found"}])", false},
  };
  write_remote_v2();
  // Three statuses with six bodies each give 18 cases. The expected result depends on the body
  // alone, so each status has to behave the same.
  for (const int status : {401, 403, 404}) {
    for (const Body& b : bodies) {
      const std::string name = std::to_string(status) + ", " + b.name;
      (void)remove_local_device_credential(kRemoteVault);
      // A refusal in an earlier case has deleted the credential, the sync tokens and the base key,
      // so each case puts them back before it starts.
      save_credential();
      put_sync_material();
      store_.put(sync_merge_base_key_name(kRemoteVault), "base key");
      script(Answer{status, b.text});
      const std::size_t before = service_.requests().size();
      // The two texts matter to the caller: the first means that the device is no longer accepted,
      // the second that the same credential may work later.
      EXPECT_EQ(unlock_remote(input()), b.refusal ? "remote_restore_device_not_authorized"
                                                  : "remote_unlock_challenge_unavailable")
          << name;
      // The challenge alone was asked; no release without a signature.
      EXPECT_EQ(service_.requests().size() - before, 1u) << name;
      EXPECT_EQ(store_.text(device_private_key_item_name(kRemoteVault)).has_value(), !b.refusal)
          << name;
      EXPECT_EQ(has_sync_material(), !b.refusal) << name;
      EXPECT_EQ(store_.text(sync_merge_base_key_name(kRemoteVault)).has_value(), !b.refusal)
          << name;
      auto entries = read_local_device_store();
      ASSERT_TRUE(entries) << name;
      EXPECT_EQ(entries->devices.count(std::string(kRemoteVault)), b.refusal ? 0u : 1u) << name;
      EXPECT_EQ(session(), nullptr) << name;
    }
  }
  EXPECT_EQ(failed_attempts(), 0u);
  // Once the service answers again, the kept credential opens the vault.
  script();
  // Relies on the last case of the loops, a 404 with the error inside a list, having kept its
  // credential. If a refusal were moved to the end of the table, this unlock would fail.
  EXPECT_NE(unlock_remote(input()).find("verified"), std::string::npos);
}

TEST_F(RemoteUnlockCommand, LocalFailuresAnswerTheOneText) {
  save_credential();
  struct Case {
    const char* name;
    // Changes one field of an otherwise valid request, so the answer can be traced to that field.
    std::function<void(RemoteUnlockInput&)> change;
    const char* answer;
  };
  const Case cases[] = {
      {"code of five digits", [](RemoteUnlockInput& in) { in.totp_code = SecretString("12345"); },
       "remote_unlock_release_input_invalid"},
      {"blank account", [](RemoteUnlockInput& in) { in.account_id = " "; },
       "remote_unlock_release_input_invalid"},
      {"no file", [this](RemoteUnlockInput& in) { in.vault_path = (dir_ / "none.enc").string(); },
       "密码错误或保险箱损坏"},
  };
  write_remote_v2();
  for (const Case& c : cases) {
    RemoteUnlockInput in = input();
    c.change(in);
    EXPECT_EQ(unlock_remote(std::move(in)), c.answer) << c.name;
  }
  // Checked once after the loop, for the three cases together. The missing file is noticed before
  // the service is asked, so no code is spent on it.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(failed_attempts(), 0u);
}

TEST_F(RemoteUnlockCommand, ReplacesTheOpenVault) {
  create();
  ASSERT_TRUE(unlock());
  fs::path local = path_;
  // From here on the path names a second file beside the first, so the remote vault does not
  // overwrite the local one that is still open.
  path_ = dir_ / "remote.enc";
  write_remote_v2();
  save_credential();
  ASSERT_NE(unlock_remote(input()).find("\"remote_unlock\""), std::string::npos);
  ASSERT_NE(session(), nullptr);
  EXPECT_EQ(session()->vault_path, path_.string());
  EXPECT_NE(session()->vault_path, local.string());
}

class ProfileRemoval : public RemoteServiceTest {
 protected:
  // The `remote` flag is what the page claims about the vault. It is set apart from the file on
  // disk so that tests can make the two disagree.
  ProfileRemovalInput removal(bool remote, std::string_view password = kMasterPassword,
                              std::string_view code = kRightCode) {
    ProfileRemovalInput in;
    in.password = SecretString(password);
    in.vault_path = path_.string();
    in.remote_unlock_enabled = remote;
    in.account_id = std::string(kRemoteAccount);
    in.vault_id = std::string(kRemoteVault);
    in.totp_code = SecretString(code);
    return in;
  }
  std::uint32_t failed_attempts() {
    auto throttle = state_.unlock_throttle.lock();
    return (**throttle).failed_attempts;
  }
};

// A failure counts when a password or code was really tried. Input refused beforehand, such as an
// empty password, a four-digit code or a missing file, leaves the count alone.
TEST_F(ProfileRemoval, EveryFailureAnswersOneTextAndCountsWhereAGuessWasMade) {
  struct Case {
    const char* name;
    bool remote_file;
    ProfileRemovalInput in;
    bool passes;
    bool counted;
    std::size_t requests;
  };
  save_credential();
  auto cases = [this] {
    std::vector<Case> out;
    out.push_back({"local, right password", false, removal(false), true, false, 0});
    out.push_back({"local, wrong password", false, removal(false, "wrong"), false, true, 0});
    out.push_back({"local, empty password", false, removal(false, ""), false, false, 0});
    out.push_back(
        {"local, code ignored", false, removal(false, kMasterPassword, "x"), true, false, 0});
    // The file decides, not the flag: a remote-assisted file is checked with the service, in two
    // requests, even when the page says it is local.
    out.push_back({"remote file, flag off", true, removal(false), true, false, 2});
    out.push_back({"remote file, wrong code", true, removal(true, kMasterPassword, "135790"), false,
                   true, 2});
    out.push_back(
        {"remote file, bad code", true, removal(true, kMasterPassword, "1234"), false, false, 0});
    // The share has to be fetched before the password can be tried, hence two requests although
    // the password is wrong.
    out.push_back({"remote file, wrong password", true, removal(true, "wrong"), false, true, 2});
    // Here the flag does send the check to the service, and the local file then fails it. That is
    // counted like a wrong guess.
    out.push_back({"local file, flag on", false, removal(true), false, true, 2});
    ProfileRemovalInput missing = removal(false);
    missing.vault_path = (dir_ / "missing.enc").string();
    out.push_back({"no file", false, std::move(missing), false, false, 0});
    return out;
  }();
  // Not const, because the call below moves the input with its secrets out of the case.
  for (Case& c : cases) {
    if (c.remote_file) {
      write_remote_v2();
    } else {
      // The path may still hold the file of the case before, local or remote.
      fs::remove(path_);
      create();
    }
    {
      // The inner block gives up the lock before the check needs the throttle itself. Starting
      // from a fresh throttle makes the expected count exactly 0 or 1.
      auto throttle = state_.unlock_throttle.lock();
      **throttle = AttemptThrottle{};
    }
    const std::size_t before = service_.requests().size();
    const bool passed = bool(verify_vault_profile_removal(state_, std::move(c.in)));
    EXPECT_EQ(passed, c.passes) << c.name;
    EXPECT_EQ(failed_attempts(), c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(service_.requests().size() - before, c.requests) << c.name;
  }
}

// Four wrong unlocks, then the right password and code while the service
// fails to release the share: the service decided nothing, so nothing is
// counted, the answer says the service could not be reached, and the next
// try is not delayed. Only the service's refusal of the code counts.
TEST_F(ProfileRemoval, OnlyARefusedCodeOrAWrongPasswordCounts) {
  struct Case {
    const char* name;
    std::optional<Answer> challenge;
    std::optional<Answer> release;
    const char* answer;
    bool counted;
  };
  // The status does not decide: a 401 or 403 counts only when its body is the service's refusal of
  // the code. In the short share, "AAAA" is valid base64 but decodes to 3 bytes, not 32.
  const Case cases[] = {
      {"release 500", std::nullopt, Answer{500, ""}, "remote_unlock_unavailable", false},
      {"release 502 page", std::nullopt, Answer{502, "<html>Bad Gateway</html>"},
       "remote_unlock_unavailable", false},
      {"release 429", std::nullopt, Answer{429, R"({"error":"rate_limited"})"},
       "remote_unlock_unavailable", false},
      {"release garbled", std::nullopt, Answer{200, "not json"}, "remote_unlock_unavailable",
       false},
      {"share not 32 bytes", std::nullopt,
       Answer{200, R"({"server_key_share":"AAAA","server_share_version":1})"},
       "remote_unlock_unavailable", false},
      {"challenge 503", Answer{503, ""}, std::nullopt, "remote_unlock_unavailable", false},
      {"challenge 404 page", Answer{404, "<html>Not Found</html>"}, std::nullopt,
       "remote_unlock_unavailable", false},
      {"release bare 401", std::nullopt, Answer{401, ""}, "remote_unlock_unavailable", false},
      {"release 403 page", std::nullopt, Answer{403, "<html><body>403 Forbidden</body></html>"},
       "remote_unlock_unavailable", false},
      {"release 401 signature refused", std::nullopt,
       Answer{401, R"({"error":"device_verification_failed"})"}, "remote_unlock_unavailable",
       false},
      {"code refused", std::nullopt, Answer{401, kCodeRefused}, "vault_profile_removal_auth_failed",
       true},
      {"code refused, 403", std::nullopt, Answer{403, kCodeRefused},
       "vault_profile_removal_auth_failed", true},
  };
  write_remote_v2();
  save_credential();
  for (const Case& c : cases) {
    {
      // Replacing the whole throttle also ends a delay started by the previous case. Without that,
      // the four unlocks below would be turned away after a refused code.
      auto throttle = state_.unlock_throttle.lock();
      **throttle = AttemptThrottle{};
    }
    // These failures come from the unlock command, not from the removal check, which shows that
    // the two share one count. They need the service's default answers, so the case's script is
    // set only afterwards.
    for (int i = 0; i < 4; ++i) {
      RemoteUnlockInput wrong;
      wrong.password = SecretString("not the master password");
      wrong.vault_path = path_.string();
      wrong.account_id = std::string(kRemoteAccount);
      wrong.vault_id = std::string(kRemoteVault);
      wrong.totp_code = SecretString(kRightCode);
      std::string answer;
      ASSERT_FALSE(unlock_remote_assisted_vault(state_, std::move(wrong), answer, kTestKdf));
    }
    ASSERT_EQ(failed_attempts(), 4u) << c.name;
    script(c.challenge, c.release);
    auto checked = verify_vault_profile_removal(state_, removal(true));
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.answer) << c.name;
    // A refused code is the fifth failure, 4 + 1 = 5; a failing service leaves the count at 4.
    EXPECT_EQ(failed_attempts(), c.counted ? 5u : 4u) << c.name;
    // The fifth counted failure starts the delay; a service failure does not.
    script();
    const std::size_t asked = service_.requests().size();
    // The same correct request is sent in each case. After a counted failure it is refused by the
    // delay without a request; otherwise it reaches the service and passes.
    EXPECT_EQ(bool(verify_vault_profile_removal(state_, removal(true))), !c.counted) << c.name;
    EXPECT_EQ(service_.requests().size() > asked, !c.counted) << c.name;
  }
}

TEST_F(ProfileRemoval, RefusedDuringTheUnlockDelayWithoutAsking) {
  write_remote_v2();
  save_credential();
  for (int i = 0; i < 5; ++i) {
    auto wrong = verify_vault_profile_removal(state_, removal(true, "wrong"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "vault_profile_removal_auth_failed");
  }
  const std::size_t asked = service_.requests().size();
  auto refused = verify_vault_profile_removal(state_, removal(true));
  ASSERT_FALSE(refused);
  // The same text as for a wrong password. Unlike the unlock, the removal check does not say that
  // a wait is running.
  EXPECT_EQ(refused.error(), "vault_profile_removal_auth_failed");
  EXPECT_EQ(service_.requests().size(), asked);
  // A try refused by the delay is not a guess, so it does not raise the count.
  EXPECT_EQ(failed_attempts(), 5u);
  clock_.advance(std::chrono::seconds(31));
  EXPECT_TRUE(verify_vault_profile_removal(state_, removal(true)));
}

}  // namespace
}  // namespace quillmar::testing
