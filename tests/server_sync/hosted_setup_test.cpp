// Pointing a vault at the hosted service against its stand-in: the binding,
// the hosted backup defaults, the first backup after set-up and the three
// configuration commands, whose answers never carry a token.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json/value.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_configuration.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;

constexpr std::string_view kSetupSecret = "c2Z7rZWjBWQ3oIUmpUnbLLOrru9pBIDhUVWqGwYmnOGeCY==";
constexpr std::string_view kSetupAccount = "acct-1";
constexpr std::string_view kSetupVault = "vault-1";

// Remote unlock enrolling this device: the stand-in issues its pair, or the
// test scripts a failure.
class ScriptedEnrolment final : public NotBuiltRemoteUnlock {
 public:
  explicit ScriptedEnrolment(HostedSyncStandIn& service) : service_(service) {}

  // The code is recorded before the failure is looked at, so a scripted failure still counts as a
  // call. On success the pair is issued for device d-1, which gives tokens starting with
  // "v2.d-1.".
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) override {
    calls.push_back(std::string(code));
    if (failure) return fail(*failure);
    auto issued = service_.issue_device_tokens(settings.account_id, settings.vault_id, "d-1");
    return ServerSyncCredentialEnvelope{issued.backup_upload_token, issued.device_sync_token};
  }

  // Unset means that enrolment succeeds; otherwise this text is the error. It stays in force until
  // a test changes it.
  std::optional<std::string> failure;
  std::vector<std::string> calls;

 private:
  HostedSyncStandIn& service_;
};

