// The only door to the cloud-drive container: the vault folder, the copies
// of one vault in it, and coordinated reads, replacements and deletions.
// Every failure is one message for the user; callers pass it on unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/vault_file.h"

namespace quillmar {

inline constexpr std::string_view kIcloudVaultFolder = "Documents/Quillmar/Vaults";

// Messages other steps look for.
inline constexpr std::string_view kIcloudNotDownloaded =
    "同步文件夹中的文件尚未同步完成，请稍后自动重试";
inline constexpr std::string_view kIcloudNotReady =
    "同步文件夹中的最新保险箱尚未准备完成，请稍后自动重试";
inline constexpr std::string_view kIcloudPathInvalid = "同步文件夹中的保险箱路径无效";
// On Linux the drive is a folder the user syncs with a client of their choice: the message names
// it and says how to make it.
inline constexpr std::string_view kIcloudUnavailable =
    "同步文件夹不可用：请先创建 ~/QuillmarDrive（或用环境变量 QUILLMAR_CLOUD_DRIVE_DIR "
    "指定的文件夹），并用你选择的同步客户端在各台电脑之间同步它";
inline constexpr std::string_view kIcloudFolderUnreadable = "无法读取同步文件夹";
inline constexpr std::string_view kIcloudReadFailed = "无法读取同步文件夹中的加密保险箱";

// Whether a read failed only because the file is not ready yet.
bool is_icloud_not_ready(std::string_view message);

bool icloud_available();
std::optional<std::filesystem::path> icloud_container_path();
// The synced folder in use, whether or not it exists yet; empty when none.
std::string icloud_folder_in_use();
// Created with its missing parents on first use.
Result<std::filesystem::path> icloud_vault_folder();
// "保险箱标识无效" unless one or more of [A-Za-z0-9_-].
Status validate_icloud_vault_id(std::string_view vault_id);
// "<id>.enc" first, then "<id> <digits>.enc" in byte order; regular files only.
Result<std::vector<std::filesystem::path>> vault_candidate_paths(std::string_view vault_id);

// What the file-status query found at a path.
enum class IcloudFileState { Present, Missing };
// Missing only when nothing is there; any other failure of the query is
// kIcloudReadFailed, never taken for "no file yet".
Result<IcloudFileState> icloud_file_state(const std::filesystem::path& path);

bool icloud_file_not_downloaded(const std::filesystem::path& path);
// A coordination that could not run because of the coordination folder or the
// file's lock file (a link or something else in their place, no access) fails
// with a message naming it, here and in the replacement and the deletion.
Result<std::string> read_icloud_vault_coordinated(const std::filesystem::path& path);

// Why a bounded read of one folder file gave nothing.
struct IcloudReadMiss {
  enum class Kind {
    Busy,        // another process held the file longer than the wait
    Unreadable,  // this file cannot be read now (gone, too large, no access)
    NotAVault,   // its bytes are not a vault file's header
    Unusable,    // this file's lock cannot be used
    WholeFolder  // the coordination folder cannot be used: no file can be read
  } kind;
  // A sentence for the user (Unusable and WholeFolder name what to mend).
  std::string message;
  // Busy and Unreadable: the cause in a few words, to follow the file's name.
  std::string cause;
};
inline constexpr std::string_view kIcloudHeldCause = "另一个程序正在使用它";

// A whole vault file read under coordination, waiting at most `lock_wait`
// for another process's lock.
Result<std::string, IcloudReadMiss> read_icloud_vault_within(const std::filesystem::path& path,
                                                             std::chrono::milliseconds lock_wait);

// A vault file's plain header and size, read under coordination from the
// file's two ends only (vault_header_from_ends), for listing the folder.
struct IcloudVaultHeader {
  VaultFile file;  // data_ciphertext empty
  std::uint64_t size_bytes = 0;
};
// Waits at most `lock_wait` for another process's lock; a file over the
// size cap is refused unread.
Result<IcloudVaultHeader, IcloudReadMiss> read_icloud_vault_header(
    const std::filesystem::path& path, std::chrono::milliseconds lock_wait);
// Staged, flushed, read back as a vault file, then renamed; ".previous" kept.
Status write_icloud_file_durably(const std::filesystem::path& path, std::string_view bytes);
Status replace_icloud_file_coordinated(const std::filesystem::path& path, std::string_view bytes);
Status delete_icloud_file_coordinated(const std::filesystem::path& path);
// The same, waiting at most `lock_wait`; a held file is a Busy miss.
Result<void, IcloudReadMiss> delete_icloud_file_within(const std::filesystem::path& path,
                                                       std::chrono::milliseconds lock_wait);
// The unresolved conflict versions of `path`, in the drive's order; empty
// for a path that is not UTF-8.
std::vector<std::filesystem::path> unresolved_conflict_version_paths(
    const std::filesystem::path& path);
// One version's bytes when it holds at most `limit`; kIcloudReadFailed otherwise.
Result<std::string> read_conflict_version(const std::filesystem::path& version, std::size_t limit);
// Keeps a version the pass does not take out of the ones settling removes.
// A failure names why the version could not be kept there (something else
// in place of the set-aside folder, every name taken, no access).
Status set_aside_conflict_version(const std::filesystem::path& path,
                                  const std::filesystem::path& version);
// Resolves the conflict versions of `path` but those in `keep`, which a
// later pass takes.
void settle_icloud_file_versions(const std::filesystem::path& path,
                                 const std::vector<std::filesystem::path>& keep = {});
// The staging files that cut-short writes left in the vault folder
// (sweep_stale_staging_files); the folder is never created for it.
void sweep_stale_folder_staging_files();

}  // namespace quillmar
