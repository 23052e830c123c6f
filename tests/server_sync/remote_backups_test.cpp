// Hosted backup versions against the stand-in of the service: the schema
// fallback, the receipt, the history listing and pruning, the freeze when the
// service holds the vault in a newer schema, and the background retry with
// its locking.
#include "server_sync/remote_backups.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/hash.h"
#include "common/json/value.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/backup_retry.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/read_only_protection.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;
using Route = HostedSyncStandIn::Route;
using FaultKind = HostedSyncStandIn::Fault::Kind;

constexpr std::string_view kBackupAccount = "acct-b";
constexpr std::string_view kBackupVault = "vault-b";
constexpr std::string_view kBackupSyncToken = "backup-sync-token";
// Bound to the vault in SetUp; the missing-token test computes its one-time code from the same
// value, so both sides have to keep using this constant.
constexpr std::string_view kBackupSecret = "YmJvd8ZhWRO8jSyczgNdG0M2y9Kam1XxaiO6KZBrEmk3HE==";
// Long enough that a held answer never lets go by itself within a test.
constexpr std::chrono::milliseconds kHeldAnswer{30'000};

class HostedBackups : public testing::SessionTest {
 protected:
  // The order matters: the endpoint needs a started service, the tokens need the vault to exist
  // there, and document() copies tokens_, so the vault is opened last.
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(kBackupAccount, kBackupVault);
    service_.bind_totp_secret(kBackupAccount, kBackupVault, kBackupSecret);
    tokens_ = service_.issue_device_tokens(kBackupAccount, kBackupVault, "d-1");
    path_ = dir_ / "vault.enc";
    **state_.session.lock() = open_vault(path_, document());
  }
  void TearDown() override {
    service_.release_holds();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // Reads tokens_, so it is usable only after SetUp has issued them. The remote target below is
  // enabled, automatic, on_change and pending, which together make a backup owed; the retry tests
  // switch these off one at a time.
  VaultData document() const {
    VaultData data = sample_data();
    ServerSyncSettings& sync = data.server_sync;
    sync.enabled = true;
    sync.totp_bound = true;
    sync.server_url = "https://sync.test.invalid";
    sync.sync_token = std::string(kBackupSyncToken);
    sync.account_id = std::string(kBackupAccount);
    sync.vault_id = std::string(kBackupVault);
    sync.status = "configured";
    sync.backup_upload_token = tokens_.backup_upload_token;
    sync.device_sync_token = tokens_.device_sync_token;
    // This version speaks sync schema 0 only.
    data.sync_metadata.schema_version = 0;
    BackupAutomationTarget& remote = data.backup_settings.remote;
    remote.enabled = true;
    remote.automatic = true;
    remote.trigger = "on_change";
    // Comes back as the body of the prune that follows an upload, {"keep_latest":30}.
    remote.keep_latest = 30;
    remote.pending = true;
    return data;
  }

  // Runs `body` on the open vault under the session lock.
  template <class F>
  auto with_vault(F&& body) {
    // The lock is held until the body returns, so the body works on the vault it was given and
    // does not go back through with_vault. A failing ASSERT inside a void body leaves that body
    // only; the test itself goes on.
    auto session = state_.session.lock();
    EXPECT_TRUE(session && **session);
    return body(***session);
  }
  Result<ServerSyncBackup> upload(std::string_view code = "") {
    return with_vault([&](UnlockedVault& v) { return upload_remote_backup(v, code); });
  }
  // Edits the open vault and saves it as a record edit does.
  Status edit_and_save(const std::string& note) {
    // The note lands in updated_at, so edits with different notes give different documents even
    // though the categories are already empty after the first edit.
    return with_vault([&](UnlockedVault& v) {
      v.data.updated_at = note;
      v.data.categories.clear();
      return save_session_after_record_change(v);
    });
  }
  std::string file_hash() const {
    // Hashes the bytes on disk rather than the open document, because the tests compare it with
    // the hash of the copy the service holds.
    auto hash = read_vault_file_sha256(path_);
    EXPECT_TRUE(hash);
    return hash ? *hash : std::string();
  }
  std::vector<HostedSyncStandIn::Recorded> sent(std::string_view method,
                                                std::string_view suffix) const {
    // Matching the end of the target leaves out the account and vault part of the path, and keeps
    // POST ".../backups" apart from DELETE ".../backups/old". The order of arrival is kept, so
    // index 0 is the earliest match.
    std::vector<HostedSyncStandIn::Recorded> out;
    for (auto& request : service_.requests()) {
      if (request.method == method && request.target.ends_with(suffix)) out.push_back(request);
    }
    return out;
  }
  // A body that is not JSON fails the test and yields a default value, so the caller's comparisons
  // still run instead of reading an empty result.
  static json::Value body_of(const HostedSyncStandIn::Recorded& request) {
    auto value = json::parse(request.body);
    EXPECT_TRUE(value) << request.body;
    return value ? std::move(*value) : json::Value();
  }
  // A copy of this vault in sync schema 1, one generation on, as the
  // service would hold it after another device moved it on.
  void seed_newer_schema_copy() {
    with_vault([&](UnlockedVault& v) {
      VaultData newer = portable_vault_data(v.data);
      newer.sync_metadata.schema_version = 1;
      // Sealed with this vault's own file and key, so the device can open the service's copy and
      // see its schema for itself. That is what sets this case apart from a bare claim of a newer
      // schema.
      auto sealed = seal_vault_document(v.vault_file, v.vault_key, newer);
      ASSERT_TRUE(sealed);
      auto bytes = sealed->write_json_pretty();
      ASSERT_TRUE(bytes);
      service_.seed_vault(kBackupAccount, kBackupVault, *bytes, sealed->generation, 1);
      // The copy this device last synced, so the upload goes ahead after its look.
      v.data.server_sync.last_sync_hash = sha256_hex(*bytes);
    });
  }
  std::string stored_status() {
    auto state = load_device_sync_state(kBackupVault);
    EXPECT_TRUE(state);
    return state && *state ? (*state)->status : std::string("<none>");
  }

  HostedSyncStandIn service_{std::string(kBackupSyncToken)};
  HostedSyncStandIn::TokenPair tokens_;
  std::filesystem::path path_;
  VaultState state_;
};

TEST_F(HostedBackups, AnUploadIsReceiptedPrunedAndRecorded) {
  // Taken before the upload. The receipt, the service's current copy and last_sync_hash must all
  // equal it, which shows that the file went out exactly as it stood on disk.
  const std::string hash = file_hash();
  auto backup = upload();
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->sha256_hash, hash);
  EXPECT_EQ(service_.current(kBackupAccount, kBackupVault)->sha256_hash, hash);
  with_vault([&](UnlockedVault& v) {
    EXPECT_EQ(v.data.server_sync.status, "synced");
    EXPECT_EQ(v.data.server_sync.last_sync_hash, hash);
    EXPECT_FALSE(v.data.backup_settings.remote.pending);
    EXPECT_FALSE(v.data.backup_settings.remote.last_backup_at.empty());
  });
  // The outcome is recorded twice: in the open document, checked above, and in the device's own
  // state, from which a later unlock takes it.
  EXPECT_EQ(stored_status(), "synced");
  // The upload prunes by itself, once, with the keep count of the remote target.
  ASSERT_EQ(sent("DELETE", "/backups/old").size(), 1u);
  EXPECT_EQ(sent("DELETE", "/backups/old")[0].body, R"({"keep_latest":30})");
}

