// The automatic exchange against the stand-in of the hosted service: which
// way a run goes, what each outcome leaves in the session, on disk and on
// the service, the retries and special answers of the background entry,
// and the timing lines it writes.
#include "server_sync/automatic_sync.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/text.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/remote_backups.h"
#include "server_sync/sync_settings.h"
#include "stand_in_device_authorization.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "storage/vault_guard.h"
#include "sync_merge/stamping.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test_support::HostedSyncStandIn;
using testing::read_file;
using Route = HostedSyncStandIn::Route;
using FaultKind = HostedSyncStandIn::Fault::Kind;

constexpr std::string_view kAutoAccount = "acct-auto";
constexpr std::string_view kAutoVault = "vault-auto";
constexpr std::string_view kAutoSyncToken = "auto-sync-token";
constexpr std::string_view kAutoDevice = "d-auto";

// In this table a direction is given when one side alone differs from the base and that side also
// has the larger generation; the other rows are conflicts. For example local a, base a, remote b
// is a download at generations 5 and 6, but a conflict at 6 and 5, because the changed side then
// claims to be the older one.
TEST(DecideSyncDirection, EveryRow) {
  // Sixty-four characters is the length of a SHA-256 in hex, and a, b and c are hex digits that
  // have a capital form, which the two rows on case need.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  const auto upper = [](std::string text) {
    // The cast to unsigned char comes first because std::toupper is undefined for a negative char
    // value.
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::string upper_a = upper(a);
  struct Case {
    const char* name;
    std::string local, base, remote;
    std::uint64_t local_generation, remote_generation;
    std::string_view expected;
  };
  // Each row gives local, base and remote hash, then the local and the remote generation. Three
  // equal hashes still give a conflict: sameness is not an answer of this function, and a run
  // reports it as "unchanged". In the last row UINT64_MAX read as signed would be -1, below 0, and
  // the remote side would wrongly look older.
  const Case cases[] = {
      {"equal generations, other bytes", a, a, b, 5, 5, sync_direction::kConflict},
      {"equal generations, other bytes, no base", a, "", b, 5, 5, sync_direction::kConflict},
      // Without a last exchange a generation says nothing of which side is newer.
      {"no base, remote older", a, "", b, 6, 5, sync_direction::kConflict},
      {"no base, remote newer", a, "", b, 5, 6, sync_direction::kConflict},
      {"local unchanged, remote unchanged", a, a, a, 5, 6, sync_direction::kConflict},
      {"local unchanged, remote newer", a, a, b, 5, 6, sync_direction::kDownload},
      {"local unchanged, remote other but older", a, a, b, 6, 5, sync_direction::kConflict},
      {"only local changed, local newer", a, b, b, 6, 5, sync_direction::kUpload},
      {"only local changed, local older", a, b, b, 5, 6, sync_direction::kConflict},
      {"both changed", a, b, c, 7, 6, sync_direction::kConflict},
      {"both changed, remote newer", a, b, c, 6, 7, sync_direction::kConflict},
      // Case does not make hashes differ.
      {"local is the base in capitals", upper_a, a, b, 5, 6, sync_direction::kDownload},
      {"remote is the base in capitals", a, b, upper(b), 6, 5, sync_direction::kUpload},
      {"generations compare unsigned", a, a, b, 0, UINT64_MAX, sync_direction::kDownload},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        decide_sync_direction(c.local, c.base, c.remote, c.local_generation, c.remote_generation),
        c.expected)
        << c.name;
  }
}

