/*
 * Lists, reads, replaces and deletes encrypted vault files in the shared sync folder and turns
 * failures into messages for the user. Reading, replacing or deleting a vault file runs as a
 * callback under the drive's coordination for its path. The callback leaves its outcome in a
 * guarded slot, which is examined once the coordination has returned zero. A nonzero result is
 * first looked into on disk, so that a misplaced entry or a permission problem is told apart from
 * a file in use. The calls that take a wait limit answer with a kind of miss, the others with text
 * alone.
 */
#include "apple_sync/icloud_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/guarded.h"
#include "common/text.h"
#include "platform/beneath_root.h"
#include "platform/cloud_drive.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage/vault_file.h"
#include "storage/vault_header.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// The "Busy" texts answer a coordination that returned nonzero with no cause found on disk. The
// "NotRun" texts answer one that returned zero although its callback left the slot empty.
constexpr std::string_view kIdInvalid = "保险箱标识无效";
constexpr std::string_view kFolderCreateFailed = "无法创建同步文件夹";
constexpr std::string_view kWriteFailed = "写入同步文件夹中的加密保险箱失败";
constexpr std::string_view kReplaceBusy = "同步文件夹正在写入另一台设备的修改，请稍后自动重试";
constexpr std::string_view kReplaceNotRun = "同步文件夹写入协调失败，请稍后自动重试";
constexpr std::string_view kDeleteBusy = "同步文件夹中的这个保险箱正被使用，请稍后重试删除";
constexpr std::string_view kDeleteFailed = "删除同步文件夹中的加密保险箱失败";
constexpr std::string_view kDeleteNotRun = "同步文件夹删除协调失败，请稍后重试";

using Access = platform::CloudDrive::Access;

Err<std::string> fail_with(std::string_view message) { return fail(std::string(message)); }

// Checks the raw bytes of the path. The entry points test this before the path goes into a
// coordination or a message.
bool is_utf8_path(const fs::path& path) { return is_valid_utf8(path.native()); }

// An accessor that unwinds while holding its slot leaves it poisoned, which
// the caller reports; the exception itself goes no further.
template <class F>
void contained(F&& body) noexcept {
  // The function is noexcept, so an exception let past this point would end the process instead of
  // reaching the drive's coordination.
  try {
    body();
  } catch (...) {
  }
}

// The durable write's steps inside the folder: every file and folder below
// the drive's root is reached without following a link, so a link another
// machine planted never takes a copy, a rename or a removal elsewhere.
class CloudDriveFileOps : public FileOps {
 public:
  explicit CloudDriveFileOps(fs::path root) : root_(std::move(root)) {}

  // The one step that goes through the drive object; the others hand root_ to a call that resolves
  // the path beneath it.
  int create_directories(const fs::path& dir) override {
    return platform::current_cloud_drive().create_directories(dir);
  }
  int create_exclusive(const fs::path& path, int& fd) override {
    return platform::create_exclusive_beneath(root_, path, fd);
  }
  int open_read_only(const fs::path& path, int& fd) override {
    return platform::open_read_only_beneath(root_, path, fd);
  }
  int set_regular_file_mode(const fs::path& path, mode_t mode, bool& regular) override {
    return platform::set_regular_mode_beneath(root_, path, mode, regular);
  }
  // Reading and copying share the same size cap, so a file too large to be read as a vault is not
  // copied as one either.
  int read_file(const fs::path& path, std::string& out) override {
    return platform::read_regular_beneath(root_, path, kMaxVaultFileSize, out);
  }
  int copy_file(const fs::path& from, const fs::path& to) override {
    return platform::copy_regular_beneath(root_, from, to, kMaxVaultFileSize);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return platform::rename_beneath(root_, from, to);
  }
  int remove(const fs::path& path) override {
    return platform::remove_regular_beneath(root_, path);
  }
  // Anything at the name, a link included: the replacement then refuses it
  // rather than renaming over what it could not keep a copy of.
  bool exists(const fs::path& path) override {
    struct stat st;
    return platform::stat_beneath(root_, path, st) == 0;
  }

 private:
  fs::path root_;
};

