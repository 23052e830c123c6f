/*
 * Exercises opening a hosted vault as a temporary in-memory session and restoring it to a new
 * local file, against two scripted services: one that holds the sealed copy and one that releases
 * key shares and device tokens. A test seeds the sealed copy, saves a device credential where a
 * remote-assisted open or a restore needs one, then calls open_remote or restore, which return the
 * answer or the failure as one string. Because several failures share one text, the tests also
 * compare the two throttles, the request journals, the open session and the files on disk. The
 * throttles live in the shared state, so the table tests reset the restore throttle before each
 * row.
 */
#include "remote_unlock/remote_server_vault.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "platform/secure_store.h"
#include "remote_vault_support.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/manual_sync.h"
#include "storage/app_dirs.h"
#include "storage/base64.h"
#include "storage/save.h"
#include "unlock/throttle.h"
#include "vault/drafts.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;

// A refused wait, a wrong password, a wrong sync code and another vault's file all give this same
// text on open. Tests that expect it therefore look at the throttles and the request counts to
// tell the causes apart.
constexpr std::string_view kOpenFailedText = "密码错误或保险箱损坏";
constexpr std::string_view kAccount = "team-a";
// Doubles as the id in the file header and the key for this device's credential. Tests that need a
// file from another vault seed it with the header id "43" under this same hosted id.
constexpr std::string_view kVault = "42";
// Standard base64 of 20 key bytes.
constexpr std::string_view kSyncSecret = "MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=";
// The account and vault are spelled out in the path, so this must change together with kAccount
// and kVault. Otherwise the script no longer matches the request and passes it on to respond().
constexpr std::string_view kDeviceAuthChallenge =
    "/api/v1/device-authorization/vaults/team-a/42/challenge";
constexpr std::string_view kDeviceAuthCredentials =
    "/api/v1/device-authorization/vaults/team-a/42/credentials";
constexpr std::string_view kUnlockChallenge = "/api/v1/vaults/unlock/challenge";
constexpr std::string_view kUnlockRelease = "/api/v1/vaults/unlock/release";

// The hosted sync stand-in holds account team-a's vault 42; the scripted
// remote-unlock service releases its share and hands out device tokens.
class ServerVaultTest : public RemoteServiceTest {
 protected:
  void SetUp() override {
    RemoteServiceTest::SetUp();
    ASSERT_TRUE(hosted_.started());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
    // The restore sends the built-in token; the open sends the one it is given.
    hosted_.set_sync_token(effective_sync_token(""));
    hosted_.bind_totp_secret(kAccount, kVault, kSyncSecret);
    script_device_authorization();
  }

  // The remote-unlock service's answers; `credentials` replaces the token
  // answer when set.
  void script_device_authorization(std::optional<Answer> credentials = std::nullopt,
                                   std::optional<Answer> release = std::nullopt) {
    // The two optional answers are copied into the handler, but tokens_ is read through `this`
    // when a request arrives. save_device may therefore run after the script is installed, and the
    // answer still carries the newest tokens. A later call replaces the handler, which is how a
    // test overrides the defaults from SetUp.
    service_.respond_with([this, credentials, release](
                              const test_support::HttpStandIn::Recorded& request, std::size_t) {
      if (request.target == kDeviceAuthChallenge) {
        return Answer{
            200, nlohmann::json{{"challenge_id", kChallengeId}, {"challenge", kChallenge}}.dump()};
      }
      if (request.target == kDeviceAuthCredentials) {
        if (credentials) return *credentials;
        return Answer{200, nlohmann::json{{"backup_upload_token", tokens_.backup_upload_token},
                                          {"device_sync_token", tokens_.device_sync_token}}
                               .dump()};
      }
      // Whatever is not device authorization goes to the base fixture's handler, with the release
      // answer overridden if one was given.
      return respond(request, std::nullopt, release);
    });
  }

  // Seals `data` the way the service should hold it and makes it the
  // current copy; `header_id` is the id the header names.
  void seed(bool remote_assisted, VaultData data, std::string_view header_id = kVault,
            std::string_view password = kMasterPassword) {
    std::string text;
    data.write_json(text);
    // Both kinds carry `header_id` in their header, so passing an id other than kVault makes a
    // well-formed file that belongs to another vault. The remote-assisted kind is sealed with
    // share version 3, which the restore test later reads back from the view.
    auto sealed = remote_assisted
                      ? create_remote_assisted_vault_file(text, password, kRemoteShare, header_id,
                                                          3, kTestKdf)
                      : create_local_vault_file(text, password, header_id, "", kTestKdf);
    ASSERT_TRUE(sealed);
    auto bytes = sealed->file.write_json_pretty();
    ASSERT_TRUE(bytes);
    // Kept byte for byte, because tests hash these bytes and compare them with the copy left on
    // disk after a restore.
    seeded_ = *bytes;
    hosted_.seed_vault(kAccount, kVault, seeded_, sealed->file.generation);
  }

