#include "server_sync/remote_backups.h"

#include <functional>
#include <optional>
#include <utility>

#include "common/hash.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/read_only_protection.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "server_sync/upload_guard.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/vault_file.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

bool backup_http_success(long status) { return status >= 200 && status <= 299; }

// The backup token (fetched with `code` and saved when missing), then the
// effective settings.
Status prepare_backup_request(UnlockedVault& session, std::string_view code,
                              WipingSyncSettings& out) {
  auto fetched = ensure_backup_upload_credential(session.data, code);
  if (!fetched) return Err{std::move(fetched).error()};
  if (*fetched) {
    if (auto s = save_session_without_automated_backup(session); !s) return s;
  }
  auto settings = resolve_server_sync_settings(session.data);
  if (!settings) return Err{std::move(settings).error()};
  out.value = std::move(*settings);
  return {};
}

// prepare_backup_request on the visible open vault, under the session lock
// only for as long as it runs.
Status backup_request_settings(Guarded<SessionSlot>& session, std::string_view code,
                               WipingSyncSettings& out) {
  auto slot = session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  return prepare_backup_request(**vault, code, out);
}

Result<std::int64_t> delete_old_backups_with(const ServerSyncSettings& settings,
                                             std::int64_t keep_latest, std::string_view code) {
  auto request = backup_sync_request(settings, "DELETE", "backups/old", code);
  if (!request) return Err{std::move(request).error()};
  std::string body = "{";
  json::write_key(body, "keep_latest");
  json::write_uint(body, keep_latest > 0 ? static_cast<std::uint64_t>(keep_latest) : 0);
  body += '}';
  auto response = send_sync_request(*request, body);
  if (!response) {
    return fail(sync_send_failure(response.error(), kDeleteOldBackupsFailed,
                                  kDeleteOldBackupsAnswerInvalid));
  }
  // Every refusal alike: the error body is not read.
  if (!backup_http_success(response->status)) return fail(std::string(kDeleteOldBackupsFailed));
  auto deleted = ServerDeleteOldBackupsEnvelope::from_json_bytes(response->body);
  if (!deleted) return fail(std::string(kDeleteOldBackupsAnswerInvalid));
  return deleted->deleted;
}

Result<BackupUploadAnswer> post_backup_once(const ServerSyncSettings& settings,
                                            std::string_view code, const SyncUploadContent& content,
                                            bool rollout_waiting) {
  auto envelope = post_remote_backup(settings, code, content);
  if (!envelope) return Err{std::move(envelope).error()};
  return BackupUploadAnswer{std::move(*envelope), rollout_waiting};
}

}  // namespace

Result<BackupUploadAnswer> upload_backup_with_schema_fallback(
    const ServerSyncSettings& settings, std::string_view sealed, std::string_view sha256_hex,
    std::string_view code, std::uint32_t sync_schema, std::uint64_t security_epoch, bool rekey) {
  auto version = peek_vault_file_version(sealed);
  if (!version) return Err{std::move(version).error()};
  auto operation_id = upload_operation_id(settings, security_epoch, rekey);
  if (!operation_id) return Err{std::move(operation_id).error()};
  SyncUploadContent content{
      .sealed = sealed,
      .sha256_hash = std::string(sha256_hex),
      .format_version = version->first,
      .generation = version->second,
      .security_epoch = security_epoch,
      .operation_id = std::move(*operation_id),
      .rekey = rekey,
      .sync_schema = sync_schema,
  };
  auto first = post_backup_once(settings, code, content, false);
  if (first || first.error() != kSyncSchemaRolloutNotEnabled) return first;
  if (rekey) return fail(std::string(kSchemaRekeyWaitingForRollout));
  if (sync_schema == 0) return first;
  // The service has not rolled the v1 schema out: the same upload (same
  // operation id) at schema 0 keeps the vault backed up meanwhile.
  content.sync_schema = 0;
  return post_backup_once(settings, code, content, true);
}

