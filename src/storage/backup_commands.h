// Bodies of the backup commands. The caller holds the session lock for the
// whole call (a poisoned lock is its "保险箱未解锁") and has decoded the
// arguments; each body answers "保险箱未解锁" without an open vault and
// "应用界面已锁定" behind the app lock before anything else.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/settings.h"
#include "storage/backup.h"
#include "storage/session.h"

namespace quillmar {

// Stores both targets, keeping each stored last_backup_at, then saves.
// Answers the stored settings or the save's text.
Result<BackupAutomationSettings> save_backup_settings(SessionSlot& slot,
                                                      BackupAutomationSettings settings);

// Saves without the automatic backup, then copies the vault file to `backup_path`.
Result<BackupVersion> export_encrypted_backup(SessionSlot& slot, std::string_view backup_path);

// Saves without the automatic backup, then makes a versioned backup kept by
// the local target's keep_latest.
Result<BackupVersion> create_versioned_backup(SessionSlot& slot, std::string_view backup_dir);

Result<std::vector<BackupVersion>> list_encrypted_backups(SessionSlot& slot,
                                                          std::string_view backup_dir);

// Installs a backup sealed under the open vault's key over the open vault's
// own file, anchors it and closes the session. The bytes checked are the
// bytes installed, and the lock stays held throughout, so no save can write
// the old session over the restored file. `vault_path` must name the open
// vault's file ("恢复目标不是当前打开的保险箱" otherwise).
Result<BackupVersion> restore_encrypted_backup(SessionSlot& slot, std::string_view backup_path,
                                               std::string_view vault_path);

}  // namespace quillmar