// Each test gets one open vault on disk, a local service that knows the vault and a session state
// wired to both. The tests arrange the two sides by editing the session and seeding the service,
// call run(), then compare session, file, stored device state and service.
class AutomaticSync : public testing::SessionTest {
 protected:
  // The order matters: fresh_service() must come before open_vault(), because document() copies
  // the tokens issued there into the settings, and the vault directory must exist before the file
  // is written into it.
  void SetUp() override {
    SessionTest::SetUp();
    set_remote_unlock_api_base_for_testing("https://unlock.test.invalid/api");
    fresh_service();
    auto remote_unlock = std::make_unique<testing::StandInDeviceAuthorization>(
        stand_in_, std::string(kAutoAccount), std::string(kAutoVault), std::string(kAutoDevice));
    // The raw pointer is taken before the move, since state_ owns the object afterwards. It lets a
    // test choose the answers of the authorisation and read what was asked of it, for as long as
    // state_ keeps that object.
    remote_unlock_ = remote_unlock.get();
    state_.remote_unlock = std::move(remote_unlock);
    // The two lock steps just count their calls, so a test can tell whether the session was really
    // ended.
    state_.lock_steps.clear_bridge_state = [this] { ++bridge_cleared_; };
    state_.lock_steps.cancel_health_scan = [this] { ++scans_cancelled_; };
    vault_path_ = dir_ / "vaults" / "auto.qvault";
    fs::create_directories(vault_path_.parent_path());
    backup_dir_ = dir_ / "backups";
    **state_.session.lock() = open_vault(vault_path_, document());
  }
  void TearDown() override {
    // Held requests are let go first, so that no exchange is still waiting on the service when the
    // endpoint overrides are removed and the base class takes its own parts down.
    stand_in_->release_holds();
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // A service that holds nothing of the vault yet, and this device's tokens.
  void fresh_service() {
    // The assignment below destroys the former service, so a request it still holds has to be
    // released before that.
    if (stand_in_) stand_in_->release_holds();
    stand_in_ = std::make_unique<HostedSyncStandIn>(std::string(kAutoSyncToken));
    ASSERT_TRUE(stand_in_->started());
    set_hosted_sync_endpoint_for_testing(stand_in_->endpoint());
    stand_in_->add_vault(kAutoAccount, kAutoVault);
    // Tokens belong to the service that issued them. A document() built before this line carries
    // those of the former service, so a vault has to be opened again after the service is
    // replaced.
    tokens_ = stand_in_->issue_device_tokens(kAutoAccount, kAutoVault, kAutoDevice);
  }
  // The vault opened afresh on a service that holds none of it.
  void start_over() {
    // The service comes first because document() reads the tokens it has just issued. Replacing it
    // also drops the faults, the requests and the stored vault of the case before.
    fresh_service();
    with_session([this](UnlockedVault& s) { s = open_vault(vault_path_, document()); });
  }
  // The local file recorded as synced, and a newer version of it on the
  // service (the remote title changed): the next exchange downloads it.
  void seed_a_newer_remote_copy() {
    const std::string start = local_bytes();
    with_session([&](UnlockedVault& s) {
      // Recording the present file as the last exchange makes the local side unchanged, so that
      // the newer copy seeded below is a plain download and not a conflict. The two hashes are the
      // remote one and the local one, in that order.
      mark_synced(s.data.server_sync, "v", sha256_hex(start), sha256_hex(start), "synced");
    });
    VaultData remote = document();
    remote.records[0].title = "remote title";
    // Sealing adds one generation and the argument five more, so a file at generation g meets a
    // remote copy at g + 6. That copy is still ahead after the single save some tests make while
    // the exchange is held.
    const std::string remote_bytes = sealed_next(remote, 5);
    stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));
  }

  // Builds the same document on each call apart from the tokens, which are those of the latest
  // fresh_service(). Tests use it both as the local content and as the starting point of the
  // remote copy, so the two differ just where a test edits one of them.
  VaultData document() const {
    // This is the local vault id, distinct from the hosted one. The timing lines carry a label
    // derived from it.
    VaultData data = sample_data("local-vault-id");
    data.server_sync.enabled = true;
    data.server_sync.totp_bound = true;
    data.server_sync.automatic = true;
    data.server_sync.server_url = "https://sync.test.invalid";
    data.server_sync.sync_token = std::string(kAutoSyncToken);
    data.server_sync.account_id = std::string(kAutoAccount);
    // The spaces are deliberate. Requests and the stored device state must work under the trimmed
    // id, while the merge base and the device's own material are looked up under the id exactly as
    // written here.
    data.server_sync.vault_id = " " + std::string(kAutoVault) + " ";
    data.server_sync.status = "configured";
    data.server_sync.device_sync_token = tokens_.device_sync_token;
    data.server_sync.backup_upload_token = tokens_.backup_upload_token;
    data.records.push_back(record("r-1", "alice", "first"));
    return data;
  }

  static Record record(std::string id, std::string username, std::string password) {
    Record r;
    r.id = std::move(id);
    r.title = "mail";
    r.fields = {{"password", std::move(password)}, {"username", std::move(username)}};
    return r;
  }

  // Runs `edit` on the open session.
  template <class F>
  void with_session(F&& edit) {
    // The lock is held for the whole of `edit`, so a run on another thread sees the edit entirely
    // or not at all. If no vault is open the assertion leaves this helper without calling `edit`,
    // and the calling test goes on.
    auto session = state_.session.lock();
    ASSERT_TRUE(session && **session);
    edit(***session);
  }
  // The lock ends with this statement and the reference outlives it. Use it while no run is
  // working on the session, that is after the run has returned or while the service holds its
  // request, and not after the session has been closed.
  UnlockedVault& open() { return ***state_.session.lock(); }

  std::string local_bytes() const { return read_file(vault_path_); }

  // The open vault's next generation holding `data`, as the file's bytes.
  std::string sealed_next(const VaultData& data, std::uint64_t extra_generations = 0) {
    auto session = state_.session.lock();
    // Works on a copy of the header, so the open session keeps its own generation. The session's
    // key is used, which is why the open vault can read the result when it arrives from the
    // service.
    VaultFile header = (**session)->vault_file;
    header.generation += extra_generations;
    // With no extra generations the result has the generation that the next persist_session()
    // would write. The merge tests rely on this to get two different files of equal generation.
    auto sealed = seal_vault_document(header, (**session)->vault_key, portable_vault_data(data));
    EXPECT_TRUE(sealed) << sealed.error();
    auto bytes = sealed->write_json_pretty();
    EXPECT_TRUE(bytes);
    return *bytes;
  }
  static std::uint64_t generation_of(std::string_view bytes) {
    auto version = peek_vault_file_version(bytes);
    // Bytes that cannot be read as a vault file count as generation 0, so a comparison fails
    // instead of the test reading an absent value.
    return version ? version->second : 0;
  }

  Result<ServerSyncResult> run() {
    // Goes through the background entry, with its coalescing, its retry and its timing lines, and
    // not straight to the exchange.
    return server_sync_auto_background(state_, backup_dir_.string());
  }

  // A vault left in this set would make later triggers answer "coalesced", so the tests check it
  // after failures as well as after successes.
  bool in_flight_empty() { return (*state_.auto_sync_in_flight.lock())->empty(); }

  std::string current_hash() {
    auto current = stand_in_->current(kAutoAccount, kAutoVault);
    // The placeholder is not a possible hash, so a service that holds nothing fails the comparison
    // instead of being dereferenced.
    return current ? current->sha256_hash : "<none>";
  }

  std::unique_ptr<HostedSyncStandIn> stand_in_;
  HostedSyncStandIn::TokenPair tokens_;
  VaultState state_;
  // Not owned: it points into state_.remote_unlock.
  testing::StandInDeviceAuthorization* remote_unlock_ = nullptr;
  int bridge_cleared_ = 0;
  int scans_cancelled_ = 0;
  fs::path vault_path_;
  fs::path backup_dir_;
};

