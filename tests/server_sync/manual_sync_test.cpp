// Manual exchanges with the hosted service against its stand-in: the upload
// with its conflict check and schema fallback, the download and the history
// restore with their durable replacement, and what a temporary session
// opened from the service may and may not touch.
#include "server_sync/manual_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json/value.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/remote_backups.h"
#include "server_sync/server_copy_replace.h"
#include "server_sync/server_vault_install.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "sync_merge/merge_base.h"
#include "vault/drafts.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test_support::HostedSyncStandIn;
using Route = HostedSyncStandIn::Route;

constexpr std::string_view kAccount = "acct-m";
constexpr std::string_view kHostedVault = "vault-m";
constexpr std::string_view kToken = "manual-sync-token";
// Shared by SetUp, which binds it to the hosted vault, and code(), which derives each one-time
// code from it.
constexpr std::string_view kSecret = "bWPlvYKnNRN1gzEcJHG7fPAmsMerMCRzzj2pFFSbGNR=";

// A failed read marks the test failed but does not stop it, so the caller may go on with an empty
// string.
std::string read_bytes(const fs::path& path) {
  std::string out;
  EXPECT_EQ(read_file_at_most(path, kMaxVaultFileSize, out), 0) << path;
  return out;
}

// The mask keeps the nine permission bits and drops the file type. A regular file with st_mode
// 0100600 gives 0600, which can be compared directly.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Staging files the durable writes leave behind, if any.
std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Both ends of the name must match: "vault.enc" is passed over, while a name such as
    // ".vault.enc.x.tmp" is listed. Only `dir` itself is searched, not its subdirectories.
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Whether a merge base is stored for the hosted vault `vault_id`.
bool merge_base_stored(std::string_view vault_id) {
  // The path can fail to resolve. That fails the test, and the check in the return keeps the
  // missing path from being dereferenced.
  auto path = sync_merge_base_path(vault_id);
  EXPECT_TRUE(path);
  return path && fs::exists(*path);
}

// Matches the name and not the id, because edit_locally and foreign_copy put different prefixes
// before the marker in the id but use the bare marker as the name.
bool has_category(const VaultData& data, std::string_view name) {
  for (const Category& c : data.categories) {
    if (c.name == name) return true;
  }
  return false;
}

// Fails the next writes of the items whose keys start with `prefix`;
// everything else goes through.
class PrefixRefusingStore final : public platform::SecureStore {
 public:
  // Keeps a reference to `inner`, which must therefore outlive this store.
  PrefixRefusingStore(platform::SecureStore& inner, std::string prefix)
      : inner_(inner), prefix_(std::move(prefix)) {}
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return inner_.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    // Only a write whose key matches uses up a refusal. With refusals at 1, the first matching
    // write is answered with an error and never reaches the inner store, so the item there keeps
    // its old value; the second matching write goes through.
    if (refusals > 0 && key.starts_with(prefix_)) {
      --refusals;
      return Err{-5};
    }
    return inner_.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return inner_.remove(key); }

  // Zero makes the store a plain pass-through. Tests set it after the store is in use, just before
  // the call whose write should fail.
  int refusals = 0;

 private:
  platform::SecureStore& inner_;
  std::string prefix_;
};