TEST_F(HostedBackups, SchemaFallbackTable) {
  // The number of POSTs tells a fallback from a plain refusal: 2 means the upload was repeated at
  // schema 0, 1 means the first answer was final.
  struct Case {
    const char* name;
    bool rollout_enabled;
    std::uint32_t schema;
    const char* status;        // of the document before
    bool refuse_schema_zero;   // the service refuses schema 0 with 426 too
    std::string_view error;    // empty: the upload passes
    const char* status_after;  // on success
    std::size_t posts;
  };
  // In the first case the document has schema 1 and the rollout is off, so the first POST is
  // refused, the second goes out with sync_schema 0 and passes, and the status becomes
  // "rollout_waiting". With rekey_pending the same refusal must not fall back: there is one POST
  // and the error says that the rekey waits.
  const Case cases[] = {
      {"not rolled out: retried at schema 0", false, 1, "configured", false, "", "rollout_waiting",
       2},
      {"schema 0 in the document: no retry", true, 0, "configured", true,
       "sync_schema_v1_rollout_not_enabled", "", 1},
      {"rekey waits for the rollout", false, 1, "rekey_pending", false,
       "sync_schema_v1_rekey_waiting_for_rollout", "", 1},
      // Last: the service then holds the vault at schema 1.
      {"v1 rolled out", true, 1, "configured", false, "", "synced", 1},
  };
  for (const Case& c : cases) {
    // Forgets the requests of the case before, so that posts counts this round alone.
    service_.clear_requests();
    service_.set_rollout_enabled(kBackupAccount, kBackupVault, c.rollout_enabled);
    // With schema 0 there is nothing lower to fall back to. The fault forces the refusal, and the
    // error must come out unchanged after a single POST.
    if (c.refuse_schema_zero) {
      service_.add_fault(Route::kPostBackup,
                         HostedSyncStandIn::status_fault(
                             426, R"({"error":"sync_schema_v1_rollout_not_enabled"})"));
    }
    // Both fields are set again in each round, because the upload before may have changed the
    // status.
    with_vault([&](UnlockedVault& v) {
      v.data.sync_metadata.schema_version = c.schema;
      v.data.server_sync.status = c.status;
    });
    auto backup = upload();
    const auto posts = sent("POST", "/backups");
    EXPECT_EQ(posts.size(), c.posts) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(backup) << c.name << ": " << backup.error();
      with_vault([&](UnlockedVault& v) { EXPECT_EQ(v.data.server_sync.status, c.status_after); });
    } else {
      ASSERT_FALSE(backup) << c.name;
      EXPECT_EQ(backup.error(), c.error) << c.name;
    }
    if (posts.size() == 2) {
      // The same upload once more, only without the schema.
      const json::Value first = body_of(posts[0]);
      // The operation_id must stay the same across the two POSTs, so that they count as one
      // operation and not as two backups.
      const json::Value second = body_of(posts[1]);
      EXPECT_EQ(first["sync_schema"], 1) << c.name;
      EXPECT_EQ(second["sync_schema"], 0) << c.name;
      EXPECT_EQ(first["operation_id"], second["operation_id"]) << c.name;
    }
  }
}

