// The import command body on a vault on disk: its refusals in order, the
// recovery point, and faults at the save, the read-back, the checks and the
// rollback, each leaving the file, the vault in memory and the import
// session as they were.
#include "import_export/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "document/catalog.h"
#include "packed_rows_support.h"
#include "storage/backup.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/scripted_file_ops.h"
#include "storage/vault_crypt.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// Parentheses pick the count-and-character constructor and give 64 letters; braces would make a
// two-character string instead.
const std::string kExecFileHash(64, 'd');

// Disk steps that fail where a test says.
class FaultyImportSteps final : public ImportDiskSteps {
 public:
  // One fault is set per run. Faults that the switch in save does not name go through its default
  // branch and act later, in read_back.
  enum class Fault {
    none,
    save_refused,      // fails before anything is written
    save_after_write,  // the file is written, then the save fails
    read_back,         // the written file cannot be read
    tampered,          // it reads, but does not decrypt
    not_a_document,    // it decrypts to something that is no document
    invalid_record,    // its document fails the record check
    fewer_records,     // it holds one record less than the candidate
    resealed,          // it reads as the same document sealed anew
    restore,           // the rollback's write fails
  };
  Fault fault = Fault::none;
  // Counts the attempts at a rollback, including the one that is made to fail.
  int restores = 0;
  // Set only by the default branch of save, which the resealed fault passes through before
  // read_back needs the key.
  SecretKey key_;

  // Faults that need a wrong file on disk alter the candidate, run the real save and then put the
  // candidate back. The candidate in memory stays complete, so the difference lies in the file and
  // has to be found by reading it back.
  Status save(UnlockedVault& candidate) override {
    switch (fault) {
      case Fault::save_refused:
        return fail("保存保险箱失败");
      case Fault::save_after_write:
      // The restore fault shares this path because a rollback only matters after something was
      // written: the save succeeds on disk, reports failure, and the restore override then fails
      // in its turn.
      case Fault::restore: {
        if (auto s = ImportDiskSteps::save(candidate); !s) return s;
        return fail("保存保险箱失败");
      }
      case Fault::fewer_records: {
        // Copied before pop_back, which destroys the element. With two imported rows and an empty
        // vault the file gets one record while the candidate ends with two again.
        Record last = candidate.data.records.back();
        candidate.data.records.pop_back();
        auto s = ImportDiskSteps::save(candidate);
        candidate.data.records.push_back(std::move(last));
        return s;
      }
      case Fault::invalid_record: {
        std::string& title = candidate.data.records.back().title;
        // A copy is needed because title is a reference into the record that the next line
        // overwrites.
        const std::string kept = title;
        title = " ";
        auto s = ImportDiskSteps::save(candidate);
        title = kept;
        return s;
      }
      case Fault::not_a_document: {
        // The text is sealed under the candidate's real key, so decryption succeeds and the
        // failure comes from reading the text as a document.
        auto sealed =
            reseal_vault_file("not a document", candidate.vault_file, candidate.vault_key);
        if (!sealed || !write_vault_file_atomically(candidate.vault_path, *sealed)) {
          return fail("test setup");
        }
        // The candidate now holds the very file that was written, as it does after a real save,
        // which leaves the contents as the only thing wrong.
        candidate.vault_file = *sealed;
        return {};
      }
      default:
        // read_back gets a path and a room but no key, so the key is kept here for the resealed
        // fault.
        key_ = candidate.vault_key;
        return ImportDiskSteps::save(candidate);
    }
  }

  // Reads the real file first and then changes only the returned copy. The file on disk stays as
  // save left it, so the rollback starts from a properly written import.
  VaultResult<VaultFile> read_back(const std::filesystem::path& path, std::string room) override {
    if (fault == Fault::read_back) return vault_error(VaultFormatError::Io, "injected");
    auto file = ImportDiskSteps::read_back(path, std::move(room));
    if (file && fault == Fault::tampered) {
      std::string& c = file->data_ciphertext;
      // The replacement differs from the old character in either case: an 'A' becomes 'B',
      // anything else becomes 'A'. The length stays the same.
      c[c.size() / 2] = c[c.size() / 2] == 'A' ? 'B' : 'A';
    }
    if (file && fault == Fault::resealed) {
      // Decrypting and sealing again gives the same document in a different sealed file. Checks on
      // the contents would pass, so only a comparison with the file that was written can tell them
      // apart.
      auto text = decrypt_vault_file(*file, key_);
      if (!text) return Err{std::move(text).error()};
      return reseal_vault_file(text->view(), *file, key_);
    }
    return file;
  }