  // The remote-unlock settings inside the document are separate from the way the file is sealed.
  // Callers pass the same flag here and to seed() so that the two agree.
  static VaultData document(bool remote_assisted) {
    VaultData data = sample_data(std::string(kVault));
    Record record;
    record.id = "rec-1";
    record.title = "Server record";
    data.records.push_back(record);
    if (remote_assisted) {
      data.remote_unlock.enabled = true;
      data.remote_unlock.account_id = std::string(kAccount);
      data.remote_unlock.vault_id = std::string(kVault);
    }
    return data;
  }

  // Uses EXPECT, since the fatal ASSERT form cannot be used in a function that returns a value.
  // The tokens are issued for this credential's device id, and the scripted credentials answer
  // hands them out from then on.
  LocalDeviceCredential save_device() {
    LocalDeviceCredential credential = generate_local_device_credential();
    EXPECT_TRUE(save_local_device_credential(kVault, credential));
    tokens_ = hosted_.issue_device_tokens(kAccount, kVault, credential.device_id);
    return credential;
  }
  bool has_device() {
    auto loaded = load_local_device_credential(kVault);
    return loaded && loaded->has_value();
  }
  // The token values are placeholders. They only make has_sync_material() true, so that a test can
  // see whether a failure removed the entry.
  void put_sync_material() {
    store_.put(device_sync_credentials_key(kVault),
               R"({"backup_upload_token":"b","device_sync_token":"d"})");
  }
  bool has_sync_material() { return store_.text(device_sync_credentials_key(kVault)).has_value(); }

  RemoteServerVaultInput open_input(bool remote_assisted,
                                    std::string_view password = kMasterPassword,
                                    std::optional<std::string> sync_code = std::nullopt) {
    RemoteServerVaultInput in;
    in.password = SecretString(password);
    in.server_url = "https://elsewhere.example/";
    in.sync_token = SecretString(" " + effective_sync_token("") + " ");
    in.account_id = " " + std::string(kAccount) + " ";
    in.vault_id = std::string(kVault) + " ";
    // An explicit code is passed through untouched, which lets a test send a wrong one, letters,
    // or one without padding.
    in.sync_totp_code =
        SecretString(sync_code.value_or(" " + HostedSyncStandIn::current_code(kSyncSecret) + " "));
    in.remote_unlock_enabled = remote_assisted;
    in.remote_totp_code = SecretString(remote_assisted ? std::string(kRightCode) : "");
    return in;
  }

  // The answer's text, or the failure's.
  std::string open_remote(RemoteServerVaultInput in) {
    // Success yields JSON text and failure an error word or message, so a test can compare one
    // string and print it when parsing fails.
    std::string answer;
    auto done = unlock_remote_server_vault(state_, std::move(in), answer);
    return done ? answer : done.error();
  }

  // The ids are padded here too, to cover trimming. The sync code is a fixed value, not one
  // computed from kSyncSecret, and the restore tests succeed with it.
  RemoteRestoreInput restore_input(std::string_view password = kMasterPassword,
                                   std::string_view remote_code = kRightCode) {
    RemoteRestoreInput in;
    in.password = SecretString(password);
    in.vault_path = "restored.enc";
    in.account_id = std::string(kAccount) + " ";
    in.vault_id = " " + std::string(kVault);
    in.sync_totp_code = SecretString("000000");
    in.remote_totp_code = SecretString(remote_code);
    return in;
  }

  std::string restore(RemoteRestoreInput in) {
    std::string answer;
    auto done = restore_remote_server_vault(state_, std::move(in), answer);
    return done ? answer : done.error();
  }

  // Resolves the same relative name that restore_input passes, so the two must be changed
  // together.
  fs::path restored_path() const { return resolve_vault_path("restored.enc"); }

  // Counts guesses against this computer's own vaults. Failed opens and restores of server vaults
  // must leave it alone.
  std::uint32_t failed_attempts() {
    auto throttle = state_.unlock_throttle.lock();
    return (**throttle).failed_attempts;
  }
  // Counts failed guesses for server vaults, for opens as well as restores.
  std::uint32_t restore_failures() {
    auto throttle = state_.restore_throttle.lock();
    return (**throttle).failed_attempts;
  }

  // Remote-unlock service targets asked since request number `from`.
  std::vector<std::string> asked_since(std::size_t from) const {
    // The journal is copied once, so the loop's bound and its elements come from the same
    // snapshot. If nothing was asked since `from`, the result is empty.
    std::vector<std::string> out;
    const auto requests = service_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].target);
    return out;
  }

  HostedSyncStandIn hosted_;
  // Replaced by each save_device() call and read by the scripted service when it answers a
  // credentials request.
  HostedSyncStandIn::TokenPair tokens_;
  // Holds the last copy made by seed(). Copies that a test puts straight into hosted_, such as the
  // damaged ones, do not change it.
  std::string seeded_;
};

// ---- Opening as a temporary session ----------------------------------------