class HostedSetup : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    // The slash at the end is deliberate: the binding test expects the document to hold the
    // endpoint without it.
    set_hosted_sync_endpoint_for_testing(service_.endpoint() + "/");
    service_.add_vault(kSetupAccount, kSetupVault);
  }
  void TearDown() override {
    // The override does not end with the fixture. Left in place, it would point later tests at a
    // service that is gone.
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  static std::string code() { return HostedSyncStandIn::current_code(kSetupSecret); }

  // An open vault on disk in the slot.
  void open(VaultData data) {
    path_ = dir_ / "vault.enc";
    // Replaces a vault that is already open, so loops can call this for each case. The file path
    // stays the same.
    slot_.emplace(open_vault(path_, std::move(data)));
  }
  // Needs an open vault. References taken from it end with the next open() or reset of the slot.
  VaultData& data() { return slot_->data; }

  // Blank values stand for what the user left out. For a blank vault id, for instance, configure
  // falls back to the vault's own id.
  static ServerSyncConfigInput config(std::string_view account, std::string_view vault,
                                      std::string_view secret = {}, std::string_view code = {},
                                      std::string_view sync_token = {}) {
    ServerSyncConfigInput input;
    input.account_id = std::string(account);
    input.vault_id = std::string(vault);
    input.totp_secret.append(secret);
    input.totp_code.append(code);
    input.sync_token.append(sync_token);
    return input;
  }

  // Every answer is the view: no token of the service, the document or the
  // build appears in its text.
  void expect_tokenless(const Result<ServerSyncSettings>& answer) {
    ASSERT_TRUE(answer) << answer.error();
    std::string text;
    answer->write_json(text);
    std::vector<std::string> secrets = {effective_sync_token({}), "v2."};
    if (slot_) {
      for (const std::string* token :
           {&data().server_sync.sync_token, &data().server_sync.backup_upload_token,
            &data().server_sync.device_sync_token}) {
        // An empty string is found in every text, so an empty token in the list would fail each
        // view.
        if (!token->empty()) secrets.push_back(*token);
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The text has no sync_token key at all, so a token left in that field would be missed without
    // this check on the struct.
    EXPECT_TRUE(answer->sync_token.empty());
    EXPECT_TRUE(answer->backup_upload_token.empty());
    EXPECT_TRUE(answer->device_sync_token.empty());
  }

  // The built-in token, so that the bindings made with it are accepted.
  HostedSyncStandIn service_{effective_sync_token({})};
  // Holds a reference to service_, so it has to be declared after it.
  ScriptedEnrolment enrolment_{service_};
  std::filesystem::path path_;
  SessionSlot slot_;
};

TEST_F(HostedSetup, BindingPointsTheDocumentAtTheServiceWithTrimmedIds) {
  VaultData doc = sample_data();
  // The token, the automatic flag and the status must be replaced, while the four values after
  // them must survive: a binding changes whom the vault syncs with, not how far it got.
  doc.server_sync.sync_token = "configured-elsewhere";
  doc.server_sync.automatic = true;
  doc.server_sync.status = "synced";
  doc.server_sync.remote_version = "rv-7";
  doc.server_sync.remote_hash = "aa";
  doc.server_sync.last_sync_at = "2025-01-02T00:00:00Z";
  doc.server_sync.last_sync_hash = "bb";

  ASSERT_TRUE(bind_hosted_server_sync(doc, " acct-1\t", "\nvault-1 ", kSetupSecret, code()));
  const ServerSyncSettings& sync = doc.server_sync;
  EXPECT_EQ(sync.account_id, kSetupAccount);
  EXPECT_EQ(sync.vault_id, kSetupVault);
  EXPECT_EQ(sync.server_url, service_.endpoint()) << "normalised";
  EXPECT_EQ(sync.sync_token, effective_sync_token({})) << "the built-in token, always";
  EXPECT_TRUE(sync.backup_upload_token.starts_with("v2.")) << sync.backup_upload_token;
  EXPECT_TRUE(sync.device_sync_token.starts_with("v2.")) << sync.device_sync_token;
  EXPECT_TRUE(sync.enabled);
  EXPECT_TRUE(sync.totp_bound);
  // Set to true above: a new binding turns automatic sync off, whereas reconfiguring a bound vault
  // leaves it as it was.
  EXPECT_FALSE(sync.automatic);
  EXPECT_EQ(sync.status, "configured");
  EXPECT_EQ(sync.remote_version, "rv-7");
  EXPECT_EQ(sync.remote_hash, "aa");
  EXPECT_EQ(sync.last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(sync.last_sync_hash, "bb");
  EXPECT_EQ(service_.bound_totp_secret(kSetupAccount, kSetupVault), std::string(kSetupSecret));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/sync/vaults/acct-1/vault-1/totp");
  // Compared as text, so the key order and the lack of spaces are fixed too.
  EXPECT_EQ(requests[0].body, "{\"totp_code\":\"" + code() + "\",\"totp_secret_base64\":\"" +
                                  std::string(kSetupSecret) + "\"}");
  EXPECT_FALSE(requests[0].headers.contains("x-totp-code")) << "the code travels in the body";
  EXPECT_FALSE(requests[0].headers.contains("x-device-sync-token"));
  EXPECT_FALSE(requests[0].headers.contains("x-backup-token"));
}

TEST_F(HostedSetup, AFailedBindingLeavesTheDocumentAsItWas) {
  struct Case {
    const char* name;
    HostedSyncStandIn::Fault fault;
    std::string_view error;
  };
  // A status of 200 is not enough: the body must be an object with both tokens, and neither may be
  // blank. A refusal and a dropped connection give different errors, so a caller can tell a no
  // from silence.
  const std::vector<Case> cases = {
      {"one blank token",
       HostedSyncStandIn::status_fault(
           200, R"({"backup_upload_token":" ","device_sync_token":"v2.d-1.0123"})"),
       kServerSyncCredentialResponseInvalid},
      {"other token missing",
       HostedSyncStandIn::status_fault(200, R"({"backup_upload_token":"v2.d-1.0123"})"),
       kServerSyncCredentialResponseInvalid},
      {"not an object", HostedSyncStandIn::status_fault(200, "[]"),
       kServerSyncCredentialResponseInvalid},
      {"refused", HostedSyncStandIn::status_fault(403, R"({"error":"verification_failed"})"),
       kTotpBindRefused},
      {"no answer", HostedSyncStandIn::drop_fault(), kTotpBindFailed},
  };
  // Starts out bound to other ids, so a half-applied binding would show as a mix of old and new.
  VaultData before = sample_data();
  before.server_sync.enabled = true;
  before.server_sync.account_id = "old-acct";
  before.server_sync.vault_id = "old-vault";
  before.server_sync.status = "synced";
  for (const Case& c : cases) {
    service_.add_fault(HostedSyncStandIn::Route::kBindTotp, c.fault);
    VaultData doc = before;
    auto bound = bind_hosted_server_sync(doc, kSetupAccount, kSetupVault, kSetupSecret, code());
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error(), c.error) << c.name;
    EXPECT_EQ(doc, before) << c.name;
  }
  // A wrong code is the service's refusal.
  VaultData doc = before;
  auto wrong = bind_hosted_server_sync(doc, kSetupAccount, kSetupVault, kSetupSecret,
                                       HostedSyncStandIn::wrong_code(kSetupSecret));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kTotpBindRefused);
  EXPECT_EQ(doc, before);
}

TEST_F(HostedSetup, BackupDefaultsKeepACountAndThePendingFlag) {
  struct Case {
    std::uint32_t keep_latest;
    bool pending;
    std::uint32_t expected_keep;
  };
  // A count of 0 is taken as unset and becomes 30, while 10 is kept as the user's choice. The flag
  // varies separately because a backup that is owed must stay owed, whatever the count.
  for (const Case c : {Case{10, false, 10}, Case{0, true, 30}, Case{0, false, 30}}) {
    VaultData doc;
    BackupAutomationTarget& remote = doc.backup_settings.remote;
    remote.keep_latest = c.keep_latest;
    remote.pending = c.pending;
    // The trigger and the 5 minutes are overwritten with on_change and 60; the folder is left
    // alone.
    remote.trigger = "interval";
    remote.interval_minutes = 5;
    remote.backup_dir = "/kept";
    enable_default_remote_backup(doc);
    EXPECT_TRUE(remote.enabled);
    EXPECT_TRUE(remote.automatic);
    EXPECT_EQ(remote.trigger, "on_change");
    EXPECT_EQ(remote.interval_minutes, 60u);
    EXPECT_EQ(remote.keep_latest, c.expected_keep) << c.keep_latest;
    EXPECT_EQ(remote.pending, c.pending);
    EXPECT_EQ(remote.backup_dir, "/kept");
  }
}

TEST_F(HostedSetup, ConfigureMakesAnAccountIdFromTheVaultId) {
  struct Case {
    std::string vault_id;
    std::string account_id;
  };
  // The id is "local-" and the first twelve characters left after dropping all but ASCII letters,
  // digits, "-" and "_". In the first case "." and "!" go, which leaves thirteen characters, and
  // the final "z" is cut. In the last case nothing is left, so "vault" stands in.
  const std::vector<Case> cases = {
      {"7f3a-9c_d.e!xyz", "local-7f3a-9c_dexy"},
      {"3f2a9c1b-4d7e-4c11-9a2b-0c5d6e7f8a90", "local-3f2a9c1b-4d7"},
      {"保险箱", "local-vault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_sync_account_id(c.vault_id), c.account_id) << c.vault_id;
    service_.add_vault(c.account_id, c.vault_id);
    service_.clear_requests();
    open(sample_data(c.vault_id));
    // Blank ids: the account is made from the vault's own id.
    auto answer = server_sync_configure(slot_, enrolment_, config(" ", "", kSetupSecret, code()));
    expect_tokenless(answer);
    EXPECT_EQ(answer->account_id, c.account_id);
    EXPECT_EQ(answer->vault_id, c.vault_id);
    EXPECT_EQ(answer->status, "configured");
    EXPECT_TRUE(answer->totp_bound);
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.vault_id;
    // The vault id is percent-encoded because it may hold any character, as in the last case. The
    // derived account id needs no encoding.
    EXPECT_EQ(requests[0].target, "/api/v1/sync/vaults/" + c.account_id + "/" +
                                      percent_encode_path_segment(c.vault_id) + "/totp");
    // The device's own pair from the enrolment replaced the binding's.
    EXPECT_TRUE(data().server_sync.device_sync_token.starts_with("v2.d-1."))
        << data().server_sync.device_sync_token;
  }
}

TEST_F(HostedSetup, ConfigureBindsEnrolsAndSaves) {
  open(sample_data());
  data().server_sync.remote_version = "rv-1";
  data().server_sync.last_sync_hash = "cc";
  // Read before the call: a rise of exactly one shows that binding and enrolment are saved
  // together in a single write.
  const auto generation = generation_on_disk(path_);
  auto answer = server_sync_configure(
      slot_, enrolment_, config(" acct-1 ", " vault-1 ", kSetupSecret, " " + code() + " "));
  expect_tokenless(answer);
  EXPECT_EQ(answer->server_url, service_.endpoint());
  EXPECT_EQ(answer->account_id, kSetupAccount);
  EXPECT_EQ(answer->vault_id, kSetupVault);
  EXPECT_EQ(answer->remote_version, "rv-1");
  EXPECT_EQ(answer->last_sync_hash, "cc");
  EXPECT_TRUE(answer->enabled);
  EXPECT_FALSE(answer->automatic);
  EXPECT_EQ(enrolment_.calls, std::vector<std::string>{code()}) << "the trimmed code";
  EXPECT_EQ(data().server_sync.sync_token, effective_sync_token({}));
  EXPECT_EQ(generation_on_disk(path_), generation + 1);
  // Decrypted from the file, since the session's copy would look right even if the save had been
  // left out.
  EXPECT_EQ(data_on_disk(path_, slot_->vault_key).server_sync.account_id, kSetupAccount);
  EXPECT_FALSE(data().backup_settings.remote.enabled) << "only a pending enrolment owes a backup";
}

TEST_F(HostedSetup, ConfigureKeepsASyncTokenAlreadyThere) {
  service_.set_sync_token("vault-own-token");
  open(sample_data());
  data().server_sync.sync_token = " vault-own-token ";
  auto answer = server_sync_configure(
      slot_, enrolment_, config(kSetupAccount, kSetupVault, kSetupSecret, code(), "other-token"));
  expect_tokenless(answer);
  // The vault's own token, trimmed, wins over both the "other-token" given in the input and the
  // built-in one.
  EXPECT_EQ(data().server_sync.sync_token, "vault-own-token");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("x-sync-token")->second, "vault-own-token");
}

TEST_F(HostedSetup, ReconfiguringABoundVaultSendsNothing) {
  open(sample_data());
  ServerSyncSettings& sync = data().server_sync;
  sync.enabled = true;
  sync.totp_bound = true;
  sync.automatic = true;
  sync.account_id = "old-acct";
  sync.vault_id = "old-vault";
  sync.backup_upload_token = "v2.d-1.backup";
  sync.device_sync_token = "v2.d-1.device";
  sync.status = "synced";
  const auto generation = generation_on_disk(path_);
  // There is a code but no secret. On an unbound vault that is an error, but here the binding and
  // both device tokens are already in place, so only the ids and the status change.
  auto answer = server_sync_configure(slot_, enrolment_, config("acct-2", "vault-2", "", code()));
  expect_tokenless(answer);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(enrolment_.calls.empty());
  EXPECT_EQ(answer->status, "configured");
  EXPECT_EQ(answer->account_id, "acct-2");
  EXPECT_TRUE(answer->automatic);
  EXPECT_EQ(data().server_sync.device_sync_token, "v2.d-1.device") << "kept";
  EXPECT_EQ(generation_on_disk(path_), generation + 1);
}

TEST_F(HostedSetup, AnUnreachableEnrolmentLeavesAutomaticSyncPending) {
  open(sample_data());
  data().backup_settings.remote.keep_latest = 12;
  // This is the enrolment error that configure tolerates: the binding stands and automatic sync is
  // owed. A rejection, in contrast, fails the whole command, as the next test shows.
  enrolment_.failure = std::string(kDeviceAuthorizationUnavailable);
  auto answer = server_sync_configure(slot_, enrolment_,
                                      config(kSetupAccount, kSetupVault, kSetupSecret, code()));
  expect_tokenless(answer);
  EXPECT_EQ(answer->status, "automatic_enable_pending");
  EXPECT_TRUE(answer->automatic);
  EXPECT_TRUE(answer->totp_bound);
  EXPECT_TRUE(data().server_sync.backup_upload_token.empty()) << "the binding's pair is dropped";
  EXPECT_TRUE(data().server_sync.device_sync_token.empty());
  const BackupAutomationTarget& remote = data().backup_settings.remote;
  EXPECT_TRUE(remote.enabled);
  EXPECT_TRUE(remote.automatic);
  EXPECT_TRUE(remote.pending);
  // The default count of 30 applies only to 0, so the 12 set above is kept.
  EXPECT_EQ(remote.keep_latest, 12u);
  // The owed state has to be in the file as well, or it would be lost when the vault is closed.
  const VaultData saved = data_on_disk(path_, slot_->vault_key);
  EXPECT_TRUE(saved.server_sync.automatic);
  EXPECT_TRUE(saved.backup_settings.remote.enabled);
}

TEST_F(HostedSetup, ARefusedConfigurationChangesNothing) {
  struct Case {
    const char* name;
    ServerSyncConfigInput input;
    std::optional<std::string> enrolment_failure;
    std::string error;
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"no secret", config(kSetupAccount, kSetupVault, "", code()), std::nullopt,
                   std::string(kAuthenticatorBindingRequired), 0});
  // A code of spaces counts as missing, because the code is trimmed before it is checked.
  cases.push_back({"no code", config(kSetupAccount, kSetupVault, kSetupSecret, "  "), std::nullopt,
                   std::string(kAuthenticatorBindingRequired), 0});
  cases.push_back({"wrong code",
                   config(kSetupAccount, kSetupVault, kSetupSecret,
                          HostedSyncStandIn::wrong_code(kSetupSecret)),
                   std::nullopt, std::string(kTotpBindRefused), 1});
  // The service has accepted the binding by the time enrolment is rejected, yet the document must
  // stay as it was. The new settings therefore may not reach the session until both steps are
  // through.
  cases.push_back({"enrolment rejected", config(kSetupAccount, kSetupVault, kSetupSecret, code()),
                   "device_authorization_bootstrap_rejected",
                   "device_authorization_bootstrap_rejected", 1});
  for (Case& c : cases) {
    open(sample_data());
    const VaultData before = data();
    const auto generation = generation_on_disk(path_);
    service_.clear_requests();
    // Assigned for each case, so that nullopt also clears a failure left by an earlier one.
    enrolment_.failure = c.enrolment_failure;
    auto answer = server_sync_configure(slot_, enrolment_, c.input);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(data(), before) << c.name;
    EXPECT_EQ(generation_on_disk(path_), generation) << c.name;
    EXPECT_EQ(service_.requests().size(), c.requests) << c.name;
  }
}

