#include "storage/durable_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/hash.h"
#include "common/ids.h"
#include "common/side_task.h"
#include "common/text.h"
#include "platform/beneath_root.h"
#include "platform/files.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

using E = VaultFormatError;

// An embedded NUL would cut the C string the system sees.
bool representable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

Err<VaultFormatError> io_error(std::string_view step, const fs::path& path, int error) {
  return vault_error(E::Io, fmt::format("{} {}: {}", step, utf8_lossy_string(path.native()),
                                        std::generic_category().message(error)));
}

// The bare file name has no parent: nothing to create or flush.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The target's own name, byte for byte, so that two targets never share
// sibling names; only names that are no file name at all fall back.
std::string sibling_base(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return "vault.enc";
  return name;
}

// Steps 3-6 of the replacement: the target's bytes, flushed and compared, at
// the previous-copy path.
VaultStatus keep_previous(const fs::path& target, const fs::path& copy, const fs::path& previous,
                          FileOps& ops) {
  if (int e = ops.copy_file(target, copy)) return io_error("copy", target, e);
  if (auto s = fsync_path(copy, ops); !s) return s;
  std::string current;
  std::string copied;
  if (int e = ops.read_file(target, current)) return io_error("read", target, e);
  if (int e = ops.read_file(copy, copied)) return io_error("read", copy, e);
  if (current != copied) return vault_error(E::InvalidFormat, "the previous copy differs");
  if (int e = ops.rename(copy, previous)) return io_error("rename", copy, e);
  return {};
}

// Steps 3-13 of the recipe; the caller removes the staging file. Given
// `sha256`, the bytes are hashed while they are written and flushed, and must
// read back exactly: the hash is then the installed file's.
VaultStatus stage_and_install(const fs::path& target, const fs::path& staged,
                              const std::optional<fs::path>& parent, std::string_view bytes,
                              const ReadBackCheck& check, FileOps& ops, std::string* sha256) {
  int fd = -1;
  if (int e = ops.create_exclusive(staged, fd)) return io_error("create", staged, e);
  std::optional<SideTask> hashing;
  if (sha256) hashing.emplace([sha256, bytes] { *sha256 = sha256_hex(bytes); });
  // Created 0600 at most; exactly 0600 whatever the umask took away.
  int e = ops.set_descriptor_mode(fd, 0600);
  if (e == 0) e = write_all(ops, fd, bytes);
  if (e == 0) e = ops.full_fsync(fd);
  // Nothing is lost if closing fails: the bytes are flushed or the write failed.
  (void)ops.close(fd);
  if (hashing) hashing->wait();
  if (e != 0) return io_error("write", staged, e);

  std::string back;
  if (int re = ops.read_file(staged, back)) return io_error("read", staged, re);
  if (auto s = check(back); !s) return s;
  if (sha256 && back != bytes) return vault_error(E::InvalidFormat, "read back differs");
  // Checked: let go before keeping the previous copy reads two more files of
  // about this size.
  std::string().swap(back);

  const fs::path previous = previous_copy_path(target);
  if (auto s = replace_file_keeping_previous(target, staged, previous, ops); !s) return s;
  bool regular = false;
  if (int me = ops.set_regular_file_mode(target, 0600, regular)) {
    return io_error("chmod", target, me);
  }
  if (!regular) {
    return vault_error(
        E::Io, fmt::format("chmod {}: not a regular file", utf8_lossy_string(target.native())));
  }
  // A previous copy that is no regular file is not ours to change.
  if (int me = ops.set_regular_file_mode(previous, 0600, regular)) {
    return io_error("chmod", previous, me);
  }
  return fsync_path(parent, ops);
}

int fchmod_retrying(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Reads `fd` to its end; EFBIG once more than `limit` bytes came. Reads
// into `out` itself, first sized from the file's own size when that is
// known (one byte more, so that the end shows at once): a vault file is
// megabytes, and a growing string would copy it again at every doubling.
int read_descriptor(int fd, std::size_t limit, std::string& out, std::size_t size_hint) {
  constexpr std::size_t kFirstRoom = std::size_t{1} << 16;
  std::size_t used = 0;
  out.clear();
  out.resize(std::max(size_hint, kFirstRoom - 1) + 1);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : static_cast<std::size_t>(n) > limit - used ? EFBIG : 0;
    if (n > 0 && error == 0) {
      used += static_cast<std::size_t>(n);
      continue;
    }
    out.resize(used);
    return error;
  }
}

}  // namespace

int read_file_at_most(const fs::path& path, std::size_t limit, std::string& out) {
  if (!representable(path)) return EINVAL;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    error = EFBIG;
  }
  if (error == 0) {
    error = read_descriptor(fd, limit, out,
                            S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  }
  ::close(fd);
  return error;
}