TEST_F(HostedBackups, ReceiptChecksEachPart) {
  const std::string hash = file_hash();
  // Builds an answer with its two separate parts: the entry added to the history and, unless
  // nullopt is given, the service's current copy. The verification is called directly, without a
  // request.
  const auto answer = [&](std::string backup_hash, std::int64_t backup_size,
                          std::optional<std::pair<std::string, std::int64_t>> vault) {
    BackupUploadAnswer out;
    out.envelope.backup.sha256_hash = std::move(backup_hash);
    out.envelope.backup.size_bytes = backup_size;
    if (vault) {
      ServerEncryptedVaultSummary summary;
      summary.sha256_hash = vault->first;
      summary.size_bytes = vault->second;
      summary.version_tag = "tag-1";
      out.envelope.vault = summary;
    }
    return out;
  };
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // stay as they are, so just the letters of the hash change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Not the real size of the file. The expected size is handed to the check, so any number serves
  // as long as the cases are built around it, such as n + 1 for one byte too many.
  const std::int64_t n = 100;
  struct Case {
    const char* name;
    BackupUploadAnswer answer;
    std::string_view error;
  };
  // Each failing case spoils one part and leaves the other right, so the error must name the part
  // at fault. Letter case in a hash is ignored, but nothing is trimmed: one trailing space is a
  // mismatch.
  const Case cases[] = {
      {"exact", answer(hash, n, {{hash, n}}), ""},
      {"hashes differing in case only", answer(upper, n, {{upper, n}}), ""},
      {"history size one byte off", answer(hash, n + 1, {{hash, n}}), kBackupReceiptMismatch},
      {"history hash of other bytes", answer(std::string(64, 'a'), n, {{hash, n}}),
       kBackupReceiptMismatch},
      {"no current copy", answer(hash, n, std::nullopt), kBackupReceiptNoCurrent},
      {"current copy one byte short", answer(hash, n, {{hash, n - 1}}),
       kBackupReceiptCurrentMismatch},
      {"current hash with a trailing space", answer(hash, n, {{hash + " ", n}}),
       kBackupReceiptCurrentMismatch},
  };
  for (const Case& c : cases) {
    auto current = verify_backup_upload_receipt(c.answer, hash, n);
    if (c.error.empty()) {
      ASSERT_TRUE(current) << c.name << ": " << current.error();
      // On success the check hands back the current copy's summary, recognised here by its tag.
      EXPECT_EQ(current->version_tag, "tag-1") << c.name;
    } else {
      ASSERT_FALSE(current) << c.name;
      EXPECT_EQ(current.error(), c.error) << c.name;
    }
  }
}