TEST_F(HostedSetup, StatusAndDisconnectAnswerTheView) {
  open(sample_data());
  ServerSyncSettings& sync = data().server_sync;
  sync.enabled = true;
  sync.automatic = true;
  sync.totp_bound = true;
  sync.server_url = service_.endpoint();
  sync.sync_token = "vault-own-token";
  sync.backup_upload_token = "v2.d-1.backup";
  sync.device_sync_token = "v2.d-1.device";
  sync.account_id = kSetupAccount;
  sync.vault_id = kSetupVault;
  sync.remote_version = "rv";
  sync.status = "synced";
  // A copy, because sync refers to the live document and would change along with it.
  const ServerSyncSettings before = sync;

  auto status = server_sync_status(slot_);
  expect_tokenless(status);
  EXPECT_EQ(status->account_id, kSetupAccount);
  EXPECT_EQ(status->status, "synced");
  EXPECT_EQ(data().server_sync, before) << "status changes nothing";

  const auto generation = generation_on_disk(path_);
  auto answer = server_sync_disconnect(slot_);
  expect_tokenless(answer);
  std::string text;
  answer->write_json(text);
  // The two device tokens keep their keys with empty values, but sync_token has no key in this
  // view.
  EXPECT_EQ(text, R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"",)"
                  R"("device_sync_token":"","account_id":"","vault_id":"","totp_bound":false,)"
                  R"("remote_version":"","remote_hash":"","last_sync_at":"","last_sync_hash":"",)"
                  R"("status":"not_configured"})");
  // Disconnecting also forgets the ids and the progress, not only the tokens, so a later set-up
  // starts from the defaults.
  EXPECT_EQ(data().server_sync, ServerSyncSettings{});
  EXPECT_EQ(generation_on_disk(path_), generation + 1);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HostedSetup, TheCommandsNeedAVisibleVault) {
  enum class Command { kStatus, kConfigure, kDisconnect };
  const auto run = [this](Command command) -> Result<ServerSyncSettings> {
    switch (command) {
      case Command::kStatus:
        return server_sync_status(slot_);
      case Command::kConfigure:
        return server_sync_configure(slot_, enrolment_,
                                     config(kSetupAccount, kSetupVault, kSetupSecret, code()));
      case Command::kDisconnect:
        // Leaves the switch for the return below, so that the lambda returns a value on every
        // path.
        break;
    }
    return server_sync_disconnect(slot_);
  };
  for (const Command command : {Command::kStatus, Command::kConfigure, Command::kDisconnect}) {
    slot_.reset();
    auto closed = run(command);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "保险箱未解锁");
    open(sample_data());
    // The vault stays open here and only the interface is locked. That is a separate check with
    // its own message, and it has to hold although the data could be reached.
    slot_->ui_locked = true;
    const VaultData before = data();
    auto locked = run(command);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "应用界面已锁定");
    EXPECT_EQ(data(), before);
  }
  // Configure was given valid input, so an empty list shows that the lock is checked before the
  // binding is sent.
  EXPECT_TRUE(service_.requests().empty());
}

