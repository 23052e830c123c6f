// The cloud-drive container that folder sync publishes vaults into. On the
// Mac this is a ubiquity container with file coordination; here it is a plain
// folder that the user keeps in step across machines with a sync client of
// their choice, coordinated between processes with advisory locks.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath_root.h"

namespace quillmar::platform {

// How long a coordinated access waits for another process's lock.
inline constexpr int kCloudDriveLockWaitMs = 10'000;

// Below the folder drive's root, beside the vault folder so that listing it
// never shows them: one lock file per file name, and the conflict versions
// of a file as the regular files of a folder named after it.
inline constexpr std::string_view kCloudDriveLockDir = ".quillmar-coordination";
inline constexpr std::string_view kCloudDriveVersionsDir = ".quillmar-versions";
// Conflict versions a pass could not take, kept for the user as the regular
// files of a folder named after the file; settling never removes them.
inline constexpr std::string_view kCloudDriveSetAsideDir = ".quillmar-set-aside";

class CloudDrive {
 public:
  enum class Access { Read, Replace, Delete };
  // Runs with the path to work on; none when the container gave no path.
  using Accessor = std::function<void(const std::optional<std::filesystem::path>& path)>;

  virtual ~CloudDrive() = default;

  // The account's identity token exists (a folder: its root is a directory).
  virtual bool identity_available() = 0;
  // The container's local directory, or none when it cannot be used.
  virtual std::optional<std::filesystem::path> container_path() = 0;
  // Where the container is, usable or not, to show the user.
  virtual std::optional<std::filesystem::path> shown_location() { return container_path(); }
  // Creates `dir` and its missing parents with mode 0700; an existing
  // directory is fine. 0 or an errno value.
  virtual int create_directories(const std::filesystem::path& dir) = 0;
  // The file-status query: 0 when something exists at `path`, else the errno
  // value (ENOENT: nothing there).
  virtual int status(const std::filesystem::path& path) = 0;
  // A cloud item whose bytes are not on this machine yet.
  virtual bool is_not_downloaded(const std::filesystem::path& path) = 0;
  // Asks the container to fetch the newest bytes; never fails.
  virtual void start_download(const std::filesystem::path& path) = 0;
  // Coordinated access: waits for other processes' conflicting access, then
  // runs `accessor` (possibly on another thread, possibly not at all), and
  // returns after it has finished. False: coordination failed and the
  // accessor did not run.
  virtual bool coordinate(const std::filesystem::path& path, Access access,
                          const Accessor& accessor) = 0;
  // The same, waiting at most `wait` (none: the drive's own wait, never
  // longer), and saying why it did not run: 0 when the accessor ran,
  // EWOULDBLOCK while another process holds the file, else the errno of the
  // coordination folder or the file's lock (a link or a file in the folder's
  // place, no access, ...). A drive without these reasons answers EWOULDBLOCK.
  virtual int coordinate_within(const std::filesystem::path& path, Access access,
                                std::optional<std::chrono::milliseconds> /*wait*/,
                                const Accessor& accessor) {
    return coordinate(path, access, accessor) ? 0 : EWOULDBLOCK;
  }
  // Reads a whole regular file of at most `limit` bytes (EFBIG, nothing
  // read, for a larger one); 0 or an errno value.
  virtual int read_file(const std::filesystem::path& path, std::size_t limit, std::string& out) = 0;
  // The first and last `window` bytes of a regular file of at most `limit`
  // bytes (read_regular_ends_beneath); 0 or an errno value.
  virtual int read_file_ends(const std::filesystem::path& path, std::size_t window,
                             std::size_t limit, FileEnds& out) = 0;
  // Unlinks a regular file; 0 or an errno value.
  virtual int remove_file(const std::filesystem::path& path) = 0;
  // The files holding unresolved conflict versions of `path`, in order.
  virtual std::vector<std::filesystem::path> unresolved_conflict_versions(
      const std::filesystem::path& path) = 0;
  // Marks every conflict version of `path` resolved and removes the other
  // versions, except those in `keep`, which stay unresolved for a later
  // pass; never fails.
  virtual void settle_versions(const std::filesystem::path& path,
                               const std::vector<std::filesystem::path>& keep) = 0;
  // Moves one of those versions (as unresolved_conflict_versions named it)
  // out of them, keeping its bytes where settling never removes them; 0 or
  // an errno value.
  virtual int set_aside_version(const std::filesystem::path& path,
                                const std::filesystem::path& version) = 0;
};

// The root of the folder drive: QUILLMAR_CLOUD_DRIVE_DIR when it is an
// absolute path, else "QuillmarDrive" in the home directory (HOME, else the
// account's); none without either. Read from the environment at each call.
std::optional<std::filesystem::path> cloud_drive_root();

// The folder-backed drive. Usable only while its root is a directory, which
// it never creates. Other machines write into the folder, so every file and
// folder below the root is reached without following a link
// (platform/beneath_root.h): paths outside the root are refused, reads are
// non-blocking and of regular files only, removals of regular files only.
// Coordination is flock(2) on
// "<root>/.quillmar-coordination/<file name>.lock": shared for reading,
// exclusive for replacing and deleting, awaited at most `lock_wait`; the
// accessor runs on the caller's thread. A plain folder holds every file
// whole, so nothing is ever "not downloaded".
class FolderCloudDrive : public CloudDrive {
 public:
  // `fixed_root` pins the root instead of reading the environment.
  explicit FolderCloudDrive(
      std::chrono::milliseconds lock_wait = std::chrono::milliseconds(kCloudDriveLockWaitMs),
      std::optional<std::filesystem::path> fixed_root = std::nullopt);

