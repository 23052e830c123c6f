// The editor's saves across two devices: a save answered after the user was
// asked (or after a resumed draft) must not write back a value another
// device changed meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/backup_commands.h"
#include "sync_merge/field_versions.h"
#include "two_device_support.h"
#include "vault/drafts.h"
#include "vault/record_commands.h"
#include "vault/record_view_commands.h"
#include "vault/recycle_bin_commands.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;

class TwoDeviceEdits : public TwoDeviceSync {
 protected:
  void start() { start_with_saveable_record(); }

  Record read_for_edit(Device& device) {
    use(device);
    auto slot = device.state.session.lock();
    auto read = get_record_for_edit(**slot, "r-1");
    EXPECT_TRUE(read) << read.error();
    return read ? *read : Record{};
  }

  Result<Record> save(Device& device, Record input, const std::optional<Record>& expected) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    return update_record(**slot, std::move(input), expected);
  }

  // The record's fields as the editor saves them.
  void save_field(Device& device, std::string_view field, std::string value) {
    const Record loaded = read_for_edit(device);
    Record changed = loaded;
    changed.fields[std::string(field)] = std::move(value);
    auto saved = save(device, changed, loaded);
    ASSERT_TRUE(saved) << device.name << ": " << saved.error();
  }

  // The stamp of `path` in the open session of `device`, the file on its
  // disk and the service's current copy comes from `replica`.
  void expect_stamp_everywhere(std::string_view path, std::string_view replica) {
    const auto stamp_of = [&](const SyncMetadata& m) {
      const HlcStamp* stamp = path_version(m, path);
      return stamp ? stamp->device_id : std::string("<none>");
    };
    for (Device* device : {&a_, &b_}) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_EQ(stamp_of(s.data.sync_metadata), replica) << path << " in " << device->name;
      });
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file);
      EXPECT_EQ(stamp_of(data_of(*file).sync_metadata), replica)
          << path << " in " << device->name << "'s file";
    }
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    ASSERT_TRUE(current);
    EXPECT_EQ(stamp_of(data_of_bytes(current->bytes).sync_metadata), replica)
        << path << " on the service";
  }

  std::string replica_of(Device& device) {
    use(device);
    auto id = sync_replica_id("vault-local-id");
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // A third device, for the tests that need one.
  Device c_{"c"};
};

// A opens the conflict question; while it waits, B's change of another field
// arrives. The answer's save is refused, and the save after merging again
// keeps both edits everywhere.
TEST_F(TwoDeviceEdits, TheAnswerToTheConflictQuestionKeepsAChangeMadeMeanwhile) {
  start();
  const Record merged_against = read_for_edit(a_);

  edit(b_, "username", "bob");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");

  Record answer = merged_against;
  answer.fields["password"] = "mine";
  auto refused = save(a_, answer, merged_against);
  ASSERT_FALSE(refused) << "the save wrote back the value from before the question";
  EXPECT_EQ(refused.error(), kRecordChanged);

  const Record current = read_for_edit(a_);
  Record again = current;
  again.fields["password"] = "mine";
  auto saved = save(a_, again, current);
  ASSERT_TRUE(saved) << saved.error();

  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  expect_everywhere("username", "bob", "conflict question");
  expect_everywhere("password", "mine", "conflict question");
}