int write_all(FileOps& ops, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t written = 0;
    const int error = ops.write_some(fd, bytes.data() + done, bytes.size() - done, written);
    if (error == EINTR) continue;
    if (error != 0) return error;
    if (written == 0) return EIO;  // a write that takes nothing would loop forever
    done += written;
  }
  return 0;
}

int FileOps::create_directories(const fs::path& dir) {
  if (!representable(dir)) return EINVAL;
  return platform::create_private_directories(dir);
}

int FileOps::create_exclusive(const fs::path& path, int& fd) {
  if (!representable(path)) return EINVAL;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd < 0 ? errno : 0;
}

int FileOps::open_read_only(const fs::path& path, int& fd) {
  if (!representable(path)) return EINVAL;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int FileOps::set_mode(const fs::path& path, mode_t mode) {
  if (!representable(path)) return EINVAL;
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FileOps::set_descriptor_mode(int fd, mode_t mode) { return fchmod_retrying(fd, mode); }

int FileOps::set_regular_file_mode(const fs::path& path, mode_t mode, bool& regular) {
  regular = false;
  if (!representable(path)) return EINVAL;
  // Non-blocking: a FIFO put in the file's place must not hang the save.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  struct stat st;
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && S_ISREG(st.st_mode)) {
    regular = true;
    error = fchmod_retrying(fd, mode);
  }
  ::close(fd);
  return error;
}

int FileOps::write_some(int fd, const char* data, std::size_t size, std::size_t& written) {
  const ssize_t n = ::write(fd, data, size);
  if (n < 0) return errno;
  written = static_cast<std::size_t>(n);
  return 0;
}

int FileOps::full_fsync(int fd) { return platform::full_fsync(fd); }

int FileOps::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int FileOps::read_file(const fs::path& path, std::string& out) {
  int fd = -1;
  if (int e = open_read_only(path, fd)) return e;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int error =
      read_descriptor(fd, out.max_size(), out, regular ? static_cast<std::size_t>(st.st_size) : 0);
  ::close(fd);
  return error;
}

int FileOps::copy_file(const fs::path& from, const fs::path& to) {
  return platform::copy_file(from, to);
}

int FileOps::rename(const fs::path& from, const fs::path& to) {
  if (!representable(from) || !representable(to)) return EINVAL;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileOps::rename_no_replace(const fs::path& from, const fs::path& to) {
  return platform::rename_no_replace(from, to);
}

int FileOps::remove(const fs::path& path) {
  if (!representable(path)) return EINVAL;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

bool FileOps::exists(const fs::path& path) {
  struct stat st;
  return representable(path) && ::stat(path.c_str(), &st) == 0;
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

fs::path staging_temp_path(const fs::path& path) {
  return path.parent_path() / ("." + sibling_base(path) + ".txn-" + new_uuid_v4() + ".tmp");
}

bool is_staging_temp_name(std::string_view name) {
  constexpr std::string_view kMiddle = ".txn-";
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() < 1 + 1 + kMiddle.size() + kUuid + kEnd.size() || name.front() != '.' ||
      name.substr(name.size() - kEnd.size()) != kEnd) {
    return false;
  }
  const std::string_view uuid = name.substr(name.size() - kEnd.size() - kUuid, kUuid);
  const std::string_view before = name.substr(0, name.size() - kEnd.size() - kUuid);
  if (before.substr(before.size() - kMiddle.size()) != kMiddle) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return uuid[14] == '4';
}

namespace {

// Whether `name` is a staging name of a write to exactly `target` in its folder.
bool is_staging_name_of(std::string_view name, std::string_view target) {
  // ".txn-", the uuid and ".tmp" after the target's own name.
  constexpr std::size_t kSuffix = 5 + 36 + 4;
  return is_staging_temp_name(name) && name.size() == 1 + target.size() + kSuffix &&
         name.substr(1, target.size()) == target;
}

// `owners` non-empty: only the staging files of writes to those names in the folder.
void sweep_staging_files_of(int dir_fd, const std::vector<std::string>& owners) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const auto cutoff = std::chrono::system_clock::now() - kStaleStagingAge;
  const auto cutoff_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_staging_temp_name(name)) continue;
    if (!owners.empty() && std::none_of(owners.begin(), owners.end(), [&](const auto& owner) {
          return is_staging_name_of(name, owner);
        })) {
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_mtime >= cutoff_seconds) {
      continue;
    }
    (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

void sweep_stale_staging_files(int dir_fd) { sweep_staging_files_of(dir_fd, {}); }

void sweep_stale_staging_files(const fs::path& dir) {
  if (!representable(dir)) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sweep_staging_files_of(fd, {});
  ::close(fd);
}

void sweep_stale_vault_staging_files(const fs::path& vault_path) {
  const std::string name = vault_path.filename().native();
  if (!vault_path.is_absolute() || name.empty() || name == "." || name == ".." ||
      !representable(vault_path)) {
    return;
  }
  // The folder is reached from the root without following a link, so a
  // linked folder never takes the removals elsewhere; and only beside a
  // regular file of that name, so a folder named like a vault is no vault.
  platform::UniqueFd dir;
  if (platform::open_directory_beneath("/", vault_path.parent_path(), false, dir) != 0) return;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  sweep_staging_files_of(dir.get(), {name, previous_copy_path(name).filename().native()});
}

fs::path previous_copy_path(const fs::path& path) {
  return path.parent_path() / (sibling_base(path) + ".previous");
}

VaultStatus fsync_path(const std::optional<fs::path>& path, FileOps& ops) {
  if (!path) return {};
  int fd = -1;
  if (int e = ops.open_read_only(*path, fd)) return io_error("open", *path, e);
  const int e = ops.full_fsync(fd);
  (void)ops.close(fd);
  if (e != 0) return io_error("flush", *path, e);
  return {};
}

VaultStatus replace_file_keeping_previous(const fs::path& target, const fs::path& staged,
                                          const fs::path& previous, FileOps& ops) {
  if (!ops.exists(target)) {
    if (int e = ops.rename(staged, target)) return io_error("rename", staged, e);
    return {};
  }
  const fs::path copy = staging_temp_path(previous);
  auto kept = keep_previous(target, copy, previous, ops);
  if (ops.exists(copy)) (void)ops.remove(copy);
  if (!kept) return kept;
  if (auto s = fsync_path(parent_of(target), ops); !s) return s;
  if (int e = ops.rename(staged, target)) return io_error("rename", staged, e);
  return {};
}

VaultStatus write_file_atomically(const fs::path& target, std::string_view bytes,
                                  const ReadBackCheck& check, FileOps& ops) {
  return write_file_atomically_hashed(target, bytes, check, ops, nullptr);
}

VaultStatus write_file_atomically_hashed(const fs::path& target, std::string_view bytes,
                                         const ReadBackCheck& check, FileOps& ops,
                                         std::string* sha256) {
  const auto parent = parent_of(target);
  if (parent) {
    if (int e = ops.create_directories(*parent)) return io_error("create directory", *parent, e);
  }
  const fs::path staged = staging_temp_path(target);
  auto result = stage_and_install(target, staged, parent, bytes, check, ops, sha256);
  if (ops.exists(staged)) (void)ops.remove(staged);
  return result;
}

VaultStatus write_vault_file_atomically(const fs::path& target, const VaultFile& file,
                                        FileOps& ops) {
  auto bytes = file.write_json_pretty();
  if (!bytes) return vault_error(E::Json, std::move(bytes).error());
  return write_file_atomically(target, *bytes, check_vault_file_bytes, ops);
}

VaultStatus write_vault_file_atomically_lending(const fs::path& target, VaultFile& file,
                                                FileOps& ops, std::string* sha256) {
  auto bytes = file.write_json_pretty();
  if (!bytes) return vault_error(E::Json, std::move(bytes).error());
  const auto write = [&] {
    return write_file_atomically_hashed(target, *bytes, check_vault_file_bytes, ops, sha256);
  };
  // Base64 is written as it is: the member's value in the bytes is the text,
  // and its key is found nowhere else (a quote in any text is escaped).
  constexpr std::string_view kKey = "\"data_ciphertext\": \"";
  std::string& text = file.data_ciphertext;
  const std::size_t key = text.empty() ? std::string::npos : bytes->find(kKey);
  const std::size_t at = key + kKey.size();
  if (key == std::string::npos || bytes->compare(at, text.size(), text) != 0) return write();
  const std::size_t size = text.size();
  std::string().swap(text);
  auto result = write();
  text.assign(*bytes, at, size);
  return result;
}

VaultResult<VaultFile> read_vault_file(const fs::path& path) {
  std::string bytes;
  return read_vault_file(path, bytes);
}

VaultResult<VaultFile> read_vault_file(const fs::path& path, std::string& bytes) {
  if (auto s = read_vault_file_bytes(path, bytes); !s) return Err{std::move(s).error()};
  return parse_vault_file(bytes);
}

VaultStatus read_vault_file_bytes(const fs::path& path, std::string& bytes) {
  if (int e = read_file_at_most(path, kMaxVaultFileSize, bytes)) return io_error("read", path, e);
  return {};
}

VaultResult<VaultFile> parse_vault_file(std::string_view bytes) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file) return vault_error(E::Json, std::move(file).error());
  if (auto s = file->validate(); !s) return Err{std::move(s).error()};
  return std::move(*file);
}

VaultStatus vault_file_bytes_match(std::string_view expected_bytes, const VaultFile& expected,
                                   std::string_view candidate) {
  if (expected_bytes != candidate) return vault_error(E::InvalidFormat);
  auto file = VaultFile::from_json_bytes(candidate);
  if (!file) return vault_error(E::Json, std::move(file).error());
  if (auto s = file->validate(); !s) return s;
  if (!(*file == expected)) return vault_error(E::InvalidFormat);
  return {};
}

}  // namespace quillmar