// The timing lines written during `body`.
template <class F>
std::vector<std::string> timing_lines(F&& body) {
  ::testing::internal::CaptureStderr();
  body();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // Text after the last newline is dropped, so a timing line counts only once it is complete.
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    if (line.starts_with("quillmar_sync_timing ")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// "phase=<p>" of a line, without the times.
std::string phase_of(const std::string& line) {
  // The search for the end starts one past the leading space, or it would find that same space. "
  // phase=remote-fetch elapsed_ms=3" gives "phase=remote-fetch". In a line without a phase npos +
  // 1 wraps to 0 and the first word comes back, which matches no expected phase.
  const auto at = line.find(" phase=");
  const auto end = line.find(' ', at + 1);
  return line.substr(at + 1, end - at - 1);
}

TEST_F(AutomaticSync, AFirstUploadWritesItsTwoPhasesAndNeverTheVaultId) {
  // Read before the run: the hashes checked below show that the file went up exactly as it lay on
  // disk and was not sealed anew.
  const std::string bytes = local_bytes();
  // The value is set inside the lambda, because timing_lines() returns the lines. Starting from a
  // failure makes a lambda that does not assign it show up.
  Result<ServerSyncResult> result = fail("not run");
  const auto lines = timing_lines([&] { result = run(); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "uploaded");
  EXPECT_EQ(result->message, "已建立当前保险箱的首个跨平台加密版本");
  EXPECT_EQ(result->local_hash, sha256_hex(bytes));
  EXPECT_EQ(result->remote_hash, sha256_hex(bytes));
  EXPECT_EQ(current_hash(), sha256_hex(bytes));

  // Two phase lines and the closing total. There is no fetch phase, because the service holds no
  // version that could be fetched.
  ASSERT_EQ(lines.size(), 3u);
  // The label is the first 12 hex digits of the hash of the local id, which tells vaults apart in
  // a log without writing the id itself.
  const std::string label = sha256_hex("local-vault-id").substr(0, 12);
  EXPECT_TRUE(lines[0].starts_with("quillmar_sync_timing vault=" + label +
                                   " phase=local-read-hash elapsed_ms="))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("quillmar_sync_timing vault=" + label +
                                   " phase=initial-upload elapsed_ms="))
      << lines[1];
  EXPECT_TRUE(
      lines[2].starts_with("quillmar_sync_timing vault=" + label + " phase=automatic total_ms="))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" outcome=uploaded")) << lines[2];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("local-vault-id"), std::string::npos) << line;
    EXPECT_EQ(line.find("remote-fetch"), std::string::npos) << line;
  }

  const ServerSyncSettings& synced = open().data.server_sync;
  EXPECT_EQ(synced.status, "synced");
  EXPECT_EQ(synced.last_sync_hash, sha256_hex(bytes));
  EXPECT_FALSE(open().data.backup_settings.remote.pending);
  // Looked up by the trimmed id although the settings carry spaces around it, so this also checks
  // the key under which the state is stored.
  auto stored = load_device_sync_state(kAutoVault);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->last_sync_hash, sha256_hex(bytes));
  EXPECT_TRUE(in_flight_empty());
}

TEST_F(AutomaticSync, TheSameCiphertextIsUnchangedWhateverTheCaseOfItsHash) {
  const std::string bytes = local_bytes();
  stand_in_->seed_vault(kAutoAccount, kAutoVault, bytes, generation_of(bytes));
  // The second pass runs on the session the first one left as synced, and only the case of the
  // hash in the service's answer differs.
  for (const bool uppercase : {false, true}) {
    if (uppercase)
      stand_in_->add_fault(Route::kGetVault,
                           HostedSyncStandIn::shape_fault(FaultKind::kUppercaseHash));
    Result<ServerSyncResult> result = fail("not run");
    const auto lines = timing_lines([&] { result = run(); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "unchanged") << uppercase;
    EXPECT_EQ(result->message, "本机与 Quillmar 云端已是同一加密版本");
    EXPECT_FALSE(result->remote_updated_at.empty());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(phase_of(lines[1]), "phase=remote-fetch");
    EXPECT_EQ(open().data.server_sync.status, "synced");
    // Lowercased before comparing, so the test accepts a recorded hash in whichever case the
    // service sent it.
    EXPECT_TRUE(ascii_lowercase(open().data.server_sync.last_sync_hash) == sha256_hex(bytes));
  }
  EXPECT_EQ(local_bytes(), bytes) << "nothing rewritten";
}

TEST_F(AutomaticSync, ANewerLocalVersionIsUploaded) {
  const std::string old_bytes = local_bytes();
  stand_in_->seed_vault(kAutoAccount, kAutoVault, old_bytes, generation_of(old_bytes));
  // The old file, at generation g, is both the last exchange and what the service holds; the save
  // then makes g + 1. Only the local side has moved and it is the newer one, which is the upload
  // row of the decision table.
  with_session([&](UnlockedVault& s) {
    mark_synced(s.data.server_sync, "v-old", sha256_hex(old_bytes), sha256_hex(old_bytes),
                "synced");
    s.data.records.push_back(record("r-2", "bob", "second"));
    ASSERT_TRUE(persist_session(s));
  });
  const std::string new_bytes = local_bytes();
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "uploaded");
  EXPECT_EQ(result->message, "本机新版本已加密同步到 Quillmar 云端");
  EXPECT_EQ(current_hash(), sha256_hex(new_bytes));
  EXPECT_EQ(open().data.server_sync.last_sync_hash, sha256_hex(new_bytes));
}