TEST(ServerSyncConfigInput, ReadsTheConfigArgumentStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Both ids are required, the token, secret and code are optional, and unknown keys are ignored.
  // A field that is present must be a string: null does not count as left out, and a code given as
  // a number is refused.
  const std::vector<Case> cases = {
      {R"({"account_id":"a","vault_id":"v"})", true},
      {R"({"account_id":"a","vault_id":"v","sync_token":"t","totp_secret":"s",)"
       R"("totp_code":"123456","note":1})",
       true},
      {R"({"vault_id":"v"})", false},
      {R"({"account_id":"a"})", false},
      {R"({"account_id":"a","vault_id":"v","totp_code":123456})", false},
      {R"({"account_id":null,"vault_id":"v"})", false},
      {R"({"account_id":"a","vault_id":"v","sync_token":null})", false},
      {R"("a")", false},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    // Each text is valid JSON, so a refusal below comes from the argument reader and not from the
    // parser.
    ASSERT_TRUE(value) << c.text;
    auto input = ServerSyncConfigInput::from_command_arg(*value);
    EXPECT_EQ(static_cast<bool>(input), c.ok) << c.text;
  }
  auto value = json::parse(
      R"({"account_id":" a ","vault_id":"v","sync_token":"t","totp_secret":"s","totp_code":"1"})");
  auto input = ServerSyncConfigInput::from_command_arg(*value);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->account_id, " a ") << "trimmed by the command, not the reader";
  EXPECT_EQ(input->sync_token.view(), "t");
  EXPECT_EQ(input->totp_secret.view(), "s");
  EXPECT_EQ(input->totp_code.view(), "1");
}