TEST_F(HostedBackups, ABadReceiptLeavesTheBackupOwed) {
  struct Case {
    FaultKind fault;
    std::string_view error;
  };
  const Case cases[] = {
      {FaultKind::kStaleBackupReceipt, kBackupReceiptMismatch},
      {FaultKind::kMissingVaultReceipt, kBackupReceiptNoCurrent},
      {FaultKind::kStaleVaultReceipt, kBackupReceiptCurrentMismatch},
      {FaultKind::kUppercaseHash, ""},
  };
  for (const Case& c : cases) {
    // Earlier rounds leave "backup_pending" or a settled backup behind, so both fields go back to
    // the starting state.
    with_vault([](UnlockedVault& v) {
      v.data.backup_settings.remote.pending = true;
      v.data.server_sync.status = "configured";
    });
    service_.add_fault(Route::kPostBackup, HostedSyncStandIn::shape_fault(c.fault));
    auto backup = upload();
    with_vault([&](UnlockedVault& v) {
      if (c.error.empty()) {
        EXPECT_TRUE(backup) << backup.error();
        EXPECT_EQ(v.data.server_sync.status, "synced");
        EXPECT_FALSE(v.data.backup_settings.remote.pending);
      } else {
        ASSERT_FALSE(backup);
        EXPECT_EQ(backup.error(), c.error);
        // A failed upload asked for directly shows in the status, and the pending flag stays set
        // so that a later attempt finds the backup still owed.
        EXPECT_EQ(v.data.server_sync.status, "backup_pending");
        EXPECT_TRUE(v.data.backup_settings.remote.pending);
      }
    });
  }
}

TEST_F(HostedBackups, PruningSendsANonNegativeKeepCount) {
  // Negative counts become 0, so -5 and 0 send the same body. The last case is 2 to the power of
  // 40, 1099511627776, which a 32-bit count would lose.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-5, R"({"keep_latest":0})"},
      {0, R"({"keep_latest":0})"},
      {30, R"({"keep_latest":30})"},
      {std::int64_t{1} << 40, R"({"keep_latest":1099511627776})"},
  };
  for (const auto& [keep, body] : cases) {
    service_.clear_requests();
    // A copy: clang 14 cannot capture a structured binding.
    const std::int64_t count = keep;
    // The text given as the code is malformed on purpose. The document already holds an upload
    // token, so the call must succeed without making use of the code.
    auto deleted = with_vault(
        [&](UnlockedVault& v) { return delete_old_remote_backups(v, count, "not a code"); });
    ASSERT_TRUE(deleted) << keep << ": " << deleted.error();
    const auto deletes = sent("DELETE", "/backups/old");
    ASSERT_EQ(deletes.size(), 1u) << keep;
    EXPECT_EQ(deletes[0].body, body);
  }
}