TEST_F(AutomaticSync, ADownloadReplacesFileAndSessionAndKeepsThisDevicesParts) {
  const std::string old_bytes = local_bytes();
  with_session([&](UnlockedVault& s) {
    mark_synced(s.data.server_sync, "v-old", sha256_hex(old_bytes), sha256_hex(old_bytes),
                "synced");
    // The draft and the login entry exist in this session alone and are not in the remote
    // document, so finding them after the run shows they were carried over the replacement.
    VaultDraft draft;
    draft.id = "draft-1";
    s.data.drafts.push_back(draft);
    s.data.login_history.push_back(LoginHistoryEntry{});
  });
  VaultData remote = document();
  remote.records[0].fields["username"] = "alice-remote";
  const std::string remote_bytes = sealed_next(remote);
  stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "downloaded");
  EXPECT_EQ(result->message, "已安全接收 Quillmar 云端的最新加密版本");
  EXPECT_EQ(result->local_hash, sha256_hex(remote_bytes));
  // The file equals the service's bytes exactly, and those hold neither draft nor login entry.
  // What is found of them below was kept in the session and did not come with the download.
  EXPECT_EQ(local_bytes(), remote_bytes);
  EXPECT_EQ(read_file(previous_copy_path(vault_path_)), old_bytes);
  EXPECT_FALSE(fs::is_empty(backup_dir_)) << "a versioned copy of the former file";

  UnlockedVault& s = open();
  // The session has to take over the remote generation too; otherwise its next save would be
  // numbered from the former file.
  EXPECT_EQ(s.vault_file.generation, generation_of(remote_bytes));
  EXPECT_EQ(s.data.records[0].fields["username"], "alice-remote");
  EXPECT_EQ(data_on_disk(vault_path_, s.vault_key).records[0].fields["username"], "alice-remote");
  ASSERT_EQ(s.data.drafts.size(), 1u);
  EXPECT_EQ(s.data.drafts[0].id, "draft-1");
  EXPECT_EQ(s.data.login_history.size(), 1u);
  EXPECT_EQ(s.data.server_sync.status, "synced");
  EXPECT_EQ(s.data.server_sync.last_sync_hash, sha256_hex(remote_bytes));
}

TEST_F(AutomaticSync, AFailedAnchorAfterADownloadLeavesSessionAndFileAlike) {
  const std::string old_bytes = local_bytes();
  with_session([&](UnlockedVault& s) {
    mark_synced(s.data.server_sync, "v-old", sha256_hex(old_bytes), sha256_hex(old_bytes),
                "synced");
  });
  VaultData remote = document();
  remote.records[0].fields["username"] = "alice-remote";
  const std::string remote_bytes = sealed_next(remote);
  stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));
  // Switched on after both sides are prepared, so that the failure hits what the run itself writes
  // to the store.
  store_.fail_writes = true;

  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server_vault_anchor_update_failed");
  // The anchor is written after the file has been replaced. Going on with the old session would
  // let the next save put the old records over the download, so the session has to follow the file
  // even though the run reports an error.
  EXPECT_EQ(local_bytes(), remote_bytes) << "the new file stays";
  UnlockedVault& s = open();
  EXPECT_EQ(s.vault_file.generation, generation_of(remote_bytes));
  EXPECT_EQ(s.data.records[0].fields["username"], "alice-remote");
  // A save now writes on top of the download, not over it.
  store_.fail_writes = false;
  with_session([](UnlockedVault& open) { ASSERT_TRUE(persist_session(open)); });
  EXPECT_EQ(data_on_disk(vault_path_, s.vault_key).records[0].fields["username"], "alice-remote");
  // One step past the remote generation shows that the save started from the downloaded version
  // and not from the one before it.
  EXPECT_EQ(generation_of(local_bytes()), generation_of(remote_bytes) + 1);
}

