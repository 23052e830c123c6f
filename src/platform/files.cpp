/*
 * Wraps POSIX and Linux calls for copying, renaming, flushing and reading files, for making
 * private directories and for finding the user's folders. File operations return 0 or an errno
 * value, so callers need not look at errno themselves, while the folder lookups return a path.
 * Path arguments are checked for an embedded NUL before they reach the system. The two readers
 * share one way of opening, which admits regular files only, and they read into SecretBytes
 * buffers. Nothing is kept between calls.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillmar::platform {
namespace {

// Paths are handed to the system as C strings: an embedded NUL would cut them.
bool representable(const std::filesystem::path& path) {
  return path.native().find('\0') == std::string::npos;
}

}  // namespace

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write(2) may take fewer bytes than offered: with 100 bytes and a first call taking 60, the
    // next one offers the last 40.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero answer sets no errno and makes no progress, so it ends the loop as EIO instead of
    // repeating forever.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int create_private_directory(const std::filesystem::path& dir) {
  if (!representable(dir)) return EINVAL;
  // Trying mkdir first and looking only after EEXIST leaves no gap between a check and the
  // creation.
  while (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    if (errno != EEXIST) return errno;
    struct stat st;
    // stat follows links, so a link to a directory is accepted. Returning here skips the chmod
    // below, which leaves an existing directory's mode alone.
    if (::stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  // The umask may have narrowed it.
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path path;
  // Parents come before children: "/a/b/" is handled as "/", "/a", "/a/b". The empty last part
  // that a trailing slash yields is skipped.
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    path /= part;
    if (int e = create_private_directory(path)) return e;
  }
  return 0;
}

int full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int make_pages_present(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down to page borders. With 4096-byte pages, 10000 bytes at
  // address 5000 give 8192 to 12288, one whole page; the partly covered edges are left out.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + size) / page * page;
  // A buffer inside one page can round to an end below the start, and the unsigned subtraction
  // below would then wrap.
  if (size == 0 || end <= first) return 0;
  while (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0) {
    if (errno != EINTR) return errno;
  }
#else
  (void)data;
  (void)size;
#endif
  return 0;
}

int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
#if defined(__linux__)
  while (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                           SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != EINTR) return errno;
  }
#else
  (void)fd;
  (void)offset;
  (void)size;
#endif
  return 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!representable(from) || !representable(to)) return EINVAL;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three answers are taken as a missing no-replace rename; others, EEXIST among them, are
  // the real outcome.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // link(2) never replaces its target either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // `to` is in place; a second name left behind is the caller's to remove.
  (void)::unlink(from.c_str());
  return 0;
}

int copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!representable(from) || !representable(to)) return EINVAL;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // With O_EXCL an existing `to` fails here, so the unlink after a later error removes a file that
  // this call created.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(in);
    return error;
  }
  std::vector<char> buffer(1 << 16);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    error = write_all(out, buffer.data(), static_cast<std::size_t>(n));
    if (error != 0) break;
  }
  ::close(in);
  // close can be the first to report a delayed write error; an earlier error takes precedence.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(to.c_str());
  return error;
}

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path account_home_dir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Starting from 16384 bytes, the last size tried is
    // 1048576; after that the answer is an empty path.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into `buffer`, so the path is built before the buffer goes away.
    return found->pw_dir;
  }
}

std::filesystem::path private_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return value != nullptr ? private_runtime_dir_from(value) : std::filesystem::path();
}

std::filesystem::path private_runtime_dir_from(std::string_view value) {
  std::filesystem::path dir(value);
  if (!dir.is_absolute() || !representable(dir)) return {};
  struct stat st;
  // lstat makes a symbolic link fail the directory test. The mask 077 covers group and other bits:
  // 0700 passes, 0750 leaves 050 and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return dir;
}

int file_status(const std::filesystem::path& path, FileStatus& out) {
  if (!representable(path)) return EINVAL;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

namespace {

// Opens a regular file for reading; non-blocking, so a FIFO put in the
// file's place cannot hold the open. The descriptor, or minus the errno value.
int open_regular_file(const std::filesystem::path& path, struct stat& st) {
  if (!representable(path)) return -EINVAL;
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0) {
    if (errno != EINTR) return -errno;
  }
  // The type is checked on the open descriptor, so the file tested is the file that is read.
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  if (error == 0) return fd;
  ::close(fd);
  return -error;
}

}  // namespace

int read_file_pieces(const std::filesystem::path& path, std::size_t limit, std::size_t piece,
                     const std::function<void(std::span<const unsigned char>)>& on_piece) {
  struct stat st;
  const int fd = open_regular_file(path, st);
  if (fd < 0) return -fd;
  // At least one byte, since a read of zero bytes would look like the end of the file.
  SecretBytes buffer(std::max<std::size_t>(piece, 1));
  std::size_t total = 0;
  int error = 0;
  while (total < limit) {
    // With a limit of 100 and pieces of 64, the reads ask for at most 64 and then 36.
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    on_piece(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return error;
}

int read_file_prefix(const std::filesystem::path& path, std::size_t limit, SecretBytes& out) {
  out.clear();
  struct stat st;
  const int fd = open_regular_file(path, st);
  if (fd < 0) return -fd;
  int error = 0;
  {
    // Sized once from the status (the file may still grow or shrink), so the
    // buffer is not reallocated, which would leave copies behind.
    out.resize(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size) + 1));
    std::size_t got = 0;
    while (got < limit) {
      // An unchanged file does not get here below the limit: its buffer is one byte larger than
      // its size, and that spare byte lets the next read report the end.
      if (got == out.size()) {
        // Grown since the status: one more, larger buffer, the old one wiped.
        SecretBytes bigger(std::min(limit, out.size() * 2 + 4096));
        std::copy(out.begin(), out.end(), bigger.begin());
        out.swap(bigger);
      }
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (error != 0) out.clear();
  return error;
}

}  // namespace quillmar::platform