TEST_F(HostedBackups, PruningFailuresHaveTheirOwnTexts) {
  // Two versions are needed, since with keep_latest 1 there must be something to remove. The
  // prunes that these uploads run themselves keep 30 and so remove nothing.
  ASSERT_TRUE(upload());
  ASSERT_TRUE(edit_and_save("2025-03-04T05:06:08Z"));
  ASSERT_TRUE(upload());
  using Fault = HostedSyncStandIn::Fault;
  struct Case {
    const char* name;
    Fault fault;
    std::string_view error;
  };
  // Two kinds of failure are told apart. A refusal or a lost connection gives
  // kDeleteOldBackupsFailed whatever error the body names; an answer that arrives but does not
  // read strictly, such as a count of 1.0 or a repeated key, gives kDeleteOldBackupsAnswerInvalid.
  const Case cases[] = {
      {"404", HostedSyncStandIn::status_fault(404, R"({"error":"not_found"})"),
       kDeleteOldBackupsFailed},
      {"500", HostedSyncStandIn::status_fault(500, R"({"error":"sync_write_frozen"})"),
       kDeleteOldBackupsFailed},
      {"dropped", HostedSyncStandIn::drop_fault(), kDeleteOldBackupsFailed},
      {"deleted as 1.0", HostedSyncStandIn::shape_fault(FaultKind::kSizeAsFloat),
       kDeleteOldBackupsAnswerInvalid},
      {"repeated key", HostedSyncStandIn::shape_fault(FaultKind::kDuplicateKey),
       kDeleteOldBackupsAnswerInvalid},
  };
  for (const Case& c : cases) {
    service_.add_fault(Route::kDeleteOldBackups, c.fault);
    auto deleted =
        with_vault([&](UnlockedVault& v) { return delete_old_remote_backups(v, 1, ""); });
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_EQ(deleted.error(), c.error) << c.name;
  }
  // The malformed answers came after the service had pruned: one more
  // version, then a readable answer counts what went.
  ASSERT_TRUE(edit_and_save("2025-03-04T05:06:09Z"));
  ASSERT_TRUE(upload());
  // The count runs 2 versions, then 1 after the malformed answers, then 2 again with this upload.
  // Keeping 1 must therefore report exactly 1 deleted.
  ASSERT_EQ(service_.history(kBackupAccount, kBackupVault).size(), 2u);
  auto deleted = with_vault([&](UnlockedVault& v) { return delete_old_remote_backups(v, 1, ""); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(service_.history(kBackupAccount, kBackupVault).size(), 1u);
}

TEST_F(HostedBackups, AFailedPruneDoesNotFailTheUpload) {
  // The fault sits on the delete route alone, so the POST and its receipt have succeeded before
  // the prune loses its connection. The backup is settled by the receipt, and old versions left
  // over do not make it owed again.
  service_.add_fault(Route::kDeleteOldBackups, HostedSyncStandIn::drop_fault());
  auto backup = upload();
  ASSERT_TRUE(backup) << backup.error();
  with_vault([](UnlockedVault& v) {
    EXPECT_EQ(v.data.server_sync.status, "synced");
    EXPECT_FALSE(v.data.backup_settings.remote.pending);
  });
}

TEST_F(HostedBackups, ListingKeepsTheServicesOrder) {
  {
    // The inner scope gives the session lock back before upload() below, which takes it again
    // through with_vault.
    auto slot = state_.session.lock();
    auto empty = server_sync_list_backups(**slot, "");
    ASSERT_TRUE(empty) << empty.error();
    // A vault without versions is a valid empty list, not an error.
    EXPECT_TRUE(empty->empty());
  }
  ASSERT_TRUE(upload());
  ASSERT_TRUE(edit_and_save("2025-03-04T05:06:08Z"));
  ASSERT_TRUE(upload());
  // Held to the end of the test, so no helper that locks the session may follow from here on.
  auto slot = state_.session.lock();
  auto listed = server_sync_list_backups(**slot, "");
  ASSERT_TRUE(listed) << listed.error();
  const auto history = service_.history(kBackupAccount, kBackupVault);
  ASSERT_EQ(listed->size(), 2u);
  // Compared position by position with the service's own history, so sorting the list on the
  // client would show up here.
  EXPECT_EQ((*listed)[0].id, history[0].id);
  EXPECT_EQ((*listed)[1].id, history[1].id);

  service_.add_fault(Route::kListBackups,
                     HostedSyncStandIn::status_fault(403, R"({"error":"verification_failed"})"));
  auto refused = server_sync_list_backups(**slot, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "server_sync_backup_credential_invalid");
}

// The history list gets the room of a list, not of a vault: past a few MiB
// it is refused as unreadable, however well formed.
TEST_F(HostedBackups, AHistoryListIsBoundLikeAList) {
  ASSERT_TRUE(upload());
  struct Case {
    const char* name;
    std::size_t padding;
    std::string_view error;  // empty: the list is taken
  };
  // The padding only makes the answer larger and leaves it well formed. With 2 MiB, 2097152 bytes,
  // the single version is still listed; the larger padding must be refused for its size alone.
  const Case cases[] = {
      {"past a few MiB", kMaxSyncAnswerBytes, "server_sync_response_invalid"},
      {"2 MiB", std::size_t{2} << 20, ""},
  };
  auto slot = state_.session.lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.add_fault(Route::kListBackups, HostedSyncStandIn::padding_fault(c.padding));
    auto listed = server_sync_list_backups(**slot, "");
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), 1u);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.error);
    }
  }
}

