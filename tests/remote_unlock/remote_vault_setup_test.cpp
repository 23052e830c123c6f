// Making vaults remote-assisted against the stand-ins of the remote-unlock
// and hosted sync services: the registration call, a new vault, and the open
// local vault converted.
#include "remote_unlock/remote_vault_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "common/json/reader.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_settings.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;
using test_support::HttpStandIn;
using test_support::RemoteUnlockStandIn;

// Drives the registration call through a table of scripted answers. A 2xx status is success
// whatever the body holds, so 201 with an error word passes. For other statuses the body can still
// choose the error: 422 is reported as already sealed only because its body says so, and 400 as a
// failed code for the same reason. Where neither status nor word is known, as with 500 and
// "internal", the result is the general rejection.
TEST(RemoteInitCall, AnswersByStatusThenBody) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {200, "", ""},
      {201, R"({"error":"verification_failed"})", ""},
      {204, "not json at all", ""},
      {401, "", "remote_unlock_init_totp_failed"},
      {400, R"({"error":"verification_failed"})", "remote_unlock_init_totp_failed"},
      {409, "", "remote_unlock_init_already_sealed"},
      {422, R"({"error":"already_sealed"})", "remote_unlock_init_already_sealed"},
      // The code's failure is judged before the seal.
      {401, R"({"error":"already_sealed"})", "remote_unlock_init_totp_failed"},
      {403, "", "remote_unlock_init_rejected"},
      {500, R"({"error":"internal"})", "remote_unlock_init_rejected"},
  };
  const LocalDeviceCredential credential = client_test::test_credential();
  for (const Case& c : cases) {
    HttpStandIn service;
    service.answer({c.status, c.body});
    auto done = init_remote_unlock_vault(service.base_url() + "/api", "acct", "v-1",
                                         "U0hBUkU=", "c2VjcmV0", "123456", credential);
    // The field is a C string, so it goes through a string_view to compare its text and not its
    // pointer. The streamed done.error() below runs only when the expectation fails, which is
    // exactly when an error exists to print.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(done) << c.status << " " << c.body << ": " << done.error();
    } else {
      // Fatal, because the next line reads error(), which a successful result doesn't have.
      ASSERT_FALSE(done) << c.status << " " << c.body;
      EXPECT_EQ(done.error(), c.error) << c.status << " " << c.body;
    }
  }
  // Declared after the loop, so the shortened timeouts cover only the call to an address where
  // nobody answers. That call must give an error of its own: "rejected" is kept for a service that
  // did answer, as with 403 and 500.
  client_test::ShortTimeouts short_timeouts;
  auto unreachable = init_remote_unlock_vault(client_test::closed_base_url() + "/api", "acct",
                                              "v-1", "U0hBUkU=", "c2VjcmV0", "123456", credential);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "remote_unlock_unavailable");
}

// Compares raw text and not parsed JSON, so a change in key order, spacing or escaping fails here.
// The quotes in the account name show the escaping: acct "x" must travel as acct \"x\". The public
// key differs from one credential to another, so it is spliced in from the credential instead of
// being written out.
TEST(RemoteInitCall, SendsTheBodyByteForByte) {
  HttpStandIn service;
  service.answer({200, ""});
  const LocalDeviceCredential credential = client_test::test_credential();
  ASSERT_TRUE(init_remote_unlock_vault(service.base_url() + "/api", "acct \"x\"", "v-1",
                                       "U0hBUkU=", "c2VjcmV0", "123456", credential));
  const auto requests = service.requests();
  // Fatal because requests[0] is read below. Exactly one request also means that a successful
  // answer isn't followed by a second registration.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/vaults/init");
  EXPECT_EQ(requests[0].body,
            R"({"account_id":"acct \"x\"","vault_id":"v-1","server_key_share":"U0hBUkU=",)"
            R"("totp_secret":"c2VjcmV0","totp_code":"123456","device":{"device_id":"dev-1",)"
            R"("device_name":"Work laptop","device_public_key":")" +
                credential.device_public_key + R"("}})");
  EXPECT_EQ(client_test::extra_header_names(requests[0].headers),
            std::vector<std::string>{"Content-Type: application/json"});
}

// The authenticator secret the user scanned: 20 known bytes.
const std::string kSetupSecretBytes = "twenty-secret-bytes!";

