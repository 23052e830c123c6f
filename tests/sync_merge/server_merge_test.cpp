/*
 * Exercises the three-way merge of a vault shared through a sync service: a base document from the
 * last exchange, this device's copy and the service's copy. The sealed-file tests encrypt both
 * sides under one key, merge them and look at the epoch, generation, header, device-only values
 * and re-encrypted contents. The document tests skip encryption: they copy a document, edit the
 * copy, stamp it against its predecessor and merge it with another, usually with the two sides
 * swapped as well. A clock held by the fixture orders the stamps, so it has to be advanced between
 * saves wherever a test needs one change to be later than another. A slower reference merge near
 * the end, fed with hand-made and random documents, checks the merge that skips unchanged
 * entities.
 */
#include "sync_merge/server_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json/reader.h"
#include "storage/save.h"
#include "storage/storage_support.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"
#include "sync_merge/stamping.h"
#include "sync_support.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using testing::js;

// Shared by the document and by the file header made in SetUp, so both name the same vault. A
// candidate file created for a different vault id is expected to be refused.
constexpr std::string_view kHostedVaultId = "5f0c8e2a-3b1d-4c6e-9f7a-2d4b6c8e0a1f";

// The values are fixed, so two calls with the same arguments give equal records and a merge sees
// no difference until a test makes one. Tests that undo a password change write "old-pass" back
// literally; changing it here breaks them.
Record hosted_record(std::string id, std::string title) {
  Record r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.fields = {{"username", "user"}, {"password", "old-pass"}};
  r.created_at = "2025-01-01T00:00:00Z";
  r.updated_at = r.created_at;
  return r;
}

// A normalised document, as a vault file opens to.
VaultData hosted_document() {
  // Tests address these records by position: index 0 is r1, 1 is r2 and 2 is r3. That holds only
  // until a record is binned and restored, because the restore helpers append it at the end of the
  // list.
  VaultData d = VaultData::make_default();
  d.vault_id = std::string(kHostedVaultId);
  d.created_at = "2025-01-01T00:00:00Z";
  d.updated_at = d.created_at;
  d.records = {hosted_record("r1", "Mail"), hosted_record("r2", "Bank"),
               hosted_record("r3", "Shop")};
  normalize_vault(d);
  return d;
}

// Sealed files of one vault under one key; a header's created_at tells
// whose header a merged file was resealed from.
class ServerMergeTest : public testing::FixedClockTest {
 protected:
  // Creates one encrypted file and keeps its header and key. The "{}" inside is never opened by
  // these tests; the file serves as a template whose header is copied for the sealed sides, and
  // the key seals and opens them.
  void SetUp() override {
    auto sealed = create_local_vault_file("{}", "pw", kHostedVaultId, "", testing::kTestKdf);
    ASSERT_TRUE(sealed);
    origin_ = sealed->file;
    key_ = sealed->key;
  }

  // Works on a copy of the template, so one test can hold several headers at different
  // generations. The marker goes into created_at because resealing carries that member over, which
  // lets a test read from the merged file which header it was built on.
  VaultFile header(std::uint64_t generation, std::string marker) const {
    VaultFile f = origin_;
    f.generation = generation;
    f.created_at = std::move(marker);
    return f;
  }

  // `data` (its portable copy, as every save seals it) at `generation` (2 or more).
  std::string seal(const VaultData& data, std::uint64_t generation, std::string marker) const {
    // Resealing numbers the new file one above the header it is given, hence the `generation - 1`:
    // to get a file at generation 5 the header passed in says 4. A generation of 0 would wrap
    // around, since the type is unsigned.
    std::string text;
    portable_vault_data(data).write_json(text);
    auto sealed = reseal_vault_file(text, header(generation - 1, std::move(marker)), key_);
    EXPECT_TRUE(sealed);
    return *sealed->write_json_pretty();
  }

  // Decrypts with the fixture's key and parses the whole text as a document. A parse failure is
  // recorded as a test failure and an empty document is returned, so the caller's own comparisons
  // still run.
  VaultData opened(const VaultFile& file) const {
    auto text = decrypt_vault_file(file, key_);
    EXPECT_TRUE(text);
    auto data = json::read_whole_text<VaultData>(text->view());
    EXPECT_TRUE(data);
    return data ? std::move(*data) : VaultData{};
  }

  // One merge's worth of input. Unchanged, its three documents have equal contents and the local
  // file is one generation ahead (5 against 4), so a test sets just the members it is about.
  // `device` is apart from `local` because the merge takes device-only values from it, while
  // `local` is what gets sealed and merged.
  struct Exchange {
    VaultData local = hosted_document();
    std::uint64_t local_generation = 5;
    VaultData remote = hosted_document();
    std::uint64_t remote_generation = 4;
    VaultData device = hosted_document();
    // Of the snapshot's header; 0: the local generation.
    std::uint64_t current_generation = 0;
    ServerSyncSettings settings;
  };

  // Seals both sides and runs the full merge on their bytes. The markers "current", "local" and
  // "remote" end up in created_at of the result and tell which header was used. The outcome has
  // two levels: an error, or success holding either a merged vault or nothing, the latter meaning
  // the sides must not be merged automatically.
  Result<std::optional<MergedSyncVault>> merge(const VaultData& base, const Exchange& e) const {
    const VaultFile current =
        header(e.current_generation ? e.current_generation : e.local_generation, "current");
    const std::string local_bytes = seal(e.local, e.local_generation, "local");
    const std::string remote_bytes = seal(e.remote, e.remote_generation, "remote");
    const SyncMergeSides sides{current, key_, e.device, e.settings, local_bytes, remote_bytes};
    return merge_sync_vaults(base, sides);
  }

  VaultFile origin_;
  SecretKey key_;
};

// Declared here because tests above its definition compare their results with it.
std::optional<VaultData> plain_document_merge(const VaultData& base, const VaultData& local,
                                              const VaultData& remote);

// The epoch and its operation id are set together because the merge judges them as a pair: one
// epoch ahead is acceptable with an operation id and refused without one.
void set_epoch(VaultData& d, std::uint64_t epoch, std::string operation) {
  d.sync_metadata.security_epoch = epoch;
  d.sync_metadata.security_operation_id = std::move(operation);
}

// Checks which pairs of epochs may be merged at all. Sides at the same epoch merge unless they
// name two different operations; a side one epoch ahead needs an operation id, and a distance of
// two is refused. For example, local 3 against remote 4 with "op-4" gives epoch 4 and "op-4",
// while the same pair with an empty id yields no merged vault.
TEST_F(ServerMergeTest, SecurityEpochPairs) {
  // Used for the step from one below the maximum to the maximum itself, which must still count as
  // exactly one ahead at the top of the unsigned range.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t local_epoch;
    const char* local_op;
    std::uint64_t remote_epoch;
    const char* remote_op;
    const char* status;
    bool merges;
    std::uint64_t epoch;
    const char* op;
  };
  // Rows that do not merge leave out the last two members, which become 0 and a null pointer; the
  // loop skips such rows before it reads them. The status rows differ by one letter's case or one
  // trailing space, because the pending state has to match exactly.
  const Case cases[] = {
      {"remote one ahead with its operation", 3, "", 4, "op-4", "synced", true, 4, "op-4"},
      {"remote one ahead without an operation", 3, "", 4, "", "synced", false},
      {"local one ahead, re-keying pending", 4, "op-4", 3, "", "rekey_pending", true, 4, "op-4"},
      {"local one ahead, nothing pending", 4, "op-4", 3, "", "pending", false},
      {"local one ahead, other letter case", 4, "op-4", 3, "", "Rekey_pending", false},
      {"local one ahead, padded status", 4, "op-4", 3, "", "rekey_pending ", false},
      {"local one ahead without an operation", 4, "", 3, "", "rekey_pending", false},
      {"two apart", 3, "", 5, "op-5", "synced", false},
      {"two apart, re-keying pending", 5, "op-5", 3, "", "rekey_pending", false},
      {"equal, two operations", 3, "op-a", 3, "op-b", "synced", false},
      {"equal, same operation", 3, "op-a", 3, "op-a", "synced", true, 3, "op-a"},
      {"equal, remote id empty", 3, "op-a", 3, "", "synced", true, 3, ""},
      {"equal, local id empty", 3, "", 3, "op-b", "synced", true, 3, "op-b"},
      {"one below the largest", kMax - 1, "", kMax, "op", "synced", true, kMax, "op"},
  };
  const VaultData base = hosted_document();
  for (const auto& c : cases) {
    Exchange e;
    set_epoch(e.local, c.local_epoch, c.local_op);
    set_epoch(e.remote, c.remote_epoch, c.remote_op);
    // The pending state is read from the device's document, not from the settings passed beside
    // it; this assignment alone separates the "rekey_pending" row from the "pending" one.
    e.device.server_sync.status = c.status;
    auto merged = merge(base, e);
    // A refused pair is a successful call with an empty value, so an error fails the test even for
    // rows that expect no merge.
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    ASSERT_EQ(merged->has_value(), c.merges) << c.name;
    if (!c.merges) continue;
    const SyncMetadata& m = (*merged)->data.sync_metadata;
    EXPECT_EQ(m.security_epoch, c.epoch) << c.name;
    EXPECT_EQ(m.security_operation_id, c.op) << c.name;
  }
}

// A password changed on this side merges without a pending upload of its
// own when it came through the sync folder, or when the service lost it:
// the epoch it holds above a service that has not moved on from the last
// exchange is this device's re-key. The base says what the last exchange held.
TEST_F(ServerMergeTest, AnEpochRaisedHereSinceTheLastExchangeMerges) {
  // The three epochs are what decides here. Local must be exactly one above remote and carry an
  // operation id, and remote must not be above the base.
  struct Case {
    const char* name;
    std::uint64_t base_epoch, local_epoch, remote_epoch;
    const char* local_op;
    bool merges;
  };
  // With base 3, local 4 and remote 3 the service stands where it was, so the raise belongs to
  // this device. With base 2, local 4 and remote 3 the service has moved too, and two separate
  // password changes cannot be merged. With base 4 and remote 3 the service has fallen back, which
  // still allows the merge.
  const Case cases[] = {
      {"raised here only", 3, 4, 3, "op-4", true},
      {"raised here without an operation", 3, 4, 3, "", false},
      // This side's raise was exchanged before, and another device uploaded
      // over it without seeing it: the newer password comes back.
      {"service went back behind an exchanged raise", 4, 4, 3, "op-4", true},
      {"both moved since the last exchange", 2, 4, 3, "op-4", false},
      {"two above the service", 3, 5, 3, "op-5", false},
  };
  for (const auto& c : cases) {
    VaultData base = hosted_document();
    base.sync_metadata.security_epoch = c.base_epoch;
    Exchange e;
    set_epoch(e.local, c.local_epoch, c.local_op);
    set_epoch(e.remote, c.remote_epoch, "");
    // Rules out the other route to a merge: with a status of "rekey_pending" a local epoch one
    // ahead would be accepted on that ground, and the base would not be put to the test.
    e.device.server_sync.status = "synced";
    auto merged = merge(base, e);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    ASSERT_EQ(merged->has_value(), c.merges) << c.name;
    if (!c.merges) continue;
    EXPECT_EQ((*merged)->data.sync_metadata.security_epoch, c.local_epoch) << c.name;
    EXPECT_TRUE((*merged)->local_rekey) << c.name;
    // The result is built on the header of the local file, not the snapshot's, because no
    // re-keying is pending. The password of this side is the one the merged file has to open with.
    EXPECT_EQ((*merged)->file.created_at, "local") << c.name;
  }
}