TEST_F(HostedBackups, AMissingTokenIsFetchedWithTheCodeAndSaved) {
  // With the token gone from the open vault, the next call has to get a new one with a code, or
  // refuse if it has none.
  with_vault([](UnlockedVault& v) { v.data.server_sync.backup_upload_token.clear(); });
  const std::uint64_t before = generation_on_disk(path_);
  {
    // The lock has to end with this scope, because with_vault takes it again below.
    auto slot = state_.session.lock();
    auto no_code = server_sync_list_backups(**slot, "");
    ASSERT_FALSE(no_code);
    EXPECT_EQ(no_code.error(), "backup_credential_required");
    // The listing itself fails; the fetched token and its save stand.
    service_.add_fault(Route::kListBackups, HostedSyncStandIn::status_fault(500, ""));
    auto listed = server_sync_list_backups(**slot, HostedSyncStandIn::current_code(kBackupSecret));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "server_sync_service_unavailable");
  }
  // Exactly one save: the attempt without a code wrote nothing, and the fetched token was saved
  // although the listing failed.
  EXPECT_EQ(generation_on_disk(path_), before + 1);
  with_vault([](UnlockedVault& v) {
    EXPECT_TRUE(v.data.server_sync.backup_upload_token.starts_with("v2."));
  });
  // The sealed file never carries the token.
  const VaultData on_disk =
      with_vault([&](UnlockedVault& v) { return data_on_disk(path_, v.vault_key); });
  EXPECT_TRUE(on_disk.server_sync.backup_upload_token.empty());
}

TEST_F(HostedBackups, AnUploadRefusedForANewerSchemaFreezesTheVault) {
  // The seeded copy's hash is also set as last_sync_hash, so the upload does not stop at an
  // unknown server copy but goes on to the service's refusal over the schema.
  seed_newer_schema_copy();
  auto backup = upload();
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error(), "sync_schema_upgrade_required_read_only");
  with_vault([](UnlockedVault& v) {
    EXPECT_EQ(v.data.server_sync.status, "upgrade_required_read_only");
    // While the vault is frozen nothing is owed, so the background retry has no reason to send
    // this older schema again.
    EXPECT_FALSE(v.data.backup_settings.remote.pending);
    EXPECT_EQ(save_session_after_record_change(v).error(),
              "sync_schema_upgrade_required_read_only");
  });
  EXPECT_EQ(stored_status(), "upgrade_required_read_only");

  // Locked and unlocked again: the device's state brings the freeze back,
  // without any sync progress here and whatever the user chose for
  // automatic sync on this device.
  for (const bool user_disabled : {false, true}) {
    if (user_disabled) {
      auto state = load_device_sync_state(kBackupVault);
      ASSERT_TRUE(state && *state);
      LocalDeviceSyncState changed = **state;
      changed.automatic_user_disabled = true;
      ASSERT_TRUE(store_device_sync_state(changed));
    }
    // Starts from the file as an unlock does, then lets the device's state be applied on top.
    VaultData reopened =
        with_vault([&](UnlockedVault& v) { return data_on_disk(path_, v.vault_key); });
    ASSERT_TRUE(apply_device_sync_credentials(reopened));
    EXPECT_EQ(reopened.server_sync.status, "upgrade_required_read_only") << user_disabled;
    with_vault([&](UnlockedVault& v) {
      // Puts the reopened document into the session, so the refusal below comes from the restored
      // status and not from what the first upload left in memory.
      v.data = reopened;
      EXPECT_EQ(save_session_after_record_change(v).error(),
                "sync_schema_upgrade_required_read_only")
          << user_disabled;
    });
  }
}