// The first history version right after set-up, on a vault bound to the
// stand-in.
class InitialBackup : public HostedSetup {
 protected:
  void SetUp() override {
    // Has to run first, since it registers the vault and sets the endpoint that the binding needs.
    // The document is bound before open() writes it, so the file on disk starts out bound.
    HostedSetup::SetUp();
    VaultData doc = sample_data();
    ASSERT_TRUE(bind_hosted_server_sync(doc, kSetupAccount, kSetupVault, kSetupSecret, code()));
    open(std::move(doc));
    service_.clear_requests();
  }
};

TEST_F(InitialBackup, UploadsTheFirstVersion) {
  // No code is passed, so the tokens from the binding have to be enough for the upload.
  start_initial_remote_backup(*slot_, "");
  EXPECT_EQ(service_.history(kSetupAccount, kSetupVault).size(), 1u);
  EXPECT_NE(data().server_sync.status, "initial_backup_pending");
  EXPECT_TRUE(data().backup_settings.remote.enabled);
  EXPECT_FALSE(data().backup_settings.remote.pending);
}

TEST_F(InitialBackup, AFailedUploadIsOwedAndSaved) {
  struct Case {
    const char* name;
    HostedSyncStandIn::Fault fault;
    bool apple_sync;
  };
  // The second case also has Apple sync on. A failed first backup then marks that sync as pending
  // too; with it off, its settings must not change.
  const std::vector<Case> cases = {
      {"refused", HostedSyncStandIn::status_fault(500, R"({"error":"internal"})"), false},
      {"no answer", HostedSyncStandIn::drop_fault(), true},
  };
  for (const Case& c : cases) {
    data().apple_sync.enabled = c.apple_sync;
    const AppleSyncSettings apple_before = data().apple_sync;
    // Both rounds use the same open vault, so the generation is read anew in each, and the second
    // round starts from the state the first one left.
    const auto generation = generation_on_disk(path_);
    service_.add_fault(HostedSyncStandIn::Route::kPostBackup, c.fault);
    start_initial_remote_backup(*slot_, "");
    EXPECT_EQ(data().server_sync.status, "initial_backup_pending") << c.name;
    EXPECT_TRUE(data().backup_settings.remote.pending) << c.name;
    EXPECT_TRUE(data().backup_settings.remote.enabled) << c.name;
    EXPECT_EQ(generation_on_disk(path_), generation + 1) << c.name << ": saved";
    if (c.apple_sync) {
      EXPECT_TRUE(data().apple_sync.pending) << c.name;
      EXPECT_EQ(data().apple_sync.status, "pending") << c.name;
    } else {
      EXPECT_EQ(data().apple_sync, apple_before) << c.name;
    }
  }
  EXPECT_TRUE(service_.history(kSetupAccount, kSetupVault).empty());
}

