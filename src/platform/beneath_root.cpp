/*
 * Reaches files below a root by descriptor instead of by whole path. A path is first cut into the
 * names below the root, then walk opens one folder after another, each relative to the one before,
 * and the last name is used in a single *at call on its parent's descriptor. The public functions
 * differ mainly in that last call and in the file types they accept. Errors travel back as errno
 * values, and the outputs that hold file contents are emptied on failure.
 */
#include "platform/beneath_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace quillmar::platform {
namespace fs = std::filesystem;
namespace {

// c_str() ends at the first NUL, so a path holding one would pass the comparison under one name
// and reach the system under another.
bool representable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

// Normalizing resolves ".." by text alone and leaves an empty last part for a trailing slash,
// which is dropped so that "/d/" and "/d" give the same names.
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part.native());
  }
  return parts;
}

// The names of `path` below `root`; none when it is not below it.
std::optional<std::vector<std::string>> below(const fs::path& root, const fs::path& path) {
  if (!representable(root) || !representable(path)) return std::nullopt;
  const auto root_parts = parts_of(root);
  auto parts = parts_of(path);
  if (parts.size() < root_parts.size()) return std::nullopt;
  // Whole names are compared, not characters. With root "/d", "/d/a/../b" leaves just "b", while
  // "/dx/b" and "/d/../x" are refused.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  for (const auto& part : parts) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  return parts;
}

// Opens relative to `dir`, trying again after a signal; `out` is set only on success. `mode`
// matters only when the flags include O_CREAT.
int open_retrying(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// O_PATH: walking a folder needs only search rights, as a path lookup does.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// Walks `names` from the root's descriptor, making missing folders when asked.
int walk(const fs::path& root, const std::vector<std::string>& names, std::size_t count,
         bool create, UniqueFd& out) {
  UniqueFd dir;
  if (int e = open_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0, dir)) return e;
  // `count` may be less than the number of names: open_parent stops one short, so the last name is
  // not opened here. With a count of 0 the result is the root itself.
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    UniqueFd next;
    int e = open_retrying(dir.get(), name, kDirectoryFlags, 0, next);
    if (e == ENOENT && create) {
      const bool made = ::mkdirat(dir.get(), name, 0700) == 0;
      // EEXIST means that someone else made the name first. The open below uses the same flags, so
      // a link or a file in that place is still refused.
      if (!made && errno != EEXIST) return errno;
      e = open_retrying(dir.get(), name, kDirectoryFlags, 0, next);
      // The umask may have narrowed it; a folder someone else made stays as it is.
      UniqueFd own;
      // fchmod does not work on an O_PATH descriptor, so the new folder is opened a second time
      // for reading. If that fails, the walk goes on with the mode mkdirat gave.
      if (e == 0 && made &&
          open_retrying(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, own) == 0) {
        (void)::fchmod(own.get(), 0700);
      }
    }
    if (e != 0) return e;
    dir = std::move(next);
  }
  out = std::move(dir);
  return 0;
}

// The folder holding `path` and the last name.
int open_parent(const fs::path& root, const fs::path& path, bool create, UniqueFd& dir,
                std::string& name) {
  auto names = below(root, path);
  // The root itself has no last name below it, so it is refused here, though
  // open_directory_beneath accepts it.
  if (!names || names->empty()) return EXDEV;
  if (int e = walk(root, *names, names->size() - 1, create, dir)) return e;
  name = names->back();
  return 0;
}