// Each test starts with an open vault saved at vaults/vault.enc and a service that knows the
// hosted vault but holds no copy of it. The helpers change one side or the other, run a command
// against both, and then read back what the file, the session, the device state and the service
// hold.
class ManualSync : public testing::SessionTest {
 protected:
  void SetUp() override {
    // The base goes first because dir_, used below, belongs to it.
    SessionTest::SetUp();
    // A fatal failure here ends SetUp and GoogleTest skips the test body, but TearDown still runs.
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(kAccount, kHostedVault);
    service_.bind_totp_secret(kAccount, kHostedVault, kSecret);
    // The vault gets a directory of its own, beside the one for backups, so that staging_files
    // sees only what was written next to the vault file.
    vault_dir_ = dir_ / "vaults";
    fs::create_directories(vault_dir_);
    path_ = vault_dir_ / "vault.enc";
    **state_.session.lock() = open_vault(path_, document());
  }
  void TearDown() override {
    // The time-out, the answer bound and the endpoint are set through free functions and so
    // outlive the fixture. They are cleared after every test, including those that set none, so
    // that no value carries over into the next one.
    service_.release_holds();
    clear_sync_request_timeout_for_testing();
    clear_sync_vault_answer_bound_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // Hosted under other ids than the document's own: the merge base must
  // follow the hosted id.
  static VaultData document() {
    VaultData data = sample_data();
    ServerSyncSettings& sync = data.server_sync;
    sync.enabled = true;
    sync.totp_bound = true;
    sync.server_url = "https://sync.test.invalid";
    sync.sync_token = std::string(kToken);
    sync.account_id = std::string(kAccount);
    // The blanks must be trimmed before the id is used as a key or in a request: device_state and
    // merge_base_stored look it up without them.
    sync.vault_id = " " + std::string(kHostedVault) + " ";
    // The status before any exchange. A test that finds it unchanged knows that the command
    // recorded no outcome.
    sync.status = "configured";
    // Schema 0 is accepted even while the rollout is off. SchemaRolloutAndRekey raises it for the
    // cases that need schema 1.
    data.sync_metadata.schema_version = 0;
    data.backup_settings.local.keep_latest = 5;
    return data;
  }

  // Made afresh for each call, because a time-based code is valid only for a short while.
  static std::string code() { return HostedSyncStandIn::current_code(kSecret); }

  // Runs `body` on the open vault with the session locked until it returns. The body should use
  // the vault it is given and not call helpers such as current_info or foreign_copy, which take
  // the lock themselves. The plain auto return type hands results back by value, so none refers
  // into the vault once the lock is gone.
  template <class F>
  auto with_vault(F&& body) {
    auto session = state_.session.lock();
    // The layers are the lock result, the guard in it, and the optional vault the guard leads to;
    // hence two stars to ask for a vault and three to reach it. A vault must be open: the check
    // reports its absence but does not return.
    EXPECT_TRUE(session && **session);
    return body(***session);
  }

  Result<ServerSyncResult> upload(bool force) { return server_sync_upload(state_, force, code()); }
  Result<ServerSyncResult> download(bool force) {
    return server_sync_download(state_.session, force, backup_dir().string(), code());
  }
  Result<ServerSyncResult> restore(std::string_view id) {
    return server_sync_download_backup(state_.session, id, backup_dir().string(), code());
  }
  Result<ServerSyncResult> current_info() {
    // Passes the optional session itself and not the vault in it, so the command can also be tried
    // with no vault open.
    auto session = state_.session.lock();
    return server_sync_current_info(**session, code());
  }
  fs::path backup_dir() const { return dir_ / "backups"; }

  // A local edit, saved.
  void edit_locally(std::string_view marker) {
    // The save matters as much as the edit: it gives the file a newer generation and new bytes,
    // which is how the conflict checks see a local change.
    with_vault([&](UnlockedVault& v) {
      Category c;
      c.id = "local-" + std::string(marker);
      c.name = std::string(marker);
      v.data.categories.push_back(c);
      ASSERT_TRUE(save_session(v));
    });
  }
  // Another device's copy of this vault, `ahead` generations past the open
  // file, with a category named `marker`.
  std::string foreign_copy(std::string_view marker, int ahead = 2) {
    // Sealed with this vault's own key, so the session can open the result. It starts from the
    // data as it is in memory now, so a local edit made earlier is in the copy too.
    return with_vault([&](UnlockedVault& v) {
      VaultData other = portable_vault_data(v.data);
      Category c;
      c.id = "remote-" + std::string(marker);
      c.name = std::string(marker);
      other.categories.push_back(c);
      // A copy, so that the sealing below leaves the open vault's header and generation alone.
      VaultFile header = v.vault_file;
      std::string bytes;
      // Each round seals on top of the header from the round before, so the generation climbs step
      // by step: with the open file at 4 and `ahead` at 2 the copy ends at 6. With `ahead` at 0
      // nothing would be sealed, and the text would be the open file again without the marker.
      for (int i = 0; i < ahead; ++i) {
        auto sealed = seal_vault_document(header, v.vault_key, other);
        EXPECT_TRUE(sealed);
        header = *sealed;
      }
      auto text = header.write_json_pretty();
      EXPECT_TRUE(text);
      return text ? *text : std::string();
    });
  }
  void seed(const std::string& bytes) {
    // The generation is read out of the bytes and handed over separately, so that what the service
    // reports about its copy agrees with the copy's own header.
    auto peeked = peek_vault_file_version(bytes);
    ASSERT_TRUE(peeked);
    service_.seed_vault(kAccount, kHostedVault, bytes, peeked->second);
  }
  // A first upload: both sides hold the file and the exchange is recorded.
  void exchange_once() {
    // The flag is read first and the lock released before the upload starts. Both uploads are
    // forced, so a conflict left by an earlier round of a test cannot stop this one from setting a
    // common starting point.
    auto first = with_vault([](UnlockedVault& v) { return v.remote_session; })
                     ? server_sync_upload_remote_session(state_, true, code())
                     : upload(true);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->status, "synced");
    // Later counts of requests then cover only what the test itself does.
    service_.clear_requests();
  }
  std::size_t sent(std::string_view method) const {
    std::size_t n = 0;
    // Counts by method over every route, history included, whereas vault_posts leaves the history
    // out.
    for (const auto& r : service_.requests()) n += r.method == method ? 1 : 0;
    return n;
  }
  std::vector<json::Value> vault_posts() const {
    std::vector<json::Value> out;
    for (const auto& r : service_.requests()) {
      // A history upload is also a POST and differs only in its path. A body that does not parse
      // fails the test and is left out of the list.
      if (r.method != "POST" || r.target.find("/backups") != std::string::npos) continue;
      auto body = json::parse(r.body);
      EXPECT_TRUE(body) << r.body;
      if (body) out.push_back(std::move(*body));
    }
    return out;
  }
  std::string server_hash() const {
    auto copy = service_.current(kAccount, kHostedVault);
    // No hash can equal this text, so a missing copy shows up as a failed comparison.
    return copy ? copy->sha256_hash : std::string("<none>");
  }
  std::optional<LocalDeviceSyncState> device_state() const {
    // Tells two cases apart: a failed load fails the test, while a device with nothing stored
    // gives an empty optional.
    auto state = load_device_sync_state(kHostedVault);
    EXPECT_TRUE(state);
    return state ? *state : std::nullopt;
  }
  std::string sync_status_now() {
    return with_vault([](UnlockedVault& v) { return v.data.server_sync.status; });
  }
  std::string last_sync_hash() {
    return with_vault([](UnlockedVault& v) { return v.data.server_sync.last_sync_hash; });
  }

  HostedSyncStandIn service_{std::string(kToken)};
  fs::path vault_dir_;
  fs::path path_;
  VaultState state_;
};