// Empty text is refused, since all_of alone would accept it; a name such as "ab .enc" therefore
// does not count as a copy of "ab".
bool all_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<id>.enc", or "<id> <digits>.enc" for a copy the sync made.
bool is_candidate_name(std::string_view name, std::string_view id) {
  constexpr std::string_view kSuffix = ".enc";
  // The length test comes first so that the id and the suffix cannot overlap and the subtraction
  // below cannot wrap around.
  if (name.size() < id.size() + kSuffix.size() || name.substr(0, id.size()) != id ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  // With id "ab", "ab.enc" leaves an empty middle and "ab 12.enc" leaves " 12", and both are
  // accepted. "abc.enc" leaves "c", which lacks the leading space, so another vault whose id
  // merely starts the same is kept out.
  std::string_view middle = name.substr(id.size(), name.size() - id.size() - kSuffix.size());
  if (middle.empty()) return true;
  return middle.front() == ' ' && all_ascii_digits(middle.substr(1));
}

// The entry's own type; links are not followed.
bool is_regular_entry(DIR* dir, const dirent& entry) {
  // Some file systems do not report a type in the directory entry; only then is the extra stat
  // needed.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat st;
  // An entry that cannot be examined, perhaps because it vanished since it was listed, counts as
  // not regular and is left out of the listing.
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

// What an entry is, as the user is told.
std::string_view entry_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "链接";
  if (S_ISDIR(mode)) return "文件夹";
  if (S_ISFIFO(mode)) return "命名管道（FIFO）";
  // Reached only where a folder was expected, for the coordination folder or a set-aside folder;
  // the other callers ask only about entries that are not regular files.
  if (S_ISREG(mode)) return "文件";
  return "特殊文件";
}

// What sits at a vault file's name when it is not a regular file (a link,
// a folder, a pipe someone planted there), named with what to remove: no
// read or replacement will ever take it, so waiting would not help.
std::optional<std::string> planted_entry_message(const fs::path& path) {
  const auto root = platform::current_cloud_drive().container_path();
  if (!root) return std::nullopt;
  struct stat st;
  // No message means only that nothing wrong was found: a name that cannot be examined gives the
  // same answer as a regular file.
  if (platform::stat_beneath(*root, path, st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const std::string_view kind = entry_kind(st.st_mode);
  return fmt::format(
      "同步文件夹中的 {} 是一个{}，不是加密保险箱文件：请移走或删除这个{}，之后会自动继续同步",
      path.string(), kind, kind);
}

// Gives the short reason that follows the colon in the coordination and set-aside messages. Lack
// of space is among them because those steps may have to create a folder or a file.
std::string_view error_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "没有访问权限";
    case EROFS:
      return "所在的文件系统只读";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    default:
      return "系统无法打开它";
  }
}

// whole_folder is true when the trouble lies with the coordination folder, which all vault files
// share, and false when it concerns the lock file of a single one. The bounded calls turn it into
// Kind::WholeFolder or Kind::Unusable.
struct CoordinationProblem {
  bool whole_folder;
  std::string message;
};

// Why a coordination did not run when no other process holds the file:
// something in place of the coordination folder or of the file's lock file,
// or a folder or lock this account cannot use. Waiting would not help, so
// the user is told what to mend instead of "not ready yet".
std::optional<CoordinationProblem> coordination_problem(const fs::path& path, int error) {
  // EWOULDBLOCK is the ordinary sign of a lock held elsewhere, where waiting does help, so the
  // callers fall back to their own busy message.
  if (error == 0 || error == EWOULDBLOCK) return std::nullopt;
  const auto root = platform::current_cloud_drive().container_path();
  if (!root) return std::nullopt;
  const fs::path folder = *root / platform::kCloudDriveLockDir;
  struct stat st;
  // The error is kept because the lock file is only worth examining when the folder above it could
  // be.
  const int folder_error = platform::stat_beneath(*root, folder, st);
  if (folder_error == 0 && !S_ISDIR(st.st_mode)) {
    const std::string_view kind = entry_kind(st.st_mode);
    return CoordinationProblem{
        true, fmt::format("同步文件夹中的 {} 应是 Quillmar 的协调文件夹，现在是一个{}：请移走或删除"
                          "这个{}，之后会自动继续同步",
                          folder.string(), kind, kind)};
  }
  // The lock is named after the whole file name: "ab.enc" has "ab.enc.lock".
  const fs::path lock = folder / (path.filename().string() + ".lock");
  if (folder_error == 0 && platform::stat_beneath(*root, lock, st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      const std::string_view kind = entry_kind(st.st_mode);
      return CoordinationProblem{
          false, fmt::format("同步文件夹中的 {} 应是 Quillmar 的协调锁文件，现在是一个{}：请移走或"
                             "删除这个{}，之后会自动继续同步",
                             lock.string(), kind, kind)};
    }
    // The lock file is a regular file, so its place is right and the coordination's own errno has
    // to supply the reason.
    return CoordinationProblem{
        false,
        fmt::format("无法使用同步文件夹中的协调锁文件 {}：{}。请检查它的权限，之后会自动继续同步",
                    lock.string(), error_reason(error))};
  }
  // Either the folder could not be examined or no lock entry could be found in it. The folder gets
  // the blame, since the lock file has to be created there.
  return CoordinationProblem{
      true,
      fmt::format("无法使用同步文件夹中的协调文件夹 {}：{}。请检查它的权限，之后会自动继续同步",
                  folder.string(), error_reason(error))};
}

// The coordination's cause for the user, or `busy` when another process
// held the file or nothing more is known.
Err<std::string> coordination_failure(const fs::path& path, int error, std::string_view busy) {
  // Only the text is passed on; whole_folder matters just to the calls that answer with an
  // IcloudReadMiss.
  if (auto problem = coordination_problem(path, error)) return fail(std::move(problem->message));
  return fail_with(busy);
}

}  // namespace