TEST_F(ServerVaultTest, OpensALocalVaultAsASessionThatNeverTouchesTheDisk) {
  // A local vault is created and unlocked first, so the server vault is opened over an existing
  // session and the directory listing has something in it to compare.
  create();
  ASSERT_TRUE(unlock());
  const auto files_before = names_in(dir_);
  seed(false, document(false));

  const std::string answer = open_remote(open_input(false));
  // With exceptions turned off, text that is not JSON gives a discarded value, and the assertion
  // can then print the failure text held in `answer`.
  const auto view = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(view.is_discarded()) << answer;
  EXPECT_EQ(view["server_sync"]["status"], "remote_ephemeral");
  EXPECT_EQ(view["server_sync"]["account_id"], kAccount);
  EXPECT_EQ(view["server_sync"]["vault_id"], kVault);
  EXPECT_EQ(view["records"][0]["title"], "Server record");

  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  // Built from the trimmed ids, although open_input pads both with spaces.
  EXPECT_EQ(open->vault_path, "remote://team-a/42");
  EXPECT_TRUE(open->remote_session);
  EXPECT_FALSE(open->remote_session_dirty);
  // Both hashes are taken over the exact bytes the service holds, so the session starts out level
  // with the hosted copy.
  EXPECT_EQ(open->data.server_sync.remote_hash, sha256_hex(seeded_));
  EXPECT_EQ(open->data.server_sync.last_sync_hash, sha256_hex(seeded_));
  ASSERT_FALSE(open->data.login_history.empty());
  EXPECT_EQ(open->data.login_history.front().auth_mode, "master");
  // The six digits went without their spaces, in the code mode.
  const auto journal = hosted_.requests();
  // One download is all an open asks of the hosted service for a vault without a key share.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/sync/vaults/team-a/42");

  // A save seals into memory only.
  open->data.records[0].title = "Edited";
  ASSERT_TRUE(persist_session(*open));
  EXPECT_TRUE(open->remote_session_dirty);
  EXPECT_GT(open->vault_file.generation, 0u);
  // The listing was taken after the local vault was created, so any file added by the open or by
  // the save would make the two differ.
  EXPECT_EQ(names_in(dir_), files_before);
  EXPECT_FALSE(fs::exists(fs::path("remote:")));
  EXPECT_EQ(failed_attempts(), 0u);
}

TEST_F(ServerVaultTest, ASecondOpenReplacesTheFirstWithItsUnsavedChanges) {
  seed(false, document(false));
  ASSERT_NE(open_remote(open_input(false)).find("\"records\""), std::string::npos);
  UnlockedVault* first = session();
  ASSERT_NE(first, nullptr);
  first->data.records[0].title = "Unsent edit";
  ASSERT_TRUE(persist_session(*first));
  ASSERT_TRUE(first->remote_session_dirty);

  // The code goes without padding this time, so the bare form is covered as well as the trimmed
  // one.
  ASSERT_NE(
      open_remote(open_input(false, kMasterPassword, HostedSyncStandIn::current_code(kSyncSecret)))
          .find("\"records\""),
      std::string::npos);
  // The session is fetched again because the second open replaced it; `first` must not be used
  // past this point.
  UnlockedVault* second = session();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->remote_session_dirty);
  EXPECT_EQ(second->data.records[0].title, "Server record");
}

// Its edits reach the service only through the explicit upload; the
// automatic exchange refuses to run for it.
TEST_F(ServerVaultTest, TheSessionIsUploadedByHandAndNeverAutomatically) {
  seed(false, document(false));
  ASSERT_NE(open_remote(open_input(false)).find("\"records\""), std::string::npos);
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  open->data.records[0].title = "Edited in the session";
  ASSERT_TRUE(persist_session(*open));
  ASSERT_TRUE(open->remote_session_dirty);
  // Automatic sync is switched on so that the refusal can only come from the session being a
  // remote one, not from the setting being off.
  open->data.server_sync.automatic = true;
  const std::size_t before = hosted_.requests().size();
  auto automatic = run_automatic_server_sync(state_, (dir_ / "backups").string());
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), kRemoteSessionNoAutomaticSync);
  // An unchanged count shows that the refusal comes before any contact with the hosted service.
  EXPECT_EQ(hosted_.requests().size(), before);

  auto uploaded = server_sync_upload_remote_session(state_, false,
                                                    HostedSyncStandIn::current_code(kSyncSecret));
  ASSERT_TRUE(uploaded) << uploaded.error();
  // Fetched again after the upload instead of trusting the earlier pointer.
  open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->remote_session_dirty);
  const auto held = hosted_.current(kAccount, kVault);
  ASSERT_TRUE(held);
  auto sealed = open->vault_file.write_json_pretty();
  ASSERT_TRUE(sealed);
  // The uploaded bytes must equal the session's own sealed file when written out again, so the
  // upload sends what the last save sealed.
  EXPECT_EQ(held->bytes, *sealed);

  // Opened again, the service's copy carries the edit.
  ASSERT_NE(open_remote(open_input(false)).find("Edited in the session"), std::string::npos);
}

// A released share that is not 32 bytes is the service's fault: opening or
// restoring fails without starting the unlock delay.
TEST_F(ServerVaultTest, AShareOfTheWrongSizeCountsNothing) {
  // The share is valid base64 and names the version the file was sealed with; it is just one byte
  // short, 31 instead of 32. Length is then the one thing that can be refused.
  const Answer short_share{
      200, nlohmann::json{{"server_key_share", base64_encode(std::vector<unsigned char>(31, 1))},
                          {"server_share_version", 3}}
               .dump()};
  save_device();
  seed(true, document(true));
  script_device_authorization(std::nullopt, short_share);
  // The open passes on the specific error, while the restore below answers the same bad share with
  // its general failure.
  EXPECT_EQ(open_remote(open_input(true)), "remote_unlock_release_invalid");
  EXPECT_EQ(failed_attempts(), 0u);
  EXPECT_EQ(session(), nullptr);

  EXPECT_EQ(restore(restore_input()), "remote_restore_failed");
  EXPECT_EQ(failed_attempts(), 0u);
  EXPECT_EQ(session(), nullptr);
}