// Checks the number and the header of the merged file. The number is one above the larger of both
// generations: 7 and 12 give 13. The header comes from the side with the higher epoch, or at equal
// epochs from the higher generation, with a tie going to local. When local is chosen while a
// re-keying is pending, the snapshot's header stands in for the local file's.
TEST_F(ServerMergeTest, ResealsANewGenerationFromTheChosenHeader) {
  struct Case {
    // `current` is the snapshot's generation, which can lag behind the local file. In the row 7,
    // 12, 6 the snapshot's header is used, yet the result is numbered 13, so the number does not
    // derive from the chosen header.
    std::uint64_t local, remote, current;
    const char* status;
    std::uint64_t generation;
    const char* header;
    // The sides' security epochs (a raised one with its operation).
    std::uint64_t local_epoch = 3, remote_epoch = 3;
  };
  const Case cases[] = {
      {7, 9, 7, "synced", 10, "remote"},
      {9, 7, 9, "synced", 10, "local"},
      {8, 8, 8, "synced", 9, "local"},
      {9, 7, 9, "rekey_pending", 10, "current", 4, 3},
      // A pending re-keying keeps the snapshot's header, even behind the
      // remote one, and still numbers the file above both.
      {7, 9, 7, "rekey_pending", 10, "current", 4, 3},
      {7, 12, 6, "rekey_pending", 13, "current", 4, 3},
      // The other side's newer password wins over more saves here.
      {9, 7, 9, "synced", 10, "remote", 3, 4},
      {12, 4, 12, "synced", 13, "remote", 3, 4},
      // A re-keying undone here (a restored backup) no longer holds the
      // header: the generations decide, as for any merge.
      {7, 9, 7, "rekey_pending", 10, "remote"},
      {9, 7, 9, "rekey_pending", 10, "current"},
  };
  VaultData base = hosted_document();
  // Puts the last exchange at epoch 3, the value an unraised side has in the table. A row with
  // local 4 and remote 3 is then a raise made on this side alone, one with 3 and 4 a raise made on
  // the other.
  base.sync_metadata.security_epoch = 3;
  for (const auto& c : cases) {
    const std::string name = fmt::format("{}/{} epochs {}/{} {}", c.local, c.remote, c.local_epoch,
                                         c.remote_epoch, c.status);
    Exchange e;
    e.local_generation = c.local;
    e.remote_generation = c.remote;
    e.current_generation = c.current;
    e.device.server_sync.status = c.status;
    // An operation id goes only with a raised epoch. In rows at 3 and 3 both ids are therefore
    // empty and the pair counts as equal, not as two competing operations.
    set_epoch(e.local, c.local_epoch, c.local_epoch > 3 ? "op-local" : "");
    set_epoch(e.remote, c.remote_epoch, c.remote_epoch > 3 ? "op-remote" : "");
    // The sides edit different records, so both titles appear in the result only if the contents
    // were really merged. Choosing one side's header must not mean taking that side's document.
    e.local.records[0].title = "local title";
    e.remote.records[1].title = "remote title";
    auto merged = merge(base, e);
    ASSERT_TRUE(merged && *merged) << name << ": " << (merged ? "" : merged.error());
    const MergedSyncVault& m = **merged;
    EXPECT_EQ(m.file.generation, c.generation) << name;
    EXPECT_EQ(m.file.created_at, c.header) << name;
    EXPECT_EQ(m.data.sync_metadata.security_epoch, std::max(c.local_epoch, c.remote_epoch)) << name;
    // The two flags exclude each other, and both are false when the epochs are equal, as in the
    // rows that leave the epochs at their defaults.
    EXPECT_EQ(m.local_rekey, c.local_epoch > c.remote_epoch) << name;
    EXPECT_EQ(m.password_changed_elsewhere, c.remote_epoch > c.local_epoch) << name;
    // The bytes and their hash have to belong to the file returned beside them. A hash of another
    // serialization, or of the file before it was resealed, would fail the next line.
    EXPECT_EQ(m.file_bytes, *m.file.write_json_pretty()) << name;
    EXPECT_EQ(m.file_hash, sha256_hex(m.file_bytes)) << name;
    // The file holds the portable copy of the merged document.
    EXPECT_EQ(opened(m.file), portable_vault_data(m.data)) << name;
    EXPECT_EQ(m.data.records[0].title, "local title") << name;
    EXPECT_EQ(m.data.records[1].title, "remote title") << name;
  }
}

