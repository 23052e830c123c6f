// File-system services that the product gets from macOS, with their Linux form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/secret.h"

namespace quillmar::platform {

// F_FULLFSYNC: on Linux fsync(2) already makes the drive flush its cache.
// Retried while interrupted; answers 0 or the errno value.
int full_fsync(int fd);

// Writes all `size` bytes, retried while interrupted; 0 or the errno value.
int write_all(int fd, const char* data, std::size_t size);

// Makes the whole pages inside [data, data + size) of this process's own
// memory present and writable now, their contents unchanged (Linux:
// madvise's MADV_POPULATE_WRITE), so that a large buffer about to be
// written whole takes its pages in one call, not a fault per page. A hint
// only: 0 or the errno value; 0 where the system has no such call.
int make_pages_present(void* data, std::size_t size);

// Starts writing this range of the file to the disk without waiting for it
// (Linux: sync_file_range's SYNC_FILE_RANGE_WRITE), so that a large file's
// writeback runs while the rest of it is written and its flush has less
// left to wait for. A hint only: nothing is durable before full_fsync.
// 0 or the errno value; 0 where the system has no such call.
int start_writeback(int fd, std::uint64_t offset, std::uint64_t size);

// The platform file copy: copies the bytes of `from` into `to`, which it
// creates exclusively with mode 0600. Answers 0 or the errno value; a partly
// written `to` is removed.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is at `to`, in one step: EEXIST
// when something is, even a dangling symbolic link. A file system without
// the no-replace rename gets a hard link and the unlink of `from`, which
// refuses an existing `to` just the same. 0 or the errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one directory with mode 0700 (whatever the umask); an existing
// directory is fine and left as it is. 0 or the errno value.
int create_private_directory(const std::filesystem::path& dir);
// The same for `dir` and each missing parent.
int create_private_directories(const std::filesystem::path& dir);

// TMPDIR when set and not empty, else the per-user default ("/tmp" on Linux,
// which has no per-user one).
std::filesystem::path temp_dir();

// The home directory of this user's account entry, or empty.
std::filesystem::path account_home_dir();

// XDG_RUNTIME_DIR when it is an absolute path to a directory (itself, not a
// link) owned by this user with no group or other access: local, private
// and cleared at logout, where sockets belong. Empty otherwise.
std::filesystem::path private_runtime_dir();
// The same test of a given value.
std::filesystem::path private_runtime_dir_from(std::string_view value);

// What stat(2) says of a path, following symbolic links.
struct FileStatus {
  bool regular = false;
  std::uint64_t size = 0;
};
// 0 or the errno value (EINVAL for a path holding a NUL byte).
int file_status(const std::filesystem::path& path, FileStatus& out);

// Reads the regular file at `path` from its start into `out`, at most
// `limit` bytes: a caller that wants to know whether a file is larger than N
// asks for N + 1. 0 or the errno value; `out` is emptied on a failure.
int read_file_prefix(const std::filesystem::path& path, std::size_t limit, SecretBytes& out);

// Reads the regular file at `path` from its start in pieces of at most
// `piece` bytes, at most `limit` bytes in all, handing each piece to
// `on_piece` (the buffer is wiped afterwards). 0 or the errno value.
int read_file_pieces(const std::filesystem::path& path, std::size_t limit, std::size_t piece,
                     const std::function<void(std::span<const unsigned char>)>& on_piece);

}  // namespace quillmar::platform