  VaultStatus restore(const std::filesystem::path& path, std::string_view bytes) override {
    // Counted before the fault is looked at, so a failed attempt shows up as well.
    ++restores;
    if (fault != Fault::restore) return ImportDiskSteps::restore(path, bytes);
    ScriptedFileOps ops;
    // The first rename fails. An atomic write puts its new file in place by renaming, so the
    // imported file stays where it was.
    ops.fail_call = {{"rename", 1}};
    return write_file_atomically(path, bytes, check_vault_file_bytes, ops);
  }
};

// Each test works on a vault slot and an import slot, the two guarded values execute_import takes.
// SetUp fills both, run passes them on, and the helpers below read the results from memory, from
// the file and from the backup folder.
class ExecuteImport : public VaultCommandTest {
  // Public: the refusal cases arrange the state through it.
 public:
  void SetUp() override {
    VaultCommandTest::SetUp();
    **vault_slot_->lock() = std::move(slot_);
    start_import();
  }

  // Fresh slots holding a new vault on the same path, and a new import.
  void reset_state() {
    // Some cases poison a slot, so the slots themselves are replaced and not just their contents.
    // Flags and records set on the old vault go with it.
    vault_slot_ = std::make_unique<Guarded<SessionSlot>>();
    import_slot_ = std::make_unique<ImportSessionSlot>();
    VaultData start = sample_data();
    start.categories = default_categories();
    start.templates = system_templates();
    repair_category_default_templates(start.categories, start.templates);
    **vault_slot_->lock() = open_vault(path_, std::move(start));
    start_import();
  }

  // A pending session of two new logins.
  void start_import(int rows = 2) {
    // Replaces whatever session was pending. The numbered titles, "Site 0", "Site 1" and so on,
    // keep the rows from being duplicates of each other.
    ImportSession s;
    s.session_id = "session-1";
    s.file_hash = kExecFileHash;
    s.source = ImportSourceFormat::bitwarden_csv;
    for (int i = 0; i < rows; ++i) s.records.push_back(row("Site " + std::to_string(i)));
    **import_slot_->lock() = std::move(s);
  }
  // Every member is derived from the title, so equal titles give equal rows and a test can predict
  // the values. "Site 0" gives the source id "id-Site 0", the user name "me-Site 0", the password
  // "pw-Site 0" and a host that starts with 6, the title's length.
  static NormalizedImportRecord row(std::string title) {
    NormalizedImportRecord r;
    r.source_label = "Bitwarden CSV";
    // Built before the title is moved from; the lines after the move read r.title instead.
    r.source_id = "id-" + title;
    r.title = std::move(title);
    r.username = "me-" + r.title;
    r.password = "pw-" + r.title;
    r.url = "https://" + std::to_string(r.title.size()) + ".example/" + r.title;
    return r;
  }

  // The session id has to equal the one start_import sets, or the import is refused as a mismatch.
  static ImportPlanRequest request() {
    ImportPlanRequest r;
    r.session_id = "session-1";
    return r;
  }

  Result<ImportExecution> run(ImportDiskSteps& steps = system_import_disk_steps(),
                              const ImportPlanRequest& r = request()) {
    return execute_import(*vault_slot_, *import_slot_, r, steps);
  }

