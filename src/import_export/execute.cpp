#include "import_export/execute.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/time.h"
#include "import_export/apply.h"
#include "import_export/packed_rows.h"
#include "storage/backup.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/vault_crypt.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemoteReadOnly = "remote_ephemeral_read_only";

// The candidate's save steps: the session's own. What they keep for the next
// stamps is the sealed text's layout (the records' ids, times, places and
// digests), no second document, so the first save after a large import reads
// only what it changed from the held ciphertext.
class CandidateSaveSteps final : public SaveSteps {
 public:
  explicit CandidateSaveSteps(const SaveSteps* steps) : steps_(steps) {}

  Status refuse_read_only(const VaultData& data) const override {
    return steps().refuse_read_only(data);
  }
  Status record_local_field_versions(UnlockedVault& session) const override {
    return steps().record_local_field_versions(session);
  }
  Status persist_device_sync_state(const VaultData& data) const override {
    return steps().persist_device_sync_state(data);
  }
  void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const override {
    steps().after_seal(session, std::move(layout));
  }
  void mark_apple_sync_pending(UnlockedVault& session) const override {
    steps().mark_apple_sync_pending(session);
  }

 private:
  const SaveSteps& steps() const { return steps_ ? *steps_ : storage_; }

  const SaveSteps* steps_;
  SaveSteps storage_;
};

// A second open vault holding the new document, made only to save it.
UnlockedVault import_candidate_vault(const UnlockedVault& vault, VaultData&& data,
                                     const CandidateSaveSteps& steps) {
  UnlockedVault candidate;
  candidate.vault_path = vault.vault_path;
  candidate.vault_file = vault.vault_file;
  candidate.data = std::move(data);
  candidate.vault_key = vault.vault_key;
  candidate.remote_session = false;
  candidate.remote_session_dirty = vault.remote_session_dirty;
  candidate.ui_locked = false;
  // The same save steps, and what they kept of the file this one follows.
  candidate.save_steps = &steps;
  candidate.sealed_memo = vault.sealed_memo;
  candidate.normalised_from_nonce = vault.normalised_from_nonce;
  return candidate;
}

// The records of a file read back, checked and counted from its decrypted
// text; a version-2 file's is decrypted in its sealed text's own buffer,
// which the file keeps no more: wiped, it is left in `room`.
Result<std::size_t> count_written_records(VaultFile& file, const SecretKey& key,
                                          std::string& room) {
  if (file.version != 2) {
    auto plaintext = decrypt_vault_file(file, key);
    if (!plaintext) return fail("import_post_write_decrypt_failed");
    auto count = validate_import_records_text(plaintext->view());
    plaintext->clear();
    return count;
  }
  room = std::move(file.data_ciphertext);
  file.data_ciphertext.clear();
  if (!decrypt_vault_data_in_place(file, key, room))
    return fail("import_post_write_decrypt_failed");
  auto count = validate_import_records_text(room);
  wipe(room);
  return count;
}

// Reads back what the save wrote and checks it against the candidate. The
// records are checked and counted from the decrypted text itself: a second
// whole document beside the candidate's would double what the import holds.
// For the same reason the candidate's sealed text is not held beside its
// read-back: the file is read into the sealed text's own buffer, decrypted
// there, and the sealed text, found the same, is read once more into it to
// take its place. The texts are compared by digest: BLAKE3 in pieces on
// threads (blake3_pieces_hex), which a hundred MB of text takes in a small
// part of SHA-256's time, and nothing outside this check keeps it.
Status check_written(UnlockedVault& candidate, ImportDiskSteps& steps) {
  std::string& sealed = candidate.vault_file.data_ciphertext;
  const std::string digest = blake3_pieces_hex(sealed);
  std::string room = std::move(sealed);
  sealed.clear();
  auto file = steps.read_back(candidate.vault_path, std::move(room));
  if (!file) return fail("import_post_write_invalid");
  const std::string read_digest = blake3_pieces_hex(file->data_ciphertext);
  auto count = count_written_records(*file, candidate.vault_key, room);
  if (!count) return Err{std::move(count).error()};
  if (*count != candidate.data.records.size()) return fail("import_post_write_count_mismatch");
  if (read_digest != digest) return fail("import_post_write_invalid");
  auto again = steps.read_back(candidate.vault_path, std::move(room));
  if (!again || blake3_pieces_hex(again->data_ciphertext) != digest) {
    return fail("import_post_write_invalid");
  }
  sealed = std::move(again->data_ciphertext);
  return {};
}