// Runs opens that all fail with one text and tells them apart by what they count and whom they
// ask. A wrong password adds one to the restore throttle; a bad sync code or another vault's file
// adds nothing.
TEST_F(ServerVaultTest, OnlyAWrongPasswordOrShareCounts) {
  // `sync_code` is a function so that the time-based code is computed when its row runs, not when
  // the table is built. `release_asked` is compared with whether the remote-unlock service
  // received any request at all.
  struct Case {
    const char* name;
    bool remote_assisted;
    std::string_view header_id;
    std::string_view password;
    std::function<std::string()> sync_code;
    std::uint32_t counted;
    bool release_asked;
  };
  const auto right = [] { return HostedSyncStandIn::current_code(kSyncSecret); };
  // Two rows show an order of checks. Another vault's file is refused without asking for a share,
  // even when it is remote-assisted, whereas a wrong password on such a file is noticed after the
  // service has been asked.
  const Case cases[] = {
      {"wrong password", false, kVault, "not the master password", right, 1, false},
      {"wrong sync code", false, kVault, kMasterPassword,
       [] { return HostedSyncStandIn::wrong_code(kSyncSecret); }, 0, false},
      {"sync code of letters", false, kVault, kMasterPassword, [] { return std::string("abcdef"); },
       0, false},
      {"another vault's file", false, "43", kMasterPassword, right, 0, false},
      {"remote: another vault's file", true, "43", kMasterPassword, right, 0, false},
      {"remote: wrong password", true, kVault, "not the master password", right, 1, true},
  };
  save_device();
  for (const Case& c : cases) {
    {
      // Starts each row from zero so that `counted` can be an absolute 0 or 1. The braces release
      // the lock before the open, which has to update this throttle itself.
      auto throttle = state_.restore_throttle.lock();
      **throttle = AttemptThrottle{};
    }
    seed(c.remote_assisted, document(c.remote_assisted), c.header_id);
    const std::size_t before = service_.requests().size();
    EXPECT_EQ(open_remote(open_input(c.remote_assisted, c.password, c.sync_code())),
              kOpenFailedText)
        << c.name;
    // Counted where the restores count, never on the local unlock's throttle.
    EXPECT_EQ(restore_failures(), c.counted) << c.name;
    EXPECT_EQ(failed_attempts(), 0u) << c.name;
    EXPECT_EQ(!asked_since(before).empty(), c.release_asked) << c.name;
    EXPECT_EQ(session(), nullptr) << c.name;
  }
}

// The relation between the throttles runs one way. A wait on the local unlock also holds opens of
// server vaults, while failures of those opens are counted elsewhere and never add to this one.
TEST_F(ServerVaultTest, TheUnlockWaitRefusesBeforeAnyRequest) {
  seed(false, document(false));
  {
    auto throttle = state_.unlock_throttle.lock();
    (**throttle).failed_attempts = 5;
    (**throttle).locked_until = utc_now() + std::chrono::seconds(30);
  }
  const std::size_t before = hosted_.requests().size();
  EXPECT_EQ(open_remote(open_input(false)), kOpenFailedText);
  EXPECT_EQ(hosted_.requests().size(), before);
  // Still 5: an attempt refused because of the wait is not counted as another failure.
  EXPECT_EQ(failed_attempts(), 5u);
}

TEST_F(ServerVaultTest, OpensARemoteAssistedVaultWithTheReleasedShare) {
  seed(true, document(true));
  save_device();
  const std::string answer = open_remote(open_input(true));
  const auto view = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(view.is_discarded()) << answer;
  // The exact list also shows that an open does not go through device authorization; it needs a
  // challenge and a release, in that order.
  EXPECT_EQ(asked_since(0),
            (std::vector<std::string>{std::string(kUnlockChallenge), std::string(kUnlockRelease)}));
  EXPECT_EQ(view["remote_unlock"]["status"], "verified");
  EXPECT_EQ(view["remote_unlock"]["account_id"], kAccount);
  // The address comes from the scripted service, not from the server URL typed into the input.
  EXPECT_EQ(view["remote_unlock"]["server_url"], service_.base_url() + "/api");
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->remote_session);
  // The service's attempts, named without this device's credential.
  ASSERT_FALSE(open->data.login_history.empty());
  EXPECT_EQ(open->data.login_history.front().id, "attempt-1");
  EXPECT_EQ(open->data.login_history.front().device_name, "未绑定设备");
}

// Stands for an answer from something between the client and the service: a refusal status whose
// body is HTML and carries no device error.
constexpr const char* kProxyPage = "<html><head><title>Maintenance</title></head></html>";