Result<ServerEncryptedVaultSummary> verify_backup_upload_receipt(const BackupUploadAnswer& answer,
                                                                 std::string_view sha256_hex,
                                                                 std::uint64_t byte_count) {
  const ServerSyncBackup& backup = answer.envelope.backup;
  const auto matches = [&](std::int64_t size, std::string_view hash) {
    return size >= 0 && static_cast<std::uint64_t>(size) == byte_count &&
           equals_ignoring_ascii_case(hash, sha256_hex);
  };
  if (!matches(backup.size_bytes, backup.sha256_hash)) {
    return fail(std::string(kBackupReceiptMismatch));
  }
  if (!answer.envelope.vault) return fail(std::string(kBackupReceiptNoCurrent));
  const ServerEncryptedVaultSummary& current = *answer.envelope.vault;
  if (!matches(current.size_bytes, current.sha256_hash)) {
    return fail(std::string(kBackupReceiptCurrentMismatch));
  }
  return current;
}

Result<std::vector<ServerSyncBackup>> server_sync_list_backups(SessionSlot& slot,
                                                               std::string_view code) {
  auto vault = visible_session(slot);
  if (!vault) return Err{std::move(vault).error()};
  WipingSyncSettings settings;
  if (auto s = prepare_backup_request(**vault, code, settings); !s) return Err{s.error()};
  return list_remote_backups(settings.value, code);
}

Result<std::int64_t> delete_old_remote_backups(UnlockedVault& session, std::int64_t keep_latest,
                                               std::string_view code) {
  WipingSyncSettings settings;
  if (auto s = prepare_backup_request(session, code, settings); !s) return Err{s.error()};
  return delete_old_backups_with(settings.value, keep_latest, code);
}

Result<std::vector<ServerSyncBackup>> server_sync_list_backups(Guarded<SessionSlot>& session,
                                                               std::string_view code) {
  WipingSyncSettings settings;
  if (auto s = backup_request_settings(session, code, settings); !s) return Err{s.error()};
  return list_remote_backups(settings.value, code);
}

Result<std::int64_t> server_sync_delete_old_backups(Guarded<SessionSlot>& session,
                                                    std::int64_t keep_latest,
                                                    std::string_view code) {
  WipingSyncSettings settings;
  if (auto s = backup_request_settings(session, code, settings); !s) return Err{s.error()};
  return delete_old_backups_with(settings.value, keep_latest, code);
}

Result<std::int64_t> server_sync_delete_old_backups(SessionSlot& slot, std::int64_t keep_latest,
                                                    std::string_view code) {
  auto vault = visible_session(slot);
  if (!vault) return Err{std::move(vault).error()};
  return delete_old_remote_backups(**vault, keep_latest, code);
}

namespace {

// What a history upload works on, copied under the session lock.
struct BackupUploadCopy {
  std::string vault_id;
  WipingSyncSettings settings;
  std::string sealed;
  std::string hash;
  std::string previous_synced;
  std::uint32_t sync_schema = 0;
  std::uint64_t security_epoch = 0;
  bool rekey = false;
  std::int64_t keep_latest = 0;

