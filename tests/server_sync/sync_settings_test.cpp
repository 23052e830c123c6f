/*
 * Checks how stored sync settings become the ones actually used, and how status marks and URL
 * rules treat special values. Resolving replaces the stored server URL with the hosted endpoint
 * and can borrow ids from remote unlock, while the vault data passed in stays as it was. The
 * endpoint comes from an in-process override, then an environment variable, then a built-in value.
 * The override is shared by the process, so tests that set it must clear it again.
 */
#include "server_sync/sync_settings.h"

#include <gtest/gtest.h>

#include "storage/session_support.h"

namespace quillmar {
namespace {

constexpr std::string_view kEndpoint = "https://sync.test.invalid/api";

class SyncSettingsTest : public ::testing::Test {
 protected:
  // The extra slash is deliberate: results are compared with kEndpoint, which has none, so the
  // endpoint must be normalised on its way out.
  void SetUp() override { set_hosted_sync_endpoint_for_testing(std::string(kEndpoint) + "/"); }
  void TearDown() override { clear_hosted_sync_endpoint_for_testing(); }

  // A vault that passes every check. Its server URL differs from the endpoint on purpose, to show
  // that the URL only has to be non-blank and is then replaced, and the spaces around the account
  // and token show which values get trimmed.
  static VaultData configured() {
    VaultData data;
    ServerSyncSettings& s = data.server_sync;
    s.enabled = true;
    s.server_url = "https://elsewhere.example";
    s.account_id = " acct ";
    s.vault_id = "v1";
    s.sync_token = "  tok  ";
    s.status = "synced";
    return data;
  }
  // Leaves the vault's own sync settings at their defaults apart from the status, so only the
  // remote unlock ids can make it usable.
  static VaultData remote_assisted(std::string status) {
    VaultData data;
    data.server_sync.status = std::move(status);
    data.remote_unlock.enabled = true;
    data.remote_unlock.account_id = "ra";
    data.remote_unlock.vault_id = "rv";
    return data;
  }
};

TEST_F(SyncSettingsTest, ConfiguredVaultAimsAtTheHostedEndpoint) {
  auto settings = resolve_server_sync_settings(configured());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->server_url, kEndpoint);
  EXPECT_EQ(settings->sync_token, "tok");
  // Checked trimmed, kept as given.
  EXPECT_EQ(settings->account_id, " acct ");
  EXPECT_EQ(settings->status, "synced");
}

TEST_F(SyncSettingsTest, NotConfiguredCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(ServerSyncSettings&);
  };
  const Case cases[] = {
      {"disabled", [](ServerSyncSettings& s) { s.enabled = false; }},
      {"blank server url", [](ServerSyncSettings& s) { s.server_url = "  "; }},
      {"blank account", [](ServerSyncSettings& s) { s.account_id = " "; }},
      {"blank vault id", [](ServerSyncSettings& s) { s.vault_id = ""; }},
  };
  for (const auto& c : cases) {
    // Starts from a good vault each time, so every row is refused for its one spoiled field only.
    VaultData data = configured();
    c.spoil(data.server_sync);
    auto settings = resolve_server_sync_settings(data);
    ASSERT_FALSE(settings) << c.name;
    EXPECT_EQ(settings.error(), kServerSyncNotConfigured) << c.name;
  }
}