  // The three dereferences go through the lock result, the guard and the slot to the vault. The
  // guard is gone when this returns, so run can take the lock again while a test holds the
  // reference. The reference dies when reset_state replaces the slot.
  UnlockedVault& vault() { return ***vault_slot_->lock(); }
  // Decrypts the file with the key held in memory, so it shows what was really written and not
  // what the session believes.
  VaultData disk() { return data_on_disk(path_, vault().vault_key); }
  std::optional<ImportSession>& pending() { return **import_slot_->lock(); }
  // The whole document as text: comparing two of these catches a change in any member that is
  // written out, not just in the number of records.
  std::string memory_text() {
    std::string text;
    vault().data.write_json(text);
    return text;
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code a missing folder yields no entries instead of an exception, so a test
    // can expect an empty list when no backup was ever made.
    for (const auto& entry : fs::directory_iterator(dir_ / "vault-backups", ec)) {
      found.push_back(entry.path());
    }
    return found;
  }

  // Held by pointer so that reset_state can swap in a new slot.
  std::unique_ptr<Guarded<SessionSlot>> vault_slot_ = std::make_unique<Guarded<SessionSlot>>();
  std::unique_ptr<ImportSessionSlot> import_slot_ = std::make_unique<ImportSessionSlot>();
};

// Leaves the guarded value poisoned, as a holder that unwound would.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    // The guard has to live inside the try block: it is destroyed while the exception unwinds, and
    // that is what poisons the value.
    auto held = guarded.lock();
    throw std::runtime_error("unwound");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(ExecuteImport, ImportsWithARecoveryPointAndEndsTheSession) {
  // A configured backup folder is not where the recovery point goes.
  vault().data.backup_settings.local.backup_dir = (dir_ / "elsewhere").string();
  // Taken before the import, since the recovery point has to hold exactly these bytes afterwards.
  const std::string before = read_file(path_);
  const std::uint64_t generation = vault().vault_file.generation;
  const std::uint64_t marker = vault().change_marker;

  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->source, "Bitwarden CSV");
  EXPECT_EQ(done->original_count, 2u);
  EXPECT_EQ(done->success_count, 2u);
  EXPECT_EQ(done->skipped_count, 0u);
  EXPECT_EQ(done->executed_at, std::string(kCommandNow));

  const fs::path point = done->recovery_point;
  EXPECT_EQ(point.parent_path(), dir_ / "vault-backups");
  EXPECT_TRUE(is_backup_file_for(point, backup_file_stem(path_)));
  EXPECT_EQ(read_file(point), before);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  EXPECT_EQ(vault().data.records.size(), 2u);
  // One step up means the import saved the vault once; the recovery point adds no generation of
  // its own.
  EXPECT_EQ(vault().vault_file.generation, generation + 1);
  EXPECT_NE(vault().change_marker, marker);
  EXPECT_EQ(disk().records.size(), 2u);
  // The header in memory must equal the file, since later saves build on it.
  EXPECT_EQ(*read_vault_file(path_), vault().vault_file);
  EXPECT_TRUE(check_rollback_anchor(path_, vault().vault_file));
  EXPECT_FALSE(pending());

  // The session ended with the first run, so the same request cannot import the rows twice.
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "import_session_expired");
  EXPECT_EQ(vault().data.records.size(), 2u);
}

// The session's own save steps run the candidate's save and are handed the
// sealed text's layout to keep; the session holds what they kept only once
// the import is done.
TEST_F(ExecuteImport, TheSessionsStepsStampTheImportAndKeepItsLayout) {
  class Recording final : public SaveSteps {
   public:
    Status record_local_field_versions(UnlockedVault&) const override {
      ++stamps;
      return {};
    }
    void after_seal(UnlockedVault& session, SealedTextLayout&&) const override {
      // The record count is taken at the moment of sealing: 1 in the failing run below, where a
      // record is held back, and 2 in the run that succeeds.
      sealed.push_back({session.vault_file, session.data.records.size()});
    }
    // The overridden methods are const, so what they record has to be mutable.
    mutable int stamps = 0;
    mutable std::vector<std::pair<VaultFile, std::size_t>> sealed;
  };
  const Recording steps;
  vault().save_steps = &steps;

  FaultyImportSteps faulty;
  // This fault still runs the real save and fails only at the count check, so the steps are called
  // once although the import fails.
  faulty.fault = FaultyImportSteps::Fault::fewer_records;
  ASSERT_FALSE(run(faulty));
  EXPECT_EQ(steps.stamps, 1);
  EXPECT_EQ(steps.sealed.size(), 1u);

  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(steps.stamps, 2);
  ASSERT_EQ(steps.sealed.size(), 2u);
  // The last file handed to the steps is the one the session ends up with, not the one from the
  // failed attempt.
  EXPECT_EQ(steps.sealed.back().first, vault().vault_file);
  EXPECT_EQ(steps.sealed.back().second, 2u);
  EXPECT_EQ(vault().sealed_memo, nullptr);
  EXPECT_EQ(vault().vault_file, *read_vault_file(path_));
  EXPECT_EQ(vault().data.records.size(), 2u);
  EXPECT_EQ(vault().save_steps, &steps);
  // The steps object is local to this test while the vault lives on in the fixture, so the pointer
  // must not outlast it.
  vault().save_steps = nullptr;
}

