#include "storage/save.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/json/reader.h"
#include "common/secret.h"
#include "common/text.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save_steps.h"
#include "storage/vault_crypt.h"
#include "storage/work_db.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

constexpr std::string_view kSaveFailed = "保存保险库失败";

// The session's save steps; storage's own when it carries none.
const SaveSteps& steps_of(const UnlockedVault& session) {
  static const SaveSteps storage_only;
  return session.save_steps ? *session.save_steps : storage_only;
}

// Steps 1-4 of a save: read-only refusal, field stamps, update time, device
// sync state.
Status prepare_save(UnlockedVault& session) {
  // Even a refused save may follow an edit in memory.
  session.note_change();
  const SaveSteps& steps = steps_of(session);
  if (auto s = steps.refuse_read_only(session.data); !s) return s;
  if (auto s = steps.record_local_field_versions(session); !s) return s;
  session.data.updated_at = now_rfc3339();
  return steps.persist_device_sync_state(session.data);
}

// Steps 6-8: seal, then keep in memory (remote session) or write to disk.
Status seal_and_store(UnlockedVault& session) {
  VaultData portable = portable_vault_data(session.data);
  auto sealed = seal_vault_document(session.vault_file, session.vault_key, portable);
  if (!sealed) return Err{std::move(sealed).error()};
  if (session.remote_session) {
    session.vault_file = std::move(*sealed);
    session.remote_session_dirty = true;
  } else if (auto s = persist_sealed_vault(session, *sealed); !s) {
    return s;
  }
  steps_of(session).after_seal(session, std::move(portable));
  return {};
}

// Room for the whole document text up front, so that growing the string
// does not leave unwiped copies of the plaintext behind.
std::size_t expected_plaintext_size(const VaultFile& file) {
  const std::size_t sealed = std::max(file.data_ciphertext.size(), file.ciphertext.size());
  return sealed / 4 * 3 + (std::size_t{1} << 16);
}

}  // namespace

VaultData portable_vault_data(const VaultData& data) {
  VaultData portable = data;
  portable.drafts.clear();
  portable.login_history.clear();
  ServerSyncSettings& sync = portable.server_sync;
  for (std::string* text :
       {&sync.sync_token, &sync.backup_upload_token, &sync.device_sync_token, &sync.remote_version,
        &sync.remote_hash, &sync.last_sync_at, &sync.last_sync_hash}) {
    wipe(*text);
  }
  sync.status = sync.enabled ? "configured" : "not_configured";
  portable.backup_settings.remote.last_backup_at.clear();
  portable.backup_settings.remote.pending = false;
  portable.apple_sync.last_sync_at.clear();
  portable.apple_sync.pending = false;
  portable.apple_sync.status = portable.apple_sync.enabled ? "enabled" : "disabled";
  return portable;
}

bool local_backup_due(const BackupAutomationTarget& local, TimePoint now) {
  if (!local.enabled || !local.automatic) return false;
  if (local.trigger != "interval") return true;
  const std::string_view last_text = trim_white_space(local.last_backup_at);
  if (last_text.empty()) return true;
  const auto last = parse_rfc3339(last_text);
  if (!last) return true;
  const auto interval = std::chrono::minutes{std::max<std::uint32_t>(local.interval_minutes, 1)};
  // A last backup in the future gives a negative elapsed time: not due.
  return !(now - *last < interval);
}

namespace {}  // namespace

Result<VaultFile> seal_vault_document(const VaultFile& header, const SecretKey& key,
                                      const VaultData& portable) {
  std::string text;
  text.reserve(expected_plaintext_size(header));
  portable.write_json(text);
  auto sealed = reseal_vault_file(text, header, key);
  wipe(text);
  if (!sealed) return fail(std::string(kSaveFailed));
  return std::move(*sealed);
}

Result<VaultFile> seal_session_vault(const UnlockedVault& session) {
  return seal_vault_document(session.vault_file, session.vault_key,
                             portable_vault_data(session.data));
}

Status persist_sealed_vault(UnlockedVault& session, const VaultFile& sealed) {
  session.note_change();
  if (!write_vault_file_atomically(session.vault_path, sealed)) {
    return fail(std::string(kSaveFailed));
  }
  if (!update_rollback_anchor(session.vault_path, sealed)) {
    // The file is on disk: follow it anyway. Sealing the next save from the
    // older header would write this generation again with other bytes, which
    // the anchor (if the store took it) refuses as a rollback.
    session.vault_file = sealed;
    return fail(std::string(kSaveFailed));
  }
  session.vault_file = sealed;
  return refresh_work_database(session);
}

Status refresh_work_database(const UnlockedVault& session) {
  if (session.remote_session) return {};
  auto opened = open_work_database(session.vault_path, session.vault_file);
  if (!opened) return Err{std::move(opened).error()};
  return {};
}

Status persist_session(UnlockedVault& session) {
  if (auto s = prepare_save(session); !s) return s;
  return seal_and_store(session);
}

Status save_session(UnlockedVault& session) {
  if (auto s = prepare_save(session); !s) return s;
  const bool backup_due = local_backup_due(session.data.backup_settings.local, utc_now());
  const bool remote = session.remote_session;
  if (auto s = seal_and_store(session); !s) return s;
  if (remote) return {};
  if (backup_due) {
    const BackupAutomationTarget& local = session.data.backup_settings.local;
    // A failed automatic backup does not fail the save.
    if (create_versioned_backup_inner(session.vault_path, local.backup_dir, local.keep_latest)) {
      session.data.backup_settings.local.last_backup_at = now_rfc3339();
    }
  }
  steps_of(session).mark_apple_sync_pending(session);
  return {};
}

Status save_session_without_automated_backup(UnlockedVault& session) {
  if (auto s = persist_session(session); !s) return s;
  steps_of(session).mark_apple_sync_pending(session);
  return {};
}

Status save_session_after_record_change(UnlockedVault& session) {
  VaultData& data = session.data;
  const BackupAutomationTarget& remote = data.backup_settings.remote;
  if (remote.enabled && remote.automatic && remote.trigger == "on_change") {
    data.backup_settings.remote.pending = true;
    const std::string& status = data.server_sync.status;
    if (status != "upgrade_required_read_only" && status != "rekey_pending") {
      data.server_sync.status = "backup_pending";
    }
  }
  return save_session(session);
}

Status save_vault(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  return save_session(**session);
}

}  // namespace quillmar
