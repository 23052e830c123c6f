#include "unlock/master_password_change.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "common/time.h"
#include "server_sync/device_sync_state.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/in_flight.h"
#include "storage/remote_unlock_access.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/v1_migration.h"
#include "storage/vault_guard.h"
#include "sync_merge/field_versions.h"
#include "unlock/app_lock.h"

namespace quillmar {
namespace {

constexpr std::string_view kTransactionUnavailable = "rekey_transaction_unavailable";
constexpr std::string_view kChangeBusy = "同步正在提交，请稍后再修改主密码";
constexpr std::string_view kRemoteReadOnly = "remote_ephemeral_read_only";
constexpr std::string_view kSameAsAppLock = "新主密码不能与应用锁密码相同";
constexpr std::string_view kCodeRequired =
    "修改高级安全保险箱主密码需要 Google Authenticator 6 位验证码";
constexpr std::string_view kCodeRejected = "Google 验证失败或远程授权服务不可用";
constexpr std::string_view kPasswordWrong = "当前主密码不正确";
constexpr std::string_view kChangeFailed = "修改主密码失败";
constexpr std::string_view kSaveFailed = "保存保险箱失败";

// The service's key share, zeroed when dropped.
using ServerShare = SecretKey;

// "rekey-" and 48 hex digits naming one re-key of a vault on one replica.
std::string rekey_operation_id(std::string_view account_id, std::string_view vault_id,
                               std::uint64_t epoch, std::string_view replica_id) {
  const std::string hex = sha256_hex(fmt::format("rekey:{}:{}:{}:{}", account_id, vault_id,
                                                 std::max<std::uint64_t>(epoch, 1), replica_id));
  return "rekey-" + hex.substr(0, 48);
}

// What a change may have to give back when its new file never reached the disk.
struct Before {
  VaultFile file;
  SecretKey key;
  WipingVaultData data;
  std::shared_ptr<const SealedDocumentMemo> sealed_memo;
};

Before remember(const UnlockedVault& session) {
  return {session.vault_file, session.vault_key, session.data, session.sealed_memo};
}

void restore(UnlockedVault& session, Before before) {
  session.vault_file = std::move(before.file);
  session.vault_key = before.key;
  session.data = std::move(before.data);
  session.note_change();
  session.sealed_memo = std::move(before.sealed_memo);
}

// After a failed write: whether the file now at the vault's path is wrapped
// for the new password (a write that failed only after its rename). If so
// the session follows it.
bool adopt_rekeyed_file_on_disk(UnlockedVault& session, const VaultFile& rekeyed) {
  auto disk = read_vault_file(session.vault_path);
  if (!disk || disk->salt != rekeyed.salt || disk->wrapped_vault_key != rekeyed.wrapped_vault_key) {
    return false;
  }
  session.vault_file = std::move(*disk);
  return true;
}

// The server key share released for the code.
Result<ServerShare> release_share(RemoteUnlockAccess& remote_unlock,
                                  const RemoteUnlockSettings& settings, std::string_view code) {
  if (!remote_unlock.validate_release_input(settings, code)) {
    return fail(std::string(kCodeRequired));
  }
  auto released = remote_unlock.release_key_share(settings, trim_white_space(code));
  if (!released) return fail(std::string(kCodeRejected));
  auto share = base64_decode_exact<32>(*released);
  wipe(*released);
  if (!share) return fail(std::string(kChangeFailed));
  ServerShare kept(*share);
  secure_zero(share->data(), share->size());
  return kept;
}

// What the change read of the session before letting it go for the
// service's answer and the key derivations.
struct Seen {
  // The same vault, visible, and no lock since the change was sent.
  std::optional<VaultGuard> guard;
  VaultFile file;
  RemoteUnlockSettings remote;
};

Result<Seen> seen_of(const VaultState& state, const UnlockedVault& session) {
  auto guard = VaultGuard::read(state, session, {.changed = kVaultNotUnlocked});
  if (!guard) return Err{std::move(guard).error()};
  return Seen{std::move(*guard), session.vault_file, session.data.remote_unlock};
}

// The open session when it is still the vault `seen` was read from, visible
// and with the service's key share it was read with; else the answer.
Result<UnlockedVault*> still_the_same(SessionSlot& slot, const Seen& seen) {
  auto visible = seen.guard->again(slot);
  if (!visible) return Err{std::move(visible).error()};
  const RemoteUnlockSettings& now = (*visible)->data.remote_unlock;
  if (now.enabled != seen.remote.enabled || now.account_id != seen.remote.account_id ||
      now.vault_id != seen.remote.vault_id ||
      now.server_share_version != seen.remote.server_share_version) {
    return fail(std::string(kChangeFailed));
  }
  return *visible;
}

// Whether two version-2 headers wrap the vault key alike.
bool same_wrapping(const VaultFile& a, const VaultFile& b) {
  auto a_context = a.wrapping_aad_json();
  auto b_context = b.wrapping_aad_json();
  return a_context && b_context && *a_context == *b_context &&
         a.wrapped_vault_key == b.wrapped_vault_key;
}

// Version 2 after the re-wrap: the sync marks, then the write.
Status finish_version2(UnlockedVault& session, SealedVault rewrapped, Before before) {
  session.vault_key = rewrapped.key;
  session.vault_file = rewrapped.file;
  VaultData& data = session.data;
  auto replica = sync_replica_id(data.vault_id);
  if (!replica) {
    restore(session, std::move(before));
    return Err{std::move(replica).error()};
  }
  SyncMetadata& metadata = data.sync_metadata;
  if (metadata.security_epoch == 0) {
    metadata.security_epoch = 2;
  } else if (metadata.security_epoch < std::numeric_limits<std::uint64_t>::max()) {
    ++metadata.security_epoch;
  }
  metadata.security_operation_id =
      rekey_operation_id(trim_white_space(data.server_sync.account_id), data.vault_id,
                         metadata.security_epoch, *replica);
  data.server_sync.status = "rekey_pending";
  data.backup_settings.remote.pending = data.server_sync.automatic;
  if (auto saved = save_session_without_automated_backup(session); !saved) {
    if (adopt_rekeyed_file_on_disk(session, rewrapped.file)) return {};
    restore(session, std::move(before));
    return saved;
  }
  // The new password is in force on disk: a sync-state failure cannot undo
  // that, and the next save writes the state again.
  (void)persist_device_sync_state(data);
  return {};
}

// Version 1 after the conversion and the re-wrap: the re-wrapped file keeps
// the converted file's generation, so it goes in with its anchor or not at all.
Status install_rewrapped_conversion(UnlockedVault& session, const SealedVault& rewrapped) {
  auto bytes = rewrapped.file.write_json_pretty();
  if (!bytes) return fail(std::string(kSaveFailed));
  if (!install_vault_bytes_anchored(session.vault_path, *bytes, rewrapped.file)) {
    if (adopt_rekeyed_file_on_disk(session, rewrapped.file)) return {};
    return fail(std::string(kSaveFailed));
  }
  session.vault_file = rewrapped.file;
  session.vault_key = rewrapped.key;
  // The new password is in force; the work database catches up at the next save.
  (void)refresh_work_database(session);
  return {};
}

// The document as a converted file seals it.
Result<std::string> touched_portable_json(VaultData& data) {
  data.updated_at = now_rfc3339();
  std::string text;
  portable_vault_data(data).write_json(text);
  return text;
}

// The conversion is on disk under the current password: the session follows it.
Status adopt_conversion(UnlockedVault& session, SealedVault converted) {
  session.vault_file = std::move(converted.file);
  session.vault_key = converted.key;
  if (!update_rollback_anchor(session.vault_path, session.vault_file)) {
    return fail(std::string(kChangeFailed));
  }
  return {};
}

Status change_version1_local(UnlockedVault& session, std::string_view current_password,
                             std::string_view new_password, const KdfParams& params) {
  const VaultFile file = session.vault_file;
  {
    auto opened = open_vault_file(file, current_password);
    if (!opened) return fail(std::string(kPasswordWrong));
  }
  auto text = touched_portable_json(session.data);
  if (!text) return fail(std::string(kChangeFailed));
  auto converted =
      migrate_vault_v1_to_v2(session.vault_path, file, *text, current_password, params);
  wipe(*text);
  if (!converted) return Err{std::move(converted).error()};
  if (auto s = adopt_conversion(session, std::move(*converted)); !s) return s;
  auto rewrapped = rewrap_local_vault_key(session.vault_file, current_password, new_password);
  if (!rewrapped) return fail(std::string(kChangeFailed));
  return install_rewrapped_conversion(session, *rewrapped);
}

Status change_version1_remote(UnlockedVault& session, const ServerShare& share,
                              std::string_view current_password, std::string_view new_password,
                              const KdfParams& params) {
  const RemoteUnlockSettings& remote = session.data.remote_unlock;
  const VaultFile file = session.vault_file;
  const auto salt = decode_vault_salt(file.salt);
  if (!salt) return fail(std::string(kChangeFailed));
  const std::string_view identifier = trim_white_space(remote.vault_id);
  {
    auto key = derive_remote_assisted_final_key(current_password, *salt, file.kdf_params,
                                                share.span(), identifier);
    if (!key || !decrypt_vault_file(file, *key)) return fail(std::string(kChangeFailed));
  }
  auto text = touched_portable_json(session.data);
  if (!text) return fail(std::string(kChangeFailed));
  auto converted = migrate_remote_assisted_vault_v1_to_v2(
      session.vault_path, file, *text, current_password, share.span(), identifier,
      remote.server_share_version, params);
  wipe(*text);
  if (!converted) return Err{std::move(converted).error()};
  if (auto s = adopt_conversion(session, std::move(*converted)); !s) return s;
  auto rewrapped = rewrap_remote_assisted_vault_key(session.vault_file, current_password,
                                                    new_password, share.span());
  if (!rewrapped) return fail(std::string(kChangeFailed));
  return install_rewrapped_conversion(session, *rewrapped);
}

// Version 2: the key is re-wrapped from the header read; the session then
// takes the new wrapping on its current header, so whatever was saved
// meanwhile is written under the new password.
Status change_version2(SessionSlot& slot, const Seen& seen, SealedVault rewrapped) {
  auto session = still_the_same(slot, seen);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& open = **session;
  // Another change or a replaced file meanwhile: this wrapping is of no use.
  if (!same_wrapping(open.vault_file, seen.file) || !(open.vault_key == rewrapped.key)) {
    return fail(std::string(kChangeFailed));
  }
  Before before = remember(open);
  SealedVault installed{open.vault_file, rewrapped.key};
  installed.file.salt = rewrapped.file.salt;
  installed.file.wrapping_nonce = rewrapped.file.wrapping_nonce;
  installed.file.wrapped_vault_key = rewrapped.file.wrapped_vault_key;
  installed.file.updated_at = rewrapped.file.updated_at;
  return finish_version2(open, std::move(installed), std::move(before));
}

}  // namespace

Status change_master_password_in_session(VaultState& state, std::string_view current_password,
                                         std::string_view new_password,
                                         std::string_view remote_totp_code,
                                         const KdfParams& conversion_params) {
  Seen seen;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto visible = visible_session(**slot);
    if (!visible) return Err{std::move(visible).error()};
    UnlockedVault& session = **visible;
    if (session.remote_session) return fail(std::string(kRemoteReadOnly));
    if (auto valid = validate_master_password(new_password); !valid) return valid;
    const AppLockSettings& app_lock = session.data.app_lock;
    if (app_lock_configured(app_lock) &&
        verify_password_hash(app_lock.password_hash, new_password)) {
      return fail(std::string(kSameAsAppLock));
    }
    if (session.vault_file.version != 2 && !session.data.remote_unlock.enabled) {
      return change_version1_local(session, current_password, new_password, conversion_params);
    }
    auto read = seen_of(state, session);
    if (!read) return Err{std::move(read).error()};
    seen = std::move(*read);
  }
  // The service's answer and the key derivations take their time: the
  // vault and every lock go on meanwhile. Releasing the share changes
  // nothing the service keeps, so a change given up later owes it nothing.
  std::optional<ServerShare> share;
  if (seen.remote.enabled) {
    auto released = release_share(*state.remote_unlock, seen.remote, remote_totp_code);
    if (!released) return Err{std::move(released).error()};
    share = std::move(*released);
  }
  if (seen.file.version == 2) {
    auto rewrapped = share ? rewrap_remote_assisted_vault_key(seen.file, current_password,
                                                              new_password, share->span())
                           : rewrap_local_vault_key(seen.file, current_password, new_password);
    if (!rewrapped) return fail(std::string(kPasswordWrong));
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    return change_version2(**slot, seen, std::move(*rewrapped));
  }
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto session = still_the_same(**slot, seen);
  if (!session) return Err{std::move(session).error()};
  if ((*session)->vault_file.version == 2) return fail(std::string(kChangeFailed));
  return change_version1_remote(**session, *share, current_password, new_password,
                                conversion_params);
}

