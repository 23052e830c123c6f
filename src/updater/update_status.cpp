/*
 * Turns the status files in the updates folder into a one-time message about the last update run,
 * and answers the version and download commands without any network access. Reading a message
 * consumes its file, so a repeated call does not normally show it again.
 */
#include "updater/update_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/app_version.h"
#include "common/text.h"
#include "storage/app_dirs.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

bool is_regular_status_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty when it cannot be read or is not UTF-8.
std::string read_status_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  std::string bytes = std::move(text).str();
  return is_valid_utf8(bytes) ? bytes : std::string();
}

}  // namespace

fs::path updates_folder() { return app_data_dir() / "updates"; }

std::string quillmar_current_version() { return std::string(kAppVersion); }

std::optional<std::string> take_quillmar_update_status() {
  const fs::path folder = updates_folder();
  const fs::path error_file = folder / kUpdateErrorFile;
  if (is_regular_status_file(error_file)) {
    // Read before the deletion. Unreadable text still leaves the bare prefix, so the failure is
    // reported either way.
    const std::string text = read_status_text(error_file);
    ::unlink(error_file.c_str());
    return "上次自动更新失败，已恢复原版本：" + std::string(trim_white_space(text));
  }
  // Reached only without an error file. When both exist, this file stays behind for the next call.
  const fs::path status_file = folder / kUpdateStatusFile;
  // Its presence alone means success; the content is never read.
  if (is_regular_status_file(status_file)) {
    ::unlink(status_file.c_str());
    return std::string("Quillmar 已自动更新并重新启动");
  }
  return std::nullopt;
}

Status download_quillmar_update(std::string_view, std::string_view) {
  return fail(std::string(kAutoUpdateUnavailable));
}

}  // namespace quillmar