// Only the service refusing the device forgets it; local trouble with the
// credential (an unreadable store, a key that cannot sign) or a garbled
// challenge answer leaves the identity and the sync material in place.
TEST_F(ServerVaultTest, TheDeviceIsForgottenOnlyWhenTheServiceRefusesIt) {
  // `asked` tells whether the remote-unlock service saw a request, and `forgotten` whether the
  // credential and the sync material must be gone afterwards. The first three flags arrange the
  // local state before the open.
  struct Case {
    const char* name;
    bool save = true;
    bool unreadable_key = false;
    bool undecodable_key = false;
    std::optional<Answer> challenge;
    const char* answer;
    bool asked;
    bool forgotten;
  };
  // Forgetting takes a refusal status together with a body that names a device error. A 404 with
  // the JSON error "route_not_found" is therefore not enough. The answer text does not settle it
  // either: a key that does not decode gives the same text as a revoked device, yet the device is
  // kept.
  const Case cases[] = {
      {"challenge 401, device unknown", true, false, false, Answer{401, kDeviceNotFound},
       "remote_restore_device_not_authorized", true, true},
      {"challenge 403, device revoked", true, false, false, Answer{403, kDeviceRevoked},
       "remote_restore_device_not_authorized", true, true},
      {"challenge 404, device unknown", true, false, false, Answer{404, kDeviceNotFound},
       "remote_restore_device_not_authorized", true, true},
      // A middlebox's answer says nothing of this device.
      {"challenge 401, bare", true, false, false, Answer{401, ""},
       "remote_unlock_challenge_unavailable", true, false},
      {"challenge 403, proxy page", true, false, false, Answer{403, kProxyPage},
       "remote_unlock_challenge_unavailable", true, false},
      {"challenge 404, proxy page", true, false, false, Answer{404, kProxyPage},
       "remote_unlock_challenge_unavailable", true, false},
      {"challenge 404, another error", true, false, false,
       Answer{404, R"({"error":"route_not_found"})"}, "remote_unlock_challenge_unavailable", true,
       false},
      {"secure store unreadable", true, true, false, std::nullopt, "密码错误或保险箱损坏", false,
       false},
      {"key does not decode", true, false, true, std::nullopt,
       "remote_restore_device_not_authorized", true, false},
      {"challenge garbled", true, false, false, Answer{200, R"({"challenge_id":"c"})"},
       "remote_restore_device_not_authorized", true, false},
      {"no credential", false, false, false, std::nullopt, "remote_restore_device_not_authorized",
       false, false},
  };
  seed(true, document(true));
  for (const Case& c : cases) {
    (void)remove_local_device_credential(kVault);
    if (c.save) save_device();
    // Overwrites the key that save_device just stored, so the credential still exists but cannot
    // sign. The challenge is requested before this comes to light, which is why its row expects
    // `asked`.
    if (c.undecodable_key) store_.put(device_private_key_item_name(kVault), "not a key");
    // Put back for every row, because a row that forgets the device also removes this material.
    put_sync_material();
    script(c.challenge);
    const std::size_t before = service_.requests().size();
    {
      // The failing store covers the open alone; the checks below read the real store again. The
      // scoped override is declared after `failing`, so it is destroyed first and never refers to
      // a store that is already gone.
      DeviceKeyUnreadableStore failing(store_);
      std::optional<platform::ScopedSecureStore> use_failing;
      if (c.unreadable_key) use_failing.emplace(failing);
      EXPECT_EQ(open_remote(open_input(true)), c.answer) << c.name;
    }
    EXPECT_EQ(!asked_since(before).empty(), c.asked) << c.name;
    // The row without a saved credential has no device entry to keep or lose, so only its sync
    // material is checked.
    if (c.save) {
      // Looks for the device's entry instead of loading the whole credential, since one row leaves
      // a key that cannot be decoded.
      auto entries = read_local_device_store();
      ASSERT_TRUE(entries) << c.name;
      EXPECT_EQ(entries->devices.count(std::string(kVault)), c.forgotten ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(has_sync_material(), !c.forgotten) << c.name;
  }
  EXPECT_EQ(failed_attempts(), 0u);
}

// ---- Restoring to a new file -------------------------------------------------

TEST_F(ServerVaultTest, RestoresToANewFileAndOpensIt) {
  VaultData data = document(true);
  // With automatic sync on, the restore is expected to rewrite part of the backup target:
  // "interval" becomes "on_change" and 15 minutes become 60, while keep_latest stays at 7. The
  // values set here differ from the expected ones so that a rewrite is visible.
  data.server_sync.automatic = true;
  data.backup_settings.remote.trigger = "interval";
  data.backup_settings.remote.interval_minutes = 15;
  data.backup_settings.remote.keep_latest = 7;
  // A marked entry from the hosted copy. It must be the sole entry afterwards, which shows that a
  // restore keeps the downloaded history and adds no login of its own.
  data.login_history.push_back(LoginHistoryEntry{});
  data.login_history.back().id = "from-the-server";
  seed(true, data);
  const LocalDeviceCredential credential = save_device();
  // Drafts are stored on this device under the vault id, not in the hosted copy, so finding this
  // one in the session shows that the restore picked up the local drafts.
  VaultDraft draft;
  draft.id = "draft-1";
  ASSERT_TRUE(store_local_drafts(kVault, {draft}));

  const std::string answer = restore(restore_input());
  const auto view = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(view.is_discarded()) << answer;
  EXPECT_EQ(view["server_sync"]["status"], "synced");
  EXPECT_EQ(view["server_sync"]["automatic"], true);
  const auto& target = view["backup_settings"]["remote"];
  EXPECT_EQ(target["enabled"], true);
  EXPECT_EQ(target["automatic"], true);
  EXPECT_EQ(target["trigger"], "on_change");
  EXPECT_EQ(target["interval_minutes"], 60);
  EXPECT_EQ(target["keep_latest"], 7);
  // Comes from the credential saved on this device before the restore, so the restored vault is
  // bound to that same device.
  EXPECT_EQ(view["remote_unlock"]["device_id"], credential.device_id);
  EXPECT_EQ(view["remote_unlock"]["server_share_version"], 3);
  EXPECT_EQ(view["remote_unlock"]["device_binding_required"], true);

  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->remote_session);
  EXPECT_EQ(open->vault_path, restored_path().string());
  ASSERT_EQ(open->data.drafts.size(), 1u);
  EXPECT_EQ(open->data.drafts[0].id, "draft-1");
  ASSERT_EQ(open->data.login_history.size(), 1u);
  EXPECT_EQ(open->data.login_history[0].id, "from-the-server");
  // Saved once over the downloaded file, which is kept beside it.
  EXPECT_EQ(read_file(previous_copy_path(restored_path())), seeded_);
  EXPECT_GT(generation_on_disk(restored_path()), 0u);
  // Opens the file on disk with the key held by the session, which proves that the two belong
  // together.
  EXPECT_EQ(data_on_disk(restored_path(), open->vault_key).records[0].title, "Server record");
  EXPECT_EQ(failed_attempts(), 0u);
  // The device's tokens are kept on this device.
  EXPECT_TRUE(has_sync_material());
}

// An ordinary hosted vault (no key share anywhere) restores with its master
// password alone, as its file opens on the computer that made it; only a
// wrong password counts as a guess.
TEST_F(ServerVaultTest, AnOrdinaryVaultRestoresWithItsMasterPassword) {
  seed(false, document(false));
  save_device();
  const std::size_t before = service_.requests().size();
  // The wrong password is tried first, in the same test, to show that a failed restore does not
  // stand in the way of a later one.
  EXPECT_EQ(restore(restore_input("not the master password")),
            "remote_restore_master_password_invalid");
  EXPECT_EQ(restore_failures(), 1u);
  EXPECT_EQ(failed_attempts(), 0u) << "this computer's own vaults count apart";
  // A leftover file here would make the next restore fail because its target exists.
  EXPECT_FALSE(fs::exists(restored_path()));

  const std::string answer = restore(restore_input());
  const auto view = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(view.is_discarded()) << answer;
  EXPECT_EQ(view["server_sync"]["status"], "synced");
  EXPECT_EQ(view["remote_unlock"]["enabled"], false) << "an ordinary vault stays ordinary";
  // The service may be asked for device tokens, so the test excludes the release path alone
  // instead of demanding that there be no requests.
  for (const std::string& target : asked_since(before)) {
    EXPECT_NE(target, kUnlockRelease) << "an ordinary vault has no key share to release";
  }
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->vault_path, restored_path().string());
  EXPECT_EQ(data_on_disk(restored_path(), open->vault_key).records[0].title, "Server record");
  EXPECT_EQ(failed_attempts(), 0u);
  EXPECT_EQ(restore_failures(), 0u) << "a complete restore ends the count";
  EXPECT_TRUE(has_sync_material());
}