// Recognises the condition by its wording, anywhere in the message. Whoever rewords a message
// containing one of these phrases must change it here too, or this will answer false for it.
bool is_icloud_not_ready(std::string_view message) {
  return message.find("同步文件夹中的文件尚未同步完成") != std::string_view::npos ||
         message.find("同步文件夹中的最新保险箱尚未准备完成") != std::string_view::npos;
}

bool icloud_available() {
  if (!platform::current_cloud_drive().identity_available()) return false;
  return icloud_container_path().has_value();
}

std::optional<fs::path> icloud_container_path() {
  auto path = platform::current_cloud_drive().container_path();
  // An empty path counts as no container. Otherwise joining a folder name to it would give a path
  // relative to the working directory.
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::string icloud_folder_in_use() {
  auto location = platform::current_cloud_drive().shown_location();
  return location ? path_text(*location) : std::string();
}

// Creates the folder as a side effect, so merely listing a vault's candidates can bring it into
// being.
Result<fs::path> icloud_vault_folder() {
  const auto container = icloud_container_path();
  if (!container) return fail_with(kIcloudUnavailable);
  fs::path folder = *container / kIcloudVaultFolder;
  if (platform::current_cloud_drive().create_directories(folder) != 0) {
    return fail_with(kFolderCreateFailed);
  }
  return folder;
}

// The id becomes part of a file name. Without slashes or dots it cannot lead out of the folder,
// and without spaces it cannot be mistaken for the " <digits>" of a copy: "a-1_B" passes, while
// "a/b", "a b" and the empty id fail.
Status validate_icloud_vault_id(std::string_view vault_id) {
  const bool valid = !vault_id.empty() && std::all_of(vault_id.begin(), vault_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!valid) return fail_with(kIdInvalid);
  return {};
}

Result<std::vector<fs::path>> vault_candidate_paths(std::string_view vault_id) {
  if (auto s = validate_icloud_vault_id(vault_id); !s) return Err{std::move(s).error()};
  auto folder = icloud_vault_folder();
  if (!folder) return Err{std::move(folder).error()};

  // The handle closes itself on each return below; a null one is never passed to closedir.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), ::closedir);
  if (!dir) return fail_with(kIcloudFolderUnreadable);
  std::vector<std::string> names;
  // readdir's failures end the listing like its end: unreadable entries are skipped.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Links and folders are dropped here even if their name fits. The UTF-8 test keeps out names
    // that the coordinated calls would refuse later.
    if (!is_regular_entry(dir.get(), *entry) || !is_valid_utf8(name) ||
        !is_candidate_name(name, vault_id)) {
      continue;
    }
    // Copied at once, because the next readdir may overwrite the buffer that `name` points into.
    names.emplace_back(name);
  }

  const std::string main_name = std::string(vault_id) + ".enc";
  // The main file sorts first because false orders before true; the copies follow in byte order,
  // not by number. For id "ab" the result is "ab.enc", "ab 10.enc", "ab 2.enc".
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return std::make_pair(a != main_name, std::string_view(a)) <
           std::make_pair(b != main_name, std::string_view(b));
  });
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(*folder / name);
  return paths;
}