  void take_document(const VaultData& data) {
    sync_schema = data.sync_metadata.schema_version;
    security_epoch = data.sync_metadata.security_epoch;
    rekey = data.server_sync.status == sync_status::kRekeyPending;
    keep_latest = data.backup_settings.remote.keep_latest;
  }
};

// The open vault's sealed bytes: its file, or the record a temporary session
// holds in memory.
Status read_sealed_vault(const UnlockedVault& session, std::string& sealed) {
  if (session.remote_session) {
    auto text = session.vault_file.write_json_pretty();
    if (!text) return fail(std::string(kVaultFileSerializeFailed));
    sealed = std::move(*text);
    return {};
  }
  if (read_file_at_most(session.vault_path, kMaxVaultFileSize, sealed) != 0) {
    return fail(std::string(kVaultFileReadFailed));
  }
  return {};
}

// Under the session lock: the backup token (fetched with `code` when
// missing), the effective settings (kept in the document, in memory) and the
// bytes to send.
Status copy_for_backup_upload(UnlockedVault& session, std::string_view code,
                              BackupUploadCopy& out) {
  auto fetched = ensure_backup_upload_credential(session.data, code);
  if (!fetched) return Err{std::move(fetched).error()};
  auto resolved = resolve_server_sync_settings(session.data);
  if (!resolved) return Err{std::move(resolved).error()};
  out.settings.value = std::move(*resolved);
  VaultData& data = session.data;
  json_wipe(data.server_sync);
  data.server_sync = out.settings.value;
  if (auto s = read_sealed_vault(session, out.sealed); !s) return s;
  out.hash = sha256_hex(out.sealed);
  out.vault_id = data.vault_id;
  out.previous_synced = data.server_sync.last_sync_hash;
  out.take_document(data);
  return {};
}

// A step on the open vault the upload read; `same_bytes` tells whether its
// file still is the one the copy holds.
using UploadVaultStep = std::function<Status(UnlockedVault& open, bool same_bytes)>;

// How the upload reaches the open vault: under the lock its caller holds, or
// taking the lock for each step.
struct BackupUploadAccess {
  std::function<Status(const UploadVaultStep&)> with_vault;
  // The read-only freeze once the service holds a newer sync schema.
  std::function<Status()> freeze;
};

// The look, the upload, the receipt and its record, then the raced
// versions merged (and uploaded once more) and the history pruned. Requests
// run outside `access`; a save while they ran leaves the newer file owed.
Result<ServerSyncBackup> upload_copied_backup(BackupUploadCopy& copy, std::string_view code,
                                              const BackupUploadAccess& access) {
  const ServerSyncSettings& settings = copy.settings.value;
  // A merge installs a new file: the copy follows it.
  const auto merge_in = [&](const std::function<Status(UnlockedVault&)>& merge) {
    return access.with_vault([&](UnlockedVault& open, bool same_bytes) -> Status {
      if (!same_bytes) {
        mark_automatic_sync_pending(open);
        return fail(std::string(kLocalChangedDuringRequest));
      }
      if (auto s = merge(open); !s) return s;
      copy.take_document(open.data);
      return {};
    });
  };

  auto current = look_before_upload(settings, code);
  if (!current) return Err{std::move(current).error()};
  const std::string looked = *current ? (*current)->sha256_hash : std::string();
  if (*current && !is_last_synced_copy(settings, looked) &&
      !equals_ignoring_ascii_case(looked, copy.hash)) {
    if (auto s = merge_in([&](UnlockedVault& open) {
          return merge_copy_into_session(open, settings, **current, std::nullopt, copy.sealed,
                                         copy.hash);
        });
        !s) {
      return Err{s.error()};
    }
  }

  // A second round only when another device uploaded between the look and
  // this upload: its version is merged in and the merge goes up over ours.
  std::optional<ServerSyncBackup> made;
  for (int round = 0; round < 2; ++round) {
    auto uploaded = upload_backup_with_schema_fallback(
        settings, copy.sealed, copy.hash, code, copy.sync_schema, copy.security_epoch, copy.rekey);
    if (!uploaded) {
      if (uploaded.error() == kSyncSchemaUpgradeRequired) {
        if (auto s = access.freeze(); !s) return Err{s.error()};
        return fail(std::string(kSyncReadOnlyRefusal));
      }
      if (uploaded.error() == kSyncWriteFrozen) {
        if (auto s = access.with_vault([](UnlockedVault& open, bool) {
              mark_sync_write_pending(open.data);
              return persist_device_sync_state(open.data);
            });
            !s) {
          return Err{s.error()};
        }
      }
      return Err{std::move(uploaded).error()};
    }

    auto receipt = verify_backup_upload_receipt(*uploaded, copy.hash, copy.sealed.size());
    if (!receipt) {
      (void)access.with_vault([](UnlockedVault& open, bool) -> Status {
        open.data.backup_settings.remote.pending = true;
        open.data.server_sync.status = sync_status::kBackupPending;
        return {};
      });
      return Err{std::move(receipt).error()};
    }
    bool recorded = false;
    if (auto s = access.with_vault([&](UnlockedVault& open, bool same_bytes) -> Status {
          VaultData& data = open.data;
          if (!same_bytes) {
            // What went up is an older version of this device's own file:
            // the next look lets the newer one go up over it, and the
            // backup owed since the save stays owed.
            data.server_sync.remote_version = receipt->version_tag;
            data.server_sync.remote_hash = receipt->sha256_hash;
            mark_automatic_sync_pending(open);
            return {};
          }
          data.backup_settings.remote.last_backup_at = now_rfc3339();
          data.backup_settings.remote.pending = false;
          mark_synced(
              data.server_sync, receipt->version_tag, receipt->sha256_hash, copy.hash,
              uploaded->rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced);
          recorded = true;
          return store_sync_checkpoint(data.server_sync, data);
        });
        !s) {
      return Err{s.error()};
    }
    made = std::move(uploaded->envelope.backup);
    if (!recorded) break;

    auto listed = list_remote_backups(settings, code);
    if (!listed) break;
    if (round == 0) {
      const auto raced =
          fetch_raced_versions(settings, code, *listed, looked, copy.previous_synced, copy.hash);
      bool merged = false;
      if (!raced.empty()) {
        if (auto s = merge_in([&](UnlockedVault& open) -> Status {
              auto did = merge_fetched_versions(open, settings, raced, copy.sealed, copy.hash);
              if (!did) return Err{std::move(did).error()};
              merged = *did;
              return {};
            });
            !s) {
          // A save meanwhile: the version is up and the newer file owed.
          if (s.error() == kLocalChangedDuringRequest) break;
          return Err{s.error()};
        }
      }
      if (merged) continue;
    }
    // Pruning is housekeeping: the version is safely up whatever it answers.
    // It never reaches a version newer than the one this device last synced,
    // which another device may still need merged; unlisted, nothing is pruned.
    const std::int64_t keep =
        protected_keep_latest(*listed, copy.keep_latest, copy.previous_synced);
    (void)delete_old_backups_with(settings, keep, code);
    break;
  }
  return std::move(*made);
}

}  // namespace