// The counterpart to the restore with automatic sync on: here the trigger stays "interval" and the
// minutes stay at 15, so the rewrite depends on that setting.
TEST_F(ServerVaultTest, ARestoreWithoutAutomaticSyncLeavesTheBackupTargetAsDownloaded) {
  VaultData data = document(true);
  data.backup_settings.remote.trigger = "interval";
  data.backup_settings.remote.interval_minutes = 15;
  seed(true, data);
  save_device();
  const auto view = nlohmann::json::parse(restore(restore_input()), nullptr, false);
  ASSERT_FALSE(view.is_discarded());
  EXPECT_EQ(view["server_sync"]["automatic"], false);
  const auto& target = view["backup_settings"]["remote"];
  EXPECT_EQ(target["enabled"], false);
  EXPECT_EQ(target["trigger"], "interval");
  EXPECT_EQ(target["interval_minutes"], 15);
}

TEST_F(ServerVaultTest, RestoreFailuresTable) {
  // `arrange` changes the surroundings after the defaults are in place, and `change` edits an
  // otherwise valid input, so a row differs from a working restore in one respect. `counted` is
  // the expected value of the restore throttle.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(RemoteRestoreInput&)> change;
    const char* answer;
    std::uint32_t counted;
    bool service_asked;
  };
  const auto nothing = [] {};
  const auto as_is = [](RemoteRestoreInput&) {};
  // The first four rows fail on local grounds before the remote-unlock service is asked anything.
  // The rest get as far as the service, and of those the wrong remote code and the wrong password
  // are the two that count as guesses.
  const Case cases[] = {
      {"target exists",
       [this] {
         fs::create_directories(restored_path().parent_path());
         write_file(restored_path(), "{}");
       },
       as_is, "remote_restore_target_exists", 0, false},
      {"no device credential", [] { (void)remove_local_device_credential(kVault); }, as_is,
       "remote_restore_device_not_authorized", 0, false},
      {"blank vault id", nothing, [](RemoteRestoreInput& in) { in.vault_id = " "; },
       "remote_restore_failed", 0, false},
      {"blank remote code", nothing,
       [](RemoteRestoreInput& in) { in.remote_totp_code = SecretString(" "); },
       "remote_restore_failed", 0, false},
      {"device service unreachable",
       [this] {
         script_device_authorization(Answer{503, ""});
       },
       as_is, "remote_restore_network_unavailable", 0, true},
      {"device tokens refused",
       [this] {
         script_device_authorization(Answer{403, kDeviceRevoked});
       },
       as_is, "remote_restore_device_not_authorized", 0, true},
      // A proxy's refusal of the token request says nothing of the device.
      {"device tokens, bare 403",
       [this] {
         script_device_authorization(Answer{403, ""});
       },
       as_is, "remote_restore_network_unavailable", 0, true},
      // The release failing, or refused by a proxy, is no wrong code and
      // no guess.
      {"release 500",
       [this] {
         // The empty first argument keeps the normal token answer, so the restore gets past device
         // authorization and fails at the release.
         script_device_authorization(std::nullopt, Answer{500, ""});
       },
       as_is, "remote_restore_network_unavailable", 0, true},
      {"release bare 401",
       [this] {
         script_device_authorization(std::nullopt, Answer{401, ""});
       },
       as_is, "remote_restore_network_unavailable", 0, true},
      {"release 403 proxy page",
       [this] {
         script_device_authorization(std::nullopt,
                                     Answer{403, "<html><body>403 Forbidden</body></html>"});
       },
       as_is, "remote_restore_network_unavailable", 0, true},
      {"another vault's file", [this] { seed(true, document(true), "43"); }, as_is,
       "remote_restore_vault_invalid", 0, true},
      {"wrong remote code", nothing,
       [](RemoteRestoreInput& in) { in.remote_totp_code = SecretString("135790"); },
       "remote_restore_auth_failed", 1, true},
      {"wrong password", nothing,
       [](RemoteRestoreInput& in) { in.password = SecretString("not the master password"); },
       "remote_restore_master_password_invalid", 1, true},
  };
  for (const Case& c : cases) {
    {
      // The two guessing rows each leave a failure behind, so the count is cleared before every
      // row. The lock ends with the braces, before the restore needs it.
      auto throttle = state_.restore_throttle.lock();
      **throttle = AttemptThrottle{};
    }
    // Clears the file left by the "target exists" row, which would otherwise make all later rows
    // fail for that reason.
    fs::remove(restored_path());
    seed(true, document(true));
    // Saved anew for each row, because one row removes the credential.
    save_device();
    (void)clear_device_sync_material(kVault);
    // Known material goes in before the attempt, so the check at the end of the row shows that the
    // failure did not remove it.
    put_sync_material();
    // The defaults go back first, because an earlier row's failing answers stay installed until
    // they are replaced. `arrange` has to come after this, or its own answers would be
    // overwritten.
    script_device_authorization();
    c.arrange();
    const std::size_t before = service_.requests().size();
    RemoteRestoreInput in = restore_input();
    c.change(in);
    EXPECT_EQ(restore(std::move(in)), c.answer) << c.name;
    EXPECT_EQ(restore_failures(), c.counted) << c.name;
    EXPECT_EQ(failed_attempts(), 0u) << c.name;
    EXPECT_EQ(!asked_since(before).empty(), c.service_asked) << c.name;
    EXPECT_EQ(session(), nullptr) << c.name;
    // Nothing was written where the vault was to go, and the device keeps
    // its identity and material.
    if (std::string_view(c.name) != "target exists") {
      EXPECT_FALSE(fs::exists(restored_path())) << c.name;
    }
    EXPECT_TRUE(has_sync_material()) << c.name;
  }
}

