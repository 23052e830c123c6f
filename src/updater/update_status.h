// The updates folder, its two status files and the page's update commands
// that need no network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kUpdateErrorFile = "update-error.txt";
inline constexpr std::string_view kUpdateStatusFile = "update-status.txt";
inline constexpr std::string_view kAutoUpdateUnavailable =
    "macos_auto_update_not_available_in_batch_m1";

// "updates" inside the application data directory.
std::filesystem::path updates_folder();

// The application's version text.
std::string quillmar_current_version();

// Reports one status file and deletes it: a failed run's message first
// ("上次自动更新失败，已恢复原版本：" and the trimmed text), else a success
// ("Quillmar 已自动更新并重新启动"), else none. Only regular files count
// (links followed); an unreadable or non-UTF-8 file reads as empty and a
// failed deletion is ignored.
std::optional<std::string> take_quillmar_update_status();

// This build never downloads or installs an update: always
// "macos_auto_update_not_available_in_batch_m1", whatever the arguments.
Status download_quillmar_update(std::string_view download_url, std::string_view expected_sha256);

}  // namespace quillmar