TEST_F(ExecuteImport, AnswersInKeyOrder) {
  // Each count has its own value, so two members written in each other's place would change the
  // text.
  ImportExecution e{"S", 1, 2, 3, 4, 5, 6, 7, 8, "T", "/p"};
  std::string out;
  e.write_json(out);
  EXPECT_EQ(out, R"({"source":"S","original_count":1,"success_count":2,"skipped_count":3,)"
                 R"("merged_count":4,"overwritten_count":5,"kept_both_count":6,"invalid_count":7,)"
                 R"("warning_count":8,"executed_at":"T","recovery_point":"/p"})");
}

TEST_F(ExecuteImport, CountsWhatWasApplied) {
  ImportSession& s = *pending();
  s.records = {row("Twin"), row("Twin"), row("")};
  // With different source ids the second twin has to be recognised by its other members. The three
  // rows then split into one imported, one skipped and one invalid.
  s.records[1].source_id = s.records[0].source_id + "-other";
  s.issues = {{"missing_title", "记录缺少标题", 3, true}, {"note", "注意", 0, false}};
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->original_count, 3u);
  EXPECT_EQ(done->success_count, 1u);
  EXPECT_EQ(done->skipped_count, 1u);
  EXPECT_EQ(done->merged_count + done->overwritten_count + done->kept_both_count, 0u);
  EXPECT_EQ(done->invalid_count, 1u);
  EXPECT_EQ(done->warning_count, 2u);
  EXPECT_EQ(disk().records.size(), 1u);
}