class RemoteVaultSetup : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(remote_.started());
    ASSERT_TRUE(hosted_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  static std::string secret() { return RemoteUnlockStandIn::base64_encode(kSetupSecretBytes); }
  // Computed from the current time at each call. As a default argument of the helpers below it is
  // evaluated again for each command, so a slow test doesn't reuse a code from its start.
  static std::string code() { return HostedSyncStandIn::current_code(secret()); }

  // The answer, or the failure's text.
  std::string create_remote(std::string_view account, std::string_view password = kMasterPassword,
                            std::string totp_code = code(), std::string totp_secret = secret()) {
    RemoteVaultCreateInput input;
    input.password = SecretString(password);
    input.vault_path = path_.string();
    input.server_url = "https://elsewhere.example/api";
    input.account_id = std::string(account);
    input.totp_secret = SecretString(totp_secret);
    input.totp_code = SecretString(totp_code);
    std::string answer;
    // The answer comes back through the out parameter and is JSON on success. Callers can
    // therefore tell the outcomes apart by a leading "{", which none of the expected error texts
    // has.
    auto done = create_remote_assisted_vault(state_, std::move(input), answer, kTestKdf);
    return done ? answer : done.error();
  }

  // Takes no path, because the command converts whatever vault the session holds. The password is
  // the one that vault already has, not a new one.
  std::string enable_remote(std::string_view account, std::string_view password,
                            std::string totp_code = code()) {
    RemoteUnlockEnableInput input;
    input.current_password = SecretString(password);
    input.server_url = "https://elsewhere.example/api";
    input.account_id = std::string(account);
    input.totp_secret = SecretString(secret());
    input.totp_code = SecretString(totp_code);
    std::string answer;
    auto done = enable_remote_unlock_for_current_vault(state_, std::move(input), answer, kTestKdf);
    return done ? answer : done.error();
  }

  // A local version-2 vault under kPassword, open as the session.
  void open_local(VaultData data = sample_data()) {
    UnlockedVault vault = open_vault(path_, std::move(data));
    auto slot = state_.session.lock();
    **slot = std::move(vault);
  }

  // The file at path_ opened with the password and the share the service
  // holds for the account.
  VaultData remote_file_document(std::string_view account, std::string_view password) {
    // The share is looked up by the vault id read from the file, not by one the caller supplies. A
    // document coming back thus proves three things together: the service registered that id for
    // the account, its share fits the file, and the password is right. Each failed step is
    // recorded and yields an empty document, so the caller's own comparison can go on without
    // reading a missing value.
    auto file = read_vault_file(path_);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto vault = remote_.vault(account, file->vault_id);
    EXPECT_TRUE(vault) << "the service knows the file's vault id";
    if (!vault) return {};
    // The share is viewed in place as 32 raw bytes without a copy, so `vault` has to stay alive
    // until the file is opened.
    auto opened = open_remote_assisted_vault_file(
        *file, password,
        std::span(reinterpret_cast<const unsigned char*>(vault->key_share.data()), 32));
    EXPECT_TRUE(opened);
    if (!opened) return {};
    auto data = json::read_whole_text<VaultData>(opened->plaintext.view());
    EXPECT_TRUE(data);
    return data ? std::move(*data) : VaultData{};
  }

  std::vector<std::string> remote_targets() const {
    std::vector<std::string> out;
    for (const auto& request : remote_.journal()) out.push_back(request.target);
    return out;
  }

  // The framework builds a new fixture for each test, so the accounts, faults and journal here
  // start fresh every time.
  RemoteUnlockStandIn remote_;
  // The built-in sync token, so that bindings made with it are accepted.
  HostedSyncStandIn hosted_{effective_sync_token({})};
};