TEST_F(HostedBackups, AnUnprovenSchemaUpgradeDoesNotFreeze) {
  // The service claims a newer schema while its copy is still at schema 0.
  with_vault([&](UnlockedVault& v) {
    auto sealed = seal_vault_document(v.vault_file, v.vault_key, portable_vault_data(v.data));
    ASSERT_TRUE(sealed);
    const std::string bytes = *sealed->write_json_pretty();
    // The last argument is the schema the service holds the copy at: 0 here, against 1 in
    // seed_newer_schema_copy.
    service_.seed_vault(kBackupAccount, kBackupVault, bytes, sealed->generation, 0);
    v.data.server_sync.last_sync_hash = sha256_hex(bytes);
  });
  service_.add_fault(Route::kPostBackup,
                     HostedSyncStandIn::status_fault(
                         409, R"({"error":"sync_schema_upgrade_required","current_schema":1})"));
  auto backup = upload();
  ASSERT_FALSE(backup);
  // The claim is checked against the service's real copy before anything is frozen. As that copy
  // is still at schema 0, the upload fails but the vault stays "configured" and can be saved.
  EXPECT_EQ(backup.error(), "sync_schema_upgrade_confirmation_failed");
  with_vault([](UnlockedVault& v) {
    EXPECT_EQ(v.data.server_sync.status, "configured");
    EXPECT_TRUE(save_session_after_record_change(v));
  });
}

TEST_F(HostedBackups, BackgroundFreezeAnswersTheServerCopy) {
  seed_newer_schema_copy();
  // Enters the protection directly, without an upload to trigger it. It still has to fetch the
  // service's copy, whose version and hash it reports beside the hash of the local file.
  auto frozen = enter_sync_read_only_protection(state_);
  ASSERT_TRUE(frozen) << frozen.error();
  const auto copy = service_.current(kBackupAccount, kBackupVault);
  EXPECT_EQ(frozen->status, "upgrade_required_read_only");
  EXPECT_EQ(frozen->message, kReadOnlyProtectionMessage);
  EXPECT_EQ(frozen->remote_version, copy->version_tag);
  EXPECT_EQ(frozen->remote_hash, copy->sha256_hash);
  EXPECT_EQ(frozen->local_hash, file_hash());
  with_vault(
      [](UnlockedVault& v) { EXPECT_EQ(v.data.server_sync.status, "upgrade_required_read_only"); });
}

TEST_F(HostedBackups, LockingDuringTheProofFreezesNothing) {
  seed_newer_schema_copy();
  // Holds the fetch of the service's copy, which is the step that proves the newer schema.
  service_.add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(kHeldAnswer));
  auto running =
      std::async(std::launch::async, [&] { return enter_sync_read_only_protection(state_); });
  // Waits until the request has really arrived, so the lock falls in the middle of the proof.
  // Resetting the session from this thread works only because the proof does not hold the session
  // lock while it waits.
  ASSERT_TRUE(service_.wait_until_holding(kHeldAnswer));
  (*state_.session.lock())->reset();  // the user locks the vault
  service_.release_holds();
  auto frozen = running.get();
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error(), "保险箱未解锁");
  // A vault locked in the meantime must not be frozen behind the user's back, so the device's
  // state may not carry the freeze either.
  EXPECT_NE(stored_status(), "upgrade_required_read_only");
}

// The retry.

TEST_F(HostedBackups, RetryIsIdleUnlessAnOnChangeBackupIsOwed) {
  struct Case {
    const char* name;
    void (*change)(VaultData&);
  };
  // Each case changes one setting of a document that otherwise owes a backup, so "idle" must come
  // from that setting alone.
  const Case cases[] = {
      {"automatic sync on", [](VaultData& d) { d.server_sync.automatic = true; }},
      {"interval trigger", [](VaultData& d) { d.backup_settings.remote.trigger = "interval"; }},
      {"nothing owed", [](VaultData& d) { d.backup_settings.remote.pending = false; }},
      {"target off", [](VaultData& d) { d.backup_settings.remote.enabled = false; }},
  };
  for (const Case& c : cases) {
    with_vault([&](UnlockedVault& v) {
      // Starts from a fresh document, so the change of the case before does not carry over.
      v.data = document();
      c.change(v.data);
    });
    auto answer = retry_pending_remote_backup_background(state_);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, "idle") << c.name;
  }
  // Idle means that the service was not contacted at all, checked over all the cases together.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HostedBackups, RetryUploadsTheOwedVersionWithoutPruning) {
  auto answer = retry_pending_remote_backup_background(state_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "synced");
  EXPECT_EQ(service_.current(kBackupAccount, kBackupVault)->sha256_hash, file_hash());
  // Unlike upload_remote_backup, the retry leaves old versions alone even though the document has
  // a keep count.
  EXPECT_TRUE(sent("DELETE", "/backups/old").empty());
  with_vault([](UnlockedVault& v) {
    EXPECT_FALSE(v.data.backup_settings.remote.pending);
    EXPECT_FALSE(v.data.backup_settings.remote.last_backup_at.empty());
    EXPECT_EQ(v.data.server_sync.status, "synced");
  });
  EXPECT_EQ(stored_status(), "synced");
  // The retry marks its work as in flight, and the mark has to be gone once it has finished.
  EXPECT_TRUE(state_.auto_sync_in_flight.lock().value()->empty());
  // Nothing owed any more.
  EXPECT_EQ(*retry_pending_remote_backup_background(state_), "idle");
}