TEST_F(ManualSync, AFirstUploadSendsNoExpectedGenerationAndRecordsTheExchange) {
  // Taken before the upload, which saves the session and so moves the generation on.
  const std::uint64_t generation =
      with_vault([](UnlockedVault& v) { return v.vault_file.generation; });
  auto result = upload(false);
  ASSERT_TRUE(result) << result.error();
  // Saved first: the file sent is the next generation.
  const std::string local = read_bytes(path_);
  EXPECT_EQ(peek_vault_file_version(local)->second, generation + 1);
  EXPECT_EQ(result->status, "synced");
  EXPECT_EQ(result->message, kUploadedMessage);
  EXPECT_EQ(result->local_hash, sha256_hex(local));
  EXPECT_EQ(server_hash(), sha256_hex(local));

  const auto posts = vault_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The field has to be there and hold null; leaving it out is not the same. Checking for it first
  // also keeps the next line from looking up a missing key.
  ASSERT_TRUE(posts[0].contains("expected_previous_generation"));
  EXPECT_TRUE(posts[0]["expected_previous_generation"].is_null());

  // A finished exchange is recorded in three places: the document's sync settings, this device's
  // state and the stored merge base. Later conflict checks compare both sides with the recorded
  // hash.
  EXPECT_EQ(last_sync_hash(), sha256_hex(local));
  auto state = device_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "synced");
  EXPECT_EQ(state->last_sync_hash, sha256_hex(local));
  EXPECT_TRUE(merge_base_stored(kHostedVault));
}

// A failed look at the server copy is not an empty server: nothing is sent,
// even when forced.
TEST_F(ManualSync, AFailedLookAtTheServerCopyRefusesTheUpload) {
  // Far below the 30 seconds the time-out case holds its answer, so that case ends after about
  // half a second.
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{500});
  const std::string theirs = foreign_copy("theirs");
  seed(theirs);
  const auto before = service_.current(kAccount, kHostedVault);
  struct Case {
    const char* name;
    HostedSyncStandIn::Fault fault;
    std::string_view error;
  };
  // A time-out and a dropped connection count as the same error. The last case is a 404 whose body
  // names another error: going by the status alone, the upload would take the server for empty and
  // replace the other device's copy.
  const Case cases[] = {
      {"503", HostedSyncStandIn::status_fault(503, R"({"error":"unavailable"})"),
       "server_sync_service_unavailable"},
      {"time-out", HostedSyncStandIn::hold_fault(std::chrono::milliseconds{30'000}),
       "server_sync_network_unavailable"},
      {"dropped connection", HostedSyncStandIn::drop_fault(), "server_sync_network_unavailable"},
      {"other 404", HostedSyncStandIn::status_fault(404, R"({"error":"route_not_found"})"),
       "server_sync_request_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    // A fault is used up by one request, so each round adds its own.
    service_.add_fault(Route::kGetVault, c.fault);
    auto result = upload(/*force=*/true);
    // Comes before the assertions, so an answer held in the time-out round is let go even when one
    // of them ends the test.
    service_.release_holds();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(sent("POST"), 0u);
    const auto now = service_.current(kAccount, kHostedVault);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->sha256_hash, before->sha256_hash);
    EXPECT_EQ(now->generation, before->generation);
    // No exchange has succeeded in this test, so the hash must still be empty; any value would
    // make a later conflict check compare against an exchange that never happened.
    EXPECT_EQ(last_sync_hash(), "");
  }
}

// A 404 that is not the service's own "no copy" (a proxy's HTML page, an
// empty body) proves nothing while the history lists versions: the upload,
// forced or not, sends nothing and the other device's copy stays. With an
// empty history the same 404 is proof, and a first upload goes ahead.
TEST_F(ManualSync, OnlyAProvenAbsenceLetsTheUploadGoAhead) {
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{2000});
  exchange_once();
  // Puts a version into the history. That version is what contradicts the 404 answers below.
  ASSERT_TRUE(with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code()); }));
  const std::string theirs = foreign_copy("theirs", 3);
  seed(theirs);
  const auto before = service_.current(kAccount, kHostedVault);
  ASSERT_TRUE(before);
  ASSERT_FALSE(service_.history(kAccount, kHostedVault).empty());
  const std::string bodies[] = {"<html><body><h1>404 Not Found</h1></body></html>", ""};
  for (const std::string& body : bodies) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(body + (force ? " forced" : ""));
      // Each round needs a new category, so the marker joins the force flag and the body's length:
      // mine-n48, mine-f48, mine-n0 and mine-f0.
      edit_locally(std::string("mine-") + (force ? "f" : "n") + std::to_string(body.size()));
      service_.clear_requests();
      service_.add_fault(Route::kGetVault, HostedSyncStandIn::status_fault(404, body));
      auto result = upload(force);
      ASSERT_FALSE(result) << result->status << " " << result->message;
      EXPECT_EQ(result.error(), kServerSyncRemoteNotFound);
      EXPECT_EQ(sent("POST"), 0u);
      const auto now = service_.current(kAccount, kHostedVault);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->sha256_hash, before->sha256_hash);
    }
  }
}

TEST_F(ManualSync, ABare404WithAnEmptyHistoryIsAFirstUpload) {
  // SetUp puts nothing into the history, so here no listed version speaks against the 404.
  service_.add_fault(Route::kGetVault, HostedSyncStandIn::status_fault(404, "<html></html>"));
  auto result = upload(false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "synced");
  EXPECT_EQ(server_hash(), sha256_hex(read_bytes(path_)));
}

