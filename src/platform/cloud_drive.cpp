#include "platform/cloud_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/beneath_root.h"
#include "platform/files.h"
#include "platform/local_socket.h"

namespace quillmar::platform {
namespace fs = std::filesystem;
namespace {

// Null means the system drive.
std::atomic<CloudDrive*> g_current{nullptr};

// Paths are handed to the system as C strings: an embedded NUL would cut them.
bool representable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

int stat_of(const fs::path& path, struct stat& st) {
  if (!representable(path)) return EINVAL;
  while (::stat(path.c_str(), &st) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool is_directory_at(const fs::path& path) {
  struct stat st;
  return stat_of(path, st) == 0 && S_ISDIR(st.st_mode);
}

// Releases the lock with the descriptor, also when the accessor unwinds.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Non-blocking and never through a link: the lock folder is shared with
  // other machines' sync clients.
  int open(int dir, const std::string& name) {
    for (;;) {
      fd_ =
          ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      if (fd_ >= 0) break;
      if (errno != EINTR) return errno;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
  }

  // Polls so that the wait stays bounded whatever the other holder does.
  // 0, EWOULDBLOCK when the wait ran out, or flock's errno.
  int lock(int operation, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kPoll{10};
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (::flock(fd_, operation | LOCK_NB) == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno;
      const auto now = Clock::now();
      if (now >= deadline) return EWOULDBLOCK;
      std::this_thread::sleep_for(std::min<Clock::duration>(
          kPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
  }

 private:
  int fd_ = -1;
};

// A file's own name, for its lock file and its versions folder.
std::optional<std::string> item_name(const fs::path& path) {
  const fs::path name = path.lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.native();
}

}  // namespace

std::optional<fs::path> cloud_drive_root() {
  const char* configured = std::getenv("QUILLMAR_CLOUD_DRIVE_DIR");
  if (configured != nullptr && fs::path(configured).is_absolute()) return fs::path(configured);
  const char* home = std::getenv("HOME");
  fs::path home_dir = (home != nullptr && *home != '\0') ? fs::path(home) : account_home_dir();
  if (home_dir.empty()) return std::nullopt;
  return home_dir / "QuillmarDrive";
}

FolderCloudDrive::FolderCloudDrive(std::chrono::milliseconds lock_wait,
                                   std::optional<fs::path> fixed_root)
    : lock_wait_(lock_wait), fixed_root_(std::move(fixed_root)) {}

std::optional<fs::path> FolderCloudDrive::root() const {
  return fixed_root_ ? fixed_root_ : cloud_drive_root();
}

bool FolderCloudDrive::identity_available() { return container_path().has_value(); }

std::optional<fs::path> FolderCloudDrive::container_path() {
  auto dir = root();
  if (!dir || !is_directory_at(*dir)) return std::nullopt;
  return dir;
}

int FolderCloudDrive::create_directories(const fs::path& dir) {
  if (!representable(dir)) return EINVAL;
  // A missing root means the user's synced folder is gone (not set up, or
  // unmounted): making it would hide vaults in a folder nobody syncs.
  const auto r = root();
  if (!r) return ENOENT;
  UniqueFd fd;
  return open_directory_beneath(*r, dir, true, fd);
}

int FolderCloudDrive::status(const fs::path& path) {
  if (!representable(path)) return EINVAL;
  const auto r = root();
  if (!r) return ENOENT;
  struct stat st;
  return stat_beneath(*r, path, st);
}

bool FolderCloudDrive::is_not_downloaded(const fs::path&) { return false; }

void FolderCloudDrive::start_download(const fs::path&) {}

bool FolderCloudDrive::coordinate(const fs::path& path, Access access, const Accessor& accessor) {
  return coordinate_within(path, access, std::nullopt, accessor) == 0;
}

int FolderCloudDrive::coordinate_within(const fs::path& path, Access access,
                                        std::optional<std::chrono::milliseconds> wait,
                                        const Accessor& accessor) {
  // Locking the file itself would not do: a durable write renames a new
  // inode over it. Lock files are never removed, since a holder may still
  // be waiting on the one being removed.
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir) return ENOENT;
  if (!name) return EINVAL;
  UniqueFd lock_dir;
  if (int e = open_directory_beneath(*dir, *dir / kCloudDriveLockDir, true, lock_dir)) return e;
  LockFile lock;
  if (int e = lock.open(lock_dir.get(), *name + ".lock")) return e;
  const auto waited = wait ? std::min(*wait, lock_wait_) : lock_wait_;
  if (int e = lock.lock(access == Access::Read ? LOCK_SH : LOCK_EX, waited)) return e;
  accessor(path);
  return 0;
}

int FolderCloudDrive::read_file(const fs::path& path, std::size_t limit, std::string& out) {
  out.clear();
  if (!representable(path)) return EINVAL;
  const auto r = root();
  if (!r) return ENOENT;
  return read_regular_beneath(*r, path, limit, out);
}

int FolderCloudDrive::read_file_ends(const fs::path& path, std::size_t window, std::size_t limit,
                                     FileEnds& out) {
  out = FileEnds{};
  if (!representable(path)) return EINVAL;
  const auto r = root();
  if (!r) return ENOENT;
  return read_regular_ends_beneath(*r, path, window, limit, out);
}

int FolderCloudDrive::remove_file(const fs::path& path) {
  if (!representable(path)) return EINVAL;
  const auto r = root();
  if (!r) return ENOENT;
  return remove_regular_beneath(*r, path);
}

std::vector<fs::path> FolderCloudDrive::unresolved_conflict_versions(const fs::path& path) {
  std::vector<fs::path> versions;
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir || !name) return versions;
  const fs::path folder = *dir / kCloudDriveVersionsDir / *name;
  UniqueFd fd;
  if (open_directory_beneath(*dir, folder, false, fd) != 0) return versions;
  UniqueFd readable(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return versions;
  // closedir closes the descriptor fdopendir took over.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(readable.get()), ::closedir);
  if (!listing) return versions;
  (void)readable.release();
  while (const dirent* entry = ::readdir(listing.get())) {
    struct stat st;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      versions.push_back(folder / entry->d_name);
    }
  }
  std::sort(versions.begin(), versions.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return versions;
}

void FolderCloudDrive::settle_versions(const fs::path& path, const std::vector<fs::path>& keep) {
  for (const auto& version : unresolved_conflict_versions(path)) {
    if (std::find(keep.begin(), keep.end(), version) == keep.end()) (void)remove_file(version);
  }
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir || !name) return;
  UniqueFd versions;
  if (open_directory_beneath(*dir, *dir / kCloudDriveVersionsDir, false, versions) != 0) return;
  // Only when empty: whatever else is there is not ours to remove. A link
  // in its place is never followed by the removal of a directory.
  (void)::unlinkat(versions.get(), name->c_str(), AT_REMOVEDIR);
}

int FolderCloudDrive::set_aside_version(const fs::path& path, const fs::path& version) {
  const auto dir = container_path();
  const auto name = item_name(path);
  const auto file = item_name(version);
  if (!dir || !name || !file) return EINVAL;
  // Only a version of this file, as the listing names it.
  const fs::path from = *dir / kCloudDriveVersionsDir / *name / *file;
  if (version.lexically_normal() != from) return EINVAL;
  const fs::path aside = *dir / kCloudDriveSetAsideDir / *name;
  UniqueFd folder;
  if (const int error = open_directory_beneath(*dir, aside, true, folder); error != 0) return error;
  fs::path to = aside / *file;
  struct stat st;
  for (int n = 1; stat_beneath(*dir, to, st) == 0; ++n) {
    if (n > 1000) return EEXIST;
    to = aside / (*file + "." + std::to_string(n));
  }
  return rename_beneath(*dir, from, to);
}

CloudDrive& system_cloud_drive() {
  static FolderCloudDrive drive;
  return drive;
}

CloudDrive& current_cloud_drive() {
  CloudDrive* drive = g_current.load(std::memory_order_acquire);
  return drive != nullptr ? *drive : system_cloud_drive();
}

ScopedCloudDrive::ScopedCloudDrive(CloudDrive& drive)
    : previous_(g_current.exchange(&drive, std::memory_order_acq_rel)) {}

ScopedCloudDrive::~ScopedCloudDrive() { g_current.store(previous_, std::memory_order_release); }

}  // namespace quillmar::platform