  bool identity_available() override;
  std::optional<std::filesystem::path> container_path() override;
  // The root, also while it does not exist yet.
  std::optional<std::filesystem::path> shown_location() override { return root(); }
  // Below the root only while the root exists: the root itself is never made.
  int create_directories(const std::filesystem::path& dir) override;
  int status(const std::filesystem::path& path) override;
  bool is_not_downloaded(const std::filesystem::path& path) override;
  void start_download(const std::filesystem::path& path) override;
  bool coordinate(const std::filesystem::path& path, Access access,
                  const Accessor& accessor) override;
  int coordinate_within(const std::filesystem::path& path, Access access,
                        std::optional<std::chrono::milliseconds> wait,
                        const Accessor& accessor) override;
  int read_file(const std::filesystem::path& path, std::size_t limit, std::string& out) override;
  int read_file_ends(const std::filesystem::path& path, std::size_t window, std::size_t limit,
                     FileEnds& out) override;
  int remove_file(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> unresolved_conflict_versions(
      const std::filesystem::path& path) override;
  void settle_versions(const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& keep) override;
  // Into "<root>/.quillmar-set-aside/<file name>/", under a name not yet taken there.
  int set_aside_version(const std::filesystem::path& path,
                        const std::filesystem::path& version) override;

  // The root in use, whether or not it exists.
  std::optional<std::filesystem::path> root() const;

 private:
  std::chrono::milliseconds lock_wait_;
  std::optional<std::filesystem::path> fixed_root_;
};

// The folder drive over cloud_drive_root(), waiting kCloudDriveLockWaitMs.
CloudDrive& system_cloud_drive();

// The drive every folder-sync operation uses; the system drive unless a
// ScopedCloudDrive is alive.
CloudDrive& current_cloud_drive();

// Makes `drive` current until destroyed, then restores the previous one.
class ScopedCloudDrive {
 public:
  explicit ScopedCloudDrive(CloudDrive& drive);
  ~ScopedCloudDrive();
  ScopedCloudDrive(const ScopedCloudDrive&) = delete;
  ScopedCloudDrive& operator=(const ScopedCloudDrive&) = delete;

 private:
  CloudDrive* previous_;
};

}  // namespace quillmar::platform