TEST_F(ServerVaultTest, TheUnlockWaitRefusesARestoreBeforeAnyRequest) {
  seed(true, document(true));
  save_device();
  {
    // Sets the time alone and leaves the count at zero: the wait is enforced by `locked_until`,
    // whatever the number of failures.
    auto throttle = state_.unlock_throttle.lock();
    (**throttle).locked_until = utc_now() + std::chrono::seconds(30);
  }
  EXPECT_EQ(restore(restore_input()), "remote_restore_failed");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(fs::exists(restored_path()));
}

// A service that hands over a damaged copy makes the right password fail:
// the restores count on their own throttle and hold only further restores,
// never the unlock of this computer's own vaults.
TEST_F(ServerVaultTest, DamagedCopiesLockOnlyFurtherRestoresNeverTheLocalVaults) {
  seed(false, document(false));
  save_device();
  auto file = VaultFile::from_json_bytes(seeded_);
  ASSERT_TRUE(file);
  std::string& sealed = file->data_ciphertext;
  ASSERT_GT(sealed.size(), 8u);
  // An 'A' becomes 'B' and anything else becomes 'A', so the character changes whatever it was and
  // the length stays the same. The file can still be parsed, and the damage shows up when the
  // ciphertext is opened.
  sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
  auto damaged = file->write_json_pretty();
  ASSERT_TRUE(damaged);
  // Seeded directly, so the hosted service holds the damaged bytes while seeded_ keeps the intact
  // ones.
  hosted_.seed_vault(kAccount, kVault, *damaged, file->generation);

  // The password is right in all five attempts, but a damaged ciphertext cannot be told from a
  // wrong password, so each one counts. The fifth starts the wait that the later attempt runs
  // into.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(restore(restore_input()), "remote_restore_master_password_invalid") << i;
  }
  EXPECT_EQ(restore_failures(), 5u);
  EXPECT_EQ(failed_attempts(), 0u);
  auto wait = unlock_delay_remaining(state_);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 0u) << "the local unlock is not held";
  EXPECT_TRUE(reserve_unlock_attempt(state_)) << "a local vault's password may still be tried";

  const std::size_t before = service_.requests().size();
  // The answer changes from an invalid password to the general failure, because the attempt is now
  // refused before the password is tried.
  EXPECT_EQ(restore(restore_input()), "remote_restore_failed");
  EXPECT_EQ(service_.requests().size(), before) << "the restore's own wait holds";
  EXPECT_FALSE(fs::exists(restored_path()));
}

