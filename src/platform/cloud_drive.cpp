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
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"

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

// The non-empty components of the lexically normal form.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool is_prefix_of(const std::vector<fs::path>& prefix, const std::vector<fs::path>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

int open_retrying(const fs::path& path, int flags, mode_t mode, int& fd) {
  if (!representable(path)) return EINVAL;
  for (;;) {
    fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return 0;
    if (errno != EINTR) return errno;
  }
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

  int open(const fs::path& path) {
    return open_retrying(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, fd_);
  }

  // Polls so that the wait stays bounded whatever the other holder does.
  bool lock(int operation, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kPoll{10};
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (::flock(fd_, operation | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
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
  std::vector<fs::path> root_parts;
  if (auto r = root()) root_parts = components(*r);
  fs::path prefix;
  std::vector<fs::path> prefix_parts;
  for (const auto& part : components(dir)) {
    prefix /= part;
    prefix_parts.push_back(part);
    if (is_directory_at(prefix)) continue;
    // A missing root means the user's synced folder is gone (not set up, or
    // unmounted): making it would hide vaults in a folder nobody syncs.
    if (!root_parts.empty() && is_prefix_of(prefix_parts, root_parts)) return ENOENT;
    if (int e = create_private_directory(prefix)) return e;
  }
  return 0;
}

int FolderCloudDrive::status(const fs::path& path) {
  struct stat st;
  return stat_of(path, st);
}

bool FolderCloudDrive::is_not_downloaded(const fs::path&) { return false; }

void FolderCloudDrive::start_download(const fs::path&) {}

bool FolderCloudDrive::coordinate(const fs::path& path, Access access, const Accessor& accessor) {
  // Locking the file itself would not do: a durable write renames a new
  // inode over it. Lock files are never removed, since a holder may still
  // be waiting on the one being removed.
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir || !name) return false;
  const fs::path lock_dir = *dir / kCloudDriveLockDir;
  if (create_private_directory(lock_dir) != 0) return false;
  LockFile lock;
  if (lock.open(lock_dir / (*name + ".lock")) != 0) return false;
  if (!lock.lock(access == Access::Read ? LOCK_SH : LOCK_EX, lock_wait_)) return false;
  accessor(path);
  return true;
}

int FolderCloudDrive::read_file(const fs::path& path, std::string& out) {
  int fd = -1;
  if (int e = open_retrying(path, O_RDONLY | O_CLOEXEC, 0, fd)) return e;
  out.clear();
  std::string buffer(1 << 16, '\0');
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

int FolderCloudDrive::remove_file(const fs::path& path) {
  if (!representable(path)) return EINVAL;
  while (::unlink(path.c_str()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FolderCloudDrive::remove_item(const fs::path& path) {
  if (!representable(path)) return EINVAL;
  struct stat st;
  while (::lstat(path.c_str(), &st) != 0) {
    if (errno != EINTR) return errno;
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec.value();
}

std::vector<fs::path> FolderCloudDrive::unresolved_conflict_versions(const fs::path& path) {
  std::vector<fs::path> versions;
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir || !name) return versions;
  std::error_code ec;
  fs::directory_iterator it(*dir / kCloudDriveVersionsDir / *name, ec);
  if (ec) return versions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::regular) {
      versions.push_back(it->path());
    }
  }
  std::sort(versions.begin(), versions.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return versions;
}

void FolderCloudDrive::settle_versions(const fs::path& path) {
  for (const auto& version : unresolved_conflict_versions(path)) (void)remove_file(version);
  const auto dir = container_path();
  const auto name = item_name(path);
  if (!dir || !name) return;
  // Only when empty: whatever else is there is not ours to remove.
  (void)::rmdir((*dir / kCloudDriveVersionsDir / *name).c_str());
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