// The file upload saves first, so its local side has always changed; a
// temporary session uploads the sealed vault it holds, changed or not.
TEST_F(ManualSync, UploadConflictCheck) {
  struct Case {
    const char* name;
    bool remote_session;
    bool local_changed;  // in memory, for a temporary session
    bool server_changed;
    bool same_bytes;  // the server moved to exactly the local bytes
    bool force;
    const char* status;
  };
  // Say the last exchange left both sides at A. Local B and server C is a conflict unless forced.
  // Local B with the server still at A goes up, and so does local A with the server at C, which
  // then replaces C. Local B and server B differ from A but not from each other, so there is
  // nothing to lose.
  const Case cases[] = {
      {"both changed", false, true, true, false, false, "conflict"},
      {"both changed, forced", false, true, true, false, true, "synced"},
      {"only the local file changed", false, true, false, false, false, "synced"},
      {"temporary session, both changed", true, true, true, false, false, "conflict"},
      {"temporary session, only the server changed", true, false, true, false, false, "synced"},
      {"temporary session, both changed to the same bytes", true, true, true, true, false,
       "synced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before exchange_once, which picks the kind of upload by this flag.
    with_vault([&](UnlockedVault& v) { v.remote_session = c.remote_session; });
    exchange_once();
    if (c.local_changed) edit_locally(c.name);
    // Worked out at each call and not once, because the file upload saves first: the bytes after
    // it are not the bytes before it. A temporary session has its sealed vault in memory, so its
    // text is written from there.
    const auto local_bytes = [&] {
      return with_vault([&](UnlockedVault& v) {
        return c.remote_session ? *v.vault_file.write_json_pretty() : read_bytes(path_);
      });
    };
    std::string theirs;
    if (c.same_bytes) {
      theirs = local_bytes();
    } else if (c.server_changed) {
      theirs = foreign_copy(std::string("remote ") + c.name, 3);
    }
    // An empty string means that this case leaves the server copy as the exchange left it.
    if (!theirs.empty()) seed(theirs);
    service_.clear_requests();
    // Taken after the seeding and before the upload: this is the copy a conflict must report and
    // leave alone, or the one a successful upload must name as replaced.
    const auto server_before = service_.current(kAccount, kHostedVault);

    auto result = c.remote_session ? server_sync_upload_remote_session(state_, c.force, code())
                                   : upload(c.force);
    ASSERT_TRUE(result) << result.error();
    const std::string local = local_bytes();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->local_hash, sha256_hex(local));
    // Turned into a string because comparing two character pointers would compare addresses and
    // not text.
    if (std::string(c.status) == "conflict") {
      EXPECT_EQ(result->message,
                c.remote_session ? kRemoteSessionConflictMessage : kUploadConflictMessage);
      EXPECT_EQ(result->remote_hash, server_before->sha256_hash);
      EXPECT_EQ(sent("POST"), 0u);
      EXPECT_EQ(server_hash(), server_before->sha256_hash);
      with_vault([](UnlockedVault& v) {
        EXPECT_EQ(v.data.server_sync.status, "conflict");
        // After a conflict the local changes have still not gone up, so the upload stays marked as
        // owed.
        EXPECT_TRUE(v.data.backup_settings.remote.pending);
      });
      EXPECT_EQ(device_state()->status, "conflict");
      continue;
    }
    EXPECT_EQ(result->remote_hash, sha256_hex(local));
    EXPECT_EQ(server_hash(), sha256_hex(local));
    const auto posts = vault_posts();
    ASSERT_EQ(posts.size(), 1u);
    // The copy the upload replaces, for the service's own check.
    const json::Value& expected = posts[0]["expected_previous_generation"];
    ASSERT_TRUE(expected.is_number()) << expected.dump();
    EXPECT_EQ(expected.get<std::uint64_t>(), server_before->generation);
  }
}

TEST_F(ManualSync, AnUploadAnswerOfAnotherSizeRecordsNothing) {
  // The answer is a well-formed success, but a vault file is longer than the 1 byte it reports.
  // Such an answer does not confirm what was sent, so none of the records of an exchange may be
  // written.
  service_.add_fault(Route::kPostVault,
                     HostedSyncStandIn::status_fault(
                         200, R"({"vault":{"sha256_hash":"00","size_bytes":1,)"
                              R"("version_tag":"v","updated_at":"2025-01-01T00:00:00Z"}})"));
  auto result = upload(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUploadSizeMismatch);
  EXPECT_EQ(last_sync_hash(), "");
  EXPECT_EQ(sync_status_now(), "configured");
  // Either outcome will do: no device state at all, or one without a hash.
  EXPECT_FALSE(device_state().has_value() && !device_state()->last_sync_hash.empty());
  EXPECT_FALSE(merge_base_stored(kHostedVault));
}

TEST_F(ManualSync, SchemaRolloutAndRekey) {
  struct Case {
    const char* name;
    std::uint32_t schema;
    const char* status_before;
    bool refuse_schema_zero;
    std::string_view error;  // empty: an answer
    const char* status;
    std::string_view message;
    std::vector<std::uint64_t> schemas_sent;
  };
  // With schema 1 refused, an ordinary upload is sent again at schema 0 and reports that it waits
  // for the rollout, hence {1, 0}. An upload already at 0 has nothing lower to try, hence {0}. A
  // pending rekey must not fall back to the old schema, so it stops after {1} and stays pending.
  const Case cases[] = {
      {"schema 1 before the rollout: again at schema 0",
       1,
       "configured",
       false,
       "",
       "rollout_waiting",
       kRolloutWaitingMessage,
       {1, 0}},
      {"schema 0 refused: no retry",
       0,
       "configured",
       true,
       "sync_schema_v1_rollout_not_enabled",
       "",
       "",
       {0}},
      {"a rekey waits for the rollout",
       1,
       "rekey_pending",
       false,
       "",
       "rekey_pending",
       kRekeyPendingMessage,
       {1}},
  };
  // Holds for all cases: the service itself now refuses schema 1. It still takes schema 0, so the
  // case where 0 is refused needs a fault.
  service_.set_rollout_enabled(kAccount, kHostedVault, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    if (c.refuse_schema_zero) {
      service_.add_fault(Route::kPostVault,
                         HostedSyncStandIn::status_fault(
                             426, R"({"error":"sync_schema_v1_rollout_not_enabled"})"));
    }
    // The cases share one open vault, so every value a case depends on is set again. Clearing the
    // pending flag lets the check at the end show that this upload set it.
    with_vault([&](UnlockedVault& v) {
      v.data.sync_metadata.schema_version = c.schema;
      v.data.server_sync.status = c.status_before;
      v.data.backup_settings.remote.pending = false;
    });
    // Forced, because the first case leaves a copy on the server and the conflict check is not
    // what is tested here.
    auto result = upload(true);
    std::vector<std::uint64_t> schemas;
    for (const auto& body : vault_posts())
      schemas.push_back(body["sync_schema"].get<std::uint64_t>());
    EXPECT_EQ(schemas, c.schemas_sent);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(sync_status_now(), c.status);
    EXPECT_EQ(device_state()->status, c.status);
    if (std::string(c.status) == "rekey_pending") {
      with_vault([](UnlockedVault& v) { EXPECT_TRUE(v.data.backup_settings.remote.pending); });
    }
  }
}