// The same for a server vault opened as a temporary session: a damaged copy
// (a ciphertext that does not open, a text that is no vault document)
// counts where the restores count, holds further opens and restores of
// server vaults, and never the unlock of this computer's own vaults.
TEST_F(ServerVaultTest, DamagedCopiesOpenedAsASessionNeverLockTheLocalVaults) {
  save_device();
  const auto damaged_ciphertext = [this] {
    // Seeds an intact copy first, so the damage is applied to a fresh file and not to bytes left
    // from an earlier step.
    seed(false, document(false));
    auto file = VaultFile::from_json_bytes(seeded_);
    EXPECT_TRUE(file);
    std::string& sealed = file->data_ciphertext;
    sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
    auto damaged = file->write_json_pretty();
    EXPECT_TRUE(damaged);
    hosted_.seed_vault(kAccount, kVault, *damaged, file->generation);
  };
  const auto no_document = [this] {
    // The file is sealed correctly and opens with the right password, but its text is a JSON
    // array, not a vault document. This covers a failure that comes after decryption, and it
    // counts like a damaged ciphertext.
    auto sealed = create_local_vault_file("[1,2]", kMasterPassword, kVault, "", kTestKdf);
    ASSERT_TRUE(sealed);
    auto bytes = sealed->file.write_json_pretty();
    ASSERT_TRUE(bytes);
    hosted_.seed_vault(kAccount, kVault, *bytes, sealed->file.generation);
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {{"damaged ciphertext", damaged_ciphertext}, {"no vault document", no_document}};
  for (const auto& c : cases) {
    {
      // The first row ends with the wait running, so without this reset the second row's opens
      // would be refused before they reached the copy.
      auto throttle = state_.restore_throttle.lock();
      **throttle = AttemptThrottle{};
    }
    c.arrange();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(open_remote(open_input(false)), kOpenFailedText) << c.name << " " << i;
    }
    EXPECT_EQ(restore_failures(), 5u) << c.name;
    EXPECT_EQ(failed_attempts(), 0u) << c.name;
    auto wait = unlock_delay_remaining(state_);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 0u) << c.name << ": the local unlock is not held";

    // Both services are watched, since the refused open would have gone to the hosted one and the
    // refused restore to the remote-unlock one first.
    const std::size_t hosted_before = hosted_.requests().size();
    const std::size_t service_before = service_.requests().size();
    EXPECT_EQ(open_remote(open_input(false)), kOpenFailedText) << c.name;
    EXPECT_EQ(restore(restore_input()), "remote_restore_failed") << c.name;
    EXPECT_EQ(hosted_.requests().size(), hosted_before) << c.name << ": the wait holds";
    EXPECT_EQ(service_.requests().size(), service_before) << c.name << ": the wait holds";
    // The two refused attempts add nothing, so trying again during the wait does not raise the
    // count.
    EXPECT_EQ(restore_failures(), 5u) << c.name;
    EXPECT_EQ(session(), nullptr) << c.name;
  }
  EXPECT_TRUE(reserve_unlock_attempt(state_)) << "a local vault's password may still be tried";

  // Once the wait is over, a complete open ends the count.
  {
    // Lifts the wait but leaves the count at 5, so the zero checked at the end must come from the
    // successful open.
    auto throttle = state_.restore_throttle.lock();
    (**throttle).locked_until.reset();
  }
  // Replaces the copy without a vault document, left by the last row, with an intact one.
  seed(false, document(false));
  EXPECT_NE(open_remote(open_input(false)), kOpenFailedText);
  EXPECT_NE(session(), nullptr);
  EXPECT_EQ(restore_failures(), 0u);
}

}  // namespace
}  // namespace quillmar::testing