TEST_F(InitialBackup, AReadOnlyRefusalIsLeftAsTheUploadLeftIt) {
  // Another device moved the server copy to the newer sync schema, which
  // this copy does not speak.
  data().sync_metadata.schema_version = 0;
  VaultData newer = portable_vault_data(data());
  newer.sync_metadata.schema_version = 1;
  // Sealed with this vault's own file and key, so the server copy is a readable version of the
  // same vault and differs in its schema.
  auto sealed = seal_vault_document(slot_->vault_file, slot_->vault_key, newer);
  ASSERT_TRUE(sealed);
  auto bytes = sealed->write_json_pretty();
  ASSERT_TRUE(bytes);
  service_.seed_vault(kSetupAccount, kSetupVault, *bytes, sealed->generation, 1);
  // Makes the device's last known hash match the seeded copy, so the server does not look changed
  // and the refusal comes from schema version 1 against 0.
  data().server_sync.last_sync_hash = sha256_hex(*bytes);
  start_initial_remote_backup(*slot_, code());
  // A failed upload would give initial_backup_pending. This status must not be overwritten with
  // that, because it tells the user that an upgrade is needed.
  EXPECT_EQ(data().server_sync.status, "upgrade_required_read_only");
  EXPECT_EQ(data().apple_sync, AppleSyncSettings{});
}

}  // namespace
}  // namespace quillmar