TEST_F(ExecuteImport, RefusesInOrderBeforeWritingAnything) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and reach the state through the
    // fixture they are given.
    void (*arrange)(ExecuteImport&);
    std::string error;
    // Cases that leave the action out use skip; only the merge case names another.
    DuplicateAction action = DuplicateAction::skip;
  };
  const std::vector<Case> cases = {
      {"no vault, no import",
       [](ExecuteImport& t) {
         (**t.vault_slot_->lock()).reset();
         t.pending().reset();
       },
       "保险箱未解锁"},
      {"poisoned session", [](ExecuteImport& t) { poison(*t.vault_slot_); }, "保险箱未解锁"},
      {"app lock before remote",
       [](ExecuteImport& t) {
         t.vault().ui_locked = true;
         t.vault().remote_session = true;
       },
       "应用界面已锁定"},
      {"remote before the import slot",
       [](ExecuteImport& t) {
         t.vault().remote_session = true;
         poison(*t.import_slot_);
       },
       "remote_ephemeral_read_only"},
      {"poisoned import slot", [](ExecuteImport& t) { poison(*t.import_slot_); },
       "import_session_unavailable"},
      {"no import", [](ExecuteImport& t) { t.pending().reset(); }, "import_session_expired"},
      {"other session", [](ExecuteImport& t) { t.pending()->session_id = "session-2"; },
       "import_session_mismatch"},
      {"plan not ready",
       [](ExecuteImport& t) {
         // Same title and user name, another password: a conflict that a merge refuses.
         Record r;
         r.id = "existing";
         r.title = "Site 0";
         r.category_id = t.vault().data.categories[0].id;
         r.template_id = t.vault().data.templates[0].id;
         r.fields = {{"username", "me-Site 0"}, {"password", "other"}};
         t.vault().data.records.push_back(r);
         // Without source id and address the row can match the record only by its title and user
         // name.
         t.pending()->records[0].source_id.clear();
         t.pending()->records[0].url.clear();
       },
       "import_sensitive_conflict_requires_explicit_action", DuplicateAction::merge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    c.arrange(*this);
    // Read after the arranging, which changes memory only, so any difference later comes from the
    // import itself.
    const std::string before = read_file(path_);
    ImportPlanRequest r = request();
    r.default_duplicate_action = c.action;
    auto done = run(system_import_disk_steps(), r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_TRUE(backups().empty());
  }
}

// The same login as a vault record with another password: the default skip
// does not drop the newer password; the import waits for the user's choice,
// and overwrite puts the new password in the vault.
TEST_F(ExecuteImport, ASameLoginWithAnotherPasswordWaitsForTheUsersChoice) {
  Record existing;
  existing.id = "existing";
  // The title differs from the row's "Site 0", so the match rests on the user name and the
  // address.
  existing.title = "Mail";
  existing.category_id = vault().data.categories[0].id;
  existing.template_id = vault().data.templates[0].id;
  existing.fields = {{"username", "me-Site 0"},
                     {"url", pending()->records[0].url},
                     {"password", "older-password"}};
  // Added in memory only. The file gets this record when the import saves the whole vault, which
  // is why two records are expected on disk at the end.
  vault().data.records.push_back(existing);
  const std::string before = read_file(path_);

  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "import_sensitive_conflict_requires_explicit_action");
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(backups().empty());
  ASSERT_TRUE(pending());

  ImportPlanRequest r = request();
  // The decision names the row by its index in the session, starting at 0. Row 1 has no match and
  // is simply added.
  r.duplicate_decisions = {{0, DuplicateAction::overwrite}};
  auto done = run(system_import_disk_steps(), r);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->overwritten_count, 1u);
  const VaultData written = disk();
  ASSERT_EQ(written.records.size(), 2u);
  // Looked up by id, because overwriting replaces the fields but keeps the record's identity.
  const auto at = std::find_if(written.records.begin(), written.records.end(),
                               [](const Record& record) { return record.id == "existing"; });
  ASSERT_NE(at, written.records.end());
  EXPECT_EQ(at->fields.at("password"), "pw-Site 0");
}

TEST_F(ExecuteImport, UnknownTargetsAreRefusedWithoutABackup) {
  ImportPlanRequest r = request();
  // The target is checked before the recovery point is made, so the refusal leaves no backup and
  // the session stays pending.
  r.target_category_id = "no-such-category";
  auto done = run(system_import_disk_steps(), r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "import_category_invalid");
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(pending());
}