TEST_F(ManualSync, DownloadOfAnEqualCopyIsUnchanged) {
  exchange_once();
  const std::string local = read_bytes(path_);
  // The save in exchange_once left a previous copy beside the file. A download that changes
  // nothing must not touch it either, since writing the same bytes again would push the older
  // version out.
  const std::string previous = read_bytes(previous_copy_path(path_));
  struct Case {
    const char* name;
    bool force;
    bool uppercase;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"forced", true, false},
                        Case{"forced, upper-case hash", true, true}}) {
    SCOPED_TRACE(c.name);
    // Hex digits mean the same in either case, so an upper-case hash must still count as equal and
    // not lead to a replacement or an error.
    if (c.uppercase) {
      service_.add_fault(Route::kGetVault, HostedSyncStandIn::shape_fault(
                                               HostedSyncStandIn::Fault::Kind::kUppercaseHash));
    }
    auto result = download(c.force);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "unchanged");
    EXPECT_EQ(result->message, kDownloadUnchangedMessage);
    EXPECT_FALSE(result->remote_updated_at.empty());
    EXPECT_EQ(read_bytes(path_), local);
    EXPECT_EQ(read_bytes(previous_copy_path(path_)), previous);
    EXPECT_EQ(sync_status_now(), "synced");
  }
}

TEST_F(ManualSync, DownloadConflictCheck) {
  struct Case {
    const char* name;
    bool local_changed;
    bool force;
    const char* status;
  };
  const Case cases[] = {
      {"both changed", true, false, "conflict"},
      {"both changed, forced", true, true, "synced"},
      {"only the server changed", false, false, "synced"},
  };
  // Counts the rounds that reach the replacement checks. Two of the three cases should, and the
  // final comparison catches a case that leaves the loop early.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forced, so it also clears the conflict left by the first case and gives the next one a
    // common starting point.
    exchange_once();
    if (c.local_changed) edit_locally(std::string("local ") + c.name);
    // Built after the local edit and three generations past it, so the copy is newer than the
    // local file. Only the conflict check can stop the download, not the refusal of older
    // generations.
    const std::string theirs = foreign_copy(std::string("remote ") + c.name, 3);
    seed(theirs);
    const std::string local = read_bytes(path_);

    auto result = download(c.force);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    if (std::string(c.status) == "conflict") {
      EXPECT_EQ(result->message, kDownloadConflictMessage);
      EXPECT_EQ(read_bytes(path_), local);
      EXPECT_EQ(sync_status_now(), "conflict");
      continue;
    }
    ++round;
    EXPECT_EQ(result->message, kDownloadedMessage);
    EXPECT_EQ(result->local_hash, sha256_hex(theirs));
    EXPECT_EQ(read_bytes(path_), theirs);
    // The previous copy holds exactly the file that was replaced, so the local edit can still be
    // recovered after a forced download.
    EXPECT_EQ(read_bytes(previous_copy_path(path_)), local);
    with_vault([&](UnlockedVault& v) {
      EXPECT_TRUE(has_category(v.data, std::string("remote ") + c.name));
      EXPECT_EQ(v.data.server_sync.status, "synced");
      EXPECT_EQ(v.data.server_sync.last_sync_hash, sha256_hex(theirs));
    });
  }
  EXPECT_EQ(round, 2);
}

TEST_F(ManualSync, DownloadWhenOnlyTheLocalFileChangedReplacesIt) {
  // After this both sides are at the same generation and the edit moves only the local file on.
  // There is no conflict, as the server still holds what was last exchanged, yet its copy is
  // refused for its age.
  exchange_once();
  edit_locally("only here");
  const std::string local = read_bytes(path_);
  // The server copy is older than the local file now; a plain download
  // accepts no older generation.
  auto result = download(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kServerVaultCandidateRejected);
  EXPECT_EQ(read_bytes(path_), local);

  // Moved on by another device instead, it replaces the local edit.
  const std::string theirs = foreign_copy("moved on", 2);
  service_.seed_vault(kAccount, kHostedVault, theirs, peek_vault_file_version(theirs)->second);
  // Recording their hash as the last exchanged one makes the server look unchanged, so only the
  // local side differs and no force is needed. The copy is still two generations ahead and passes
  // the age check.
  with_vault([&](UnlockedVault& v) { v.data.server_sync.last_sync_hash = sha256_hex(theirs); });
  auto replaced = download(false);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->status, "synced");
  EXPECT_EQ(read_bytes(path_), theirs);
  EXPECT_EQ(read_bytes(previous_copy_path(path_)), local);
}

TEST_F(ManualSync, AnEmptyServerCopyIsRefused) {
  exchange_once();
  edit_locally("kept");
  const std::string local = read_bytes(path_);
  service_.add_fault(Route::kGetVault,
                     HostedSyncStandIn::status_fault(
                         200, R"({"ciphertext_base64":"","sha256_hash":")" + sha256_hex("") +
                                  R"(","size_bytes":0,"version_tag":"v"})"));
  // Forced, so no conflict check can be the reason for the refusal: even then a copy without
  // content must not replace a vault.
  auto result = download(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kServerCopyEmpty);
  EXPECT_EQ(read_bytes(path_), local);
}