TEST_F(RemoteVaultSetup, CreatesARemoteAssistedVaultAndOpensIt) {
  // The spaces around the name are dropped and the inner one is kept: the service and the settings
  // must both know the account as "shared vault".
  const std::string answer = create_remote("  shared vault ");
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  UnlockedVault* vault = session();
  ASSERT_NE(vault, nullptr);
  const VaultData& data = vault->data;

  const RemoteUnlockSettings& remote = data.remote_unlock;
  EXPECT_TRUE(remote.enabled);
  EXPECT_EQ(remote.server_url, remote_.base_url()) << "the built-in service, not the argument";
  EXPECT_EQ(remote.account_id, "shared vault");
  EXPECT_EQ(remote.vault_id.size(), 36u);
  EXPECT_TRUE(remote.device_binding_required);
  EXPECT_EQ(remote.server_share_version, 1u);
  EXPECT_EQ(remote.status, "sealed");
  EXPECT_EQ(remote.bound_at, "2025-03-04T05:06:07Z");
  EXPECT_EQ(remote.last_verified_at, "");

  // The device the service registered is the one this device keeps, and its
  // private key is in the store.
  auto credential = load_local_device_credential(remote.vault_id);
  // Two checks in one: that the store could be read, and that it holds a credential for this
  // vault. A readable store without one gives a successful but empty result.
  ASSERT_TRUE(credential && credential->has_value());
  EXPECT_EQ(remote.device_id, (*credential)->device_id);
  EXPECT_EQ(remote.device_public_key, (*credential)->device_public_key);
  const auto devices = remote_.devices("shared vault", remote.vault_id);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().device_id, remote.device_id);

  // Two ids: the document's own, and the one the service, the file and both
  // settings records share.
  auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_NE(data.vault_id, remote.vault_id);
  EXPECT_EQ(file->vault_id, remote.vault_id);
  EXPECT_EQ(data.server_sync.vault_id, remote.vault_id);
  EXPECT_EQ(file->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(vault->vault_file.generation, file->generation) << "the session follows the file";

  // Hosted sync bound, this device bootstrapped with the service's tokens.
  EXPECT_TRUE(data.server_sync.enabled);
  EXPECT_TRUE(data.server_sync.totp_bound);
  const auto issued = remote_.issued_tokens("shared vault", remote.vault_id);
  // One issue means the device was enrolled once, and it makes issued[0] below valid. The session
  // must hold that very token, not merely a non-empty one.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(data.server_sync.device_sync_token, issued[0].device_sync_token);
  EXPECT_TRUE(data.backup_settings.remote.enabled);

  // The file holds the portable document; the page gets the masked one.
  const VaultData sealed = remote_file_document("shared vault", kMasterPassword);
  EXPECT_EQ(sealed.vault_id, data.vault_id);
  EXPECT_TRUE(sealed.remote_unlock.enabled);
  // The session holds this device's token, as checked above, but the sealed document must not: the
  // file can be carried to another device, which has to enrol for itself.
  EXPECT_EQ(sealed.server_sync.device_sync_token, "");
  EXPECT_EQ(sealed.server_sync.backup_upload_token, "");
  EXPECT_EQ(answer.find(issued[0].device_sync_token), std::string::npos);
  EXPECT_EQ(answer.find(data.server_sync.sync_token), std::string::npos);
  const auto page = nlohmann::json::parse(answer);
  EXPECT_EQ(page["remote_unlock"]["vault_id"], remote.vault_id);
}

// Hosted requests that uploaded a backup version.
std::size_t backup_uploads(const HostedSyncStandIn& hosted) {
  // Counts attempts by method and path without looking at the answer, so a refused upload counts
  // too. Zero therefore means none was tried.
  std::size_t n = 0;
  for (const auto& request : hosted.requests()) {
    if (request.method == "POST" && request.target.ends_with("/backups")) ++n;
  }
  return n;
}