// Follows where the parts of the result come from. Drafts, login history and the Apple sync state
// are the device's, server_sync is the settings object passed in, the synced sections are merged,
// and what remains is the remote document's. The sealed file must then leave the device-only parts
// out again.
TEST_F(ServerMergeTest, KeepsThisDevicesOwnValues) {
  Exchange e;
  VaultData& device = e.device;
  device.drafts.push_back(VaultDraft{.id = "device draft"});
  device.login_history.push_back(LoginHistoryEntry{.id = "device login"});
  device.apple_sync = {true, "2026-01-01T00:00:00Z", "enabled", true};
  // Set on the device to show that it is not carried into the result: the backup section is merged
  // from the portable copies, so an empty time is expected below.
  device.backup_settings.remote.last_backup_at = "2026-01-01T00:00:00Z";
  e.settings.enabled = e.settings.automatic = true;
  e.settings.vault_id = "hosted-vault";
  e.settings.device_sync_token = "device-token-secret";
  e.settings.status = "synced";

  // The opposite of the device's value. If the Apple sync state were taken from the remote
  // document, the comparison with the device's state below would fail.
  e.remote.apple_sync.enabled = false;
  e.remote.ios_autofill_enabled = true;
  e.remote.updated_at = "2026-02-02T00:00:00Z";
  // Later than the remote's time on purpose. The result is expected to carry the remote's February
  // value, which shows that the member is taken from the remote document and not as the maximum of
  // the two.
  e.local.updated_at = "2026-03-03T00:00:00Z";
  // The marker "gone-here" exists on both sides with different times. One copy must remain, with
  // the January time of this side and not the remote's December one, and "gone-there" must be
  // added from the other side.
  e.local.sync_tombstones = {{"record", "gone-here", "2026-01-01T00:00:00Z"}};
  e.remote.sync_tombstones = {{"category", "gone-there", "2026-01-02T00:00:00Z"},
                              {"record", "gone-here", "2025-12-01T00:00:00Z"}};

  auto merged = merge(hosted_document(), e);
  ASSERT_TRUE(merged && *merged);
  const VaultData& d = (*merged)->data;
  EXPECT_EQ(d.drafts, device.drafts);
  EXPECT_EQ(d.login_history, device.login_history);
  EXPECT_EQ(d.apple_sync, device.apple_sync);
  EXPECT_EQ(d.server_sync, e.settings);
  EXPECT_TRUE(d.backup_settings.remote.pending);
  // Sections are merged from the portable copies, which carry no backup time.
  EXPECT_EQ(d.backup_settings.remote.last_backup_at, "");
  // Every other member comes from the remote document.
  EXPECT_TRUE(d.ios_autofill_enabled);
  EXPECT_EQ(d.updated_at, "2026-02-02T00:00:00Z");
  // Both sides' deletion markers, one per element, the latest.
  std::vector<SyncTombstone> markers = {{"category", "gone-there", "2026-01-02T00:00:00Z"},
                                        {"record", "gone-here", "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(d.sync_tombstones, markers);

  // Opens what would be uploaded. The document kept in memory still has the drafts, history and
  // token, while the encrypted copy must have none of them.
  const VaultData sealed = opened((*merged)->file);
  EXPECT_TRUE(sealed.drafts.empty());
  EXPECT_TRUE(sealed.login_history.empty());
  EXPECT_EQ(sealed.server_sync.device_sync_token, "");
  // Searches the raw bytes of the file, which covers its readable header. The encrypted part
  // cannot be searched this way, which is why the token is also checked in the opened document
  // above.
  EXPECT_EQ((*merged)->file_bytes.find("device-token-secret"), std::string::npos);
}

// Runs the whole path from edit to stamp to sealed merge. Here r1 gets a new username and r2 goes
// to the bin; a second later, on the other device, r1 gets a new password, r2 a new title and r3
// is purged. Only r1 is left as an active record: r2 is in the bin with its new title and r3 is
// gone.
TEST_F(ServerMergeTest, TwoDevicesEditingOneRecordBothSurvive) {
  const VaultData base = hosted_document();
  Exchange e;
  e.local.records[0].fields["username"] = "alice";
  e.local.recycle_bin.push_back(RecycleBinEntry{.id = "r2",
                                                .record = e.local.records[1],
                                                .deleted_at = "2026-01-05T00:00:00.5Z",
                                                .purge_at = "2026-02-04T00:00:00Z"});
  // Has to come after the entry above was built, because the entry copies the record from this
  // position.
  e.local.records.erase(e.local.records.begin() + 1);
  // Compares the edited document with the one it started from and records a stamp for what
  // differs. It must run after the edits; changes made later would carry no stamp of this device.
  stamp_vault_changes(base, e.local, "replica-a");

  // Gives the remote's stamps a later time than the local ones, so the order of the two saves is
  // defined.
  clock_.advance(std::chrono::seconds(1));
  e.remote.records[0].fields["password"] = "new-pass";
  e.remote.records[1].title = "Bank (renamed)";
  e.remote.records.pop_back();  // r3 purged there
  stamp_vault_changes(base, e.remote, "replica-b");

  auto merged = merge(base, e);
  ASSERT_TRUE(merged && *merged);
  const VaultData& d = (*merged)->data;
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.records[0].id, "r1");
  EXPECT_EQ(d.records[0].fields.at("username"), "alice");
  EXPECT_EQ(d.records[0].fields.at("password"), "new-pass");
  // Moved to the recycle bin here, renamed there: both.
  ASSERT_EQ(d.recycle_bin.size(), 1u);
  EXPECT_EQ(d.recycle_bin[0].id, "r2");
  EXPECT_EQ(d.recycle_bin[0].record.title, "Bank (renamed)");
  EXPECT_EQ(d.recycle_bin[0].deleted_at, "2026-01-05T00:00:00.5Z");
  // Both sides' stamps travel on.
  EXPECT_TRUE(
      d.sync_metadata.field_versions.contains("/record_entities/r1/record/fields/username"));
  EXPECT_TRUE(
      d.sync_metadata.field_versions.contains("/record_entities/r1/record/fields/password"));
  // The purge is expected in the metadata as a tombstone of its own, apart from the stamps of
  // surviving fields. r3 leaves no bin entry, so this is what remains of its deletion besides its
  // absence.
  EXPECT_TRUE(d.sync_metadata.tombstones.contains("/record_entities/r3"));
}

// The app lock and remote unlock settings travel with the vault: a merge
// decides them as a download would take them, never keeping this device's
// value over a later change made elsewhere.
TEST_F(ServerMergeTest, AppLockAndRemoteUnlockFollowTheLaterChange) {
  // The common ancestor of the table's rows. It is never stamped, so rows with both stamp flags
  // false merge documents without stamps, and there a side equal to the base gives way to the
  // changed one, or the document times decide.
  const VaultData base = hosted_document();
  const auto lock = [](VaultData& d, bool enabled, std::string hash) {
    d.app_lock = {enabled, std::move(hash)};
  };
  const auto unlock_url = [](VaultData& d, std::string url) {
    d.remote_unlock.enabled = true;
    d.remote_unlock.server_url = std::move(url);
  };
  // Each row edits the two sides through callbacks and states the expected lock, server address
  // and device name. The address defaults to empty, so a row about the lock alone also checks that
  // remote unlock was left as it was.
  struct Case {
    const char* name;
    std::function<void(VaultData&)> local, remote;
    bool stamp_local, stamp_remote;
    AppLockSettings want_lock;
    std::string want_url;
    std::string want_device_name = "";
  } cases[] = {
      {"changed elsewhere",
       [](VaultData&) {},
       [&](VaultData& d) { lock(d, true, "there"); },
       true,
       true,
       {true, "there"},
       ""},
      {"changed elsewhere, never stamped",
       [](VaultData&) {},
       [&](VaultData& d) { lock(d, true, "there"); },
       false,
       false,
       {true, "there"},
       ""},
      {"changed here",
       [&](VaultData& d) { lock(d, true, "here"); },
       [](VaultData& d) { d.records[1].title = "Bank (renamed)"; },
       true,
       true,
       {true, "here"},
       ""},
      {"both changed: the later stamp",
       [&](VaultData& d) { lock(d, true, "here"); },
       [&](VaultData& d) { lock(d, true, "there"); },
       true,
       true,
       {true, "there"},
       ""},
      {"different members of one setting both kept",
       [&](VaultData& d) { unlock_url(d, "https://here.example"); },
       [&](VaultData& d) { d.remote_unlock.device_name = "mac-there"; },
       true,
       true,
       {},
       "https://here.example",
       "mac-there"},
      {"both changed, never stamped: the newer document",
       [&](VaultData& d) {
         // With no stamps and a change on both sides, the document's updated_at decides. March
         // here against February there keeps "here", although the remote edit runs a second later
         // on the test clock.
         lock(d, true, "here");
         d.updated_at = "2026-03-03T00:00:00Z";
       },
       [&](VaultData& d) {
         lock(d, true, "there");
         d.updated_at = "2026-02-02T00:00:00Z";
       },
       false,
       false,
       {true, "here"},
       ""},
      {"both changed, never stamped: the newer remote document",
       [&](VaultData& d) {
         // The same rule in the other direction: the remote document is the newer one, so its
         // address replaces the one set here.
         unlock_url(d, "https://here.example");
         d.updated_at = "2026-02-02T00:00:00Z";
       },
       [&](VaultData& d) {
         unlock_url(d, "https://there.example");
         d.updated_at = "2026-03-03T00:00:00Z";
       },
       false,
       false,
       {},
       "https://there.example"},
      {"remote unlock switched on elsewhere",
       [](VaultData&) {},
       [&](VaultData& d) { unlock_url(d, "https://there.example"); },
       true,
       true,
       {},
       "https://there.example"},
  };
  for (const Case& c : cases) {
    Exchange e;
    c.local(e.local);
    // Stamping comes before the clock moves on, and the remote is edited and stamped after it. In
    // the row where both devices set the lock, the remote therefore has the later stamp and
    // "there" is expected.
    if (c.stamp_local) stamp_vault_changes(base, e.local, "replica-a");
    clock_.advance(std::chrono::seconds(1));
    c.remote(e.remote);
    if (c.stamp_remote) stamp_vault_changes(base, e.remote, "replica-b");
    // The device holds the local side's settings, as it would in use. A merge that kept the
    // device's own lock would return an empty one in the first row instead of "there", and so
    // fail.
    e.device = e.local;
    auto merged = merge(base, e);
    ASSERT_TRUE(merged && *merged) << c.name;
    const VaultData& d = (*merged)->data;
    EXPECT_EQ(d.app_lock, c.want_lock) << c.name;
    EXPECT_EQ(d.remote_unlock.server_url, c.want_url) << c.name;
    EXPECT_EQ(d.remote_unlock.device_name, c.want_device_name) << c.name;
    // The sealed file is checked as well as the returned document, since the setting has to reach
    // the other devices through the upload.
    EXPECT_EQ(opened((*merged)->file).app_lock, c.want_lock) << c.name;
  }
}

// The current remote copy was made from a file that never had this device's
// last synchronised change (it does not descend from the base): this
// device's side equals the base, and the stamps it holds decide.
TEST_F(ServerMergeTest, ARemoteCopyThatMissedThisDevicesChangeKeepsIt) {
  // The state before this device's change. Both the base and the remote copy start from it, so the
  // remote is a sibling of the base and not its descendant.
  const VaultData before = hosted_document();
  VaultData base = before;
  base.records[0].fields["password"] = "changed-here";
  base.categories.at(0).name = "Renamed here";
  stamp_vault_changes(before, base, "replica-a");
  clock_.advance(std::chrono::seconds(1));
  Exchange e;
  // Local equals the base, so comparing values alone would make the remote look like the one side
  // that changed, and its old password would be taken. The stamp that replica-a left in the base
  // is what keeps "changed-here".
  e.local = base;
  e.device = base;
  e.remote = before;
  e.remote.records[1].title = "Bank (renamed)";
  // The same record is changed on both sides in different members: the password here, the title
  // there. Both must be in the result, so the decision has to be made for each member and not for
  // the record.
  e.remote.records[0].title = "Mail (renamed)";
  e.remote.categories.at(1).name = "Renamed there";
  stamp_vault_changes(before, e.remote, "replica-b");

  auto merged = merge(base, e);
  ASSERT_TRUE(merged && *merged);
  const VaultData& d = (*merged)->data;
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].fields.at("password"), "changed-here");
  EXPECT_EQ(d.records[0].title, "Mail (renamed)");
  EXPECT_EQ(d.records[1].title, "Bank (renamed)");
  // Finds a category by the id it had at that position originally, because a list merged element
  // by element can come out in another order. The placeholder for a missing id makes a lost
  // category show up as a failed comparison.
  const auto category = [&](const VaultData& in, std::size_t at) {
    const std::string& id = before.categories.at(at).id;
    for (const Category& c : in.categories) {
      if (c.id == id) return c.name;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(category(d, 0), "Renamed here");
  EXPECT_EQ(category(d, 1), "Renamed there");
  // Repeats the merge on the documents alone and compares the whole result with the reference,
  // which also covers members the checks above do not look at.
  auto documents = merge_sync_documents(base, e.local, e.remote, false);
  ASSERT_TRUE(documents && *documents);
  EXPECT_EQ(static_cast<const VaultData&>(**documents),
            *plain_document_merge(base, e.local, e.remote));
}

// Merged by the document merge alone, both ways round; the merge must not
// depend on which device runs it.
std::vector<VaultData> merged_both_ways(const VaultData& base, const VaultData& a,
                                        const VaultData& b) {
  // Holds one result for each direction. The function does not compare the two; callers loop over
  // them and apply the same expectations to both. A merge that fails is reported and left out, so
  // the list can be shorter than two and the caller's loop then runs less often.
  std::vector<VaultData> results;
  for (const bool a_local : {true, false}) {
    auto merged = merge_sync_documents(base, a_local ? a : b, a_local ? b : a, false);
    EXPECT_TRUE(merged && *merged);
    if (merged && *merged) results.push_back(std::move(**merged));
  }
  return results;
}

// A category no record is filed in, other than the default one.
std::string unused_category(const VaultData& d) {
  // The default category is excluded because it is where records of a deleted category are sent,
  // so a test that deletes a category must not pick that one.
  const std::string fallback = legacy_record_targets(d).other_category_id;
  for (const Category& c : d.categories) {
    if (c.id != fallback && std::none_of(d.records.begin(), d.records.end(),
                                         [&](const Record& r) { return r.category_id == c.id; })) {
      return c.id;
    }
  }
  // Reached if the document's categories are all in use or the default one. The empty id returned
  // afterwards matches nothing sensible, but the test has already been marked as failed.
  ADD_FAILURE() << "no unused category";
  return {};
}

// Looks in the active records only, so a record in the recycle bin gives null. The pointer refers
// into the document passed in and is good as long as that document lives and its record list is
// unchanged.
const Record* record_with_id(const VaultData& d, std::string_view id) {
  for (const Record& r : d.records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// No merge base (config/ lost, or a copied vault's first exchange): a
// deletion stamped after the other side's last change of the item wins; a
// change made after the deletion keeps it. The shared document was never
// stamped, as the first file of a vault is not.
TEST_F(ServerMergeTest, DeletionsInAMergeWithoutBase) {
  // Not stamped, so in the first case the keeping side has no stamps whatever, and the deletion's
  // stamp stands against nothing newer. In the second case the edit is stamped a second after the
  // deletion and outranks it.
  const VaultData shared = hosted_document();
  const std::string unused = unused_category(shared);
  struct Case {
    const char* name;
    bool edited_after;  // the other device changes the items after the deletion
  };
  for (const Case& c : {Case{"deleted last", false}, Case{"changed after deletion", true}}) {
    clock_.advance(std::chrono::seconds(1));
    VaultData deleting = shared;
    std::erase_if(deleting.records, [](const Record& r) { return r.id == "r2"; });
    std::erase_if(deleting.categories, [&](const Category& x) { return x.id == unused; });
    stamp_vault_changes(shared, deleting, "replica-a");
    VaultData keeping = shared;
    // Without this block `keeping` is the untouched shared document. The edit changes the very
    // record and category that the other device deleted, so that the later change has something to
    // hold on to.
    if (c.edited_after) {
      clock_.advance(std::chrono::seconds(1));
      keeping.records[1].fields["password"] = "after";
      for (Category& x : keeping.categories) {
        if (x.id == unused) x.name = "kept";
      }
      stamp_vault_changes(shared, keeping, "replica-b");
    }
    for (const VaultData& d : merged_both_ways(VaultData{}, deleting, keeping)) {
      // Presence has to equal `edited_after`: false means the deletion won, true that the later
      // edit did. The deleted category is held to the same rule just below.
      EXPECT_EQ(record_with_id(d, "r2") != nullptr, c.edited_after) << c.name;
      EXPECT_EQ(std::any_of(d.categories.begin(), d.categories.end(),
                            [&](const Category& x) { return x.id == unused; }),
                c.edited_after)
          << c.name;
      // Without a base a record could be mistaken for an addition or a deletion. r1 is on both
      // sides and must come through in either case.
      EXPECT_NE(record_with_id(d, "r1"), nullptr) << c.name;
    }
  }
}

// Tags are a set: what either side added stays; a removal stays where the
// base shows the tag was there.
TEST_F(ServerMergeTest, TagsMergeAsASet) {
  using Tags = std::vector<std::string>;
  // `base` is what both edits are stamped against, even in rows where the merge itself gets an
  // empty document in its place. With base {x}, one side {} and the other {x, b}, the expected set
  // is {b}: x was removed and b added.
  struct Case {
    const char* name;
    bool with_base;
    Tags base, a, b, want;
  };
  const Case cases[] = {
      {"both add", true, {"x"}, {"x", "a"}, {"x", "b"}, {"a", "b", "x"}},
      {"one removes, other adds", true, {"x"}, {}, {"x", "b"}, {"b"}},
      {"both add, no base", false, {"x"}, {"x", "a"}, {"x", "b"}, {"a", "b", "x"}},
      {"removed without base while the other adds", false, {"x"}, {"a"}, {"x", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    VaultData base = hosted_document();
    base.records[0].tags = c.base;
    clock_.advance(std::chrono::seconds(1));
    VaultData a = base;
    a.records[0].tags = c.a;
    stamp_vault_changes(base, a, "replica-a");
    clock_.advance(std::chrono::seconds(1));
    VaultData b = base;
    b.records[0].tags = c.b;
    stamp_vault_changes(base, b, "replica-b");
    // Passing an empty document stands for a lost base. In the last row x still has to disappear,
    // and since no base shows that it was there, the stamp of the removal must carry that
    // knowledge.
    for (const VaultData& d : merged_both_ways(c.with_base ? base : VaultData{}, a, b)) {
      Tags tags = record_with_id(d, "r1")->tags;
      // Sorted before comparing because the test is about which tags survive, not about their
      // order.
      std::sort(tags.begin(), tags.end());
      EXPECT_EQ(tags, c.want) << c.name;
    }
  }
}

// A tag removed stays removed unless a later change of that tag adds it
// again, whether the merge has a base, none, or one older than both sides.
TEST_F(ServerMergeTest, ATagRemovalIsAChangeLikeAnyOther) {
  using Tags = std::vector<std::string>;
  const auto tags_of = [](VaultData& d) -> Tags& { return d.records[0].tags; };
  // Advances the clock before it stamps, so two calls never share a time. The order of these calls
  // inside a case is the order of the changes.
  const auto save = [&](const VaultData& before, VaultData& after, const char* replica) {
    clock_.advance(std::chrono::seconds(1));
    stamp_vault_changes(before, after, replica);
  };
  // Makes a new save on top of a document and returns it, leaving the argument unchanged. Nesting
  // two calls gives two saves by one device, for example a removal and a second later the tag's
  // return.
  const auto with = [&](const VaultData& d, const char* replica, Tags tags) {
    VaultData next = d;
    tags_of(next) = std::move(tags);
    save(d, next, replica);
    return next;
  };
  // The tag x is stamped as added here, so the removals and additions in the cases have an earlier
  // stamp of the same tag to be compared with.
  VaultData origin = hosted_document();
  tags_of(origin) = {"x"};
  stamp_vault_changes(VaultData{}, origin, "replica-a");
  // The sides are built by a function instead of being stored, so a case's saves happen one after
  // another when it runs. The calls inside it therefore settle which change is later.
  struct Case {
    const char* name;
    // The merge's base (empty: none) and the two sides.
    std::function<std::array<VaultData, 3>()> sides;
    Tags want;
  };
  const Case cases[] = {
      {"one computer alone: its removal against its own older copy",
       [&] {
         // With no base, the removal meets an older copy by the same device that still has x. The
         // copy must not be taken for an addition, so nothing remains.
         return std::array{VaultData{}, with(origin, "replica-a", {}), origin};
       },
       {}},
      {"an upload whose answer was lost, then a removal",
       [&] {
         // The service already has y, but the base does not, because the answer to the upload
         // never arrived. By values alone y would look like an addition from the other side; the
         // later stamp of its removal keeps it out and leaves {x}.
         const VaultData uploaded = with(origin, "replica-a", {"x", "y"});
         return std::array{origin, with(uploaded, "replica-a", {"x"}), uploaded};
       },
       {"x"}},
      {"removed here, removed and added again there later",
       [&] {
         // Three saves a second apart: x is removed here, then removed there, then added again
         // there. The last one decides, so x is back. The next case makes the saves in the other
         // order and expects x to be gone.
         const VaultData here = with(origin, "replica-a", {});
         const VaultData there = with(with(origin, "replica-b", {}), "replica-b", {"x"});
         return std::array{VaultData{}, here, there};
       },
       {"x"}},
      {"removed and added again there, removed here later",
       [&] {
         const VaultData there = with(with(origin, "replica-b", {}), "replica-b", {"x"});
         const VaultData here = with(origin, "replica-a", {});
         return std::array{VaultData{}, here, there};
       },
       {}},
      {"removed here, another tag added there, with the base",
       [&] {
         // The elements of a braced list are evaluated from left to right, so the removal of x
         // comes before the save that adds z. The later save still lists x, but it did not change
         // x, and so cannot bring it back.
         const VaultData here = with(origin, "replica-a", {});
         return std::array{origin, here, with(origin, "replica-b", {"x", "z"})};
       },
       {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [base, a, b] = c.sides();
    for (const VaultData& d : merged_both_ways(base, a, b)) {
      Tags tags = record_with_id(d, "r1")->tags;
      std::sort(tags.begin(), tags.end());
      EXPECT_EQ(tags, c.want);
    }
  }
}

// A history version chosen on one device replaces the tags on another that
// held them, even where that device changed the record's tags since.
TEST_F(ServerMergeTest, ARestoredVersionsMissingTagStaysMissing) {
  // Builds a chain of saves a second apart: {x}, then {x, y}, then {x, y, z} on the other device.
  // The restoring device has seen y but not z. Going back to {x} is therefore a decision against
  // y, and z was unknown to it, which gives {x, z}.
  VaultData version = hosted_document();
  version.records[0].tags = {"x"};
  stamp_vault_changes(VaultData{}, version, "replica-a");
  clock_.advance(std::chrono::seconds(1));
  VaultData current = version;
  current.records[0].tags = {"x", "y"};
  stamp_vault_changes(version, current, "replica-b");
  clock_.advance(std::chrono::seconds(1));
  VaultData other = current;
  other.records[0].tags = {"x", "y", "z"};
  stamp_vault_changes(current, other, "replica-b");
  clock_.advance(std::chrono::seconds(1));
  VaultData restored = version;
  // Takes the document being replaced and the version being put back. What the first has and the
  // second lacks is treated as removed by the restore; comparing with anything newer than
  // `current` would condemn z too.
  stamp_restored_version(current, restored, "replica-a");
  const VaultData none;
  // Loops over pointers so the documents are not copied, and so the failure message can tell by
  // address which of the two bases was in use.
  for (const VaultData* base : std::initializer_list<const VaultData*>{&current, &none}) {
    for (const VaultData& d : merged_both_ways(*base, other, restored)) {
      std::vector<std::string> tags = record_with_id(d, "r1")->tags;
      std::sort(tags.begin(), tags.end());
      EXPECT_EQ(tags, (std::vector<std::string>{"x", "z"}))
          << (base == &none ? "no base" : "with base");
    }
  }
}

// A version restored on one device after another device added a field to
// the record: the restore decides what the restoring device held, so the
// field goes only when that device had seen it; an addition it never saw is
// concurrent with the restore and stays.
TEST_F(ServerMergeTest, ARestoreKeepsAnAdditionItNeverSaw) {
  // The version to be restored. The other device then adds a field to r1, and the two cases differ
  // only in whether the restoring device held that addition when it went back.
  VaultData version = hosted_document();
  stamp_vault_changes(VaultData{}, version, "replica-0");
  clock_.advance(std::chrono::seconds(1));
  VaultData other = version;
  other.records[0].fields["added"] = "on b";
  stamp_vault_changes(version, other, "replica-b");
  clock_.advance(std::chrono::seconds(1));
  struct Case {
    const char* name;
    // A reference to one of the documents above, which outlive the table.
    const VaultData& replaced;  // what the restoring device held before
    bool kept;
  };
  const Case cases[] = {
      {"never seen by the restoring device", version, true},
      {"seen by the restoring device", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData restored = version;
    // Both cases put back the same version at the same clock time. Only the first argument
    // differs: with `version` nothing is given up and "added" stays, with `other` the restore
    // gives up "added" and the field goes.
    stamp_restored_version(c.replaced, restored, "replica-a");
    const VaultData none;
    for (const VaultData* base : std::initializer_list<const VaultData*>{&version, &none}) {
      for (const VaultData& d : merged_both_ways(*base, other, restored)) {
        const auto& fields = record_with_id(d, "r1")->fields;
        EXPECT_EQ(fields.contains("added"), c.kept) << (base == &none ? "no base" : "with base");
      }
    }
  }
}

// A restored version met a change it never saw, and one side won; a copy
// merged from that result and a third device's copy of the change, met
// again with the change, keeps what it holds: no stamp of the side that
// lost stays behind over the winning value.
TEST_F(ServerMergeTest, AValueARestoreDecidedStaysDecidedWhenMetAgain) {
  // The merges that follow have no base, so the stamps carried by the documents are all there is
  // to decide by.
  VaultData version = hosted_document();
  stamp_vault_changes(VaultData{}, version, "replica-0");
  clock_.advance(std::chrono::seconds(1));
  VaultData changed = version;
  changed.records[0].title = "changed on c";
  stamp_vault_changes(version, changed, "replica-c");
  clock_.advance(std::chrono::seconds(1));
  VaultData restored = version;
  // The version put back equals what the device held, so the restore changes no value. It still
  // counts as a decision of this device, and it meets a title changed on another one.
  stamp_restored_version(version, restored, "replica-a");
  const VaultData none;
  // The result of this first meeting is then merged with the other device's copy, and that result
  // is met with the changed copy once more. Stamps from the losing side left in the metadata would
  // show up as a title that flips on one of these steps.
  auto on_a = merge_sync_documents(none, restored, changed, false);
  ASSERT_TRUE(on_a && *on_a);
  auto on_b = merge_sync_documents(none, changed, **on_a, false);
  ASSERT_TRUE(on_b && *on_b);
  // The test does not say which title has to win. It requires the choice made first to be repeated
  // at each later meeting, in both directions.
  const std::string decided = record_with_id(**on_b, "r1")->title;
  EXPECT_EQ(decided, record_with_id(**on_a, "r1")->title);
  for (const VaultData& d : merged_both_ways(none, **on_b, changed)) {
    EXPECT_EQ(record_with_id(d, "r1")->title, decided);
  }
}

// A reminder deleted on one device and changed on the other: the later of
// the two decides, and the record lists the reminder exactly when it lives.
TEST_F(ServerMergeTest, ARemindersRecordListsItExactlyWhenItLives) {
  // The link between a reminder and its record is kept twice: the reminder names the record, and
  // the record lists the reminder's id and sets a flag. The base has both halves in place, and the
  // merge must return them in agreement.
  VaultData base = hosted_document();
  Reminder reminder = Reminder::make_default();
  reminder.id = "m1";
  reminder.record_id = "r1";
  reminder.remind_at = "2026-04-01T09:00:00Z";
  base.reminders = {reminder};
  base.records[0].reminder_ids = {"m1"};
  base.records[0].reminder_enabled = true;
  stamp_vault_changes(VaultData{}, base, "replica-0");
  // Removes the reminder and clears both halves of the link on the record, so the deletion also
  // changes the record itself.
  const auto deleted = [&] {
    VaultData d = base;
    d.reminders.clear();
    d.records[0].reminder_ids.clear();
    d.records[0].reminder_enabled = false;
    clock_.advance(std::chrono::seconds(1));
    stamp_vault_changes(base, d, "replica-a");
    return d;
  };
  // Touches the reminder alone. If this change is the later one, the record's emptied list is the
  // only stamped change of the record, yet the id and the flag have to come back along with the
  // reminder.
  const auto changed = [&] {
    VaultData d = base;
    d.reminders[0].remind_at = "2026-05-01T09:00:00Z";
    clock_.advance(std::chrono::seconds(1));
    stamp_vault_changes(base, d, "replica-b");
    return d;
  };
  for (const bool change_later : {true, false}) {
    SCOPED_TRACE(change_later ? "changed after the deletion" : "deleted after the change");
    // Both helpers advance the clock and then stamp, so whichever is called first gets the earlier
    // stamp. The order of these two calls is what the loop varies.
    VaultData first = change_later ? deleted() : changed();
    VaultData second = change_later ? changed() : deleted();
    const VaultData none;
    for (const VaultData* merge_base : std::initializer_list<const VaultData*>{&base, &none}) {
      for (const VaultData& d : merged_both_ways(*merge_base, first, second)) {
        const Record* r = record_with_id(d, "r1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(d.reminders.size(), change_later ? 1u : 0u);
        EXPECT_EQ(r->reminder_ids,
                  change_later ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
        EXPECT_EQ(r->reminder_enabled, change_later);
        if (change_later && !d.reminders.empty()) {
          EXPECT_EQ(d.reminders[0].remind_at, "2026-05-01T09:00:00Z");
        }
      }
    }
  }
}

// Moves record `id` into the bin with its reminders, or back, as the
// commands do.
void bin_with_reminders(VaultData& d, std::string_view id) {
  // The record must be in the active list, as the result of the search is used unchecked.
  const auto at =
      std::find_if(d.records.begin(), d.records.end(), [&](const Record& r) { return r.id == id; });
  // Copies the record with its list of reminder ids before the original is erased. The fixed times
  // make entries built on two devices equal, so a merge of them turns on the reminders and not on
  // the dates.
  RecycleBinEntry entry{.id = at->id,
                        .record = *at,
                        .deleted_at = "2026-01-05T00:00:00.5Z",
                        .purge_at = "2026-02-04T00:00:00Z"};
  // Takes the record's reminders out of the vault's list and into the entry in one pass, keeping
  // their order. The record id is compared before the reminder is moved from.
  std::erase_if(d.reminders, [&](Reminder& m) {
    if (m.record_id != id) return false;
    entry.reminders.push_back(std::move(m));
    return true;
  });
  d.records.erase(at);
  d.recycle_bin.push_back(std::move(entry));
}
// The inverse, with one difference: the record comes back at the end of the list and not in its
// old place, so r1 of three records moves from index 0 to index 2. The entry must exist, and is
// erased last because it is copied from first.
void restore_with_reminders(VaultData& d, std::string_view id) {
  const auto at = std::find_if(d.recycle_bin.begin(), d.recycle_bin.end(),
                               [&](const RecycleBinEntry& e) { return e.id == id; });
  d.records.push_back(at->record);
  d.reminders.insert(d.reminders.end(), at->reminders.begin(), at->reminders.end());
  d.recycle_bin.erase(at);
}
// Adds a reminder for r1 and lists it on that record. If r1 is not an active record, the loop
// finds nothing and the reminder is in the vault's list without a record there; a later test
// relies on that.
void add_reminder(VaultData& d, std::string id) {
  Reminder m = Reminder::make_default();
  m.id = id;
  m.record_id = "r1";
  d.reminders.push_back(m);
  for (Record& r : d.records) {
    if (r.id != "r1") continue;
    r.reminder_ids.push_back(std::move(id));
    r.reminder_enabled = true;
  }
}

// A reminder added on one device while the other moved its record into
// the bin, or into the bin and out again, stays with the record: in the
// bin entry, or back in the vault's list, listed by the record either way.
TEST_F(ServerMergeTest, AReminderFollowsItsRecordIntoTheBinAndOut) {
  // Both devices move r1 into the bin, but only this one adds m2 first. Taking either entry whole
  // would lose m2 or depend on which side is newer, so the entries' reminders have to be merged
  // too.
  VaultData base = hosted_document();
  add_reminder(base, "m1");
  stamp_vault_changes(VaultData{}, base, "replica-0");
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "binned and restored there" : "binned there");
    clock_.advance(std::chrono::seconds(1));
    VaultData here = base;
    add_reminder(here, "m2");
    bin_with_reminders(here, "r1");
    stamp_vault_changes(base, here, "replica-a");
    clock_.advance(std::chrono::seconds(1));
    VaultData there = base;
    bin_with_reminders(there, "r1");
    if (restored) {
      // The move into the bin and the restore are two saves a second apart, and each is stamped
      // against the state just before it. Stamped against the base alone, the round trip would
      // look almost like no change.
      VaultData binned_there = there;
      stamp_vault_changes(base, binned_there, "replica-b");
      clock_.advance(std::chrono::seconds(1));
      restore_with_reminders(there, "r1");
      stamp_vault_changes(binned_there, there, "replica-b");
    } else {
      stamp_vault_changes(base, there, "replica-b");
    }
    for (const VaultData& d : merged_both_ways(base, here, there)) {
      const std::vector<std::string> both = {"m1", "m2"};
      std::vector<std::string> held, listed;
      // The restored record is the later state, so the reminders are looked for in the vault's
      // list. Otherwise they must be in the bin entry and the vault's list must be empty, as a
      // reminder is held in one place.
      if (restored) {
        ASSERT_NE(record_with_id(d, "r1"), nullptr);
        for (const Reminder& m : d.reminders) held.push_back(m.id);
        listed = record_with_id(d, "r1")->reminder_ids;
      } else {
        ASSERT_EQ(d.recycle_bin.size(), 1u);
        EXPECT_TRUE(d.reminders.empty());
        for (const Reminder& m : d.recycle_bin[0].reminders) held.push_back(m.id);
        listed = d.recycle_bin[0].record.reminder_ids;
      }
      std::sort(held.begin(), held.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(held, both);
      EXPECT_EQ(listed, both);
    }
  }
}

// A reminder deleted on one device while the other moved its record into
// the bin, or into the bin and out again, without seeing the deletion: a
// move is no change of the reminder, so the deletion holds wherever the
// reminder is held, before or after the bin, with a base or without.
TEST_F(ServerMergeTest, AReminderDeletionHoldsInTheBinAndAfterARestore) {
  // One record with one reminder. One device deletes the reminder while the other moves the
  // record, taking along a copy of the reminder it still has.
  VaultData base = hosted_document();
  add_reminder(base, "m1");
  stamp_vault_changes(VaultData{}, base, "replica-0");
  const auto deleted = [&] {
    clock_.advance(std::chrono::seconds(1));
    VaultData d = base;
    d.reminders.clear();
    d.records[0].reminder_ids.clear();
    d.records[0].reminder_enabled = false;
    stamp_vault_changes(base, d, "replica-a");
    return d;
  };
  // Returns the document after one save or after two. Neither changes the contents of the
  // reminder, so neither may count as a change newer than its deletion, even when it is saved
  // later.
  const auto moved = [&](bool restored) {
    clock_.advance(std::chrono::seconds(1));
    VaultData binned = base;
    bin_with_reminders(binned, "r1");
    stamp_vault_changes(base, binned, "replica-b");
    if (!restored) return binned;
    clock_.advance(std::chrono::seconds(1));
    VaultData back = binned;
    restore_with_reminders(back, "r1");
    stamp_vault_changes(binned, back, "replica-b");
    return back;
  };
  // `deleted_first` sets the order of the two helpers, each of which advances the clock. The
  // expected result is the same for all four rows, which is the point: the order of deletion and
  // move must not matter.
  struct Case {
    const char* name;
    bool restored;
    bool deleted_first;
  };
  const Case cases[] = {
      {"deleted, then binned elsewhere", false, true},
      {"binned, then deleted elsewhere", false, false},
      {"deleted, then binned and restored elsewhere", true, true},
      {"binned and restored, then deleted elsewhere", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData deleting, moving;
    if (c.deleted_first) {
      deleting = deleted();
      moving = moved(c.restored);
    } else {
      moving = moved(c.restored);
      deleting = deleted();
    }
    const VaultData none;
    for (const VaultData* merge_base : std::initializer_list<const VaultData*>{&base, &none}) {
      SCOPED_TRACE(merge_base == &none ? "no base" : "with base");
      for (VaultData& d : merged_both_ways(*merge_base, deleting, moving)) {
        EXPECT_TRUE(d.reminders.empty());
        if (!c.restored) {
          ASSERT_EQ(d.recycle_bin.size(), 1u);
          EXPECT_TRUE(d.recycle_bin[0].reminders.empty());
          EXPECT_TRUE(d.recycle_bin[0].record.reminder_ids.empty());
          // Restored from the merged bin, it comes back without it.
          VaultData restored = d;
          // An entry that looked empty could still lead to a reminder through the restore. Taking
          // the record back out of the merged bin checks that nothing returns.
          restore_with_reminders(restored, "r1");
          EXPECT_TRUE(restored.reminders.empty());
          continue;
        }
        ASSERT_NE(record_with_id(d, "r1"), nullptr);
        // Both halves of the link on the record are checked, since the moving device's record
        // still listed the reminder when it was saved.
        EXPECT_TRUE(record_with_id(d, "r1")->reminder_ids.empty());
        EXPECT_FALSE(record_with_id(d, "r1")->reminder_enabled);
      }
    }
  }
}

// A reminder of the vault's list naming a binned record takes the place of
// its copy in the bin entry, where that copy stood: an entry whose order
// moved would differ from the copy every computer merged, and each pass
// would publish it again.
TEST_F(ServerMergeTest, AReminderTiedIntoTheBinKeepsItsCopysPlace) {
  VaultData d = hosted_document();
  // An order that is not sorted, so a result that had been sorted by id would be noticed.
  for (const char* id : {"m3", "m1", "m2"}) add_reminder(d, id);
  bin_with_reminders(d, "r1");
  // Copies m1, the middle entry, changes its time and puts the copy in the vault's list. The same
  // id is now held twice, and the changed copy has to replace the one in the bin at index 1.
  Reminder moved = d.recycle_bin[0].reminders[1];
  moved.remind_at = "2026-09-01T09:00:00Z";
  d.reminders.push_back(moved);
  add_reminder(d, "m4");  // names r1, which only the bin holds
  // m4 has no copy in the entry, so it is appended. The expected order is m3, m1, m2, m4, the list
  // on the binned record matches it, and the vault's own list is left empty.
  tie_reminders_to_records(d);
  EXPECT_TRUE(d.reminders.empty());
  std::vector<std::string> order;
  for (const Reminder& m : d.recycle_bin[0].reminders) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"m3", "m1", "m2", "m4"}));
  EXPECT_EQ(d.recycle_bin[0].reminders[1].remind_at, "2026-09-01T09:00:00Z");
  EXPECT_EQ(d.recycle_bin[0].record.reminder_ids, order);
}

// Builds an entry with fixed times and no reminders, so two devices that bin the same record make
// equal entries.
RecycleBinEntry binned(const Record& r) {
  return RecycleBinEntry{.id = r.id,
                         .record = r,
                         .deleted_at = "2026-01-05T00:00:00.5Z",
                         .purge_at = "2026-02-04T00:00:00Z"};
}

// Moves record `id` between the record list and the recycle bin.
void bin_record(VaultData& d, std::string_view id) {
  // Unlike the helper that takes reminders along, this one leaves them in the vault's list. The
  // record must be active; it is copied into the entry before it is erased.
  const auto at =
      std::find_if(d.records.begin(), d.records.end(), [&](const Record& r) { return r.id == id; });
  d.recycle_bin.push_back(binned(*at));
  d.records.erase(at);
}
void restore_record(VaultData& d, std::string_view id) {
  const auto at = std::find_if(d.recycle_bin.begin(), d.recycle_bin.end(),
                               [&](const RecycleBinEntry& e) { return e.id == id; });
  // Appended at the end, so restoring changes the positions of the records; tests that index
  // afterwards have to allow for it.
  d.records.push_back(at->record);
  d.recycle_bin.erase(at);
}

// Three devices change one vault from one base and exchange with the
// service one after another, never having synced before: every order
// gives the same vault. Tags removed and added again, a reminder deleted
// and changed later, a record binned while edited, another purged while
// edited later.
TEST_F(ServerMergeTest, ThreeDevicesReachOneVaultInEveryOrder) {
  // Worked through by time: A removes x, deletes m1 and renames r2. B adds z, removes y, bins r2
  // and purges r3. C removes x, adds it again, changes m1 and edits r3. The later changes decide,
  // so the tags are {x, z}, m1 and r3 live on, and r2 is in the bin under A's title.
  VaultData base = hosted_document();
  base.records[0].tags = {"x", "y"};
  add_reminder(base, "m1");
  stamp_vault_changes(VaultData{}, base, "replica-0");
  // Makes one save: advance the clock, copy, edit, stamp against the copy's origin. The calls
  // below are therefore in time order as written.
  const auto change = [&](const VaultData& from, const char* replica, auto&& body) {
    clock_.advance(std::chrono::seconds(1));
    VaultData next = from;
    body(next);
    stamp_vault_changes(from, next, replica);
    return next;
  };
  const auto record = [](VaultData& d, std::string_view id) -> Record& {
    return *std::find_if(d.records.begin(), d.records.end(),
                         [&](const Record& r) { return r.id == id; });
  };
  // In time order: A first, then B, then C.
  const VaultData a = change(base, "replica-a", [&](VaultData& d) {
    std::erase(record(d, "r1").tags, "x");
    d.reminders.clear();
    record(d, "r1").reminder_ids.clear();
    record(d, "r1").reminder_enabled = false;
    record(d, "r2").title = "Bank (a)";
  });
  const VaultData b = change(base, "replica-b", [&](VaultData& d) {
    record(d, "r1").tags.push_back("z");
    std::erase(record(d, "r1").tags, "y");
    bin_record(d, "r2");
    std::erase_if(d.records, [](const Record& r) { return r.id == "r3"; });
  });
  // C's removal of x is a save of its own, so that adding it again is a separate and later change.
  // Done in one save, the two would cancel and leave no stamp for x.
  const VaultData c_removed =
      change(base, "replica-c", [&](VaultData& d) { std::erase(record(d, "r1").tags, "x"); });
  const VaultData c = change(c_removed, "replica-c", [&](VaultData& d) {
    record(d, "r1").tags.push_back("x");
    d.reminders[0].remind_at = "2026-07-01T09:00:00Z";
    record(d, "r3").fields["password"] = "after the purge";
  });

  std::vector<std::string> results;
  std::array<const VaultData*, 3> order = {&a, &b, &c};
  // The loop below steps to the next larger arrangement until there is none, so it has to start
  // from the sorted one to visit all six orders of three devices. The count is checked after the
  // loop.
  std::sort(order.begin(), order.end());
  do {
    // Stands for the copy held by the service. The first device's document becomes that copy; each
    // one after it merges its own document with the copy and replaces it. The base remains the
    // common start, since none of them has exchanged before.
    std::optional<VaultData> service;
    for (const VaultData* device : order) {
      if (!service) {
        service = *device;
        continue;
      }
      auto merged = merge_sync_documents(base, *device, *service, false);
      ASSERT_TRUE(merged && *merged);
      service = std::move(**merged);
    }
    VaultData& d = *service;
    std::vector<std::string> tags = record(d, "r1").tags;
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"x", "z"}));
    ASSERT_EQ(d.reminders.size(), 1u);
    EXPECT_EQ(d.reminders[0].remind_at, "2026-07-01T09:00:00Z");
    EXPECT_EQ(record(d, "r1").reminder_ids, std::vector<std::string>{"m1"});
    ASSERT_EQ(d.recycle_bin.size(), 1u);
    EXPECT_EQ(d.recycle_bin[0].record.title, "Bank (a)");
    EXPECT_EQ(record(d, "r3").fields.at("password"), "after the purge");
    // The metadata is dropped before the comparison, because the test asks for the same contents
    // and not for the same stamps. The rest is compared as text, so the order of the lists has to
    // agree as well.
    d.sync_metadata = SyncMetadata{};
    std::string text;
    portable_vault_data(d).write_json(text);
    results.push_back(std::move(text));
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(results.size(), 6u);
  for (const std::string& result : results) EXPECT_EQ(result, results.front());
}

// Where the stamp of r2's PIN is kept in the metadata. The tests using it must therefore edit r2,
// whichever index it has at that moment.
constexpr std::string_view kPinPath = "/record_entities/r2/record/fields/custom_pin";

// Both devices restore the same record: the restores are equal in content,
// the later one with newer stamps. This device's PIN change of another
// record meets a remote record list equal to its base, and survives.
TEST_F(ServerMergeTest, ASecondRestoreKeepsAnotherRecordsEdit) {
  // Builds the situation in steps: r1 is binned, B restores it and then edits r2, and A restores
  // r1 from the same binned state a moment later. The times differ with each save, so A's restore
  // is newer than B's edit.
  VaultData shared = hosted_document();
  VaultData in_bin = shared;
  bin_record(in_bin, "r1");
  stamp_vault_changes(shared, in_bin, "replica-a");
  clock_.advance(std::chrono::seconds(1));
  VaultData restored_b = in_bin;
  restore_record(restored_b, "r1");
  stamp_vault_changes(in_bin, restored_b, "replica-b");
  const VaultData& base = restored_b;  // B synced its restore
  clock_.advance(std::chrono::seconds(1));
  VaultData local = base;
  // Index 0 is r2 here, not r1: binning r1 left r2 and r3, and restoring it put r1 at the end.
  local.records[0].fields["custom_pin"] = "b-pin";
  stamp_vault_changes(base, local, "replica-b");
  clock_.advance(std::chrono::seconds(1));
  VaultData restored_a = in_bin;  // A, not synced since, restores r1 too
  restore_record(restored_a, "r1");
  stamp_vault_changes(in_bin, restored_a, "replica-a");
  // The service's copy after A's upload. Its records equal the base's while its stamps for r1 are
  // newer, so a merge going by the newest stamp on the list would replace B's list and lose the
  // PIN.
  auto remote = merge_sync_documents(in_bin, restored_a, restored_b, false);
  ASSERT_TRUE(remote && *remote);

  for (bool local_first : {true, false}) {
    const VaultData& first = local_first ? static_cast<const VaultData&>(local) : **remote;
    const VaultData& second = local_first ? static_cast<const VaultData&>(**remote) : local;
    auto merged = merge_sync_documents(base, first, second, false);
    ASSERT_TRUE(merged && *merged);
    const VaultData& d = **merged;
    ASSERT_NE(record_with_id(d, "r2"), nullptr);
    const auto& fields = record_with_id(d, "r2")->fields;
    EXPECT_TRUE(fields.contains("custom_pin") && fields.at("custom_pin") == "b-pin") << local_first;
    ASSERT_NE(record_with_id(d, "r1"), nullptr);
    // The PIN must keep its stamp from replica-b too. The value alone could be right now and still
    // lose a later merge if it carried no stamp, or another device's.
    const HlcStamp* pin = path_version(d.sync_metadata, kPinPath);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->device_id, "replica-b");
    EXPECT_EQ(static_cast<const VaultData&>(d), *plain_document_merge(base, first, second));
  }
}

// A saves one change; B then changes something and changes it back (two
// saves a second apart). B's undo carries the newest stamps, but only the
// value it concerns goes back: A's change of anything else stays.
TEST_F(ServerMergeTest, AnUndoDecidesOnlyTheValueItUndid) {
  using Edit = std::function<void(VaultData&)>;
  // Returns a placeholder for a missing field, so the conditions below can compare plainly without
  // a lookup that throws.
  const auto value = [](const VaultData& d, const std::string& key) {
    const auto it = d.records[0].fields.find(key);
    return it == d.records[0].fields.end() ? std::string("<none>") : it->second;
  };
  // The returned function holds copies of the key and value, so it can be stored in the table
  // after the helper's parameters are gone.
  const auto field = [](std::string key, std::string value) -> Edit {
    return [=](VaultData& d) { d.records[0].fields[key] = value; };
  };
  const auto tags = [](std::vector<std::string> list) -> Edit {
    return [=](VaultData& d) { d.records[0].tags = list; };
  };
  const auto category = [](std::size_t at, std::string name) -> Edit {
    return [=](VaultData& d) { d.categories.at(at).name = name; };
  };
  // A's edit, B's change and B's undo are three saves in that order. `want` looks at the merged
  // document and says whether A's edit and the undone value are both as they should be.
  struct Case {
    const char* name;
    Edit a, b_change, b_undo;
    std::function<bool(const VaultData&)> want;
  };
  const VaultData shared = [] {
    VaultData d = hosted_document();
    d.records[0].tags = {"x"};
    return d;
  }();
  const Case cases[] = {
      {"another field", field("custom_pin", "a-pin"), field("password", "tmp"),
       field("password", "old-pass"),
       [&](const VaultData& d) {
         // A's PIN has an older stamp than B's undo of the password, yet it must stay, because the
         // undo concerns a different field.
         return value(d, "custom_pin") == "a-pin" && value(d, "password") == "old-pass";
       }},
      {"the same field: the undo wins", field("password", "a-pass"), field("password", "tmp"),
       field("password", "old-pass"),
       [&](const VaultData& d) { return value(d, "password") == "old-pass"; }},
      {"another record", [](VaultData& d) { d.records[1].title = "Bank (A)"; },
       field("password", "tmp"), field("password", "old-pass"),
       [](const VaultData& d) { return d.records[1].title == "Bank (A)"; }},
      {"tags: a tag added and removed again, another added", tags({"x", "a"}), tags({"x", "b"}),
       tags({"x"}),
       [](const VaultData& d) {
         // B added and removed b, which leaves its tags as they were in the base. A's tag a is the
         // one difference left, and the list is compared in order here.
         return d.records[0].tags == std::vector<std::string>{"x", "a"};
       }},
      {"categories: one renamed and back, another renamed", category(0, "A's name"),
       category(1, "tmp"), category(1, shared.categories.at(1).name),
       [&](const VaultData& d) {
         // A list merged element by element is in id order.
         const auto name = [&](std::size_t at) {
           for (const Category& x : d.categories) {
             if (x.id == shared.categories.at(at).id) return x.name;
           }
           return std::string("<none>");
         };
         return name(0) == "A's name" && name(1) == shared.categories.at(1).name;
       }},
  };
  for (const Case& c : cases) {
    VaultData base = shared;
    stamp_vault_changes(VaultData{}, base, "replica-0");
    clock_.advance(std::chrono::seconds(1));
    VaultData a = base;
    c.a(a);
    stamp_vault_changes(base, a, "replica-a");
    clock_.advance(std::chrono::seconds(1));
    VaultData b = base;
    c.b_change(b);
    stamp_vault_changes(base, b, "replica-b");
    clock_.advance(std::chrono::seconds(1));
    // Keeps B's document as it was between its two saves. The undo has to be stamped against this
    // one: compared with the base, the undone value shows no difference and would get no new
    // stamp.
    const VaultData changed = b;
    c.b_undo(b);
    stamp_vault_changes(changed, b, "replica-b");
    for (const VaultData& d : merged_both_ways(base, a, b)) {
      EXPECT_TRUE(c.want(d)) << c.name;
      EXPECT_EQ(d, *plain_document_merge(base, a, b)) << c.name;
    }
  }
}

// A value taken from the other side takes that side's stamp: R changed a
// record's PIN and then deleted the record, K changed its password later and
// so keeps it, with K's PIN. R's PIN stamp does not stay with K's PIN, or a
// third device's concurrent PIN change would lose to a value nobody holds.
TEST_F(ServerMergeTest, AStampStaysWithTheValueItCameWith) {
  // The saves are a second apart in this order: C's PIN, R's PIN, R's deletion of the record, K's
  // password. K's save is the last, so it outranks the deletion and the record stays with K's
  // values, among them the untouched PIN "0".
  VaultData base = hosted_document();
  base.records[1].fields["custom_pin"] = "0";
  stamp_vault_changes(VaultData{}, base, "replica-0");
  clock_.advance(std::chrono::seconds(1));
  VaultData c = base;
  c.records[1].fields["custom_pin"] = "c-pin";
  stamp_vault_changes(base, c, "replica-c");
  clock_.advance(std::chrono::seconds(1));
  VaultData r = base;
  r.records[1].fields["custom_pin"] = "r-pin";
  stamp_vault_changes(base, r, "replica-r");
  clock_.advance(std::chrono::seconds(1));
  VaultData r_deleted = r;
  r_deleted.records.erase(r_deleted.records.begin() + 1);
  stamp_vault_changes(r, r_deleted, "replica-r");
  clock_.advance(std::chrono::seconds(1));
  VaultData k = base;
  k.records[1].fields["password"] = "k-pass";
  stamp_vault_changes(base, k, "replica-k");

  auto kept = merge_sync_documents(base, k, r_deleted, false);
  ASSERT_TRUE(kept && *kept);
  const VaultData& m = **kept;
  ASSERT_NE(record_with_id(m, "r2"), nullptr);
  // R's "r-pin" went with the record R deleted, so it must not reappear beside K's password.
  EXPECT_EQ(record_with_id(m, "r2")->fields.at("custom_pin"), "0");
  EXPECT_EQ(record_with_id(m, "r2")->fields.at("password"), "k-pass");
  const HlcStamp* pin = path_version(m.sync_metadata, kPinPath);
  // R set its PIN one second after C. If that stamp stayed on K's "0", C's older PIN would lose to
  // it in the next merge. Having no stamp, or one from another device, is accepted.
  EXPECT_TRUE(pin == nullptr || pin->device_id != "replica-r") << "R's stamp stayed with K's value";
  EXPECT_EQ(static_cast<const VaultData&>(m), *plain_document_merge(base, k, r_deleted));

  // The third device brings its PIN change to the merged document. Nobody else's surviving value
  // changed the PIN, so "c-pin" is expected, along with K's password.
  auto third = merge_sync_documents(base, c, m, false);
  ASSERT_TRUE(third && *third);
  ASSERT_NE(record_with_id(**third, "r2"), nullptr);
  EXPECT_EQ(record_with_id(**third, "r2")->fields.at("custom_pin"), "c-pin");
  EXPECT_EQ(record_with_id(**third, "r2")->fields.at("password"), "k-pass");
}

// A record filed on one device in a category or project the other device
// deleted goes to the default category and to no project.
TEST_F(ServerMergeTest, RecordsOfADeletedCategoryOrProjectGoToTheDefault) {
  // One device deletes a category and a project; a second later the other files r1 under both.
  // Filing a record does not change the category or project itself, so the deletions hold although
  // they are the older changes, and the record must not be left pointing at nothing.
  VaultData base = hosted_document();
  Project project;
  project.id = "p1";
  project.name = "Work";
  base.projects.push_back(project);
  const std::string doomed = unused_category(base);
  // The id that records without a valid category are given. It is read from the base, before
  // either device's edits.
  const std::string fallback = legacy_record_targets(base).other_category_id;
  clock_.advance(std::chrono::seconds(1));
  VaultData deleting = base;
  std::erase_if(deleting.categories, [&](const Category& c) { return c.id == doomed; });
  deleting.projects.clear();
  stamp_vault_changes(base, deleting, "replica-a");
  clock_.advance(std::chrono::seconds(1));
  VaultData filing = base;
  filing.records[0].category_id = doomed;
  filing.records[0].project_id = "p1";
  stamp_vault_changes(base, filing, "replica-b");
  // A null pointer stands for a merge without a base and is replaced with an empty document.
  for (const VaultData* b :
       {static_cast<const VaultData*>(&base), static_cast<const VaultData*>(nullptr)}) {
    for (const VaultData& d : merged_both_ways(b ? *b : VaultData{}, deleting, filing)) {
      const Record* r = record_with_id(d, "r1");
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->category_id, fallback) << (b ? "with base" : "without base");
      EXPECT_EQ(r->project_id, "") << (b ? "with base" : "without base");
    }
  }
}

// Each side in turn gets text that is no vault file, or a file made for another vault under its
// own key. The error has to name the side that failed, and it is an error, not the empty result
// that stands for a refused merge.
TEST_F(ServerMergeTest, CandidatesThatDoNotOpen) {
  const VaultData base = hosted_document();
  const VaultFile current = header(5, "current");
  const std::string good = seal(hosted_document(), 5, "x");
  auto other = create_local_vault_file("{}", "pw", "another-vault", "", testing::kTestKdf);
  const std::string other_vault = *other->file.write_json_pretty();
  const ServerSyncSettings settings;
  const VaultData device = hosted_document();
  const struct {
    std::string local, remote;
    const char* error;
  } cases[] = {
      {"garbage", good, "server_sync_local_candidate_invalid"},
      {other_vault, good, "server_sync_local_candidate_invalid"},
      {good, "{}", "server_sync_remote_candidate_invalid"},
      {good, other_vault, "server_sync_remote_candidate_invalid"},
  };
  for (const auto& c : cases) {
    const SyncMergeSides sides{current, key_, device, settings, c.local, c.remote};
    auto merged = merge_sync_vaults(base, sides);
    ASSERT_FALSE(merged) << c.error;
    EXPECT_EQ(merged.error(), c.error);
  }
  // Neither file was sealed with this key. The error names the local side, so that side is judged
  // first even when both would fail.
  SecretKey wrong;
  const SyncMergeSides sides{current, wrong, device, settings, good, good};
  EXPECT_EQ(merge_sync_vaults(base, sides).error(), "server_sync_local_candidate_invalid");
}

// The split between active and recycled rests on an exact match of the location text. Another
// letter case, a trailing space, a number or a missing location all mean active. A recycled entity
// keeps its members apart from `location`; an active one is reduced to its record.
TEST(PlaceRecordEntity, OnlyExactlyRecycledGoesToTheRecycleBin) {
  const struct {
    const char* entity;
    // Three outcomes in one member: true for the bin, false for the record list, and no value when
    // the entity cannot be placed, as for a recycled one without a record or something that is not
    // an object.
    std::optional<bool> recycled;  // none: no safe merge
    const char* value;
  } cases[] = {
      {R"({"id":"a","location":"recycled","record":{"id":"a"},"deleted_at":"t"})", true,
       R"({"id":"a","record":{"id":"a"},"deleted_at":"t"})"},
      {R"({"id":"a","location":"Recycled","record":{"id":"a"},"deleted_at":"t"})", false,
       R"({"id":"a"})"},
      {R"({"id":"a","location":"RECYCLED","record":{"id":"a"}})", false, R"({"id":"a"})"},
      {R"({"id":"a","location":"recycled ","record":{"id":"a"}})", false, R"({"id":"a"})"},
      {R"({"id":"a","location":5,"record":{"id":"a"}})", false, R"({"id":"a"})"},
      {R"({"id":"a","record":{"id":"a"}})", false, R"({"id":"a"})"},
      {R"({"id":"a","location":"active","record":null})", false, "null"},
      {R"({"id":"a","location":"recycled"})", std::nullopt, nullptr},
      {R"([1])", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto placed = place_record_entity(js(c.entity));
    ASSERT_EQ(placed.has_value(), c.recycled.has_value()) << c.entity;
    if (!placed) continue;
    EXPECT_EQ(placed->recycled, *c.recycled) << c.entity;
    EXPECT_EQ(placed->value, js(c.value)) << c.entity;
  }
}

// The merge as the driver describes it, on whole documents: every section
// and every record entity as a tree. The reference for merge_sync_documents,
// which skips the entities equal on all three sides.
std::optional<VaultData> plain_document_merge(const VaultData& base, const VaultData& local,
                                              const VaultData& remote) {
  // The portable copies are what the sides exchange, so the reference compares those and not the
  // full documents. From here on it works on untyped trees.
  const json::Value b = portable_vault_data(base).to_json_value();
  const json::Value l = portable_vault_data(local).to_json_value();
  const json::Value r = portable_vault_data(remote).to_json_value();
  // Stays at its default if the base has no readable metadata, as with an empty base; the merge
  // then goes on without base stamps.
  SyncMetadata base_meta;
  if (auto read =
          SyncMetadata::from_json_value(json::Value(json_member_or_null(b, "sync_metadata")))) {
    base_meta = *read;
  }
  const MergeMetadata m{base_meta, local.sync_metadata, remote.sync_metadata};
  // Starting from the remote tree decides the rest: a member that is neither a synced section nor
  // replaced below keeps the remote's value.
  json::Value root = r;
  // Gathers stamps whose values did not win. The same object is passed to each section's merge and
  // to the entities' merge, so the metadata can be settled once with the complete set.
  LostStamps lost;
  for (std::string_view section : kSyncedSections) {
    const std::string name(section);
    root[name] =
        merge_json_three_way(json_member_or_null(b, section), json_member_or_null(l, section),
                             json_member_or_null(r, section), "/" + name, m, &lost);
  }
  // Records and bin entries are merged together in one view, so a record that is active on one
  // side and binned on the other is one entity with two locations, not a deletion beside an
  // addition.
  json::Value entities =
      merge_json_three_way(record_entities_view(b), record_entities_view(l),
                           record_entities_view(r), kRecordEntitiesPath, m, &lost);
  json::Value records = json::Value::array();
  json::Value recycle_bin = json::Value::array();
  for (json::Value& entity : entities) {
    // An entity that has lost its record cannot be placed in either list, so there is no merge at
    // all and the caller gets an empty result.
    if (!entity.is_object() || !entity.contains("record")) return std::nullopt;
    const json::Value& location = entity.contains("location") ? entity["location"] : json::Value();
    if (location.is_string() && location.get<std::string>() == "recycled") {
      // The location exists only in the combined view; an entry stored in the bin has no such
      // member.
      entity.erase("location");
      recycle_bin.push_back(entity);
    } else {
      records.push_back(entity["record"]);
      // An active record's reminders belong to the vault's own list, so they are handed back to
      // the document's tree. For a binned record they stay inside the entry.
      if (entity.contains("reminders")) return_reminders(root, entity["reminders"]);
    }
  }
  root["records"] = std::move(records);
  root["recycle_bin"] = std::move(recycle_bin);
  auto metadata = merge_sync_metadata(local.sync_metadata, remote.sync_metadata);
  if (!metadata) return std::nullopt;
  // Can run only after the last merge has reported its lost stamps, and before the metadata is
  // written into the tree.
  settle_lost_stamps(*metadata, lost);
  root["sync_metadata"] = metadata->to_json_value();
  auto merged = VaultData::from_json_value(std::move(root));
  if (!merged) {
    ADD_FAILURE() << merged.error();
    return std::nullopt;
  }
  // The tree began as the remote document, so the local side's deletion markers have to be added.
  // Duplicates from the two sides are then reduced by the call after this.
  merged->sync_tombstones.insert(merged->sync_tombstones.end(), local.sync_tombstones.begin(),
                                 local.sync_tombstones.end());
  normalize_sync_tombstones(merged->sync_tombstones);
  // These two repairs look at the finished document as a whole. One side may have deleted a
  // category or moved a record that the other side's value still refers to, which no merge of a
  // single section can notice.
  rehome_orphaned_records(*merged, {&base, &local, &remote});
  tie_reminders_to_records(*merged);
  return std::move(*merged);
}

// Documents of a few records and recycle-bin entries, and the edits two
// devices make to them: ids from a small pool, so sides meet on the same ids.
class RandomVaults {
 public:
  // One seed gives one sequence of documents and edits, so a failure can be repeated from the seed
  // in its message. This depends on the order of the random calls: adding or moving one changes
  // what the seeds produce.
  explicit RandomVaults(unsigned seed) : rng_(seed) {}

  // Makes up to nine records and up to three bin entries. Ids are drawn with repetition, so a list
  // can hold an id twice and a record can be in both lists. Four times in ten the document is
  // stamped, which leaves bases with and without metadata.
  VaultData base() {
    VaultData d = hosted_document();
    d.records.clear();
    const int count = pick(10);
    for (int i = 0; i < count; ++i) d.records.push_back(record(id()));
    for (int i = pick(4); i > 0; --i) d.recycle_bin.push_back(entry(record(id())));
    if (chance(40)) stamp_vault_changes(VaultData{}, d, "replica-0");
    return d;
  }

  // Applies zero to four edits, so a side can also stay as it was.
  void edit(VaultData& d) {
    for (int i = pick(5); i > 0; --i) edit_once(d);
  }

  // Gives a number from 0 to n - 1; n must be at least 1, so callers that pick from a list check
  // first that it is not empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The numbers 0 to 99 are equally likely, so chance(30) is true for 30 of them.
  bool chance(int percent) { return pick(100) < percent; }

 private:
  std::string id() {
    // Besides plain ids the pool has "a/b", whose slash is also the separator in metadata paths,
    // and "c~d", whose tilde is the escape character of JSON Pointer. "R1" differs from "r1" by
    // case, and "r10" begins with "r1".
    static const char* const pool[] = {"r0", "r1", "r2", "r3",  "r4",  "r5", "r6",
                                       "r7", "r8", "R1", "a/b", "c~d", "r10"};
    return pool[pick(std::size(pool))];
  }

  // Draws from a few titles and values, so two records are often partly equal and both sides can
  // arrive at the same value by chance. An empty value is among them.
  Record record(std::string id) {
    static const char* const titles[] = {"Mail", "Bank", "Shop", "Forum"};
    static const char* const values[] = {"alice", "bob", "s3cret", ""};
    Record r;
    r.id = std::move(id);
    r.title = titles[pick(4)];
    r.fields = {{"username", values[pick(4)]}, {"password", values[pick(4)]}};
    if (chance(30)) r.tags = {"work"};
    r.favorite = chance(20);
    r.created_at = "2025-01-01T00:00:00Z";
    r.updated_at = r.created_at;
    return r;
  }

  // Reads the id from the record before it is moved into the entry. Reminder ids come from just
  // three values, so different entries can hold reminders of the same id.
  RecycleBinEntry entry(Record r) {
    RecycleBinEntry e;
    e.id = r.id;
    if (chance(30)) {
      Reminder reminder;
      reminder.id = "m" + std::to_string(pick(3));
      reminder.record_id = r.id;
      reminder.title = "renew";
      e.reminders.push_back(reminder);
    }
    e.record = std::move(r);
    e.deleted_at = chance(50) ? "2025-05-01T00:00:00.5Z" : "2025-05-02T00:00:00Z";
    e.purge_at = "2025-06-01T00:00:00Z";
    return e;
  }

  // Returns null for an empty list, which the callers test for. The pointer goes into the list and
  // must be used before the list grows or shrinks.
  template <class T>
  T* any(std::vector<T>& list) {
    return list.empty() ? nullptr : &list[pick(static_cast<int>(list.size()))];
  }

  // Makes one random change. Field edits take two of the ten numbers and so are twice as frequent
  // as the others. A change that finds its list empty does nothing.
  void edit_once(VaultData& d) {
    switch (pick(10)) {
      case 0:
      case 1:
        if (Record* r = any(d.records)) {
          r->fields[chance(50) ? "username" : "password"] = "edited-" + std::to_string(pick(3));
        }
        break;
      case 2:
        if (Record* r = any(d.records)) r->title = "Title " + std::to_string(pick(3));
        break;
      case 3:  // to the recycle bin
        if (!d.records.empty()) {
          const auto at = d.records.begin() + pick(static_cast<int>(d.records.size()));
          // The record is passed by copy, so the entry is complete before the original is erased
          // on the next line.
          d.recycle_bin.push_back(entry(*at));
          d.records.erase(at);
        }
        break;
      case 4:  // restored
        if (!d.recycle_bin.empty()) {
          const auto at = d.recycle_bin.begin() + pick(static_cast<int>(d.recycle_bin.size()));
          // Only the record returns; reminders held by the entry are dropped with it.
          d.records.push_back(at->record);
          d.recycle_bin.erase(at);
        }
        break;
      case 5:  // deleted for good
        // When the coin falls the other way, or there are no active records, an entry of the bin
        // is deleted instead.
        if (chance(50) && !d.records.empty()) {
          d.records.erase(d.records.begin() + pick(static_cast<int>(d.records.size())));
        } else if (!d.recycle_bin.empty()) {
          d.recycle_bin.erase(d.recycle_bin.begin() + pick(static_cast<int>(d.recycle_bin.size())));
        }
        break;
      case 6:
        d.records.push_back(record(id()));
        break;
      case 7:  // reordered
        std::shuffle(d.records.begin(), d.records.end(), rng_);
        if (chance(50)) std::reverse(d.recycle_bin.begin(), d.recycle_bin.end());
        break;
      case 8:  // one id twice
        if (Record* r = any(d.records)) {
          if (chance(50)) {
            // The argument is an element of the very vector that grows here. The standard library
            // requires push_back to cope with that, so no separate copy is needed.
            d.records.push_back(*r);
          } else {
            d.recycle_bin.push_back(entry(*r));
          }
        }
        break;
      case 9:
        if (RecycleBinEntry* e = any(d.recycle_bin))
          e->record.title = "Binned " + std::to_string(pick(2));
        // Independent of whether an entry was found above, so a category can change even with an
        // empty bin.
        if (chance(30)) d.categories.at(0).name = "Renamed";
        break;
    }
  }

  std::mt19937 rng_;
};

// Compares the merge that skips unchanged entities with the reference on 500 random triples. The
// two must agree on the whole document, metadata included, and also on when there is no merge.
TEST_F(ServerMergeTest, SkippingUnchangedEntitiesGivesThePlainMerge) {
  for (unsigned seed = 1; seed <= 500; ++seed) {
    RandomVaults random(seed);
    const VaultData base = random.base();
    VaultData local = base;
    VaultData remote = base;
    // Edits, stamped or not; now and then undone again, which leaves the
    // records as they were with newer stamps.
    const auto edit = [&](VaultData& side, const char* replica) {
      random.edit(side);
      if (random.chance(70)) stamp_vault_changes(base, side, replica);
      if (random.chance(15)) {
        // Kept so that the return to the base's lists can be stamped as a change from the edited
        // state. The values are then those of the base while the stamps are newer, which is where
        // skipping equal entities could go wrong.
        const VaultData edited = side;
        side.records = base.records;
        side.recycle_bin = base.recycle_bin;
        stamp_vault_changes(edited, side, replica);
      }
      // Half of the time the clock stands still, so both devices can also stamp their changes at
      // the same time and the tie has to be broken alike by both merges.
      if (random.chance(50)) clock_.advance(std::chrono::milliseconds(1));
    };
    edit(local, "replica-a");
    // Now and then both sides are identical, stamps included, as after an exchange that already
    // reached both.
    if (random.chance(10)) {
      remote = local;
    } else {
      edit(remote, "replica-b");
    }
    const auto plain = plain_document_merge(base, local, remote);
    auto fast = merge_sync_documents(base, local, remote, false);
    ASSERT_TRUE(fast) << "seed " << seed << ": " << fast.error();
    // Checked before either result is used: if one merge finds no safe result, the other must find
    // none either, and the seed is done.
    ASSERT_EQ(fast->has_value(), plain.has_value()) << "seed " << seed;
    if (!plain) continue;
    const VaultData& merged = **fast;
    // Prints the two lists for the failure message, as the whole document would be too long to
    // read.
    const auto lists = [](const VaultData& d) {
      json::Value tree = d.to_json_value();
      return json::to_text(json::Value{tree["records"], tree["recycle_bin"]});
    };
    ASSERT_EQ(merged, *plain) << "seed " << seed << "\nfast:  " << lists(merged)
                              << "\nplain: " << lists(*plain);
  }
}

// Where the order of the merged list comes from: one side's list taken
// whole keeps its order; a list merged element by element is in id order.
TEST_F(ServerMergeTest, ReorderedRecordsMergeAsThePlainMerge) {
  // The reversed copy is not stamped, so only the order of its list tells it from the base.
  // Against an unchanged side the reversed list is taken whole: "r3 r2 r1". Against a side with a
  // renamed record both lists differ from the base, so they are merged by element and come out as
  // "r1 r2 r3".
  VaultData base = hosted_document();
  stamp_vault_changes(VaultData{}, base, "replica-0");
  VaultData reordered = base;
  std::reverse(reordered.records.begin(), reordered.records.end());
  VaultData renamed = base;
  renamed.records[1].title = "Bank (renamed)";
  stamp_vault_changes(base, renamed, "replica-b");

  const auto ids = [](const VaultData& d) {
    std::string out;
    for (const Record& r : d.records) out += r.id + " ";
    return out;
  };
  const struct {
    const VaultData& local;
    const VaultData& remote;
    const char* order;
  } cases[] = {
      {reordered, base, "r3 r2 r1 "},
      {base, reordered, "r3 r2 r1 "},
      {reordered, reordered, "r3 r2 r1 "},
      {reordered, renamed, "r1 r2 r3 "},
  };
  for (const auto& c : cases) {
    auto fast = merge_sync_documents(base, c.local, c.remote, false);
    ASSERT_TRUE(fast && *fast);
    EXPECT_EQ(ids(**fast), c.order);
    EXPECT_EQ(static_cast<const VaultData&>(**fast),
              *plain_document_merge(base, c.local, c.remote));
  }
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

// A template's fields are keyed by their "key": each field merges on its
// own, and the list keeps the user's order.
TEST_F(ServerMergeTest, TemplateFieldsMergeFieldByField) {
  // Uses a template that the default document already has, and needs one with at least two fields
  // so that the sides can change different ones.
  VaultData base = hosted_document();
  stamp_vault_changes(VaultData{}, base, "replica-0");
  // Points into the base's template list and is used again in the checks at the end, so the base
  // must not be changed after this.
  const auto with_fields = std::find_if(base.templates.begin(), base.templates.end(),
                                        [](const Template& t) { return t.fields.size() >= 2; });
  ASSERT_NE(with_fields, base.templates.end());
  const std::string id = with_fields->id;
  const std::string first = with_fields->fields[0].key;
  const std::string second = with_fields->fields[1].key;
  // The template in a document (a merged list is in id order).
  const auto fields_of = [&](VaultData& d) -> std::vector<TemplateField>& {
    // Searches by id each time, as the position may differ after a merge. The template must be
    // there, because the result is used unchecked.
    return std::find_if(d.templates.begin(), d.templates.end(),
                        [&](const Template& t) { return t.id == id; })
        ->fields;
  };
  const auto labels = [&](VaultData& d) {
    std::string out;
    for (const TemplateField& f : fields_of(d)) out += f.key + "=" + f.label + " ";
    return out;
  };
  const auto rename = [&](VaultData& d, std::size_t field, std::string label) {
    fields_of(d)[field].label = std::move(label);
  };
  // Copies an existing field to get a complete one, then gives it a new key. The key is what
  // identifies a field in the merge; with the old one it would be a duplicate of the first field.
  const auto add = [&](VaultData& d) {
    TemplateField added = fields_of(d)[0];
    added.key = "added_field";
    added.label = "Added";
    fields_of(d).push_back(std::move(added));
  };
  struct Row {
    const char* name;
    std::function<void(VaultData&)> local, remote;
    // Lists only the fields whose label matters for the row. They are looked up by key, and the
    // order is checked separately.
    std::vector<std::pair<std::string, std::string>> expected;  // key, label
  };
  const Row rows[] = {
      {"different fields renamed",
       [&](VaultData& d) { rename(d, 0, "One (a)"); },
       [&](VaultData& d) { rename(d, 1, "Two (b)"); },
       {{first, "One (a)"}, {second, "Two (b)"}}},
      {"a field added here, another renamed there",
       [&](VaultData& d) { add(d); },
       [&](VaultData& d) { rename(d, 0, "One (b)"); },
       {{first, "One (b)"}, {"added_field", "Added"}}},
      {"a field added there, another renamed here",
       [&](VaultData& d) { rename(d, 1, "Two (a)"); },
       [&](VaultData& d) { add(d); },
       {{second, "Two (a)"}, {"added_field", "Added"}}},
      {"one field renamed on both: the later rename",
       [&](VaultData& d) { rename(d, 0, "One (a)"); },
       [&](VaultData& d) { rename(d, 0, "One (b)"); },
       {{first, "One (b)"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VaultData local = base;
    row.local(local);
    stamp_vault_changes(base, local, "replica-a");
    // The remote's stamps are a second later, which is why the row with one field renamed on both
    // sides expects "One (b)".
    clock_.advance(std::chrono::seconds(1));
    VaultData remote = base;
    row.remote(remote);
    stamp_vault_changes(base, remote, "replica-b");
    // Either device merging: the same fields.
    for (int pass = 0; pass < 2; ++pass) {
      auto merged = merge_sync_documents(base, local, remote, false);
      ASSERT_TRUE(merged && *merged);
      VaultData& d = **merged;
      const auto& fields = fields_of(d);
      for (const auto& [want_key, label] : row.expected) {
        // Debian's clang cannot capture a structured binding in a lambda.
        const std::string& key = want_key;
        const auto it = std::find_if(fields.begin(), fields.end(),
                                     [&](const TemplateField& f) { return f.key == key; });
        ASSERT_NE(it, fields.end()) << key << " in " << labels(d);
        EXPECT_EQ(it->label, label) << labels(d);
      }
      // The base's fields keep their places; an added one comes last.
      const auto& before = with_fields->fields;
      // An added field may make the list longer, but it must not get between the base's fields, so
      // the first places are compared key by key with the base's.
      ASSERT_GE(fields.size(), before.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(fields[i].key, before[i].key) << labels(d);
      }
      // Exchanges the sides for the second pass. The stamps move with their documents, so the
      // later rename is now on the local side and still has to win.
      std::swap(local, remote);
    }
  }
}

}  // namespace
}  // namespace quillmar