// Two devices edited different fields of one record since their last
// exchange; the base was kept under the hosted vault id as the settings
// carry it, untrimmed.
TEST_F(AutomaticSync, EditsOfTwoFieldsOfOneRecordBothSurviveTheMerge) {
  const std::string base_bytes = local_bytes();
  with_session([&](UnlockedVault& s) {
    mark_synced(s.data.server_sync, "v-base", sha256_hex(base_bytes), sha256_hex(base_bytes),
                "synced");
    ServerSyncSettings keyed = s.data.server_sync;
    ASSERT_EQ(keyed.vault_id, " vault-auto ");
    ASSERT_TRUE(store_sync_checkpoint(keyed, s.data));
  });
  // Starts from the same document as the base and changes the username alone, while the local side
  // below changes the password alone. A merge against the base can therefore keep both.
  VaultData remote = document();
  remote.records[0].fields["username"] = "alice-remote";
  const std::string remote_bytes = sealed_next(remote);
  stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));
  with_session([](UnlockedVault& s) {
    s.data.records[0].fields["password"] = "local-password";
    ASSERT_TRUE(persist_session(s));
  });
  // Both sides are one step past the base, for instance 2 and 2 after 1. Equal generations with
  // different bytes are a conflict, and that is what sends the run into the merge instead of an
  // upload or a download.
  ASSERT_EQ(generation_of(local_bytes()), generation_of(remote_bytes));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "merged");
  EXPECT_EQ(result->message, "已自动合并本机与其他设备的记录修改");
  const std::string merged = local_bytes();
  EXPECT_EQ(result->local_hash, sha256_hex(merged));
  EXPECT_EQ(current_hash(), sha256_hex(merged));
  // The merged file has to be newer than both inputs, otherwise another device could not recognise
  // it as the version to download.
  EXPECT_GT(generation_of(merged), generation_of(remote_bytes));

  UnlockedVault& s = open();
  // The same checks run on the session and on the file as decrypted again. The cast gives both
  // elements of the braced list one type, which the loop needs to deduce it.
  for (const VaultData& data :
       {static_cast<const VaultData&>(s.data), data_on_disk(vault_path_, s.vault_key)}) {
    ASSERT_EQ(data.records.size(), 1u);
    EXPECT_EQ(data.records[0].fields.at("username"), "alice-remote");
    EXPECT_EQ(data.records[0].fields.at("password"), "local-password");
  }
  EXPECT_EQ(s.vault_file.generation, generation_of(merged));
  EXPECT_EQ(s.data.server_sync.status, "synced");
  EXPECT_EQ(s.data.server_sync.last_sync_hash, sha256_hex(merged));
  EXPECT_FALSE(s.data.backup_settings.remote.pending);
}

// No stored base (a first exchange, or a copied file): the two sides'
// stamped edits are merged, neither is overwritten and nothing is asked.
TEST_F(AutomaticSync, BothChangedWithoutABaseMergeByTheirStamps) {
  const VaultData original = document();
  VaultData remote = original;
  remote.records[0].fields["password"] = "remote-password";
  // Stamps mark what differs from `original` as an edit of the named replica. This must happen
  // before sealing, so that the stamps travel inside the encrypted copy.
  stamp_vault_changes(original, remote, "replica-remote");
  // Sealed before the local save below, so both files are one step past the same generation.
  // Sealed afterwards, the remote copy would be one generation ahead and the check for equality
  // would fail.
  const std::string remote_bytes = sealed_next(remote);
  with_session([&](UnlockedVault& s) {
    s.data.records[0].title = "local title";
    stamp_vault_changes(original, s.data, "replica-local");
    ASSERT_TRUE(persist_session(s));
  });
  const std::string bytes = local_bytes();
  ASSERT_EQ(generation_of(remote_bytes), generation_of(bytes));
  stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "merged") << result->message;
  EXPECT_EQ(current_hash(), sha256_hex(local_bytes()));
  const Record& merged = open().data.records[0];
  EXPECT_EQ(merged.title, "local title");
  EXPECT_EQ(merged.fields.at("password"), "remote-password");
}

TEST_F(AutomaticSync, ASecondTriggerDuringARunIsCoalescedSilently) {
  const std::string bytes = local_bytes();
  stand_in_->seed_vault(kAutoAccount, kAutoVault, bytes, generation_of(bytes));
  stand_in_->add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(std::chrono::minutes{5}));
  auto first = std::async(std::launch::async, [this] { return run(); });
  // Waiting until the service holds the request makes sure the first run is in flight; without
  // this the second trigger could come first and do the exchange itself.
  ASSERT_TRUE(stand_in_->wait_until_holding(std::chrono::seconds{20}));

  Result<ServerSyncResult> second = fail("not run");
  // The first run is parked on the service during this capture and is released only afterwards, so
  // its later lines do not fall into what is checked here.
  const auto lines = timing_lines([&] { second = run(); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, "coalesced");
  EXPECT_EQ(second->message, "同步检查已在后台进行，本次触发已合并");
  // A coalesced trigger has compared nothing, so it must not report hashes or a version as if it
  // had. The time is still filled in.
  EXPECT_TRUE(second->local_hash.empty() && second->remote_hash.empty() &&
              second->remote_version.empty());
  EXPECT_FALSE(second->synced_at.empty());
  EXPECT_TRUE(lines.empty());

  stand_in_->release_holds();
  auto result = first.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "unchanged");
  EXPECT_TRUE(in_flight_empty());
}