Status change_master_password(VaultState& state, SecretString current_password,
                              SecretString new_password, SecretString remote_totp_code,
                              const KdfParams& conversion_params) {
  std::string vault_id;
  // The vault changed, visible and no lock since, for the rekey mark.
  std::optional<VaultGuard> changed;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto visible = visible_session(**slot);
    if (!visible) return Err{std::move(visible).error()};
    vault_id = (*visible)->data.vault_id;
    auto guard = VaultGuard::read(state, **visible, {.changed = kChangeFailed});
    if (!guard) return Err{std::move(guard).error()};
    changed.emplace(std::move(*guard));
  }
  auto mark = InFlightMark::take(state, vault_id);
  if (!mark) return fail(std::string(kTransactionUnavailable));
  if (!*mark) return fail(std::string(kChangeBusy));
  Status outcome =
      change_master_password_in_session(state, current_password.view(), new_password.view(),
                                        remote_totp_code.view(), conversion_params);
  if (auto slot = state.session.lock(); outcome && slot) {
    auto open = changed->same_vault(**slot);
    if (open && (*open)->data.server_sync.automatic) {
      VaultData& data = (*open)->data;
      data.server_sync.status = "rekey_pending";
      data.backup_settings.remote.pending = true;
      (void)persist_device_sync_state(data);
    }
  }
  return outcome;
}

}  // namespace quillmar