int open_regular(const fs::path& root, const fs::path& path, UniqueFd& fd, struct stat& st) {
  UniqueFd dir;
  std::string name;
  if (int e = open_parent(root, path, false, dir, name)) return e;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type is checked on the open
  // descriptor, so it belongs to the very file that is read later.
  if (int e = open_retrying(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd)) {
    return e;
  }
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

int read_all(int fd, std::size_t limit, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // It grew after the size check.
    if (static_cast<std::size_t>(n) > limit - out.size()) return EFBIG;
    // `out` starts empty and never passes `limit`, so the subtraction above cannot wrap. With a
    // limit of 10 and 8 bytes held, a read of 3 is refused before it is appended.
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int open_directory_beneath(const fs::path& root, const fs::path& dir, bool create, UniqueFd& out) {
  auto names = below(root, dir);
  if (!names) return EXDEV;
  return walk(root, *names, names->size(), create, out);
}

int stat_beneath(const fs::path& root, const fs::path& path, struct stat& out) {
  UniqueFd dir;
  std::string name;
  if (int e = open_parent(root, path, false, dir, name)) return e;
  return ::fstatat(dir.get(), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int read_regular_beneath(const fs::path& root, const fs::path& path, std::size_t limit,
                         std::string& out) {
  out.clear();
  UniqueFd fd;
  struct stat st;
  if (int e = open_regular(root, path, fd, st)) return e;
  // This refuses a large file before any read; read_all applies the limit again to the bytes that
  // really arrive.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return EFBIG;
  const int e = read_all(fd.get(), limit, out);
  if (e != 0) out.clear();
  return e;
}

int read_regular_ends_beneath(const fs::path& root, const fs::path& path, std::size_t window,
                              std::size_t limit, FileEnds& out) {
  out = FileEnds{};
  UniqueFd fd;
  struct stat st;
  if (int e = open_regular(root, path, fd, st)) return e;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > limit) return EFBIG;
  out.size = size;
  // Up to twice the window the two ends would touch or overlap, so the whole file goes into
  // `head`. With a window of 4, 8 bytes are read whole, while 9 give bytes 0 to 3 and 5 to 8.
  if (size <= std::uintmax_t{2} * window) {
    const int e = read_all(fd.get(), limit, out.head);
    if (e != 0) out = FileEnds{};
    // The file may have changed since fstat, so the size is taken from the bytes read.
    if (e == 0) out.size = out.head.size();
    return e;
  }
  // A file that shrinks meanwhile gives a short end, which its reader refuses.
  auto read_at = [&](std::string& to, off_t offset) {
    to.resize(window);
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated from where it stopped until the window
    // is full or the file ends.
    while (got < window) {
      const ssize_t n =
          ::pread(fd.get(), to.data() + got, window - got, offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    to.resize(got);
    return 0;
  };
  int e = read_at(out.head, 0);
  if (e == 0) e = read_at(out.tail, static_cast<off_t>(size - window));
  if (e != 0) out = FileEnds{};
  return e;
}

int open_read_only_beneath(const fs::path& root, const fs::path& path, int& fd) {
  UniqueFd dir;
  std::string name;
  if (int e = open_parent(root, path, false, dir, name)) return e;
  UniqueFd file;
  if (int e = open_retrying(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, file)) {
    return e;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EINVAL;
  // The caller owns the descriptor from here on and must close it; on every error `fd` is left
  // untouched.
  fd = file.release();
  return 0;
}

int create_exclusive_beneath(const fs::path& root, const fs::path& path, int& fd) {
  UniqueFd dir;
  std::string name;
  if (int e = open_parent(root, path, false, dir, name)) return e;
  UniqueFd file;
  // O_EXCL gives EEXIST for a name already taken, even by a dangling link, so nothing existing is
  // opened or cut short.
  if (int e = open_retrying(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600,
                            file)) {
    return e;
  }
  fd = file.release();
  return 0;
}

int copy_regular_beneath(const fs::path& root, const fs::path& from, const fs::path& to,
                         std::size_t limit) {
  std::string bytes;
  // The source is read completely before the target is created, so a missing or too large source
  // leaves no new file behind.
  if (int e = read_regular_beneath(root, from, limit, bytes)) return e;
  int out = -1;
  if (int e = create_exclusive_beneath(root, to, out)) return e;
  UniqueFd file(out);
  int error = write_all(file.get(), bytes.data(), bytes.size());
  // Closing by hand lets a write error reported only at close reach the caller; release keeps
  // `file` from closing the descriptor again.
  if (::close(file.release()) != 0 && error == 0) error = errno;
  // Only a target made by this call gets here: a name already taken returned EEXIST above and is
  // not removed.
  if (error != 0) (void)remove_regular_beneath(root, to);
  return error;
}

int rename_beneath(const fs::path& root, const fs::path& from, const fs::path& to) {
  UniqueFd from_dir, to_dir;
  std::string from_name, to_name;
  if (int e = open_parent(root, from, false, from_dir, from_name)) return e;
  if (int e = open_parent(root, to, false, to_dir, to_name)) return e;
  // An existing file at `to` is replaced, and a link at either name is itself renamed or replaced,
  // not followed.
  return ::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) == 0 ? 0
                                                                                           : errno;
}

int remove_regular_beneath(const fs::path& root, const fs::path& path) {
  UniqueFd dir;
  std::string name;
  if (int e = open_parent(root, path, false, dir, name)) return e;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  while (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int set_regular_mode_beneath(const fs::path& root, const fs::path& path, mode_t mode,
                             bool& regular) {
  regular = false;
  UniqueFd fd;
  struct stat st;
  const int e = open_regular(root, path, fd, st);
  // ELOOP is what O_NOFOLLOW gives for a link as the last name. These cases count as success with
  // `regular` false; other errors are returned.
  if (e == ENOENT || e == ELOOP || e == EINVAL || e == EISDIR) return 0;
  if (e != 0) return e;
  regular = true;
  while (::fchmod(fd.get(), mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace quillmar::platform