// With the enrolment or the binding still owed, no first backup is tried:
// the hosted backup target is on and owed, and the status keeps naming what
// is waited for, in the session and in this device's stored sync state.
TEST_F(RemoteVaultSetup, HostedSyncStatesWhenBootstrapOrBindingFail) {
  // Checks the same debt in the session, the sealed file and the stored device state. The account
  // is more than a label for messages: it also finds the key share needed to open the file. The
  // upload count covers the whole test so far, so the second call vouches for both vaults.
  const auto expect_backup_owed = [this](std::string_view account, std::string_view status) {
    const VaultData& data = session()->data;
    EXPECT_EQ(data.server_sync.status, status) << account;
    EXPECT_TRUE(data.backup_settings.remote.enabled) << account;
    EXPECT_TRUE(data.backup_settings.remote.automatic) << account;
    EXPECT_TRUE(data.backup_settings.remote.pending) << account;
    EXPECT_EQ(backup_uploads(hosted_), 0u) << account;
    EXPECT_TRUE(remote_file_document(account, kMasterPassword).backup_settings.remote.enabled)
        << account;
    auto stored = load_device_sync_state(data.server_sync.vault_id);
    ASSERT_TRUE(stored && stored->has_value()) << account;
    EXPECT_EQ((*stored)->status, status) << account;
    EXPECT_TRUE((*stored)->pending) << account;
  };

  // The remote-unlock service unreachable for the bootstrap: a transient
  // failure, so the vault is made and enrolment waits.
  remote_.add_fault(RemoteUnlockStandIn::Route::kBootstrap, RemoteUnlockStandIn::drop_fault());
  ASSERT_TRUE(create_remote("pending vault").starts_with("{"));
  {
    // The reference points into the session's document, which the second creation replaces; the
    // block keeps it from being used after that.
    const ServerSyncSettings& sync = session()->data.server_sync;
    EXPECT_TRUE(sync.totp_bound);
    EXPECT_TRUE(sync.automatic) << "switched on, waiting for the enrolment";
    EXPECT_EQ(sync.device_sync_token, "");
    EXPECT_EQ(sync.backup_upload_token, "");
    // The device credential stays although no token was issued, so the waiting enrolment still has
    // a registered device to work with.
    EXPECT_TRUE(load_local_device_credential(sync.vault_id)->has_value());
    const auto issued = remote_.issued_tokens("pending vault", sync.vault_id);
    EXPECT_TRUE(issued.empty());
  }
  expect_backup_owed("pending vault", "automatic_enable_pending");

  // The hosted service refuses the binding: the settings name it and wait.
  fs::remove(path_);
  // A refused binding doesn't undo the vault either, but it leaves another state than the lost
  // bootstrap above. There the binding stood and automatic sync was on; here both are off, and
  // only the names needed to bind later are filled in.
  hosted_.add_fault(HostedSyncStandIn::Route::kBindTotp,
                    HostedSyncStandIn::status_fault(403, R"({"error":"verification_failed"})"));
  // The first vault did attempt a bootstrap. Without this the search below could find that request
  // and blame the second vault.
  remote_.clear_journal();
  ASSERT_TRUE(create_remote("unbound vault").starts_with("{"));
  const VaultData& data = session()->data;
  EXPECT_TRUE(data.server_sync.enabled);
  EXPECT_FALSE(data.server_sync.totp_bound);
  EXPECT_FALSE(data.server_sync.automatic);
  EXPECT_EQ(data.server_sync.server_url, hosted_.endpoint());
  EXPECT_EQ(data.server_sync.account_id, "unbound vault");
  EXPECT_EQ(data.server_sync.vault_id, data.remote_unlock.vault_id);
  expect_backup_owed("unbound vault", "totp_bind_required");
  // Unbound, the device is not bootstrapped either.
  for (const std::string& target : remote_targets()) {
    EXPECT_EQ(target.find("bootstrap"), std::string::npos) << target;
  }
}