Result<IcloudFileState> icloud_file_state(const fs::path& path) {
  const int error = platform::current_cloud_drive().status(path);
  if (error == 0) {
    // Something that exists but is not a regular file is an error with its own instructions, not
    // Present, so callers do not go on to read it.
    if (auto planted = planted_entry_message(path)) return fail(std::move(*planted));
    return IcloudFileState::Present;
  }
  // Only these two errors prove absence. Another failure is reported as such, so that a folder
  // without access is not taken for one whose vault is gone.
  if (error == ENOENT || error == ENOTDIR) return IcloudFileState::Missing;
  return fail_with(kIcloudReadFailed);
}

bool icloud_file_not_downloaded(const fs::path& path) {
  if (!is_utf8_path(path)) return false;
  return platform::current_cloud_drive().is_not_downloaded(path);
}

// Answers in plain text and passes no wait limit to the coordination; read_icloud_vault_within is
// the bounded counterpart with kinds of misses.
Result<std::string> read_icloud_vault_coordinated(const fs::path& path) {
  auto& drive = platform::current_cloud_drive();
  const bool utf8 = is_utf8_path(path);
  // A download is asked for only when the drive reports the item as present, and before the
  // coordinated read that needs its bytes.
  if (drive.status(path) == 0 && utf8) drive.start_download(path);
  if (!utf8) return fail_with(kIcloudPathInvalid);

  // The bytes, or the errno of a read that failed.
  Guarded<std::optional<Result<std::string, int>>> slot;
  // Zero says only that the coordination went through. Whether the read itself worked is known
  // from the slot alone.
  const int coordinated = drive.coordinate_within(
      path, Access::Read, std::nullopt, [&](const std::optional<fs::path>& given) {
        contained([&] {
          auto guard = slot.lock();
          if (!guard) return;
          // A missing path is stored as an error, so that it is not confused with a callback that
          // never ran, which leaves the slot empty.
          if (!given) {
            **guard = Result<std::string, int>(Err{EINVAL});
            return;
          }
          std::string bytes;
          const int error = drive.read_file(*given, kMaxVaultFileSize, bytes);
          if (error != 0) {
            **guard = Result<std::string, int>(Err{error});
          } else {
            **guard = Result<std::string, int>(std::move(bytes));
          }
        });
      });
  if (coordinated != 0) return coordination_failure(path, coordinated, kIcloudNotReady);

  // The lock is refused if the callback threw while holding the slot. After that the tests go from
  // outside in: nothing stored, then a stored errno, then the bytes.
  auto guard = slot.lock();
  if (!guard) return fail_with(kIcloudReadFailed);
  auto& outcome = **guard;
  if (!outcome) return fail_with(kIcloudNotReady);
  if (!*outcome) return fail_with(kIcloudNotDownloaded);
  return std::move(**outcome);
}

