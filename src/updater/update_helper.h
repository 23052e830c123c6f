// The program's two update modes, decided from the command line before the
// application starts. This build never replaces its own program: the
// update-apply run checks its options and itself, then records why it stops
// (its signature check never passes here) in "update-error.txt".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

// The accepted options of one update-apply run.
struct UpdateHelperOptions {
  std::filesystem::path target;
  std::uint32_t process_id = 0;
  std::string expected_sha256;
  std::filesystem::path data_root;
  bool smoke_test = false;
};

// The options of `args` (the program path first), or the option stage's
// message ("更新目标路径缺失", "旧进程编号无效", "更新校验值缺失",
// "更新数据目录缺失", "更新程序路径无效", "更新校验值无效").
Result<UpdateHelperOptions> read_update_helper_options(const std::vector<std::string>& args);

// An absolute path whose last component (trailing "/" and "." components
// aside) is a file name, not "..", with the extension "exe" in any case;
// else "更新程序路径无效".
Status validate_update_target(std::string_view path);

// Where the update-apply run writes before a data root is accepted:
// "QuillmarData" in the temporary directory, used only as a directory of this
// user's own with mode 0700 (created so when missing; a link is refused), so
// that nobody else can steer the run's writes. None when it cannot be.
std::optional<std::filesystem::path> fallback_update_data_root();

// Writes "<data_root>/updates/<file_name>" whole, creating the folders; the
// file is never reached through a symbolic link. Every failure is ignored.
void write_update_status_file(const std::filesystem::path& data_root, std::string_view file_name,
                              std::string_view text);

// Deletes "update-status.txt", writes the message to "update-error.txt" and,
// when `target` names a regular file (links followed), starts it with no
// arguments. Every failure is ignored.
void record_update_failure(const std::filesystem::path& data_root,
                           const std::optional<std::filesystem::path>& target,
                           std::string_view message);

// False, touching nothing, unless an argument is "--quillmar-apply-update";
// otherwise runs the update-apply mode and answers true whatever its outcome.
bool run_update_helper_if_requested(const std::vector<std::string>& args);

// True when any argument, the program path included, is
// "--quillmar-update-smoke-exit".
bool exit_update_smoke_if_requested(const std::vector<std::string>& args);

}  // namespace quillmar