Result<ServerSyncBackup> upload_remote_backup(UnlockedVault& session, std::string_view code) {
  BackupUploadCopy copy;
  if (auto s = copy_for_backup_upload(session, code, copy); !s) return Err{s.error()};
  const BackupUploadAccess access{
      [&session](const UploadVaultStep& step) { return step(session, true); },
      [&]() -> Status {
        auto frozen =
            enter_sync_read_only_protection_in_session(session, copy.settings.value, code);
        if (!frozen) return Err{std::move(frozen).error()};
        return {};
      },
  };
  return upload_copied_backup(copy, code, access);
}

Result<ServerSyncBackup> server_sync_upload_backup(SessionSlot& slot, std::string_view code) {
  auto vault = visible_session(slot);
  if (!vault) return Err{std::move(vault).error()};
  return upload_remote_backup(**vault, code);
}

Result<ServerSyncBackup> server_sync_upload_backup(VaultState& state, std::string_view code) {
  BackupUploadCopy copy;
  std::optional<VaultGuard> guard;
  // Without a backup token yet: the settings it is fetched with.
  std::optional<WipingVaultData> for_token;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto vault = visible_session(**slot);
    if (!vault) return Err{std::move(vault).error()};
    // The same vault and no lock since; the app lock coming up meanwhile
    // does not stop the record. The bytes are compared with the copy's,
    // which follows a merge.
    auto read = VaultGuard::read(state, **vault, {.changed = kVaultNotUnlocked, .visible = false});
    if (!read) return Err{std::move(read).error()};
    guard.emplace(std::move(*read));
    if (is_blank((*vault)->data.server_sync.backup_upload_token)) {
      for_token.emplace((*vault)->data);
    } else if (auto s = copy_for_backup_upload(**vault, code, copy); !s) {
      return Err{s.error()};
    }
  }
  if (for_token) {
    // The token is fetched with the typed code without the vault's lock.
    auto fetched = ensure_backup_upload_credential(*for_token, code);
    if (!fetched) return Err{std::move(fetched).error()};
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = guard->same_vault(**slot);
    if (!open) return Err{std::move(open).error()};
    std::string& token = (*open)->data.server_sync.backup_upload_token;
    if (is_blank(token)) {
      wipe(token);
      token = std::exchange(for_token->server_sync.backup_upload_token, std::string());
    }
    if (auto s = copy_for_backup_upload(**open, code, copy); !s) return Err{s.error()};
  }
  const BackupUploadAccess access{
      [&](const UploadVaultStep& step) -> Status {
        auto slot = state.session.lock();
        if (!slot) return fail(vault_not_unlocked_error());
        auto found = guard->same_vault(**slot);
        if (!found) return Err{std::move(found).error()};
        UnlockedVault& open = **found;
        std::string bytes;
        const bool same_bytes = read_sealed_vault(open, bytes) &&
                                equals_ignoring_ascii_case(sha256_hex(bytes), copy.hash);
        return step(open, same_bytes);
      },
      [&]() -> Status {
        auto frozen = enter_sync_read_only_protection(state);
        if (!frozen) return Err{std::move(frozen).error()};
        return {};
      },
  };
  return upload_copied_backup(copy, code, access);
}

}  // namespace quillmar