TEST_F(AutomaticSync, AutomaticSyncOffAnswersDisabledWithOneLineAndNoRequest) {
  with_session([](UnlockedVault& s) { s.data.server_sync.automatic = false; });
  // Requests made so far are dropped, so the check below is about this run alone.
  stand_in_->clear_requests();
  Result<ServerSyncResult> result = fail("not run");
  const auto lines = timing_lines([&] { result = run(); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "disabled");
  EXPECT_EQ(result->message, "Quillmar 云端跨平台同步未开启");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" outcome=disabled")) << lines[0];
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(AutomaticSync, RefusalsBeforeTheRequestMarkTheVaultPending) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*setup)(UnlockedVault&);
    std::string_view error;
  };
  const Case cases[] = {
      {"iCloud Drive sync on", [](UnlockedVault& s) { s.data.apple_sync.enabled = true; },
       "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步"},
      {"temporary remote session", [](UnlockedVault& s) { s.remote_session = true; },
       "远程临时会话不支持普通保险箱自动同步"},
  };
  for (const auto& c : cases) {
    with_session([&](UnlockedVault& s) {
      // Opened afresh for each case; otherwise the setting and the pending mark of the case before
      // would still be there and the checks could pass for the wrong reason.
      s = open_vault(vault_path_, document());
      c.setup(s);
    });
    stand_in_->clear_requests();
    const auto lines = timing_lines([&] {
      auto result = run();
      // A failed assertion here leaves the lambda and not the test, so the checks after it still
      // run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    });
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(" outcome=retry")) << lines[0];
    EXPECT_TRUE(stand_in_->requests().empty()) << c.name;
    // Although no request went out, the change is still owed to the service, so the refusal must
    // leave a mark in the status as well as in the backup settings.
    EXPECT_EQ(open().data.server_sync.status, "pending") << c.name;
    EXPECT_TRUE(open().data.backup_settings.remote.pending) << c.name;
  }
}

TEST_F(AutomaticSync, LostTokensAreProvisionedAgainAndTheRunRepeated) {
  struct Case {
    const char* name;
    bool blank_tokens;        // else the service stopped knowing them
    std::string refusal;      // of the device authorisation; empty: issued
    std::string_view expect;  // status, or the error
  };
  const Case cases[] = {
      {"blank tokens", true, "", "uploaded"},
      {"tokens the service refuses", false, "", "uploaded"},
      {"authorisation unavailable", true, "device_authorization_unavailable",
       "device_authorization_unavailable"},
      // A refusal that does not say the service forgot this device (a
      // signature it would not take) ends nothing.
      {"signed request refused", true, "device_authorization_verification_failed",
       "device_authorization_verification_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case: had it kept the file uploaded in the case before, the run could
    // find it there and would not answer "uploaded".
    fresh_service();
    with_session([&](UnlockedVault& s) {
      s = open_vault(vault_path_, document());
      if (c.blank_tokens) {
        // A single space has to count as blank, just like the empty upload token next to it.
        s.data.server_sync.device_sync_token = " ";
        s.data.server_sync.backup_upload_token.clear();
      } else {
        // Has the shape of an issued token, which starts with "v2." and the device id, but names a
        // device this service issued nothing for. The token is therefore sent and refused, instead
        // of being found missing beforehand.
        s.data.server_sync.device_sync_token = "v2.gone.00000000000000000000000000000000";
      }
    });
    if (c.refusal.empty()) {
      remote_unlock_->error.reset();
    } else {
      remote_unlock_->error = c.refusal;
    }
    remote_unlock_->requests = 0;
    auto result = run();
    // Exactly one authorisation is asked for in every case, so a refusal is not answered with
    // further attempts.
    EXPECT_EQ(remote_unlock_->requests, 1);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, c.expect);
      EXPECT_TRUE(open().data.server_sync.device_sync_token.starts_with("v2.d-auto."));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect);
      // The vault stays open and the device's material is kept. Only a device the service has
      // really forgotten ends the session, as the test of the revoked device shows.
      ASSERT_TRUE(**state_.session.lock());
      EXPECT_TRUE(remote_unlock_->forgotten.empty());
      EXPECT_EQ(open().data.server_sync.status, "pending");
    }
    EXPECT_TRUE(in_flight_empty());
  }
}

// A stale write is repeated once, whole: the repeat fetches again first.
TEST_F(AutomaticSync, AStaleWriteIsRetriedOnce) {
  using Fault = HostedSyncStandIn::Fault;
  // With this fault the service stores the file but answers with an outdated receipt, so the
  // client cannot count the upload as confirmed. The 409 below is a refusal, after which nothing
  // has been stored.
  const Fault stale = HostedSyncStandIn::shape_fault(FaultKind::kStaleVaultReceipt);
  const Fault cas = HostedSyncStandIn::status_fault(409, R"({"error":"sync_conflict"})");
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    int uploads;
    std::string_view expect;  // status, or the error
    bool succeeds;
  };
  // The number of uploads tells the paths apart. After a stale receipt the repeat fetches, finds
  // its own file and posts nothing: 1. After a 409 it has to post again: 2. With two 409s a third
  // attempt would meet no fault, so the error after 2 uploads proves there is one repeat. In the
  // last row the 409 is not reached, because the repeat does not post.
  const Case cases[] = {
      // The service took the file: the repeat finds it there.
      {"a stale receipt", {stale}, 1, "unchanged", true},
      {"one compare-and-swap conflict", {cas}, 2, "uploaded", true},
      {"two compare-and-swap conflicts", {cas, cas}, 2, "server_sync_cas_conflict", false},
      {"a stale receipt, then a conflict", {stale, cas}, 1, "unchanged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    for (const auto& fault : c.faults) stand_in_->add_fault(Route::kPostBackup, fault);
    auto result = run();
    int uploads = 0;
    for (const auto& request : stand_in_->requests()) {
      // Counts every POST to the service, whatever its route, so a run that began to send another
      // kind of POST would change these numbers.
      if (request.method == "POST") ++uploads;
    }
    EXPECT_EQ(uploads, c.uploads);
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, c.expect);
      EXPECT_EQ(open().data.server_sync.status, "synced");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect);
      EXPECT_EQ(open().data.server_sync.status, "pending");
      EXPECT_TRUE(open().data.backup_settings.remote.pending);
    }
  }
}