namespace {

using Kind = IcloudReadMiss::Kind;

// `cause` is the short reason without the file's path; it stays empty where only the full message
// exists, as for a coordination problem.
Err<IcloudReadMiss> miss(Kind kind, std::string message, std::string cause = {}) {
  return Err<IcloudReadMiss>{{kind, std::move(message), std::move(cause)}};
}

// A read of the file that failed with `error`, in a few words.
std::string unreadable_cause(int error) {
  switch (error) {
    case EFBIG:
      // Shifting by 20 divides by 1048576, the bytes in a MiB: 67108864 would be shown as 64.
      return fmt::format("大于 {} MiB，不是加密保险箱文件", kMaxVaultFileSize >> 20);
    case EACCES:
    case EPERM:
      return "没有读取权限";
    // EINVAL is also what the callback stores when the coordination hands it no path; ELOOP is the
    // usual result of refusing to follow a link.
    case EINVAL:
    case ELOOP:
    case EISDIR:
      return "不是普通文件";
    default:
      return "现在无法读取";
  }
}

// One coordinated read of `path` by `read` (the drive's call filling a T),
// waiting at most `lock_wait`; every way it can give nothing is a miss
// naming the file.
template <class T, class Read>
Result<T, IcloudReadMiss> bounded_coordinated_read(const fs::path& path,
                                                   std::chrono::milliseconds lock_wait, Read read) {
  // Tested before anything else because the messages further down print the path.
  if (!is_utf8_path(path))
    return miss(Kind::Unreadable, std::string(kIcloudPathInvalid), "路径无效");
  auto& drive = platform::current_cloud_drive();
  if (drive.status(path) == 0) drive.start_download(path);

  // What was read, or the errno of a read that failed.
  Guarded<std::optional<Result<T, int>>> slot;
  const int coordinated = drive.coordinate_within(path, Access::Read, lock_wait,
                                                  [&](const std::optional<fs::path>& given) {
                                                    contained([&] {
                                                      auto guard = slot.lock();
                                                      if (!guard) return;
                                                      if (!given) {
                                                        **guard = Result<T, int>(Err{EINVAL});
                                                        return;
                                                      }
                                                      // T must be default-constructible and movable:
                                                      // `read` fills it in place, and it is moved into the
                                                      // slot only on success.
                                                      T out;
                                                      const int error = read(drive, *given, out);
                                                      if (error != 0) {
                                                        **guard = Result<T, int>(Err{error});
                                                      } else {
                                                        **guard = Result<T, int>(std::move(out));
                                                      }
                                                    });
                                                  });
  // Shared by two cases: a coordination that failed without a cause to be found on disk, and one
  // that returned zero but left the slot empty.
  const auto busy = [&] {
    return miss(Kind::Busy,
                fmt::format("同步文件夹中的 {} 正被另一个程序使用，请稍后重试", path.string()),
                std::string(kIcloudHeldCause));
  };
  if (coordinated != 0) {
    if (auto problem = coordination_problem(path, coordinated)) {
      // The kind lets a caller tell trouble that concerns the whole folder from trouble with this
      // one file.
      return miss(problem->whole_folder ? Kind::WholeFolder : Kind::Unusable,
                  std::move(problem->message));
    }
    return busy();
  }

  auto guard = slot.lock();
  if (!guard) return miss(Kind::Unreadable, std::string(kIcloudReadFailed), "现在无法读取");
  auto& outcome = **guard;
  if (!outcome) return busy();
  if (!*outcome) {
    // The message is formatted while `cause` still holds its text; only afterwards is it moved
    // into the miss.
    std::string cause = unreadable_cause(outcome->error());
    std::string message = fmt::format("无法读取同步文件夹中的 {}：{}", path.string(), cause);
    return miss(Kind::Unreadable, std::move(message), std::move(cause));
  }
  return std::move(**outcome);
}

}  // namespace

Result<std::string, IcloudReadMiss> read_icloud_vault_within(const fs::path& path,
                                                             std::chrono::milliseconds lock_wait) {
  return bounded_coordinated_read<std::string>(
      path, lock_wait, [](platform::CloudDrive& drive, const fs::path& given, std::string& out) {
        return drive.read_file(given, kMaxVaultFileSize, out);
      });
}

// The header is parsed from the head and tail of the file, so the content between them need not be
// returned. The reported size comes from the same read and thus belongs to the same state of the
// file.
Result<IcloudVaultHeader, IcloudReadMiss> read_icloud_vault_header(
    const fs::path& path, std::chrono::milliseconds lock_wait) {
  auto ends = bounded_coordinated_read<platform::FileEnds>(
      path, lock_wait,
      [](platform::CloudDrive& drive, const fs::path& given, platform::FileEnds& out) {
        return drive.read_file_ends(given, kVaultHeaderWindow, kMaxVaultFileSize, out);
      });
  if (!ends) return Err{std::move(ends).error()};
  auto header = vault_header_from_ends(ends->head, ends->tail);
  // The bytes were read but do not form a vault header, which is a different miss from a file that
  // could not be read.
  if (!header) return miss(Kind::NotAVault, std::move(header).error());
  return IcloudVaultHeader{std::move(*header), ends->size};
}

