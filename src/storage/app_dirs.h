// The application's directories and where vault files live.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

// HOME when set and not empty, else the account entry's home, else
// <temporary directory>/"Quillmar-user". That last one sits in a shared
// directory under a guessable name, so it is used only as a real directory
// (no link) owned by this user with mode 0700, and created so when missing;
// otherwise the answer is a message saying why the program cannot start.
Result<std::filesystem::path> home_dir();
// The choice itself, from its three inputs.
Result<std::filesystem::path> choose_home_dir(std::string_view home_env,
                                              const std::filesystem::path& account_home,
                                              const std::filesystem::path& temp_dir);

// The XDG base directory named by `variable` when it holds an absolute path
// (a relative or empty value counts as unset), else `home` / `fallback`.
std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& home,
                                   std::string_view fallback);

// These create nothing. Without a usable home directory they end the program
// with home_dir's message; the program entry checks home_dir first.
// Data in $XDG_DATA_HOME/Quillmar (~/.local/share/Quillmar), cache in
// $XDG_CACHE_HOME/Quillmar (~/.cache/Quillmar), logs in $XDG_STATE_HOME/Quillmar
// (~/.local/state/Quillmar).
std::filesystem::path app_data_dir();
std::filesystem::path app_cache_dir();
std::filesystem::path app_logs_dir();
// Where earlier builds kept the same three folders (~/Library/...); start-up
// moves them over once (storage/app_dir_move.h).
std::filesystem::path legacy_app_data_dir();
std::filesystem::path legacy_app_cache_dir();
std::filesystem::path legacy_app_logs_dir();
std::filesystem::path work_db_dir();
std::filesystem::path local_vault_dir();
std::filesystem::path default_vault_file();

// 0700 on directories and 0600 on regular files below `dir`, links left alone;
// the first system error stops the walk.
Status restrict_permissions_recursively(const std::filesystem::path& dir);

// An absolute location as given; anything else becomes a cleaned file name in
// the local vault folder.
std::filesystem::path resolve_vault_path(std::string_view vault_path);
// Through the vault folder, or as a legacy file relative to the current directory.
bool vault_file_exists(std::string_view vault_path);
// "vault_data_dir_create_failed".
Status create_parent_dir_for_vault(const std::filesystem::path& vault_file);
// The resolved path, after copying a legacy file there when only it exists.
Result<std::filesystem::path> prepare_vault_path(std::string_view vault_path);

// Bodies of the location commands; the dispatcher decodes `vaultPath`.
bool vault_exists(std::string_view vault_path);
std::string resolved_vault_path(std::string_view vault_path);
std::string prepare_selected_vault_path(std::string_view vault_path);
// At start: the stale staging files of every vault in the page's list, each
// in its own folder (see sweep_stale_vault_staging_files).
void sweep_vault_staging_files(const std::vector<std::string>& vault_paths);
// Creates the local vault folder; "无法创建本机保险箱目录" when it cannot.
Result<std::string> default_vault_path();

// A path as text for the page: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last component of a location read as a path (trailing "/" and "."
// ignored) when it is a normal, UTF-8 component; empty otherwise.
std::string_view last_path_component(std::string_view location);

}  // namespace quillmar