// A blank status and exactly "not_configured" become "remote_unlock_totp". The comparison uses the
// untrimmed text, so " not_configured " with spaces is kept as it stands, like "synced".
TEST_F(SyncSettingsTest, RemoteAssistedVaultFallsBackToItsRemoteUnlockIds) {
  struct Case {
    std::string stored;
    std::string effective;
  };
  const Case cases[] = {{"", "remote_unlock_totp"},
                        {"  ", "remote_unlock_totp"},
                        {"not_configured", "remote_unlock_totp"},
                        {" not_configured ", " not_configured "},
                        {"synced", "synced"}};
  for (const auto& c : cases) {
    const VaultData data = remote_assisted(c.stored);
    auto settings = resolve_server_sync_settings(data);
    ASSERT_TRUE(settings) << c.stored;
    EXPECT_TRUE(settings->enabled);
    EXPECT_EQ(settings->server_url, kEndpoint);
    EXPECT_EQ(settings->account_id, "ra");
    EXPECT_EQ(settings->vault_id, "rv");
    EXPECT_EQ(settings->status, c.effective) << "stored '" << c.stored << "'";
    // Resolving works on a copy; the stored status must not change just because the settings were
    // read.
    EXPECT_EQ(data.server_sync.status, c.stored);
  }
  // Configured sync of its own (but a blank URL) takes no fallback.
  VaultData data = configured();
  data.server_sync.server_url = "";
  // The borrowed ids are complete, so this failure shows that the fallback is closed to a vault
  // whose own sync is enabled, even when that sync cannot be used.
  data.remote_unlock = remote_assisted("").remote_unlock;
  EXPECT_FALSE(resolve_server_sync_settings(data));
}

TEST(HostedSyncEndpoint, TheEnvironmentReachesAnApplicationUnderTest) {
  // An override left over from elsewhere would hide the environment variable that this test is
  // about.
  clear_hosted_sync_endpoint_for_testing();
  std::string built_in;
  {
    testing::ScopedEnv unset(kHostedSyncEndpointVariable, std::nullopt);
    built_in = hosted_sync_endpoint();
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  }
  {
    // Set but empty counts as not set, so the built-in endpoint applies again.
    testing::ScopedEnv empty(kHostedSyncEndpointVariable, "");
    EXPECT_EQ(hosted_sync_endpoint(), built_in);
  }
  // Stays in force to the end of the test, so the override further down is tried against a
  // variable that is really set.
  testing::ScopedEnv env(kHostedSyncEndpointVariable, "http://127.0.0.1:9/api");
  EXPECT_EQ(hosted_sync_endpoint(), "http://127.0.0.1:9/api");
  // An in-process override still wins.
  set_hosted_sync_endpoint_for_testing("http://127.0.0.1:10/api");
  EXPECT_EQ(hosted_sync_endpoint(), "http://127.0.0.1:10/api");
  // This test has no fixture to clean up after it, so it has to remove the override itself.
  clear_hosted_sync_endpoint_for_testing();
}

TEST(SyncToken, BlankMeansTheBuiltInDefault) {
  // The default serves as its own reference and only its length is pinned, so the value does not
  // have to be repeated in the test.
  const std::string built_in = effective_sync_token("");
  EXPECT_EQ(built_in.size(), 64u);
  EXPECT_EQ(effective_sync_token(" \t\n"), built_in);
  EXPECT_EQ(effective_sync_token(" abc "), "abc");
}