Status write_icloud_file_durably(const fs::path& path, std::string_view bytes) {
  const auto root = platform::current_cloud_drive().container_path();
  if (!root) return fail_with(kWriteFailed);
  // The root is looked up anew for each write, and the steps of this write are bound to it.
  CloudDriveFileOps ops(*root);
  // Parents, staging with 0600, flush, read-back check, ".previous" kept,
  // rename, modes, folder flush; the staging file never outlives the call.
  if (!write_file_atomically(path, bytes, check_vault_file_bytes, ops)) {
    return fail_with(kWriteFailed);
  }
  return {};
}

// Runs write_icloud_file_durably inside a Replace coordination. The callback holds its own copy of
// the bytes and so does not depend on the caller's view.
Status replace_icloud_file_coordinated(const fs::path& path, std::string_view bytes) {
  if (!is_utf8_path(path)) return fail_with(kIcloudPathInvalid);
  Guarded<std::optional<Status>> slot;
  const int coordinated = platform::current_cloud_drive().coordinate_within(
      path, Access::Replace, std::nullopt,
      [&slot, own = std::string(bytes)](const std::optional<fs::path>& given) {
        contained([&] {
          auto guard = slot.lock();
          if (!guard) return;
          if (given) {
            **guard = write_icloud_file_durably(*given, own);
          } else {
            **guard = Status(fail_with(kIcloudPathInvalid));
          }
        });
      });
  // Nonzero means the coordination failed. Past this point a refused lock means the write threw,
  // an empty slot that it never started, and otherwise its own status is returned.
  if (coordinated != 0) return coordination_failure(path, coordinated, kReplaceBusy);

  auto guard = slot.lock();
  if (!guard) return fail_with(kWriteFailed);
  auto& outcome = **guard;
  if (!outcome) return fail_with(kReplaceNotRun);
  return std::move(*outcome);
}

namespace {

// The deletion's outcome: 0 when removed, else the coordination's errno, or
// -1 when the accessor never ran or the removal failed (`removed` says which).
int coordinated_delete(const fs::path& path, std::optional<std::chrono::milliseconds> wait,
                       std::optional<bool>& removed, bool& poisoned) {
  // Returns zero whenever the coordination went through, whether or not the file is gone. The
  // caller must then look at `poisoned` and at `removed`, which is empty if no outcome was stored
  // and false if the removal failed.
  auto& drive = platform::current_cloud_drive();
  Guarded<std::optional<bool>> slot;
  const int coordinated = drive.coordinate_within(
      path, Access::Delete, wait, [&](const std::optional<fs::path>& given) {
        contained([&] {
          auto guard = slot.lock();
          if (!guard) return;
          **guard = given && drive.remove_file(*given) == 0;
        });
      });
  if (coordinated != 0) return coordinated;
  auto guard = slot.lock();
  // `removed` is left untouched when the slot is poisoned, so `poisoned` has to be tested first if
  // the two cases are to be told apart.
  poisoned = !guard;
  if (guard) removed = **guard;
  return 0;
}

}  // namespace

Status delete_icloud_file_coordinated(const fs::path& path) {
  if (!is_utf8_path(path)) return fail_with(kIcloudPathInvalid);
  std::optional<bool> removed;
  bool poisoned = false;
  if (int e = coordinated_delete(path, std::nullopt, removed, poisoned); e != 0) {
    return coordination_failure(path, e, kDeleteBusy);
  }
  // The order matters: a poisoned slot also leaves `removed` empty and would otherwise be reported
  // as a deletion that never ran.
  if (poisoned) return fail_with(kDeleteFailed);
  if (!removed) return fail_with(kDeleteNotRun);
  if (!*removed) return fail_with(kDeleteFailed);
  return {};
}

