#include "storage/backup_commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/json/reader.h"
#include "common/secret.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/vault_crypt.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotABackup = "备份文件不是有效的加密保险箱";

bool on_change_automatic(const BackupAutomationTarget& target) {
  return target.enabled && target.automatic && target.trigger == "on_change";
}

// The page passes the path it opened the vault with; the session holds it
// resolved.
bool names_session_file(std::string_view given, const std::string& session_path) {
  if (given == session_path) return true;
  const fs::path session(session_path);
  std::error_code ec;
  for (const fs::path& candidate : {fs::path(given), resolve_vault_path(given)}) {
    if (fs::equivalent(candidate, session, ec)) return true;
    if (candidate.lexically_normal() == session.lexically_normal()) return true;
  }
  return false;
}

// The vault file must be there and valid before it is copied.
Status check_vault_file_present(const std::string& vault_path) {
  std::error_code ec;
  if (!fs::is_regular_file(vault_path, ec)) return fail("保险箱文件不存在");
  if (!read_vault_file(vault_path)) return fail("保险箱文件不可用");
  return {};
}

}  // namespace

Result<BackupAutomationSettings> save_backup_settings(SessionSlot& slot,
                                                      BackupAutomationSettings settings) {
  normalize_backup_target(settings.local);
  normalize_backup_target(settings.remote);
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const BackupAutomationSettings& stored = data.backup_settings;

  settings.local.last_backup_at = stored.local.last_backup_at;
  settings.remote.last_backup_at = stored.remote.last_backup_at;
  settings.remote.pending = stored.remote.pending && on_change_automatic(settings.remote);
  if (data.server_sync.automatic) {
    settings.remote.enabled = true;
    settings.remote.automatic = true;
    settings.remote.trigger = "on_change";
  }
  normalize_backup_target(settings.local);
  normalize_backup_target(settings.remote);
  data.backup_settings = settings;
  if (auto s = save_session(**session); !s) return Err{std::move(s).error()};
  return data.backup_settings;
}

Result<BackupVersion> export_encrypted_backup(SessionSlot& slot, std::string_view backup_path) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& open = **session;
  if (auto s = save_session_without_automated_backup(open); !s) return Err{std::move(s).error()};
  if (auto s = check_vault_file_present(open.vault_path); !s) return Err{std::move(s).error()};
  return copy_vault_file_atomically(open.vault_path, fs::path(std::string(backup_path)));
}

Result<BackupVersion> create_versioned_backup(SessionSlot& slot, std::string_view backup_dir) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& open = **session;
  if (auto s = save_session_without_automated_backup(open); !s) return Err{std::move(s).error()};
  return create_versioned_backup_inner(open.vault_path, backup_dir,
                                       open.data.backup_settings.local.keep_latest);
}

Result<std::vector<BackupVersion>> list_encrypted_backups(SessionSlot& slot,
                                                          std::string_view backup_dir) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  return list_encrypted_backups_inner((*session)->vault_path, backup_dir);
}

Result<BackupVersion> restore_encrypted_backup(SessionSlot& slot, std::string_view backup_path,
                                               std::string_view vault_path) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const UnlockedVault& open = **session;
  if (!names_session_file(vault_path, open.vault_path)) {
    return fail("恢复目标不是当前打开的保险箱");
  }

  // Read once: these bytes are checked and these bytes are installed.
  const fs::path source{std::string(backup_path)};
  std::string bytes;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec) ||
      read_file_at_most(source, kMaxVaultFileSize, bytes) != 0) {
    return fail(std::string(kNotABackup));
  }
  auto backup = VaultFile::from_json_bytes(bytes);
  if (!backup || !backup->validate()) return fail(std::string(kNotABackup));
  if (backup->version == 2 && backup->vault_id != open.vault_file.vault_id) {
    return fail("备份不属于当前保险箱");
  }
  WipingVaultData document;
  {
    auto plaintext = decrypt_vault_file(*backup, open.vault_key);
    if (!plaintext) return fail("备份认证失败，已拒绝覆盖");
    auto checked = json::read_whole_text<VaultData>(plaintext->view());
    if (!checked) return fail("备份业务数据不可用，已拒绝覆盖");
    document = std::move(*checked);
  }

  if (backup_path == open.vault_path) return fail("源文件和目标文件不能相同");
  // The restore is the user's choice: with the sync steps it becomes this
  // device's newest change, sealed as the next generation of the open file,
  // so that both syncs carry it to the other devices instead of merging it
  // away as an old copy.
  if (open.vault_file.version == 2) {
    const SaveSteps base;
    const SaveSteps& steps = open.save_steps != nullptr ? *open.save_steps : base;
    auto stamped = steps.stamp_restored_backup(open.data, document);
    if (!stamped) return fail("无法接受恢复的保险箱版本");
    if (*stamped) {
      // The backup's own key wrapping goes with its document and security
      // state (the password it opens with); only the generation follows the
      // open file's.
      VaultFile header = *backup;
      header.generation = std::max(header.generation, open.vault_file.generation);
      auto sealed = seal_vault_document(header, open.vault_key, portable_vault_data(document));
      if (!sealed) return Err{std::move(sealed).error()};
      auto text = sealed->write_json_pretty();
      if (!text) return fail("无法接受恢复的保险箱版本");
      wipe(bytes);
      bytes = std::move(*text);
      *backup = std::move(*sealed);
    }
  }
  const fs::path target(open.vault_path);
  auto installed = install_vault_bytes_anchored(target, bytes, *backup);
  if (!installed) {
    if (installed.error().step == AnchoredInstallError::Write) {
      return fail("无法复制加密保险箱文件");
    }
    return fail("无法接受恢复的保险箱版本");
  }
  BackupVersion restored = describe_backup_bytes(target, bytes);
  restored.path = std::string(vault_path);
  // The open session is older than the file now: end it (the key is wiped).
  slot.reset();
  return restored;
}

}  // namespace quillmar