TEST_F(AutomaticSync, ASaveDuringTheExchangeIsNeverOverwritten) {
  struct Case {
    const char* name;
    Route held;
    bool remote_newer;  // the server holds a newer version to download
    std::string_view error;
  };
  const Case cases[] = {
      {"upload", Route::kPostBackup, false, "server_sync_local_changed_during_request"},
      {"download", Route::kGetVault, true, "server_sync_local_changed_during_download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the service empty, which makes the run a first upload unless a newer copy is seeded
    // next.
    start_over();
    if (c.remote_newer) seed_a_newer_remote_copy();
    stand_in_->add_fault(c.held, HostedSyncStandIn::hold_fault(std::chrono::minutes{5}));
    auto running = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(stand_in_->wait_until_holding(std::chrono::seconds{20}));
    // The edit gets the session lock while the request is still open, so the exchange must not
    // keep that lock while it waits for the service; otherwise this would block.
    with_session([](UnlockedVault& s) {
      s.data.records[0].title = "saved meanwhile";
      ASSERT_TRUE(persist_session(s));
    });
    const std::string saved = local_bytes();
    stand_in_->release_holds();
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // In the download case this means the fetched copy was dropped; in the upload case, that the
    // answer for the older file did not mark the newer one as synced.
    EXPECT_EQ(local_bytes(), saved);
    EXPECT_EQ(open().data.records[0].title, "saved meanwhile");
    EXPECT_EQ(open().data.server_sync.status, "pending");
    EXPECT_TRUE(open().data.backup_settings.remote.pending);
    // The debt is also in the stored device state, not just in the open session, so it can still
    // be found after the vault is closed.
    auto stored = load_device_sync_state(kAutoVault);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->pending);
  }
}

// A lock asked while the exchange waits on the service ends it: the late
// answer reaches nothing of the same vault, though it is open again (its
// path and id alike) by the time the answer comes.
TEST_F(AutomaticSync, ALockDuringTheExchangeLeavesTheVaultOpenedAgainAsItWas) {
  struct Case {
    const char* name;
    Route held;
    bool remote_newer;  // the server holds a newer version to download
  };
  const Case cases[] = {
      {"upload", Route::kPostBackup, false},
      {"download", Route::kGetVault, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (c.remote_newer) seed_a_newer_remote_copy();
    stand_in_->add_fault(c.held, HostedSyncStandIn::hold_fault(std::chrono::minutes{5}));
    // Calls the exchange itself and not the background entry, so that the comparison below shows
    // its effect alone, without anything the entry adds around it.
    auto running = std::async(std::launch::async, [this] {
      return run_automatic_server_sync(state_, backup_dir_.string());
    });
    ASSERT_TRUE(stand_in_->wait_until_holding(std::chrono::seconds{20}));
    // Only the request to lock is noted; the session stays in place and stands for the vault
    // opened again. Path and id match as before, so the run has to notice the request itself and
    // cannot rely on finding the session gone.
    note_lock_asked(state_);
    const std::string at_lock = local_bytes();
    // Taken after the lock was asked and before the answer is released, so any difference later
    // comes from the late answer.
    const WipingVaultData as_left(open().data);
    stand_in_->release_holds();
    auto result = running.get();
    ASSERT_FALSE(result) << result->status;
    EXPECT_EQ(result.error(), "保险箱未解锁");
    EXPECT_EQ(local_bytes(), at_lock) << "the late answer changed the file";
    EXPECT_TRUE(open().data == as_left) << "the late answer was recorded in the vault";
  }
}

TEST_F(AutomaticSync, AFailedRunMarksPendingButKeepsAWaitingRekey) {
  // A waiting password change must keep its own status: overwritten with "pending", it would look
  // like an ordinary outstanding sync. The separate pending flag is set in both cases.
  for (const std::string_view before : {"synced", "rekey_pending"}) {
    SCOPED_TRACE(before);
    with_session([&](UnlockedVault& s) {
      s = open_vault(vault_path_, document());
      s.data.server_sync.status = before;
    });
    stand_in_->add_fault(Route::kGetVault,
                         HostedSyncStandIn::status_fault(503, R"({"error":"down"})"));
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "server_sync_service_unavailable");
    EXPECT_EQ(open().data.server_sync.status,
              before == "rekey_pending" ? "rekey_pending" : "pending");
    EXPECT_TRUE(open().data.backup_settings.remote.pending);
    auto stored = load_device_sync_state(kAutoVault);
    ASSERT_TRUE(stored && *stored);
    // Session and stored state have to agree on the status, or reopening the vault could bring
    // back the other one.
    EXPECT_EQ((*stored)->status, open().data.server_sync.status);
  }
}

