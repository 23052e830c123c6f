// Files below a folder that other machines write into (the cloud-drive
// folder): each one is reached from the root one component at a time with
// O_NOFOLLOW, so a link planted below the root never takes a read, a write or
// a removal somewhere else. The root itself may be a link: the user chose it.
// Every function answers 0 or an errno value; a path that is not strictly
// below the root (or holds "..") answers EXDEV.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/local_socket.h"

namespace quillmar::platform {

// Opens `dir`, the root or a folder below it, as a directory (O_PATH: for the
// *at calls, not for reading). With `create`, missing folders below the root
// are made with mode 0700; the root never is.
int open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& dir,
                           bool create, UniqueFd& out);

// What is at `path` itself (a link is not followed).
int stat_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                 struct stat& out);

// Reads the regular file at `path`: opened non-blocking, checked with fstat,
// EFBIG (nothing read) when larger than `limit`, EINVAL for anything but a
// regular file or a directory's EISDIR.
int read_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::size_t limit, std::string& out);

// The two ends of a regular file, for a reader that needs only the leading
// header and the members after the large text: nothing in between is read.
struct FileEnds {
  std::string head;  // the whole file when it is at most twice the window
  std::string tail;  // empty then
  std::uint64_t size = 0;
};

// Reads the first and the last `window` bytes of the regular file at `path`,
// opened as read_regular_beneath opens it; EFBIG, nothing read, when it is
// larger than `limit`.
int read_regular_ends_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                              std::size_t window, std::size_t limit, FileEnds& out);

// Opens a regular file or a directory for reading (for a flush); non-blocking.
int open_read_only_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                           int& fd);

// Creates a new file exclusively, mode 0600, for writing.
int create_exclusive_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                             int& fd);

// Copies the regular file `from` (at most `limit` bytes) into a new file `to`.
int copy_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                         const std::filesystem::path& to, std::size_t limit);

int rename_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                   const std::filesystem::path& to);

// Removes `path` only when it is a regular file (EPERM otherwise).
int remove_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// fchmod of the regular file at `path`; `regular` false, nothing changed, for
// a missing name, a link or anything else.
int set_regular_mode_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                             mode_t mode, bool& regular);

}  // namespace quillmar::platform