TEST_F(HostedBackups, RetryFailuresLeaveTheBackupOwed) {
  using Fault = HostedSyncStandIn::Fault;
  // Shortens the wait for an answer, so a case in which none comes cannot hold up the test for
  // long.
  set_sync_request_timeout_for_testing(std::chrono::milliseconds{2000});
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"no network", HostedSyncStandIn::drop_fault()},
      {"frozen writes", HostedSyncStandIn::status_fault(423, R"({"error":"sync_write_frozen"})")},
      {"stale current copy", HostedSyncStandIn::shape_fault(FaultKind::kStaleVaultReceipt)},
  };
  for (const Case& c : cases) {
    service_.add_fault(Route::kPostBackup, c.fault);
    auto answer = retry_pending_remote_backup_background(state_);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // A failed attempt is an ordinary answer, "pending", and not an error.
    EXPECT_EQ(*answer, "pending") << c.name;
    with_vault([&](UnlockedVault& v) {
      EXPECT_TRUE(v.data.backup_settings.remote.pending) << c.name;
      // The background retry leaves the status as it was, whereas a failed direct upload sets
      // "backup_pending".
      EXPECT_EQ(v.data.server_sync.status, "configured") << c.name;
    });
  }
  clear_sync_request_timeout_for_testing();
  // The rounds above used up their faults, so this attempt meets a working service and settles the
  // backup that stayed owed.
  EXPECT_EQ(*retry_pending_remote_backup_background(state_), "synced");
}

TEST_F(HostedBackups, RetryForANewerSchemaFreezes) {
  seed_newer_schema_copy();
  auto answer = retry_pending_remote_backup_background(state_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "upgrade_required_read_only");
  EXPECT_EQ(stored_status(), "upgrade_required_read_only");
}

// The session stays free while the upload waits for the service: the user
// edits and saves meanwhile, a second retry answers at once, and the newer
// file is what the next retry uploads.
TEST_F(HostedBackups, RetryHoldsNoLockWhileUploading) {
  service_.add_fault(Route::kPostBackup, HostedSyncStandIn::hold_fault(kHeldAnswer));
  const std::string sent_hash = file_hash();
  auto first = std::async(std::launch::async,
                          [&] { return retry_pending_remote_backup_background(state_); });
  ASSERT_TRUE(service_.wait_until_holding(kHeldAnswer));

  // The first retry is still waiting for its answer, so this one must report "pending" without
  // starting an upload of its own.
  auto second = retry_pending_remote_backup_background(state_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "pending");
  // Needs the session lock while the upload is held. If the retry kept that lock, this call would
  // wait for the held answer.
  ASSERT_TRUE(edit_and_save("2025-03-04T05:06:09Z"));
  const std::string saved_hash = file_hash();
  // If the edit left the bytes unchanged, the two hash checks below could not tell the old file
  // from the new one.
  ASSERT_NE(saved_hash, sent_hash);
  service_.release_holds();

  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  // The upload itself went through, but the file moved on meanwhile. Settling the backup now would
  // lose the newer version, so it stays owed and the next retry sends saved_hash.
  EXPECT_EQ(*answer, "pending");
  EXPECT_EQ(service_.current(kBackupAccount, kBackupVault)->sha256_hash, sent_hash);
  with_vault([](UnlockedVault& v) { EXPECT_TRUE(v.data.backup_settings.remote.pending); });

  auto next = retry_pending_remote_backup_background(state_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "synced");
  EXPECT_EQ(service_.current(kBackupAccount, kBackupVault)->sha256_hash, saved_hash);
}

}  // namespace
}  // namespace quillmar