TEST_F(ExecuteImport, AFailedWriteOrCheckRestoresTheFormerFile) {
  using Fault = FaultyImportSteps::Fault;
  struct Case {
    Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Fault::save_refused, "保存保险箱失败"},
      {Fault::save_after_write, "保存保险箱失败"},
      {Fault::read_back, "import_post_write_invalid"},
      {Fault::tampered, "import_post_write_decrypt_failed"},
      {Fault::not_a_document, "import_post_write_data_invalid"},
      {Fault::invalid_record, "import_candidate_invalid"},
      {Fault::fewer_records, "import_post_write_count_mismatch"},
      // Not what was written: the vault in memory would not follow the file.
      {Fault::resealed, "import_post_write_invalid"},
      {Fault::restore, "import_rollback_failed"},
  };
  // A row with every member set: the session's rows come back whole.
  pending()->records[1] = full_import_row("1");
  // A copy taken before the first run, so that rows moved out during an import and not put back
  // would be noticed.
  const std::vector<NormalizedImportRecord> rows = pending()->records;
  // Every case gets past the recovery point and leaves one behind, so the number of backups grows
  // by one each time and reaches nine.
  std::size_t points = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(static_cast<int>(c.fault)));
    const std::string before = read_file(path_);
    const std::string memory = memory_text();
    const VaultFile header = vault().vault_file;
    const std::uint64_t marker = vault().change_marker;

    FaultyImportSteps steps;
    steps.fault = c.fault;
    auto done = run(steps);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // The rollback runs once in every case, even for save_refused, where nothing had been written.
    EXPECT_EQ(steps.restores, 1);
    if (c.fault == Fault::restore) {
      // The failed restore left the imported file; the recovery point holds the former one.
      EXPECT_NE(read_file(path_), before);
    } else {
      EXPECT_EQ(read_file(path_), before);
      // The anchor names the restored file again.
      EXPECT_TRUE(check_rollback_anchor(path_, header));
    }
    EXPECT_EQ(memory_text(), memory);
    EXPECT_EQ(vault().vault_file, header);
    EXPECT_EQ(vault().change_marker, marker);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->session_id, "session-1");
    ASSERT_EQ(pending()->records.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(import_row_members(pending()->records[i]), import_row_members(rows[i]));
    }
    EXPECT_EQ(backups().size(), ++points);
    if (c.fault == Fault::restore) {
      // Back to the former file by hand, as the user would from the recovery point.
      write_file(path_, before);
      // The anchor has to go back together with the file; otherwise the retry below would start
      // from a file its anchor does not name.
      ASSERT_TRUE(update_rollback_anchor(path_, header));
    }
  }

  // The session stayed: the import can be tried again, and succeeds.
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(disk().records.size(), 2u);
  EXPECT_TRUE(check_rollback_anchor(path_, *read_vault_file(path_)));
}

// Records the import changes in place (one overwritten, one merged into)
// stay as they were in memory and on disk when the save or its check fails,
// and the retried import changes them once.
TEST_F(ExecuteImport, RecordsTheImportChangesStayAsTheyWereOnAFailure) {
  using Fault = FaultyImportSteps::Fault;
  // Builds a record that matches the given row by user name and address while its title differs,
  // as in "Old Site 0". The tag shows later whether the record was replaced or merged.
  const auto existing = [this](std::string id, const NormalizedImportRecord& like,
                               std::string password) {
    Record r;
    r.id = std::move(id);
    r.title = "Old " + like.title;
    r.category_id = vault().data.categories[0].id;
    r.template_id = vault().data.templates[0].id;
    r.fields = {{"username", like.username}, {"url", like.url}, {"password", password}};
    r.tags = {"kept"};
    return r;
  };
  // The second record has an empty password on purpose: a merge can fill it in, whereas two
  // different passwords would be a conflict that a merge refuses.
  vault().data.records = {existing("overwritten", pending()->records[0], "older"),
                          existing("merged", pending()->records[1], "")};
  // Memory and file must agree before the first fault, because each turn compares the records on
  // disk with those in memory.
  ASSERT_TRUE(save_session_without_automated_backup(vault()));
  ImportPlanRequest r = request();
  r.duplicate_decisions = {{0, DuplicateAction::overwrite}, {1, DuplicateAction::merge}};

  for (const Fault fault : {Fault::save_refused, Fault::save_after_write, Fault::tampered,
                            Fault::invalid_record, Fault::fewer_records}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string before = read_file(path_);
    const std::string memory = memory_text();
    const VaultFile header = vault().vault_file;
    FaultyImportSteps steps;
    steps.fault = fault;
    auto done = run(steps, r);
    ASSERT_FALSE(done);
    EXPECT_EQ(memory_text(), memory);
    EXPECT_EQ(vault().vault_file, header);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(disk().records, vault().data.records);
    ASSERT_TRUE(pending());
  }

  auto done = run(system_import_disk_steps(), r);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->overwritten_count, 1u);
  EXPECT_EQ(done->merged_count, 1u);
  const std::vector<Record>& records = vault().data.records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "overwritten");
  EXPECT_EQ(records[0].fields.at("password"), "pw-Site 0");
  // Overwriting drops the old tags, while the merged record below keeps its tag and gains only
  // what it lacked.
  EXPECT_TRUE(records[0].tags.empty());
  EXPECT_EQ(records[1].id, "merged");
  EXPECT_EQ(records[1].fields.at("password"), "pw-Site 1");
  EXPECT_EQ(records[1].tags, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(disk().records, records);
}

