/*
 * Moves the application's folders to their new places and repairs what depended on the old paths.
 * The start-up entry moves data, cache and logs in turn, then renames the work databases if the
 * data folder was among those moved. Each move tries a plain rename and falls back to copy, check
 * and swap when the two places are on different file systems. Later lookups of stored absolute
 * paths go through the follow functions, which redirect a path only once its old folder is gone.
 */
#include "storage/app_dir_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "storage/app_dirs.h"
#include "storage/work_db.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

Status os_fail(std::string_view step, const fs::path& path, int error) {
  return fail(fmt::format("{} {}: {}", step, path_text(path), errno_text(error)));
}

// 0, ENOENT or another errno value.
int lstat_error(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Flushing a file does not by itself make its directory entry durable, so callers also pass
// O_DIRECTORY to flush folders. Returns 0 or an errno value.
int fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const int error = platform::full_fsync(fd);
  ::close(fd);
  return error;
}

// Reads up to 65536 bytes from `a`, then the same amount from `b`. A file that cannot be opened or
// read counts as different, which makes the caller keep the source.
bool same_bytes(const fs::path& a, const fs::path& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same) {
    const ssize_t n = ::read(fa, x.data(), x.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      same = false;
      break;
    }
    // Fill the same amount from the copy.
    ssize_t got = 0;
    // A read may return less than asked, so the second file is read until it matches the first
    // one's amount; a `b` that ends early leaves `got` below `n` and fails the comparison.
    while (got < n) {
      const ssize_t m = ::read(fb, y.data() + got, static_cast<std::size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      got += m;
    }
    if (got != n || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) same = false;
    if (n == 0) {
      char extra;
      // `a` has ended; one more byte in `b` means it is longer, so equal beginnings are not
      // enough.
      if (same && ::read(fb, &extra, 1) != 0) same = false;
      break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

enum class TreeStep { Copy, Check };

// Copy: regular files, folders and links from `from` into `to`, flushed; sockets and pipes (a
// bridge socket left behind) mean nothing once the program has stopped and are not copied.
// Check: everything Copy copies is at `to` with the same bytes.
Status walk_tree(const fs::path& from, const fs::path& to, TreeStep step) {
  const bool copy = step == TreeStep::Copy;
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return os_fail("list", from, ec.value());
  // On an error increment turns the iterator into the end one, so the loop just stops; the check
  // after it tells a failed listing from a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    struct stat st;
    if (const int e = lstat_error(source, st); e != 0) return os_fail("stat", source, e);
    // The mode comes from lstat, so a link to a folder is not entered and the walk stays inside
    // the tree.
    if (S_ISDIR(st.st_mode)) {
      if (copy && ::mkdir(target.c_str(), 0700) != 0) return os_fail("create", target, errno);
      if (auto s = walk_tree(source, target, step); !s) return s;
      if (copy) {
        // Flushed after the recursion, when all entries of the folder have been created.
        if (const int e = fsync_path(target, O_DIRECTORY); e != 0)
          return os_fail("flush", target, e);
      }
    } else if (S_ISREG(st.st_mode)) {
      if (!copy) {
        if (!same_bytes(source, target)) {
          return fail(fmt::format("the copy of {} differs from it", path_text(source)));
        }
        continue;
      }
      if (const int e = platform::copy_file(source, target); e != 0)
        return os_fail("copy", source, e);
      if (const int e = fsync_path(target, 0); e != 0) return os_fail("flush", target, e);
    } else if (S_ISLNK(st.st_mode) && copy) {
      fs::copy_symlink(source, target, ec);
      if (ec) return os_fail("copy link", source, ec.value());
    }
  }
  if (ec) return os_fail("list", from, ec.value());
  return {};
}

// Compares whole components, not text: "/a/Quillmar2" does not lie under "/a/Quillmar". A path
// equal to the prefix counts as under it.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Any error other than ENOENT counts as something being there, so an unreadable place is not
// treated as free. A dangling link counts too.
bool something_at(const fs::path& path) {
  struct stat st;
  return lstat_error(path, st) != ENOENT;
}

}  // namespace

Status move_app_dir_once(const fs::path& from, const fs::path& to) {
  struct stat st;
  // An occupied target ends the call as a success, which is what makes the move happen once: later
  // starts stop here.
  if (const int e = lstat_error(to, st); e != ENOENT)
    return e == 0 ? Status{} : os_fail("stat", to, e);
  if (const int e = lstat_error(from, st); e != 0) {
    return e == ENOENT ? Status{} : os_fail("stat", from, e);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  const fs::path parent = to.parent_path();
  if (const int e = platform::create_private_directories(parent); e != 0) {
    return os_fail("create", parent, e);
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    if (::chmod(to.c_str(), 0700) != 0) return os_fail("set the mode of", to, errno);
    (void)fsync_path(parent, O_DIRECTORY);
    (void)fsync_path(from.parent_path(), O_DIRECTORY);
    return {};
  }
  // EXDEV is the one failure that copying can get round; others are reported with both paths.
  if (errno != EXDEV) return os_fail(fmt::format("move {} to", path_text(from)), to, errno);

  // Another file system: the copy is only put in place once it is whole.
  const fs::path partial =
      parent / fmt::format(".{}.moving-{}", to.filename().string(), ::getpid());
  std::error_code ec;
  // The name holds the process id, such as ".Quillmar.moving-4321", so a leftover from an earlier
  // process with the same id is cleared, or the mkdir below would fail. Lying beside the target,
  // the folder can later be renamed into place on one file system.
  fs::remove_all(partial, ec);
  if (::mkdir(partial.c_str(), 0700) != 0) return os_fail("create", partial, errno);
  Status copied = walk_tree(from, partial, TreeStep::Copy);
  // The check is a second pass over the whole tree, begun only after the copy has finished.
  if (copied) copied = walk_tree(from, partial, TreeStep::Check);
  if (copied) {
    // walk_tree flushes the folders it creates, but not the top one it was given.
    if (const int e = fsync_path(partial, O_DIRECTORY); e != 0)
      copied = os_fail("flush", partial, e);
  }
  if (copied) {
    const int e = platform::rename_no_replace(partial, to);
    // EEXIST: another instance starting at the same moment moved it first.
    if (e != 0 && e != EEXIST)
      copied = os_fail(fmt::format("move {} to", path_text(partial)), to, e);
    if (e == EEXIST) {
      // The other instance's folder stands; this copy is dropped and `from` is left alone.
      fs::remove_all(partial, ec);
      return {};
    }
  }
  if (!copied) {
    fs::remove_all(partial, ec);
    return copied;
  }
  (void)fsync_path(parent, O_DIRECTORY);
  // The source goes last, once the checked copy is under its final name.
  fs::remove_all(from, ec);
  if (ec) return os_fail("remove the moved", from, ec.value());
  return {};
}

// With `from` "/h/old" and `to` "/h/new", "/h/old/vaults/a.enc" becomes "/h/new/vaults/a.enc".
// Existence of the result is not checked.
fs::path follow_moved_dir(const fs::path& path, const fs::path& from, const fs::path& to) {
  if (!path.is_absolute() || !has_prefix(path, from)) return path;
  if (something_at(path) || something_at(from)) return path;
  return to / path.lexically_relative(from);
}

fs::path follow_moved_app_data(const fs::path& path) {
  // Tested before the folders are looked up, because those lookups end the program when there is
  // no home directory.
  if (!path.is_absolute()) return path;
  return follow_moved_dir(path, legacy_app_data_dir(), app_data_dir());
}

// Works from the vault files already in the new folder, so it must run after the move. For each
// one it works out the database name from both the old and the new vault path.
void rename_moved_work_databases(const fs::path& legacy_data_dir, const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "vaults", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path name = it->path().filename();
    const fs::path old_db = work_database_path(path_text(legacy_data_dir / "vaults" / name));
    const fs::path new_db = work_database_path(path_text(data_dir / "vaults" / name));
    if (old_db == new_db || !something_at(old_db) || something_at(new_db)) continue;
    // SQLite finds its side files by the database's name, and the -wal file can hold committed
    // changes not yet in the main file, so they have to be renamed along with it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = old_db.string() + suffix;
      if (something_at(from)) (void)platform::rename_no_replace(from, new_db.string() + suffix);
    }
  }
}

Status move_legacy_app_dirs() {
  const fs::path legacy_data = legacy_app_data_dir();
  const fs::path data = app_data_dir();
  // Decided before the loop, since a successful move changes both answers. symlink_status keeps a
  // linked legacy folder out, as move_app_dir_once does.
  const bool data_moves = !something_at(data) && fs::is_directory(fs::symlink_status(legacy_data));
  const std::array<std::pair<fs::path, fs::path>, 3> moves = {{
      {legacy_data, data},
      {legacy_app_cache_dir(), app_cache_dir()},
      {legacy_app_logs_dir(), app_logs_dir()},
  }};
  for (const auto& [from, to] : moves) {
    // The first failure stops the rest. Folders already moved stay moved, and the next start
    // passes over them because their targets exist.
    if (auto moved = move_app_dir_once(from, to); !moved) {
      return fail(fmt::format("cannot move the folder {} to {}: {}", path_text(from), path_text(to),
                              moved.error()));
    }
  }
  if (data_moves) rename_moved_work_databases(legacy_data, data);
  return {};
}

}  // namespace quillmar