Result<void, IcloudReadMiss> delete_icloud_file_within(const fs::path& path,
                                                       std::chrono::milliseconds lock_wait) {
  if (!is_utf8_path(path))
    return miss(Kind::Unreadable, std::string(kIcloudPathInvalid), "路径无效");
  std::optional<bool> removed;
  bool poisoned = false;
  if (int e = coordinated_delete(path, lock_wait, removed, poisoned); e != 0) {
    if (auto problem = coordination_problem(path, e)) {
      return miss(problem->whole_folder ? Kind::WholeFolder : Kind::Unusable,
                  std::move(problem->message));
    }
    return miss(
        Kind::Busy,
        fmt::format("同步文件夹中的 {} 正被另一个程序使用，未删除，请稍后重试删除", path.string()),
        std::string(kIcloudHeldCause));
  }
  // Here a poisoned slot and a callback that never ran share one message, unlike in
  // delete_icloud_file_coordinated.
  if (poisoned || !removed) return miss(Kind::Unusable, std::string(kDeleteNotRun));
  if (!*removed) return miss(Kind::Unusable, std::string(kDeleteFailed));
  return {};
}

std::vector<fs::path> unresolved_conflict_version_paths(const fs::path& path) {
  if (!is_utf8_path(path)) return {};
  std::vector<fs::path> versions =
      platform::current_cloud_drive().unresolved_conflict_versions(path);
  // An empty path names no file, so it is not passed on as a version to read or set aside.
  std::erase_if(versions, [](const fs::path& version) { return version.empty(); });
  return versions;
}

// Reads the version directly, without a coordination, and with the caller's size limit instead of
// the one for vault files.
Result<std::string> read_conflict_version(const fs::path& version, std::size_t limit) {
  std::string bytes;
  if (platform::current_cloud_drive().read_file(version, limit, bytes) != 0) {
    return fail(std::string(kIcloudReadFailed));
  }
  return bytes;
}

namespace {

// Why a version could not be moved into the set-aside folder, with what to
// mend: waiting would not help.
std::string set_aside_failure(const fs::path& path, int error) {
  const auto root = platform::current_cloud_drive().container_path();
  const fs::path top = root ? *root / platform::kCloudDriveSetAsideDir : fs::path();
  // Versions are grouped by vault file: those of "ab.enc" belong in a folder called "ab.enc" under
  // the set-aside folder.
  const fs::path aside = top / path.filename();
  if (root) {
    // The outer folder comes first, because nothing beneath it can be examined if something else
    // sits in its place. Folders that are in order or cannot be examined are passed over, leaving
    // the errno to explain the failure.
    for (const fs::path& folder : {top, aside}) {
      struct stat st;
      if (platform::stat_beneath(*root, folder, st) != 0 || S_ISDIR(st.st_mode)) continue;
      const std::string_view kind = entry_kind(st.st_mode);
      return fmt::format(
          "同步文件夹中的 {} 应是 Quillmar 保留冲突版本的文件夹，现在是一个{}：请移走或"
          "删除这个{}",
          folder.string(), kind, kind);
    }
  }
  // Tested after the loop, so that a file or link in place of a folder gets the more exact message
  // first.
  if (error == EEXIST) {
    return fmt::format("同步文件夹的 {} 中同名的冲突版本已占满所有编号：请清理这个文件夹",
                       aside.string());
  }
  return fmt::format("无法使用 同步文件夹中的 {}：{}", aside.string(), error_reason(error));
}

}  // namespace

Status set_aside_conflict_version(const fs::path& path, const fs::path& version) {
  const int error = platform::current_cloud_drive().set_aside_version(path, version);
  if (error != 0) return fail(set_aside_failure(path, error));
  return {};
}

// Reports nothing back: a path that is not valid UTF-8 is passed over silently.
void settle_icloud_file_versions(const fs::path& path, const std::vector<fs::path>& keep) {
  if (!is_utf8_path(path)) return;
  platform::current_cloud_drive().settle_versions(path, keep);
}

// Starts from icloud_container_path, not icloud_vault_folder, which would create the folder just
// to clean it. With no container, or a folder that cannot be opened, there is nothing to do.
void sweep_stale_folder_staging_files() {
  const auto root = icloud_container_path();
  if (!root) return;
  platform::UniqueFd folder;
  if (platform::open_directory_beneath(*root, *root / kIcloudVaultFolder, false, folder) != 0) {
    return;
  }
  // The sweep gets the opened folder instead of a path, so it stays with that folder even if the
  // name is pointed elsewhere meanwhile.
  sweep_stale_staging_files(folder.get());
}

}  // namespace quillmar
