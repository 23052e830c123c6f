// Versioned encrypted backups: byte copies of the sealed vault file, named
// "<stem>-YYYYMMDD-HHMMSS.mmm-<uuid>.enc", listed newest first and pruned to
// a count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "common/time.h"

namespace quillmar {

struct BackupVersion {
  // As given, or as built; invalid UTF-8 replaced.
  std::string path;
  // Unkeyed BLAKE3 of the whole file, 64 lowercase hex digits.
  std::string blake3_hash;
  std::uint64_t size_bytes = 0;
  // Modification time, "+00:00" form; the current time ("Z" form) when unreadable.
  std::string created_at;

  // Compact, keys in field order.
  void write_json(std::string& out) const;
  bool operator==(const BackupVersion&) const = default;
};

QUILLMAR_JSON_DECLARE(BackupVersion);

// A JSON array of BackupVersion objects.
void write_backup_list_json(std::string& out, const std::vector<BackupVersion>& list);

// The configured folder, trimmed, when not blank; else "vault-backups" beside
// the vault file.
std::filesystem::path backup_dir_for(const std::filesystem::path& vault_path,
                                     std::string_view configured_dir);

// The vault file name without its last extension, each character other than
// ASCII letters, digits and "_" made "-", "-" trimmed; "vault" when nothing
// usable is left.
std::string backup_file_stem(const std::filesystem::path& vault_path);

// Whether the file name is exactly "<stem>-YYYYMMDD-HHMMSS.mmm-<uuid>.enc":
// a bare "<stem>-" prefix would also take other vaults' backups ("work" and
// "work-2") and even vault files into the listing and the retention.
bool is_backup_file_for(const std::filesystem::path& path, std::string_view stem);

// "<stem>-YYYYMMDD-HHMMSS.mmm-<uuid>.enc" for `instant` and a new UUID v4.
std::string backup_file_name(std::string_view stem, TimePoint instant);

// "无法读取加密保险箱文件" when the file cannot be read.
Result<BackupVersion> describe_backup_file(const std::filesystem::path& path);

// The same from bytes already read from `path`; cannot fail.
BackupVersion describe_backup_bytes(const std::filesystem::path& path, std::string_view bytes);

// Durable copy of a vault file; the destination's former bytes stay as
// "<name>.previous". "源文件和目标文件不能相同", "无法创建目标目录",
// "无法读取加密保险箱文件", "无法复制加密保险箱文件" (also for a source that is
// not a valid vault file).
Result<BackupVersion> copy_vault_file_atomically(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

// The vault's backups in its backup folder, newest first; a missing folder
// lists nothing. "无法读取备份目录", or a description failure.
Result<std::vector<BackupVersion>> list_encrypted_backups_inner(
    const std::filesystem::path& vault_path, std::string_view configured_dir);

// Deletes all but the newest `keep_latest` (at least 1) backups of `stem` in
// `folder`; deletion errors are ignored. "无法读取备份目录" or a description failure.
Status prune_old_backups(const std::filesystem::path& folder, std::string_view stem,
                         std::uint32_t keep_latest);

// Copies the vault file into its backup folder under a new name, then prunes.
// "保险箱文件不存在", "保险箱文件不可用", "无法创建备份目录", the copy's
// texts, or a retention failure (the new backup then stays).
Result<BackupVersion> create_versioned_backup_inner(const std::filesystem::path& vault_path,
                                                    std::string_view configured_dir,
                                                    std::uint32_t keep_latest);

}  // namespace quillmar