TEST_F(RemoteVaultSetup, CreationFailuresLeaveNoFileAndNoSession) {
  // The account is taken by a vault with a different id, so the refusal must come from the name
  // alone and not from a clash of ids.
  remote_.add_vault("taken", "some-other-vault");
  struct Case {
    const char* account;
    std::string password;
    std::string code;
    const char* shown;
  };
  // Each row spoils one input and leaves the rest valid, so the expected text shows which check
  // answered. The second password begins with a space, the third contains "password", and the
  // fourth repeats two characters; its message says that the master password repeats too many
  // characters and should be more random. "12345" fails on its form, while the wrong code of the
  // last row gets as far as being verified.
  const Case cases[] = {
      {"a", "short", code(), "master_password_weak"},
      {"a", " Kq7vz3mx9pw2rt5ny", code(), "master_password_weak"},
      {"a", "Kq7vz3mx9password!", code(), "master_password_weak"},
      {"a", "xzxzxzxzxzxzxzxz", code(), "主密码重复字符太多，请使用更随机的内容。"},
      {"a", std::string(kMasterPassword), "12345", "remote_unlock_create_input_invalid"},
      {"taken", std::string(kMasterPassword), code(), "remote_vault_name_occupied"},
      {"a", std::string(kMasterPassword), HostedSyncStandIn::wrong_code(secret()),
       "remote_totp_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_remote(c.account, c.password, c.code), c.shown) << c.password;
    EXPECT_FALSE(fs::exists(path_)) << c.password;
    EXPECT_EQ(session(), nullptr) << c.password;
  }

  // A bootstrap the service refuses ends the command after registration.
  remote_.add_fault(RemoteUnlockStandIn::Route::kBootstrap,
                    RemoteUnlockStandIn::status_fault(403, R"({"error":"forbidden"})"));
  // A 403 ends the creation, whereas a dropped connection at the same step leaves a finished vault
  // waiting for enrolment. The service has already registered the vault by now, yet no file may
  // appear.
  EXPECT_EQ(create_remote("refused"), "device_authorization_bootstrap_rejected");
  EXPECT_FALSE(fs::exists(path_));

  client_test::ShortTimeouts short_timeouts;
  // Replaces the fixture's override for the rest of this test; TearDown clears it as usual. The
  // command reports its own error text here, not the "remote_unlock_unavailable" of the bare
  // registration call.
  set_remote_unlock_api_base_for_testing(client_test::closed_base_url() + "/api");
  EXPECT_EQ(create_remote("nobody there"), "remote_service_unavailable");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RemoteVaultSetup, ConvertsTheOpenVaultWithItsOwnId) {
  // The current password would not pass the policy for a new vault.
  open_local(sample_data("local-vault-id"));
  const std::string answer = enable_remote("converted", kPassword);
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  UnlockedVault* vault = session();
  ASSERT_NE(vault, nullptr);
  // Unlike a new vault, which gets separate document and service ids, a converted one uses its
  // existing id for the document, the service and hosted sync.
  EXPECT_EQ(vault->data.remote_unlock.vault_id, "local-vault-id");
  EXPECT_EQ(vault->data.server_sync.vault_id, "local-vault-id");
  auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(vault->vault_file.generation, file->generation);
  EXPECT_EQ(remote_file_document("converted", kPassword).vault_id, "local-vault-id");
  // Conversion never bootstraps the device.
  for (const std::string& target : remote_targets()) {
    EXPECT_EQ(target.find("bootstrap"), std::string::npos) << target;
  }
  // A later save keeps the remote-assisted file.
  ASSERT_TRUE(save_session(*vault));
  auto saved = read_vault_file(path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(remote_file_document("converted", kPassword).vault_id, "local-vault-id");

  // Now remote-assisted: refused before the password is looked at.
  remote_.clear_journal();
  EXPECT_EQ(enable_remote("again", "not the password"), "remote_unlock_already_enabled");
  EXPECT_TRUE(remote_.journal().empty());
}

// A conversion whose hosted binding is refused keeps naming it and owes the
// first backup, as a new vault does.
TEST_F(RemoteVaultSetup, ConversionWithTheBindingRefusedOwesTheFirstBackup) {
  hosted_.add_fault(HostedSyncStandIn::Route::kBindTotp,
                    HostedSyncStandIn::status_fault(403, R"({"error":"verification_failed"})"));
  open_local(sample_data("local-vault-id"));
  ASSERT_TRUE(enable_remote("converted", kPassword).starts_with("{"));
  const VaultData& data = session()->data;
  EXPECT_EQ(data.server_sync.status, "totp_bind_required");
  EXPECT_TRUE(data.backup_settings.remote.enabled);
  EXPECT_TRUE(data.backup_settings.remote.pending);
  EXPECT_EQ(backup_uploads(hosted_), 0u);
  // Looked up under the local id, since conversion keeps it. The stored state has to name the
  // missing binding as well, or the debt would be known only to the open session.
  auto stored = load_device_sync_state("local-vault-id");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, "totp_bind_required");
  EXPECT_TRUE((*stored)->pending);
}

// Walks through the refusals in turn, undoing each state before setting the next so that one can't
// mask another. The first text says the vault is not unlocked, the second that the application
// interface is locked.
TEST_F(RemoteVaultSetup, ConversionRefusals) {
  EXPECT_EQ(enable_remote("a", kPassword), "保险箱未解锁");
  open_local();
  {
    // The block lets go of the session slot before the command below runs, because the command has
    // to take the session itself.
    auto slot = state_.session.lock();
    (**slot)->ui_locked = true;
  }
  EXPECT_EQ(enable_remote("a", kPassword), "应用界面已锁定");
  {
    auto slot = state_.session.lock();
    (**slot)->ui_locked = false;
    (**slot)->remote_session = true;
  }
  EXPECT_EQ(enable_remote("a", kPassword), "remote_ephemeral_read_only");
  {
    auto slot = state_.session.lock();
    (**slot)->remote_session = false;
  }
  // Bytes are compared, so even rewriting the same content under a new nonce would show.
  const std::string before = read_file(path_);
  EXPECT_EQ(enable_remote("a", "wrong password"), "current_password_invalid");
  EXPECT_EQ(read_file(path_), before);
  // Covers all the calls above: no refusal, not even the one for a wrong password, may come after
  // a request to the service.
  EXPECT_TRUE(remote_.journal().empty());
}

TEST_F(RemoteVaultSetup, AVersionOneVaultIsMigratedFirst) {
  write_v1_vault(sample_data("v1-vault"));
  auto header = read_vault_file(path_);
  ASSERT_TRUE(header);
  auto opened = open_vault_file(*header, kMasterPassword);
  ASSERT_TRUE(opened);
  {
    // The session is put together by hand because open_local would write a version-2 file. Header,
    // key and document must belong together, so the header and key come from the file just
    // written.
    UnlockedVault vault;
    vault.vault_path = path_.string();
    vault.vault_file = *header;
    vault.vault_key = opened->key;
    vault.data = sample_data("v1-vault");
    auto slot = state_.session.lock();
    **slot = std::move(vault);
  }
  const std::string before = read_file(path_);
  // The password is checked before migration begins: a wrong one leaves the version-1 file byte
  // for byte as it was.
  EXPECT_EQ(enable_remote("v1", "not the password"), "current_password_invalid");
  EXPECT_EQ(read_file(path_), before);

  ASSERT_TRUE(enable_remote("v1", kMasterPassword).starts_with("{"));
  bool kept_copy = false;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("vault.enc.v1-backup-")) {
      // Finding the name isn't enough; the copy must equal the file as it stood before the
      // command. Only the prefix is matched because the rest of the name isn't fixed here.
      kept_copy = read_file(entry.path()) == before;
    }
  }
  EXPECT_TRUE(kept_copy) << "the version-1 file is kept beside the vault";
  auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 2);
  EXPECT_EQ(file->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(remote_file_document("v1", kMasterPassword).vault_id, "v1-vault");
}