// After a replacement: the old bytes beside the new file, both private, no
// staging file, and this device's own parts still this device's.
TEST_F(ManualSync, AReplacementKeepsThePreviousFileAndThisDevicesParts) {
  // Drafts, login history and the apple_sync state are set in memory and not saved, so the file on
  // disk lacks them. They have to be carried from the old session into the one built from the
  // downloaded file.
  with_vault([](UnlockedVault& v) {
    VaultDraft draft;
    draft.id = "draft-1";
    draft.title = "half-typed";
    v.data.drafts.push_back(draft);
    LoginHistoryEntry login;
    login.id = "login-1";
    v.data.login_history.push_back(login);
    v.data.apple_sync.enabled = true;
    v.data.apple_sync.status = "enabled";
    v.data.apple_sync.last_sync_at = "2025-02-02T00:00:00Z";
  });
  const std::string old_bytes = read_bytes(path_);
  const std::string theirs = foreign_copy("from the server");
  seed(theirs);

  auto result = download(true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_bytes(path_), theirs);
  EXPECT_EQ(read_bytes(previous_copy_path(path_)), old_bytes);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(previous_copy_path(path_)), 0600u);
  EXPECT_TRUE(staging_files(vault_dir_).empty());
  // The backup directory gets something as well, apart from the previous copy beside the vault.
  EXPECT_FALSE(fs::is_empty(backup_dir()));

  with_vault([](UnlockedVault& v) {
    EXPECT_TRUE(has_category(v.data, "from the server"));
    ASSERT_EQ(v.data.drafts.size(), 1u);
    EXPECT_EQ(v.data.drafts[0].title, "half-typed");
    ASSERT_EQ(v.data.login_history.size(), 1u);
    EXPECT_EQ(v.data.login_history[0].id, "login-1");
    EXPECT_TRUE(v.data.apple_sync.enabled);
    EXPECT_EQ(v.data.apple_sync.last_sync_at, "2025-02-02T00:00:00Z");
  });
  // The drafts are also kept in the secure store, under the file's own vault id and not the hosted
  // one.
  auto drafts = read_local_drafts("vault-under-test");
  ASSERT_TRUE(drafts && *drafts);
  EXPECT_EQ((*drafts)->size(), 1u);
}

// The hosted id the user typed keys the base the automatic merge loads; the
// file header's id keys nothing.
TEST_F(ManualSync, ADownloadStoresTheMergeBaseUnderTheHostedId) {
  seed(foreign_copy("base"));
  // A download alone must leave a base behind: no upload has run before it in this test.
  ASSERT_TRUE(download(true));
  EXPECT_TRUE(merge_base_stored(kHostedVault));
  EXPECT_FALSE(merge_base_stored("vault-under-test"));
  // As the automatic merge loads it, by the hosted id with blanks around.
  auto base = load_sync_merge_base(" " + std::string(kHostedVault) + " ");
  ASSERT_TRUE(base) << base.error();
  ASSERT_TRUE(base->has_value());
  EXPECT_TRUE(has_category(**base, "base"));
  EXPECT_EQ(device_state()->status, "synced");
}

TEST_F(ManualSync, AnAnchorFailurePutsTheOldFileBack) {
  const std::string old_bytes = read_bytes(path_);
  const std::uint64_t old_generation =
      with_vault([](UnlockedVault& v) { return v.vault_file.generation; });
  const std::string theirs = foreign_copy("never adopted");
  seed(theirs);
  PrefixRefusingStore refusing(store_, "rollback-anchor:");
  platform::ScopedSecureStore use_refusing(refusing);
  // One refusal is exact. The write that would anchor the new file fails, and the next one, which
  // anchors the old file again, has to succeed. The scoped store is declared after the refusing
  // one, so it is taken out of use before that one is destroyed.
  refusing.refusals = 1;

  auto result = download(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kServerVaultAnchorUpdateFailed);
  EXPECT_EQ(read_bytes(path_), old_bytes);
  // Putting the old file back leaves the downloaded one as the previous copy, so neither version
  // is lost.
  EXPECT_EQ(read_bytes(previous_copy_path(path_)), theirs);
  EXPECT_TRUE(staging_files(vault_dir_).empty());
  // The session must not have moved on either: its generation and data still belong to the file
  // that was put back.
  with_vault([&](UnlockedVault& v) {
    EXPECT_EQ(v.vault_file.generation, old_generation);
    EXPECT_FALSE(has_category(v.data, "never adopted"));
  });
  // The restored file is anchored again: it still opens as this vault.
  EXPECT_TRUE(check_rollback_anchor(path_, *read_vault_file(path_)));
}

// Once file and anchor are in place the session follows them, whatever the
// later recording steps answer: disk and session never part.
TEST_F(ManualSync, ARecordingFailureAfterTheInstallKeepsDiskAndSessionTogether) {
  with_vault([](UnlockedVault& v) {
    VaultDraft draft;
    draft.id = "draft-1";
    v.data.drafts.push_back(draft);
  });
  const std::string theirs = foreign_copy("installed");
  seed(theirs);
  // The full key serves as the prefix, so anchor writes go through and the failure comes only
  // after the file is installed.
  PrefixRefusingStore refusing(store_, local_drafts_key("vault-under-test"));
  platform::ScopedSecureStore use_refusing(refusing);
  refusing.refusals = 1;

  auto result = download(true);
  // The error does not mean that nothing changed. The new file is in place and the session follows
  // it, so a caller must not take the failure for an undone download.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "local_drafts_secure_store_failed");
  EXPECT_EQ(read_bytes(path_), theirs);
  with_vault([&](UnlockedVault& v) {
    EXPECT_EQ(v.vault_file.generation, peek_vault_file_version(theirs)->second);
    EXPECT_TRUE(has_category(v.data, "installed"));
    EXPECT_EQ(v.data.drafts.size(), 1u);
  });
}

