#include "updater/update_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/hash.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/update_status.h"

extern char** environ;

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kApplyUpdateSwitch = "--quillmar-apply-update";
constexpr std::string_view kSmokeExitSwitch = "--quillmar-update-smoke-exit";
constexpr std::string_view kSmokeFlag = "--quillmar-update-smoke";

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// The argument after the option's first occurrence, whatever it is; an
// option that is only the last argument is absent.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A path's components for comparison: "/" first for an absolute path, then
// every name; empty and "." components drop out, ".." stays.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    start = end + 1;
  }
  return parts;
}

// The components of the folder holding `path`; none when it names no file.
std::optional<std::vector<std::string>> parent_components(std::string_view path) {
  std::vector<std::string> parts = path_components(path);
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  parts.pop_back();
  return parts;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Never passes on this platform: there is no signature to check, and a digest
// given on the same command line proves nothing.
std::string verify_update_signature(const fs::path& path) {
  if (auto valid = validate_update_target(path.native()); !valid) return valid.error();
  return "当前系统不支持 Windows 更新签名验证";
}

// Started with no arguments, this process's streams and environment, and not
// waited for; a thread reaps it so that it never lingers as a zombie while
// this process lives on.
void start_update_target(const fs::path& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  try {
    std::thread([child] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child is reaped when this process ends.
  }
}

bool regular_file_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The check stage: the running program must be the update file inside
// "<data root>/updates" of the target's installation, with the given digest.
// Its last step, the signature check, never passes here, so the stage always
// ends the run with its message.
std::string update_check_failure(const UpdateHelperOptions& options) {
  const fs::path helper = platform::running_executable_path();
  if (helper.empty()) return "无法定位更新助手";
  auto helper_folder = parent_components(helper.native());
  std::vector<std::string> updates = path_components(options.data_root.native());
  updates.emplace_back("updates");
  if (!helper_folder || *helper_folder != updates) return "更新助手位置无效";
  auto target_folder = parent_components(options.target.native());
  if (!target_folder) return "更新目标目录无效";
  target_folder->emplace_back("QuillmarData");
  if (*target_folder != path_components(options.data_root.native())) {
    return "更新目标不属于当前 Quillmar 目录";
  }
  auto bytes = read_whole_file(helper);
  if (!bytes) return "无法读取更新文件";
  if (sha256_hex(*bytes) != ascii_lowercase(options.expected_sha256)) {
    return "更新文件校验失败";
  }
  return verify_update_signature(helper);
}

}  // namespace

Status validate_update_target(std::string_view path) {
  const Status refused = fail("更新程序路径无效");
  if (path.empty() || path.front() != '/') return refused;
  const std::vector<std::string> parts = path_components(path);
  if (parts.size() < 2 || parts.back() == "..") return refused;
  const std::string& name = parts.back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return refused;
  if (ascii_lowercase(std::string_view(name).substr(dot + 1)) != "exe") return refused;
  return {};
}

Result<UpdateHelperOptions> read_update_helper_options(const std::vector<std::string>& args) {
  auto target = option_value(args, "--target");
  if (!target) return fail("更新目标路径缺失");
  auto pid_text = option_value(args, "--pid");
  std::optional<std::uint32_t> pid;
  if (pid_text) pid = parse_process_id(*pid_text);
  if (!pid) return fail("旧进程编号无效");
  auto sha256 = option_value(args, "--sha256");
  if (sha256 && !is_valid_utf8(*sha256)) sha256.reset();
  if (!sha256) return fail("更新校验值缺失");
  auto data_root = option_value(args, "--data-root");
  if (!data_root) return fail("更新数据目录缺失");
  if (auto valid = validate_update_target(*target); !valid) return Err{std::move(valid).error()};
  if (!is_hex_digest(*sha256)) return fail("更新校验值无效");
  return UpdateHelperOptions{fs::path(*target), *pid, std::move(*sha256), fs::path(*data_root),
                             has_argument(args, kSmokeFlag)};
}

std::optional<fs::path> fallback_update_data_root() {
  const fs::path root = platform::temp_dir() / "QuillmarData";
  if (::mkdir(root.c_str(), 0700) == 0) {
    // The umask may have narrowed it further.
    if (::chmod(root.c_str(), 0700) != 0) return std::nullopt;
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return root;
}

void write_update_status_file(const fs::path& data_root, std::string_view file_name,
                              std::string_view text) {
  const fs::path folder = data_root / "updates";
  if (platform::create_private_directories(folder) != 0) return;
  const fs::path file = folder / file_name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

void record_update_failure(const fs::path& data_root, const std::optional<fs::path>& target,
                           std::string_view message) {
  ::unlink((data_root / "updates" / kUpdateStatusFile).c_str());
  write_update_status_file(data_root, kUpdateErrorFile, message);
  if (target && regular_file_at(*target)) start_update_target(*target);
}

bool run_update_helper_if_requested(const std::vector<std::string>& args) {
  if (!has_argument(args, kApplyUpdateSwitch)) return false;
  auto options = read_update_helper_options(args);
  if (!options) {
    if (auto root = fallback_update_data_root()) {
      record_update_failure(*root, std::nullopt, options.error());
    }
    return true;
  }
  // The replacement of the target would follow a passed signature check,
  // which this platform never gives, so it is not part of this build.
  record_update_failure(options->data_root, options->target, update_check_failure(*options));
  return true;
}

bool exit_update_smoke_if_requested(const std::vector<std::string>& args) {
  return has_argument(args, kSmokeExitSwitch);
}

}  // namespace quillmar