// Puts the former bytes back (the vault in memory was never changed) and
// answers the error to report: the first one, unless the restore failed.
std::string roll_back(const UnlockedVault& vault, std::string_view previous,
                      std::string first_error, ImportDiskSteps& steps) {
  if (!steps.restore(vault.vault_path, previous)) return "import_rollback_failed";
  (void)update_rollback_anchor(vault.vault_path, vault.vault_file);
  (void)refresh_work_database(vault);
  return first_error;
}

// The pending session's rows, packed from the start to the end of the
// import: the application reads them one at a time, and as records they
// would sit beside the new document through it and through its save,
// read-back and check. Put back as
// they were unless the import is done; should that fail for want of memory,
// the session ends instead (the vault and its file are as before).
class RowsPackedWhileSaving {
 public:
  explicit RowsPackedWhileSaving(std::optional<ImportSession>& slot)
      : slot_(slot), packed_(slot->records) {}
  ~RowsPackedWhileSaving() {
    if (done_) return;
    try {
      slot_->records = packed_.unpack();
    } catch (...) {
      end_import_session(slot_);
    }
  }
  RowsPackedWhileSaving(const RowsPackedWhileSaving&) = delete;
  RowsPackedWhileSaving& operator=(const RowsPackedWhileSaving&) = delete;

  void done() { done_ = true; }
  const PackedImportRows& packed() const { return packed_; }

 private:
  std::optional<ImportSession>& slot_;
  PackedImportRows packed_;
  bool done_ = false;
};

}  // namespace

void ImportExecution::write_json(std::string& out) const {
  out += "{\"source\":";
  json::write_string(out, source);
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"original_count", original_count},       {"success_count", success_count},
      {"skipped_count", skipped_count},         {"merged_count", merged_count},
      {"overwritten_count", overwritten_count}, {"kept_both_count", kept_both_count},
      {"invalid_count", invalid_count},         {"warning_count", warning_count},
  };
  for (const auto& [key, value] : counts) {
    out += ',';
    json::write_key(out, key);
    json::write_uint(out, value);
  }
  out += ",\"executed_at\":";
  json::write_string(out, executed_at);
  out += ",\"recovery_point\":";
  json::write_string(out, recovery_point);
  out += '}';
}

int ImportDiskSteps::read_previous(const fs::path& path, std::string& out) {
  return read_file_at_most(path, kMaxVaultFileSize, out);
}

Status ImportDiskSteps::save(UnlockedVault& candidate) {
  return save_session_without_automated_backup(candidate);
}

VaultResult<VaultFile> ImportDiskSteps::read_back(const fs::path& path, std::string room) {
  return read_vault_file_in_one_buffer(path, std::move(room));
}

VaultStatus ImportDiskSteps::restore(const fs::path& path, std::string_view bytes) {
  return write_file_atomically(path, bytes, check_vault_file_bytes);
}

ImportDiskSteps& system_import_disk_steps() {
  static ImportDiskSteps steps;
  return steps;
}