TEST_F(ManualSync, ARestoreThatDoesNotReadBackLeavesTheFile) {
  const std::string before = read_bytes(path_);
  auto header = read_vault_file(path_);
  ASSERT_TRUE(header);
  VaultFile other = *header;
  // The bytes to restore carry generation g while the expected header says g + 1. The check
  // therefore fails, and it must do so without changing the file or leaving a staging file.
  other.generation += 1;
  auto restored = restore_pre_download_vault_file(path_, before, other);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), kServerVaultRestoreOriginalFailed);
  EXPECT_EQ(read_bytes(path_), before);
  EXPECT_TRUE(staging_files(vault_dir_).empty());
}

TEST_F(ManualSync, HistoryRestore) {
  // A history version of the file as it is now, then the vault moves on.
  ASSERT_TRUE(with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code()); }));
  // Read after the upload, so that it equals the stored version byte for byte, as the check on the
  // history below confirms.
  const std::string older = read_bytes(path_);
  edit_locally("after the version");
  exchange_once();
  const auto history = service_.history(kAccount, kHostedVault);
  ASSERT_FALSE(history.empty());
  // The history is ordered from newest to oldest: back() is the first version stored, and front(),
  // used further down, is the latest.
  const std::string id = history.back().id;
  ASSERT_EQ(history.back().bytes, older);

  // The same older bytes as the current copy: no older generation there.
  service_.seed_vault(kAccount, kHostedVault, older, peek_vault_file_version(older)->second);
  // Even a forced download refuses an older generation. Going back is left to the history restore,
  // where the user has picked the version.
  auto as_current = download(true);
  ASSERT_FALSE(as_current);
  EXPECT_EQ(as_current.error(), kServerVaultCandidateRejected);

  // The blanks are trimmed before the id goes into the request.
  auto restored = restore(" " + id + " ");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->status, "restored_backup");
  EXPECT_EQ(restored->message, kBackupRestoredMessage);
  // The restored values are sealed again as this device's newest change,
  // and that file is the service's current copy now.
  const std::string restored_file = read_bytes(path_);
  // A newer generation is needed because a download refuses older ones. With its old generation
  // the restored file could be turned down by devices that already hold later changes.
  EXPECT_GT(peek_vault_file_version(restored_file)->second, peek_vault_file_version(older)->second);
  const auto current = service_.current(kAccount, kHostedVault);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->bytes, restored_file);
  EXPECT_EQ(sync_status_now(), "restored_backup");
  with_vault([](UnlockedVault& v) { EXPECT_FALSE(has_category(v.data, "after the version")); });

  // The current copy again: nothing to replace.
  const std::string current_id = service_.history(kAccount, kHostedVault).front().id;
  // The latest version has the same bytes as the local file, so the restore reports no change and
  // does not seal a newer generation.
  auto again = restore(current_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "unchanged");
  EXPECT_EQ(again->message, kBackupUnchangedMessage);
}

// A restore whose local part went through but whose upload did not says so:
// restored here, upload owed; the version stays on this device and the
// upload is marked owed for the next exchange.
TEST_F(ManualSync, ARestoreNotUploadedSaysTheUploadIsOwed) {
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{2000});
  ASSERT_TRUE(with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code()); }));
  const std::string older = read_bytes(path_);
  edit_locally("after the version");
  exchange_once();
  const std::string id = service_.history(kAccount, kHostedVault).back().id;
  const auto before = service_.current(kAccount, kHostedVault);
  ASSERT_TRUE(before);

  // Only the upload to the history fails. The version itself is fetched by another route, so the
  // local part of the restore can finish.
  service_.add_fault(Route::kPostBackup,
                     HostedSyncStandIn::status_fault(503, R"({"error":"unavailable"})"));
  auto restored = restore(id);
  // Answered as a success, because the file has been replaced. An error would suggest to the user
  // that the old contents are still there.
  ASSERT_TRUE(restored) << "answered as failed: " << restored.error();
  EXPECT_EQ(restored->status, kRestoredUploadOwedStatus);
  EXPECT_EQ(restored->message, kRestoredUploadOwedMessage);
  with_vault([](UnlockedVault& v) {
    EXPECT_FALSE(has_category(v.data, "after the version"));
    EXPECT_TRUE(v.data.backup_settings.remote.pending);
    EXPECT_EQ(v.data.server_sync.status, "backup_pending");
  });
  // The service still holds the copy from before the restore, which is why the upload stays owed
  // both in the document and in the device state.
  EXPECT_EQ(service_.current(kAccount, kHostedVault)->sha256_hash, before->sha256_hash);
  auto state = device_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "backup_pending");

  // The owed upload goes up with the next one.
  ASSERT_TRUE(with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code()); }));
  EXPECT_EQ(service_.current(kAccount, kHostedVault)->bytes, read_bytes(path_));
  with_vault([](UnlockedVault& v) { EXPECT_FALSE(has_category(v.data, "after the version")); });
}