TEST(RemoteServerUrl, Normalisation) {
  struct Case {
    const char* input;
    const char* output;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {" https://host.example/api// ", "https://host.example/api", true},
      {"HTTPS://Host.example", "HTTPS://Host.example", true},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api", true},
      {"http://localhost", "http://localhost", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"http://0.0.0.0", "http://0.0.0.0", true},
      {"http://host.example", "remote_unlock_server_url_must_use_https", false},
      {"ftp://host.example", "remote_unlock_server_url_must_use_https", false},
      {" // ", "remote_unlock_server_url_required", false},
      {"not a url", "remote_unlock_server_url_invalid", false},
      // Trimmed, every trailing slash gone; what is left is returned as written.
      {"\t https://unlock.example/api/// \n", "https://unlock.example/api", true},
      {"https://unlock.example:8443/api?x=1#f", "https://unlock.example:8443/api?x=1#f", true},
      {"///", "remote_unlock_server_url_required", false},
      {" \t\n ", "remote_unlock_server_url_required", false},
      {"", "remote_unlock_server_url_required", false},
      {"\u3000https://unlock.example\u3000", "https://unlock.example", true},
      // No scheme, or nothing after it.
      {"unlock.example", "remote_unlock_server_url_invalid", false},
      {"unlock.example/api", "remote_unlock_server_url_invalid", false},
      {"https://", "remote_unlock_server_url_invalid", false},
      {"http://", "remote_unlock_server_url_invalid", false},
      {"1https://unlock.example", "remote_unlock_server_url_invalid", false},
      {"://unlock.example", "remote_unlock_server_url_invalid", false},
      // http only to this machine, by the host as the parser reads it.
      {"http://localhost:1420", "http://localhost:1420", true},
      {"http://LOCALHOST:1420/api", "http://LOCALHOST:1420/api", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://127.1:8080", "http://127.1:8080", true},
      {"http://0.0.0.0:9000", "http://0.0.0.0:9000", true},
      {"http://[::1]", "http://[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[0:0:0:0:0:0:0:1]:80", true},
      {"HTTP://127.0.0.1", "HTTP://127.0.0.1", true},
      {"http://0x7f.1", "http://0x7f.1", true},
      {"http://2130706433/api", "http://2130706433/api", true},
      {"http://localhost.", "remote_unlock_server_url_must_use_https", false},
      {"https://unlock.example:99999", "remote_unlock_server_url_invalid", false},
      {"https://?x", "remote_unlock_server_url_invalid", false},
      {"https://unlock example", "remote_unlock_server_url_invalid", false},
      {"http://192.168.1.10", "remote_unlock_server_url_must_use_https", false},
      {"http://10.0.0.1:8080/api", "remote_unlock_server_url_must_use_https", false},
      {"http://127.0.0.2", "remote_unlock_server_url_must_use_https", false},
      {"http://localhost.example", "remote_unlock_server_url_must_use_https", false},
      // Any other scheme, as WHATWG reads one: a letter, then letters, digits,
      // "+", "-" or ".", then ":".
      {"ftp://unlock.example", "remote_unlock_server_url_must_use_https", false},
      {"wss://unlock.example", "remote_unlock_server_url_must_use_https", false},
      {"localhost:8080", "remote_unlock_server_url_must_use_https", false},
      {"example.com:443", "remote_unlock_server_url_must_use_https", false},
      {"mailto:a@b", "remote_unlock_server_url_must_use_https", false},
      {"a+b-c.d:x", "remote_unlock_server_url_must_use_https", false},
      {"httpx://unlock.example", "remote_unlock_server_url_must_use_https", false},
  };
  for (const auto& c : cases) {
    auto url = normalize_remote_server_url(c.input);
    // Has to be fatal, since the next line reads either the value or the error on the strength of
    // c.ok.
    ASSERT_EQ(static_cast<bool>(url), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *url : url.error(), c.output) << c.input;
  }
}

// The automatic marker does nothing while automatic sync is off, but the write marker acts
// regardless. Both leave "rekey_pending" and "upgrade_required_read_only" in place, since
// overwriting them with "pending" would lose the rekey or lift the read-only state. The remote
// backup is still marked pending in those cases.
TEST(SyncStatusMarks, PendingMarkersKeepTheStatusesTheyMustKeep) {
  struct Case {
    std::string status;
    bool automatic;
    std::string after_automatic;  // mark_automatic_sync_pending
    bool automatic_sets_backup;
    std::string after_write;  // mark_sync_write_pending
  };
  const Case cases[] = {
      {"synced", true, "pending", true, "pending"},
      {"synced", false, "synced", false, "pending"},
      {"rekey_pending", true, "rekey_pending", true, "rekey_pending"},
      {"upgrade_required_read_only", true, "upgrade_required_read_only", true,
       "upgrade_required_read_only"},
  };
  for (const auto& c : cases) {
    UnlockedVault session;
    session.data.server_sync.status = c.status;
    session.data.server_sync.automatic = c.automatic;
    mark_automatic_sync_pending(session);
    EXPECT_EQ(session.data.server_sync.status, c.after_automatic) << c.status;
    EXPECT_EQ(session.data.backup_settings.remote.pending, c.automatic_sets_backup) << c.status;

    // A second, fresh vault, so the write marker starts from the row's status and not from what
    // the automatic marker left behind.
    VaultData data;
    data.server_sync.status = c.status;
    mark_sync_write_pending(data);
    EXPECT_EQ(data.server_sync.status, c.after_write) << c.status;
    EXPECT_TRUE(data.backup_settings.remote.pending);
  }
}

TEST(SyncStatusMarks, MarkSyncedAndThePageView) {
  // The 890 ms are there to show that the sync time is cut to whole seconds: 05:06:07.89 is stored
  // as 05:06:07Z, not rounded up to 05:06:08Z.
  TestClock clock{testing::utc(2025, 3, 4, 5, 6, 7, 890'000'000)};
  ScopedClock use_clock{clock};
  ServerSyncSettings s;
  s.automatic = true;
  s.totp_bound = true;
  s.sync_token = "a";
  s.backup_upload_token = "b";
  s.device_sync_token = "c";
  // The two hashes are neighbouring strings that are easy to swap, so each argument has a value of
  // its own: version, remote hash, last synced hash, status.
  mark_synced(s, "v7", "rh", "lh", "rollout_waiting");
  EXPECT_TRUE(s.enabled && s.automatic && s.totp_bound);
  EXPECT_EQ(s.remote_version, "v7");
  EXPECT_EQ(s.remote_hash, "rh");
  EXPECT_EQ(s.last_sync_hash, "lh");
  EXPECT_EQ(s.status, "rollout_waiting");
  EXPECT_EQ(s.last_sync_at, "2025-03-04T05:06:07Z");

  // The view is what a page may see, so all three tokens have to be blank in it and in the JSON
  // written from it.
  const ServerSyncSettings view = server_sync_settings_view(s);
  EXPECT_TRUE(view.sync_token.empty() && view.backup_upload_token.empty() &&
              view.device_sync_token.empty());
  std::string text;
  view.write_json(text);
  EXPECT_EQ(text.find("token\":\"a"), std::string::npos);
}

// The other pending states and an empty status must still allow saving, or edits made while
// waiting for a sync could not be stored.
TEST(ReadOnlyRefusal, OnlyTheReadOnlyStatusRefuses) {
  for (const char* status : {"upgrade_required_read_only", "pending", "rekey_pending", ""}) {
    VaultData data;
    data.server_sync.status = status;
    auto s = refuse_sync_read_only_save(data);
    const bool refused = std::string_view(status) == "upgrade_required_read_only";
    ASSERT_EQ(!s, refused) << status;
    if (refused) {
      EXPECT_EQ(s.error(), "sync_schema_upgrade_required_read_only");
    }
  }
}

TEST_F(SyncSettingsTest, WorkSnapshotCopiesTheSessionWithEffectiveSettings) {
  UnlockedVault session;
  session.vault_path = "/tmp/v.enc";
  session.data = configured();
  session.ui_locked = true;
  // One recognisable byte is enough to show that the key reaches the snapshot.
  session.vault_key.data()[0] = 0x5a;
  auto snapshot = server_sync_work_snapshot(session);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->vault_path, "/tmp/v.enc");
  EXPECT_EQ(snapshot->settings.server_url, kEndpoint);
  // The data is copied as stored and keeps its own server URL; only the separate settings member
  // carries the hosted endpoint.
  EXPECT_EQ(snapshot->data, session.data);
  EXPECT_EQ(snapshot->vault_key.data()[0], 0x5a);
  EXPECT_TRUE(snapshot->ui_locked);

  // With sync switched off the settings no longer resolve, and no snapshot is made.
  session.data.server_sync.enabled = false;
  EXPECT_FALSE(server_sync_work_snapshot(session));
}

}  // namespace
}  // namespace quillmar