TEST_F(ExecuteImport, AnUnreadableFileIsRefusedAfterTheRecoveryPoint) {
  class Unreadable final : public ImportDiskSteps {
    // Returns an errno value in place of reading. It is private here but still reached, since the
    // import calls it through the base class.
    int read_previous(const std::filesystem::path&, std::string&) override { return EIO; }
  } steps;
  const std::string before = read_file(path_);
  auto done = run(steps);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "import_original_read_failed");
  EXPECT_EQ(read_file(path_), before);
  // The recovery point is made before the former file is read, so it remains although the import
  // stops there.
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(vault().data.records.empty());
  EXPECT_TRUE(pending());
}

// Records the stages told and asks to stop at one of them.
class RecordedProgress final : public ImportProgress {
 public:
  explicit RecordedProgress(std::string stop_at = {}, std::size_t stop_after_rows = 0)
      : stop_at_(std::move(stop_at)), stop_after_rows_(stop_after_rows) {}
  void stage(std::string_view stage, std::size_t done, std::size_t total) override {
    seen.push_back(std::string(stage) + " " + std::to_string(done) + "/" + std::to_string(total));
    // The request stays set once made. The row count is a lower bound: with 512 the report
    // "applying 0/1200" passes and "applying 512/1200" triggers it.
    if (stage == stop_at_ && done >= stop_after_rows_) asked_ = true;
  }
  bool cancel_asked() const override { return asked_; }
  std::vector<std::string> seen;

 private:
  std::string stop_at_;
  std::size_t stop_after_rows_;
  bool asked_ = false;
};

TEST_F(ExecuteImport, TellsItsStagesAndRowsApplied) {
  // Reports come every 512 rows, and 1200 is no multiple of that, so the list shows the start, two
  // full steps and a separate report for the last row.
  start_import(1200);
  RecordedProgress progress;
  auto done =
      execute_import(*vault_slot_, *import_slot_, request(), system_import_disk_steps(), &progress);
  ASSERT_TRUE(done) << done.error();
  const std::vector<std::string> expected = {"applying 0/1200",    "applying 512/1200",
                                             "applying 1024/1200", "applying 1200/1200",
                                             "saving 1200/1200",   "checking 1200/1200"};
  EXPECT_EQ(progress.seen, expected);
}

// Asked to stop while its rows are applied, or once they are (before the
// save), the import leaves the vault, its file and the pending session as
// they were; the rows already read stay with the session.
TEST_F(ExecuteImport, ACancelBeforeTheSaveLeavesEverythingAsItWas) {
  // 512 stops in the middle of applying. 1200 stops after the last row, the latest point before
  // the save.
  for (const auto& [stage, rows] : {std::pair<std::string, std::size_t>{"applying", 512},
                                    std::pair<std::string, std::size_t>{"applying", 1200}}) {
    SCOPED_TRACE(stage + " " + std::to_string(rows));
    // Each turn gets its own full session, so the count of 1200 rows at the end does not depend on
    // the turn before.
    start_import(1200);
    const std::string file = read_file(path_);
    const std::string memory = memory_text();
    RecordedProgress progress(stage, rows);
    auto done = execute_import(*vault_slot_, *import_slot_, request(), system_import_disk_steps(),
                               &progress);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "import_cancelled");
    EXPECT_EQ(read_file(path_), file);
    EXPECT_EQ(memory_text(), memory);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->records.size(), 1200u);
    // rfind with position 0 matches only at the start of the string, so this counts reports of the
    // saving stage; none may appear after a cancel.
    EXPECT_EQ(std::count_if(progress.seen.begin(), progress.seen.end(),
                            [](const std::string& s) { return s.rfind("saving", 0) == 0; }),
              0);
  }
}

}  // namespace
}  // namespace quillmar::testing