// A vault answer past its bound is refused as unreadable before anything is
// installed; one within it still replaces the file. The padding keeps each
// answer the same JSON.
TEST_F(ManualSync, AVaultAnswerPastItsBoundInstallsNothing) {
  using Route = HostedSyncStandIn::Route;
  // 262,144 bytes. Padding of that size alone takes an answer past the bound however small its
  // JSON is, while half of it, 131,072 bytes, leaves room for the test vault.
  constexpr std::size_t kVaultBound = 256 << 10;
  set_sync_vault_answer_bound_for_testing(kVaultBound);
  ASSERT_TRUE(with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code()); }));
  edit_locally("after the version");
  exchange_once();
  const auto history = service_.history(kAccount, kHostedVault);
  ASSERT_FALSE(history.empty());
  const std::string id = history.back().id;
  seed(foreign_copy("from the service"));
  const std::string before = read_bytes(path_);
  struct Case {
    const char* name;
    Route route;
    std::size_t padding;
    std::string_view error;  // empty: the copy is installed
  };
  // The case that installs comes last: it changes the file, and the refused ones compare the file
  // with `before`.
  const Case cases[] = {
      {"history version past the bound", Route::kGetBackup, kVaultBound,
       "server_sync_response_invalid"},
      {"server copy past the bound", Route::kGetVault, kVaultBound, "server_sync_response_invalid"},
      {"server copy within the bound", Route::kGetVault, kVaultBound / 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.add_fault(c.route, HostedSyncStandIn::padding_fault(c.padding));
    // Each command reads its answer through its own route, so the bound is tried on both.
    auto outcome = c.route == Route::kGetBackup ? restore(id) : download(true);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_NE(read_bytes(path_), before);
      with_vault([](UnlockedVault& v) { EXPECT_TRUE(has_category(v.data, "from the service")); });
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(read_bytes(path_), before);
    }
  }
}

TEST_F(ManualSync, HistoryIdsTravelAsOnePathSegment) {
  service_.clear_requests();
  // An id of blanks is empty once trimmed and is refused before any request goes out.
  auto blank = restore("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), kBackupIdRequired);
  EXPECT_TRUE(service_.requests().empty());

  const std::string before = read_bytes(path_);
  // The slash has to travel as %2F and the blank as %20. Left as it is, the slash would split the
  // id into two path segments and address something else.
  auto missing = restore("a/b c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "server_sync_remote_not_found");
  // One request only: after the failed fetch the restore neither tries again nor uploads anything.
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(service_.requests()[0].target.ends_with("/acct-m/vault-m/backups/a%2Fb%20c"))
      << service_.requests()[0].target;
  EXPECT_EQ(read_bytes(path_), before);
}

// A temporary session has no file: the flag answers, the path is never
// read or written, even when something lies there.
TEST_F(ManualSync, ATemporarySessionNeverTouchesItsPath) {
  seed(foreign_copy("server"));
  const std::string on_disk = read_bytes(path_);
  // The vault file from SetUp stays on disk, so a command that looked at the path in place of the
  // flag would find something to read and the checks below would show it.
  with_vault([](UnlockedVault& v) {
    v.remote_session = true;
    v.remote_session_dirty = true;
  });
  service_.clear_requests();

  auto file_upload = upload(true);
  ASSERT_FALSE(file_upload);
  EXPECT_EQ(file_upload.error(), kVaultFileReadFailed);
  auto replaced = download(true);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), kVaultFileUnreadable);
  auto info = current_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status, "current");
  // The empty hash says that there is no local file to compare, although one lies at the path.
  EXPECT_EQ(info->local_hash, "");
  EXPECT_EQ(sent("POST"), 0u);
  EXPECT_EQ(read_bytes(path_), on_disk);

  // Its own upload sends the sealed vault held in memory.
  auto uploaded = server_sync_upload_remote_session(state_, true, code());
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->status, "synced");
  EXPECT_EQ(uploaded->message, kRemoteSessionUploadedMessage);
  with_vault([&](UnlockedVault& v) {
    // Cleared because the service now holds exactly the sealed vault in memory.
    EXPECT_FALSE(v.remote_session_dirty);
    EXPECT_EQ(server_hash(), sha256_hex(*v.vault_file.write_json_pretty()));
  });
  EXPECT_EQ(read_bytes(path_), on_disk);
  // A save through the path would have left a previous copy there, so its absence shows that none
  // took place.
  EXPECT_FALSE(fs::exists(previous_copy_path(path_)));
}

TEST_F(ManualSync, CommandsRefuseTheWrongSessionOrNone) {
  auto ordinary = server_sync_upload_remote_session(state_, false, code());
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error(), kNotRemoteSession);

  // The lock flag lives in the open vault, so this part has to come before the session is emptied
  // below.
  with_vault([](UnlockedVault& v) { v.ui_locked = true; });
  EXPECT_EQ(upload(false).error(), kAppUiLocked);
  EXPECT_EQ(download(false).error(), kAppUiLocked);
  **state_.session.lock() = std::nullopt;
  EXPECT_EQ(upload(false).error(), kVaultNotUnlocked);
  EXPECT_EQ(current_info().error(), kVaultNotUnlocked);
  // Each refusal is made before anything is sent.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ManualSync, DeviceProgressKeepsTheStoredPreferences) {
  ServerSyncSettings settings = document().server_sync;
  // Without a hash there is no exchange to record: the call succeeds and stores nothing, where it
  // might have stored an empty state.
  settings.last_sync_hash = "";
  ASSERT_TRUE(store_device_sync_progress(settings));
  EXPECT_FALSE(device_state().has_value());

  // The two automatic_ flags are the user's preferences on this device and must survive. The
  // pending mark belongs to the progress and is cleared once a "synced" exchange is recorded.
  LocalDeviceSyncState stored;
  stored.vault_id = std::string(kHostedVault);
  stored.automatic_user_disabled = true;
  stored.automatic_enable_prompt = true;
  stored.pending = true;
  ASSERT_TRUE(store_device_sync_state(stored));
  settings.last_sync_hash = "abc";
  settings.status = "synced";
  ASSERT_TRUE(store_device_sync_progress(settings));
  auto state = device_state();
  ASSERT_TRUE(state);
  // The settings hold the id with blanks around it, but the state is stored and found under the
  // trimmed one.
  EXPECT_EQ(state->vault_id, kHostedVault);
  EXPECT_EQ(state->last_sync_hash, "abc");
  EXPECT_EQ(state->status, "synced");
  EXPECT_FALSE(state->pending);
  EXPECT_TRUE(state->automatic_user_disabled);
  EXPECT_TRUE(state->automatic_enable_prompt);
}

}  // namespace
}  // namespace quillmar