TEST_F(AutomaticSync, ARekeyWaitingForTheRolloutIsRecordedNotMarkedPending) {
  with_session([](UnlockedVault& s) {
    s.data.sync_metadata.schema_version = 1;
    s.data.server_sync.status = "rekey_pending";
    // The three values come back in the result below: the version, then the remote hash "ab", then
    // the local hash "cd". They are the last known exchange, as this run makes no new one.
    mark_synced(s.data.server_sync, "v-1", "ab", "cd", "rekey_pending");
  });
  stand_in_->set_rollout_enabled(kAutoAccount, kAutoVault, false);
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  // Waiting is a success and not an error, yet the change is still owed. So the pending flag stays
  // set, and the service must have received nothing.
  EXPECT_EQ(result->status, "rekey_pending");
  EXPECT_EQ(result->message, "主密码修改需等待该保险箱放行新协议");
  EXPECT_EQ(result->remote_version, "v-1");
  EXPECT_EQ(result->remote_hash, "ab");
  EXPECT_EQ(result->local_hash, "cd");
  EXPECT_EQ(open().data.server_sync.status, "rekey_pending");
  EXPECT_TRUE(open().data.backup_settings.remote.pending);
  EXPECT_FALSE(stand_in_->current(kAutoAccount, kAutoVault));
  auto stored = load_device_sync_state(kAutoVault);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "rekey_pending");
  EXPECT_TRUE((*stored)->pending);
}

// The merged file is installed before the upload; a save while the upload
// runs is kept and owed, not recorded as synced.
TEST_F(AutomaticSync, ASaveWhileTheMergeUploadsIsKeptAndOwed) {
  const std::string base_bytes = local_bytes();
  with_session([&](UnlockedVault& s) {
    mark_synced(s.data.server_sync, "v-base", sha256_hex(base_bytes), sha256_hex(base_bytes),
                "synced");
    ASSERT_TRUE(store_sync_checkpoint(s.data.server_sync, s.data));
  });
  VaultData remote = document();
  remote.records[0].fields["username"] = "alice-remote";
  const std::string remote_bytes = sealed_next(remote);
  stand_in_->seed_vault(kAutoAccount, kAutoVault, remote_bytes, generation_of(remote_bytes));
  // The local password edit against the remote username edit forces a merge, with the checkpoint
  // above as the common base.
  with_session([](UnlockedVault& s) {
    s.data.records[0].fields["password"] = "local-password";
    ASSERT_TRUE(persist_session(s));
  });
  // Holds the upload alone. The fetch before it goes through, so the run stops at the point where
  // the merged file is installed but not yet on the service.
  stand_in_->add_fault(Route::kPostBackup, HostedSyncStandIn::hold_fault(std::chrono::minutes{5}));
  auto running = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(stand_in_->wait_until_holding(std::chrono::seconds{20}));
  with_session([](UnlockedVault& s) {
    // The merged document is already the session's.
    EXPECT_EQ(s.data.records[0].fields.at("username"), "alice-remote");
    s.data.records[0].title = "saved meanwhile";
    ASSERT_TRUE(persist_session(s));
  });
  const std::string saved = local_bytes();
  stand_in_->release_holds();
  auto result = running.get();
  ASSERT_FALSE(result);
  // A different error from that of a plain upload: the file saved over already contains the merge,
  // so keeping it loses neither side's edits.
  EXPECT_EQ(result.error(), "server_sync_local_changed_after_merge");
  EXPECT_EQ(local_bytes(), saved);
  EXPECT_EQ(open().data.server_sync.status, "pending");
  EXPECT_TRUE(open().data.backup_settings.remote.pending);
}

TEST_F(AutomaticSync, ARevokedDeviceEndsTheSession) {
  struct Case {
    const char* name;
    bool app_locked;
  };
  for (const Case c : {Case{"open", false}, Case{"behind the app lock", true}}) {
    SCOPED_TRACE(c.name);
    with_session([&](UnlockedVault& s) {
      s = open_vault(vault_path_, document());
      // Both cases meet the same revocation; the app lock alone decides whether the session may be
      // ended.
      s.ui_locked = c.app_locked;
      s.data.server_sync.status = "synced";
    });
    stand_in_->revoke_device(kAutoAccount, kAutoVault, kAutoDevice);
    // The service refuses the tokens and the authorisation no longer knows the device, so asking
    // for new tokens cannot help. This is what sets the case apart from the refusals that leave
    // the session open.
    remote_unlock_->known = false;
    remote_unlock_->forgotten.clear();
    // Reset for each case because both check it. The count of cancelled scans is not reset, as it
    // is checked in the first case alone.
    bridge_cleared_ = 0;
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(in_flight_empty());
    if (!c.app_locked) {
      EXPECT_EQ(result.error(), "device_authorization_revoked");
      EXPECT_FALSE(**state_.session.lock());
      // The hosted vault's id, under which this device keeps its material.
      EXPECT_EQ(remote_unlock_->forgotten,
                std::vector<std::string>{" " + std::string(kAutoVault) + " "});
      EXPECT_EQ(bridge_cleared_, 1);
      EXPECT_EQ(scans_cancelled_, 1);
    } else {
      // The session stays, hidden, and nothing is forgotten.
      EXPECT_EQ(result.error(), "应用界面已锁定");
      ASSERT_TRUE(**state_.session.lock());
      EXPECT_TRUE(remote_unlock_->forgotten.empty());
      EXPECT_EQ(bridge_cleared_, 0);
    }
    auto slot = state_.session.lock();
    // The first case has closed the session, and the next one can edit only an open vault. The
    // second case leaves it open, so nothing is done there.
    if (!**slot) **slot = open_vault(vault_path_, document());
  }
}

TEST_F(AutomaticSync, NoOpenVaultIsRefusedBeforeAnything) {
  (**state_.session.lock()).reset();
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "保险箱未解锁");
  // The refusal comes before the vault is entered as in flight, or at least leaves no entry behind
  // that would hold back a later run.
  EXPECT_TRUE(in_flight_empty());
}

}  // namespace
}  // namespace quillmar