// The secure store with rollback-anchor writes failing on demand.
class AnchorFailingStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return store.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    // Only anchor keys fail. Device credentials and other items still reach the inner store, so a
    // conversion gets as far as the anchor instead of stopping earlier.
    if (fail_anchor && key.starts_with("rollback-anchor:")) return Err{-25312};
    return store.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return store.remove(key); }

  platform::FakeSecureStore store;
  bool fail_anchor = false;
};

TEST_F(RemoteVaultSetup, AnAnchorFailureLeavesTheSessionOnTheConvertedFile) {
  // Declared before the scoped replacement, so it is destroyed after it and stays valid for as
  // long as it is installed. The vault is opened while writes still succeed; only the conversion
  // meets the failure.
  AnchorFailingStore store;
  platform::ScopedSecureStore use_store(store);
  open_local(sample_data("anchored"));
  store.fail_anchor = true;
  // The text says that the password is wrong or the vault is damaged. Here the error doesn't mean
  // that nothing changed: the file has already been replaced when the anchor write fails.
  EXPECT_EQ(enable_remote("anchor", kPassword), "密码错误或保险箱损坏");

  // The file is converted, and so is the session: header, key and document.
  UnlockedVault* vault = session();
  ASSERT_NE(vault, nullptr);
  auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(vault->vault_file.generation, file->generation);
  EXPECT_EQ(vault->vault_file.key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_TRUE(vault->data.remote_unlock.enabled);
  // Decrypts with the session's key alone, without password or share. If the session had kept the
  // old key beside the new header, this would fail, and the next save would seal the file under a
  // key that no longer belongs to it.
  EXPECT_TRUE(decrypt_vault_file(*file, vault->vault_key));

  // The next save seals the remote-assisted file again.
  store.fail_anchor = false;
  ASSERT_TRUE(save_session(*vault));
  auto saved = read_vault_file(path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->key_mode, VaultKeyMode::RemoteAssisted);
  // Opening by password and share, not by the session's key, shows that the file can still be
  // unlocked from scratch after the failed anchor and the later save.
  EXPECT_TRUE(remote_file_document("anchor", kPassword).remote_unlock.enabled);
}

}  // namespace
}  // namespace quillmar::testing