// A's editor leaves a draft (a lock while editing); B changes the user name
// and it reaches A. The draft, resumed after A's next unlock, still holds the
// record as A's editor loaded it, so only the password counts as A's change.
TEST_F(TwoDeviceEdits, AResumedDraftKnowsTheRecordItsEditorLoaded) {
  start();
  const Record loaded = read_for_edit(a_);
  std::string draft_id;
  {
    use(a_);
    auto slot = a_.state.session.lock();
    VaultDraft draft;
    draft.source_record_id = "r-1";
    draft.category_id = loaded.category_id;
    draft.template_id = loaded.template_id;
    draft.title = loaded.title;
    draft.fields = loaded.fields;
    draft.fields["password"] = "mine";
    draft.base = loaded;
    auto saved = save_draft(**slot, draft);
    ASSERT_TRUE(saved) << saved.error();
    draft_id = saved->id;
  }

  edit(b_, "username", "bob");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");
  // The next unlock reads the drafts from this device's store.
  with(a_, [&](UnlockedVault& s) {
    s.data.drafts.clear();
    ASSERT_TRUE(load_local_drafts(s.data));
  });

  use(a_);
  auto slot = a_.state.session.lock();
  auto resumed = get_draft_for_edit(**slot, draft_id);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(resumed->base) << "the draft lost the record its editor loaded";
  EXPECT_EQ(resumed->base->fields.at("username"), "alice");
  EXPECT_EQ(resumed->base->updated_at, loaded.updated_at);
  EXPECT_EQ(resumed->fields.at("password"), "mine");
  auto current = get_record_for_edit(**slot, "r-1");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->fields.at("username"), "bob");
}

// A changes the PIN and has not synced; B changes the password, saves,
// changes it back and saves again (an undo). B's undo is the newer stamp,
// but of another field: A's PIN stays everywhere, and B's password too.
TEST_F(TwoDeviceEdits, AnUndoOnOneDeviceKeepsTheOthersChangeOfAnotherField) {
  start();
  save_field(a_, "custom_pin", "1111");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");

  save_field(a_, "custom_pin", "2222");
  save_field(b_, "password", "temporary");
  save_field(b_, "password", "first");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "merged");
  expect_status(auto_sync(a_), "downloaded");

  expect_everywhere("custom_pin", "2222", "undo on B");
  expect_everywhere("password", "first", "undo on B");
  expect_stamp_everywhere("/record_entities/r-1/record/fields/custom_pin", replica_of(a_));
}

// A moves r-2 to the recycle bin; B restores it; B changes r-1's PIN; A, not
// synced since, restores r-2 too. r-2's time stands ahead of the clocks (as
// an import or a corrected clock leaves it), so the deletion and both
// restores are raised past it and give r-2 the same content, A's with the
// newer stamps. B's PIN stays on every device and its stamp with it.
TEST_F(TwoDeviceEdits, ASecondRestoreOfOneRecordKeepsAnotherRecordsEdit) {
  start();
  with(a_, [&](UnlockedVault& s) {
    Record other = s.data.records[0];
    other.id = "r-2";
    other.title = "bank";
    other.updated_at = format_rfc3339(clock_.now() + std::chrono::minutes{10});
    s.data.records.push_back(other);
    ASSERT_TRUE(save_session_after_record_change(s));
  });
  save_field(a_, "custom_pin", "1111");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");

  const auto run = [&](Device& device, auto&& command) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    auto done = command(**slot);
    ASSERT_TRUE(done) << device.name << ": " << done.error();
  };
  run(a_, [](SessionSlot& slot) { return delete_record(slot, "r-2"); });
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  run(b_, [](SessionSlot& slot) { return restore_recycle_bin_record(slot, "r-2"); });
  expect_status(auto_sync(b_), "uploaded");
  save_field(b_, "custom_pin", "b-pin");
  run(a_, [](SessionSlot& slot) { return restore_recycle_bin_record(slot, "r-2"); });
  expect_status(auto_sync(a_), "merged");
  expect_status(auto_sync(b_), "merged");
  expect_status(auto_sync(a_), "downloaded");

  expect_everywhere("custom_pin", "b-pin", "second restore");
  EXPECT_EQ(field_on_service("password", "r-2"), "first");
  expect_stamp_everywhere("/record_entities/r-1/record/fields/custom_pin", replica_of(b_));
}