Result<ImportExecution> execute_import(Guarded<SessionSlot>& session,
                                       ImportSessionSlot& import_session,
                                       const ImportPlanRequest& request, ImportDiskSteps& steps,
                                       ImportProgress* progress) {
  const auto cancelled = [progress] { return progress && progress->cancel_asked(); };
  const auto tell = [progress](std::string_view stage, std::size_t done, std::size_t total) {
    if (progress) progress->stage(stage, done, total);
  };
  auto slot = session.lock();
  if (!slot || !**slot) return fail(std::string(kVaultNotUnlocked));
  UnlockedVault& vault = ***slot;
  if (vault.ui_locked) return fail(std::string(kAppUiLocked));
  if (vault.remote_session) return fail(std::string(kRemoteReadOnly));

  auto pending = import_session.lock();
  if (!pending) return fail("import_session_unavailable");
  if (!**pending) return fail("import_session_expired");
  const ImportSession& import = ***pending;

  // The rows' freed blocks are left to the new records, which take them
  // again at once: their pages given back would only be faulted in again.
  RowsPackedWhileSaving rows(**pending);
  const std::size_t total = rows.packed().size();
  struct RowsTold {
    ImportProgress* progress;
    std::size_t total;
  } told{progress, total};
  RowBuilding building;
  building.on_rows_context = &told;
  building.on_rows = [](void* context, std::size_t done) {
    const auto& rows = *static_cast<const RowsTold*>(context);
    if (!rows.progress) return true;
    rows.progress->stage("applying", done, rows.total);
    return !rows.progress->cancel_asked();
  };
  tell("applying", 0, total);
  if (cancelled()) return fail(std::string(kImportCancelled));
  auto applied = apply_import_plan(import, rows.packed(), vault.data, request, building);
  if (!applied) return Err{std::move(applied).error()};
  // The answer takes only the plan's counts: its list of duplicates (one
  // entry per matched row) is not held through the save.
  std::vector<DuplicateCandidate>().swap(applied->plan.duplicates);
  give_free_heap_back();

  const std::uint32_t keep_latest =
      std::max<std::uint32_t>(vault.data.backup_settings.local.keep_latest, 1);
  auto recovery_point = create_versioned_backup_inner(vault.vault_path, "", keep_latest);
  if (!recovery_point) return Err{std::move(recovery_point).error()};

  std::string previous;
  if (steps.read_previous(vault.vault_path, previous) != 0) {
    return fail("import_original_read_failed");
  }

  // The last moment to stop: from here on the file is written.
  if (cancelled()) return fail(std::string(kImportCancelled));
  tell("saving", total, total);
  const CandidateSaveSteps candidate_steps(vault.save_steps);
  UnlockedVault candidate =
      import_candidate_vault(vault, std::move(applied->data), candidate_steps);
  auto saved = steps.save(candidate);
  if (saved) {
    tell("checking", total, total);
    saved = check_written(candidate, steps);
  }
  if (!saved) return fail(roll_back(vault, previous, std::move(saved).error(), steps));

  vault.vault_file = std::move(candidate.vault_file);
  vault.data = std::move(candidate.data);
  vault.remote_session_dirty = candidate.remote_session_dirty;
  vault.sealed_memo = std::move(candidate.sealed_memo);
  vault.normalised_from_nonce = std::move(candidate.normalised_from_nonce);
  vault.note_change();
  std::string().swap(previous);

  const ImportPlan& plan = applied->plan;
  ImportExecution answer;
  answer.source = std::string(import.source.display_name());
  answer.original_count = plan.original_count;
  answer.success_count =
      plan.create_count + plan.merge_count + plan.overwrite_count + plan.keep_both_count;
  answer.skipped_count = plan.skip_count;
  answer.merged_count = plan.merge_count;
  answer.overwritten_count = plan.overwrite_count;
  answer.kept_both_count = plan.keep_both_count;
  answer.invalid_count = plan.invalid_count;
  answer.warning_count = plan.warning_count;
  answer.executed_at = now_rfc3339();
  answer.recovery_point = std::move(recovery_point->path);

  rows.done();
  end_import_session(**pending);
  return answer;
}

}  // namespace quillmar