// Three devices. A changes r-1's PIN, then moves r-1 to the recycle bin and
// deletes it for good; B, not synced since, changes r-1's password later and
// so keeps the record, with the PIN it held. A's PIN stamp does not stay
// with B's PIN: C's PIN change, made before A's and never replaced by a
// value anyone kept, stays on every device.
TEST_F(TwoDeviceEdits, AStampTakenOverWithAnotherValueDoesNotOutliveIt) {
  start();
  save_field(a_, "custom_pin", "0000");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  Device& c = c_;
  prepare_device(c);
  join_shared_vault(c);

  save_field(c, "custom_pin", "c-pin");
  save_field(a_, "custom_pin", "a-pin");
  const auto run = [&](auto&& command) {
    clock_.advance(std::chrono::seconds{1});
    use(a_);
    auto slot = a_.state.session.lock();
    auto done = command(**slot);
    ASSERT_TRUE(done) << done.error();
  };
  run([](SessionSlot& slot) { return delete_record(slot, "r-1"); });
  run([](SessionSlot& slot) { return permanently_delete_recycle_bin_record(slot, "r-1"); });
  expect_status(auto_sync(a_), "uploaded");
  save_field(b_, "password", "b-pass");
  expect_status(auto_sync(b_), "merged");
  expect_status(auto_sync(c), "merged");
  // A's own stamps of what it lost are gone from the service's copy, which
  // took them in (it merges or downloads, and keeps nothing of them).
  expect_status(auto_sync(a_), "");
  expect_status(auto_sync(b_), "");
  expect_status(auto_sync(c), "");
  // Settled: nothing is merged again.
  for (Device* device : {&a_, &b_, &c}) expect_status(auto_sync(*device), "unchanged");

  expect_everywhere("custom_pin", "c-pin", "three devices");
  expect_everywhere("password", "b-pass", "three devices");
  EXPECT_EQ(field_in_session(c, "custom_pin"), "c-pin");
  EXPECT_EQ(field_in_session(c, "password"), "b-pass");
  EXPECT_EQ(field_on_disk(c, "custom_pin"), "c-pin");
}

// A's password goes up; B, with a note of its own, merges it and writes the
// merged file, but the keyring refuses its anchor. B's session holds what its
// file holds, so B's next save claims only B's own change: A's password stays
// everywhere.
TEST_F(TwoDeviceEdits, AMergeWhoseAnchorFailsLeavesSessionAndFileAgreeing) {
  start();
  edit(a_, "password", "a1");
  expect_status(auto_sync(a_), "uploaded");
  edit(b_, "notes", "b-note");
  stores_.refused_prefix = "rollback-anchor:";
  EXPECT_FALSE(auto_sync(b_));
  stores_.refused_prefix.clear();
  EXPECT_EQ(field_in_session(b_, "password"), field_on_disk(b_, "password"));
  EXPECT_EQ(field_in_session(b_, "notes"), "b-note");

  edit(b_, "username", "bob");
  (void)auto_sync(b_);
  (void)auto_sync(b_);
  (void)auto_sync(a_);
  expect_everywhere("password", "a1", "anchor refused");
  expect_everywhere("notes", "b-note", "anchor refused");
  expect_everywhere("username", "bob", "anchor refused");
}

// A restores a local backup made before B's password change, which A had
// taken: the restore is A's newest change and the service carries it to B.
TEST_F(TwoDeviceEdits, ALocalBackupRestoreIsTheNewestChange) {
  start();
  const std::filesystem::path backup = dir_ / "a-backup.enc";
  std::filesystem::copy_file(a_.vault_path, backup);
  edit(b_, "password", "b2");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");

  clock_.advance(std::chrono::seconds{1});
  use(a_);
  ServerSyncSettings kept;
  {
    auto slot = a_.state.session.lock();
    ASSERT_TRUE(slot && **slot);
    kept = (***slot).data.server_sync;
    auto restored = restore_encrypted_backup(**slot, backup.string(), a_.vault_path.string());
    ASSERT_TRUE(restored) << restored.error();
  }
  a_.state.save_steps = &steps_;
  auto opened =
      unlock_vault(a_.state, SecretString(testing::kTwoDevicePassword), a_.vault_path.string());
  ASSERT_TRUE(opened) << opened.error();
  with(a_, [&](UnlockedVault& s) { s.data.server_sync = kept; });
  expect_status(auto_sync(a_), "");
  expect_status(auto_sync(b_), "");
  expect_status(auto_sync(a_), "");
  expect_everywhere("password", "first", "a local backup restored");
}

}  // namespace
}  // namespace quillmar
