#include "storage/durable_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/hash.h"
#include "common/ids.h"
#include "common/side_task.h"
#include "common/text.h"
#include "platform/beneath_root.h"
#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/vault_header.h"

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

// Reads `fd` into `out` until it is full or the file ends; 0 or an errno value.
int read_up_to(int fd, std::string& out, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// Whether two files hold the same bytes, read side by side a piece at a
// time: the previous copy is a whole vault file, and holding it twice beside
// the new file's bytes would add two vaults to the save's largest moment.
VaultStatus compare_files(const fs::path& a, const fs::path& b, FileOps& ops) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  int fa = -1;
  int fb = -1;
  if (int e = ops.open_read_only(a, fa)) return io_error("read", a, e);
  if (int e = ops.open_read_only(b, fb)) {
    (void)ops.close(fa);
    return io_error("read", b, e);
  }
  std::string one(kPiece, '\0');
  std::string two(kPiece, '\0');
  VaultStatus result{};
  for (;;) {
    std::size_t got_one = 0;
    std::size_t got_two = 0;
    if (int e = read_up_to(fa, one, got_one)) {
      result = io_error("read", a, e);
      break;
    }
    if (int e = read_up_to(fb, two, got_two)) {
      result = io_error("read", b, e);
      break;
    }
    if (got_one != got_two || std::memcmp(one.data(), two.data(), got_one) != 0) {
      result = vault_error(E::InvalidFormat, "the previous copy differs");
      break;
    }
    if (got_one < kPiece) break;
  }
  (void)ops.close(fa);
  (void)ops.close(fb);
  return result;
}

// Writes all of `bytes` a chunk at a time and starts each chunk's writeback
// once it is written: the disk then takes a large file while the rest is
// written, instead of all of it once the flush begins. The hint's answer is
// left aside; the full flush that follows is what makes the file durable.
int write_all_starting_writeback(FileOps& ops, int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = std::min(kWritebackChunk, bytes.size() - at);
    if (int e = write_all(ops, fd, bytes.substr(at, size))) return e;
    (void)ops.start_writeback(fd, at, size);
    at += size;
  }
  return 0;
}

// Steps 3-6 of the replacement: the target's bytes, flushed and compared, at
// the previous-copy path.
VaultStatus keep_previous(const fs::path& target, const fs::path& copy, const fs::path& previous,
                          FileOps& ops) {
  if (int e = ops.copy_file(target, copy)) return io_error("copy", target, e);
  if (auto s = fsync_path(copy, ops); !s) return s;
  if (auto s = compare_files(target, copy, ops); !s) return s;
  if (int e = ops.rename(copy, previous)) return io_error("rename", copy, e);
  return {};
}

// Steps 3-13 of the recipe; the caller removes the staging file. Given
// `sha256`, the bytes are hashed while they are written and flushed, and must
// read back exactly: the hash is then the installed file's. Given `owner`
// too (the string `bytes` views), the read-back goes into the bytes' own
// buffer once they are written and must be the same by its digest: a
// large vault's bytes are then held once, not twice, while they are checked.
VaultStatus stage_and_install(const fs::path& target, const fs::path& staged,
                              const std::optional<fs::path>& parent, std::string_view bytes,
                              const ReadBackCheck& check, FileOps& ops, std::string* sha256,
                              std::string* owner = nullptr) {
  int fd = -1;
  if (int e = ops.create_exclusive(staged, fd)) return io_error("create", staged, e);
  std::optional<SideTask> hashing;
  std::string written_digest;
  if (sha256) {
    hashing.emplace([sha256, bytes, owner, &written_digest] {
      *sha256 = sha256_hex(bytes);
      if (owner) written_digest = blake3_pieces_hex(bytes);
    });
  }
  // Created 0600 at most; exactly 0600 whatever the umask took away.
  int e = ops.set_descriptor_mode(fd, 0600);
  if (e == 0) e = write_all_starting_writeback(ops, fd, bytes);
  if (e == 0) e = ops.full_fsync(fd);
  // Nothing is lost if closing fails: the bytes are flushed or the write failed.
  (void)ops.close(fd);
  if (hashing) hashing->wait();
  if (e != 0) return io_error("write", staged, e);

  const bool hand_back = sha256 && owner;
  if (hand_back) {
    // Read back over the bytes themselves: their buffer, written from a
    // moment ago, takes the read-back without a new one's page faults.
    owner->clear();
    if (int re = ops.read_file(staged, *owner)) {
      std::string().swap(*owner);
      return io_error("read", staged, re);
    }
    if (blake3_pieces_hex(*owner) != written_digest) {
      std::string().swap(*owner);
      return vault_error(E::InvalidFormat, "read back differs");
    }
    // The owner's bytes again, the same as those written.
    if (auto s = check(*owner); !s) return s;
  } else {
    std::string back;
    if (int re = ops.read_file(staged, back)) return io_error("read", staged, re);
    if (auto s = check(back); !s) return s;
    if (sha256 && back != bytes) return vault_error(E::InvalidFormat, "read back differs");
    // Checked: let go before keeping the previous copy reads two more files
    // of about this size.
  }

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

// Reads the `size` bytes of `fd` from its start into `out` in pieces on
// threads, not moving the file's offset: a read from the page cache is
// bound by one thread's copying. Whether every piece was read whole.
bool read_in_pieces(int fd, char* out, std::size_t size) {
  std::atomic<bool> whole{true};
  run_in_shares(size, kReadInPiecesFrom / 2, 4, [&](std::size_t from, std::size_t to) {
    while (from < to) {
      const ssize_t n = ::pread(fd, out + from, to - from, static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = false;
        return;
      }
      from += static_cast<std::size_t>(n);
    }
  });
  return whole;
}

// Reads `fd` to its end; EFBIG once more than `limit` bytes came. Reads
// into `out` itself, first sized from the file's own size when that is
// known (one byte more, so that the end shows at once): a vault file is
// megabytes, and a growing string would copy it again at every doubling.
int read_descriptor(int fd, std::size_t limit, std::string& out, std::size_t size_hint,
                    const std::function<void(std::string_view)>& first) {
  constexpr std::size_t kFirstRoom = kFirstBytes;
  std::size_t used = 0;
  bool shown = !first;
  const std::size_t whole_room = std::max(size_hint, kFirstRoom - 1) + 1;
  out.clear();
  // Before `first` only its bytes' room is filled, not the whole file's.
  out.resize(shown ? whole_room : kFirstRoom);
  // A large file's bytes as it is now; then read on to its end as any file,
  // in case it grew. A piece cut short (the file shrank) or failing leaves
  // the offset at the start, and the whole is read again in one run.
  if (shown && size_hint >= kReadInPiecesFrom && size_hint <= limit &&
      read_in_pieces(fd, out.data(), size_hint) &&
      ::lseek(fd, static_cast<off_t>(size_hint), SEEK_SET) >= 0) {
    used = size_hint;
  }
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    // The first bytes are read on their own, so that `first` sees them early.
    const std::size_t room = shown ? out.size() - used : kFirstBytes - used;
    const ssize_t n = ::read(fd, out.data() + used, room);
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : static_cast<std::size_t>(n) > limit - used ? EFBIG : 0;
    if (n > 0 && error == 0) {
      used += static_cast<std::size_t>(n);
      if (!shown && used == kFirstBytes) {
        shown = true;
        first(std::string_view(out.data(), used));
        out.resize(std::max(out.size(), whole_room));
      }
      continue;
    }
    out.resize(used);
    if (!shown && error == 0) first(out);
    return error;
  }
}

}  // namespace

int read_file_at_most(const fs::path& path, std::size_t limit, std::string& out) {
  return read_file_at_most(path, limit, out, {});
}

int read_file_at_most(const fs::path& path, std::size_t limit, std::string& out,
                      const std::function<void(std::string_view)>& first) {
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
                            S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0, first);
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

int FileOps::start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
  return platform::start_writeback(fd, offset, size);
}

int FileOps::full_fsync(int fd) { return platform::full_fsync(fd); }

int FileOps::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int FileOps::read_file(const fs::path& path, std::string& out) {
  int fd = -1;
  if (int e = open_read_only(path, fd)) return e;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int error = read_descriptor(fd, out.max_size(), out,
                                    regular ? static_cast<std::size_t>(st.st_size) : 0, {});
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
  // vault file of that name: a folder, or any other file the page names,
  // is no vault, and its folder is none of the sweep's business.
  platform::UniqueFd dir;
  if (platform::open_directory_beneath("/", vault_path.parent_path(), false, dir) != 0) return;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  platform::FileEnds ends;
  if (platform::read_regular_ends_beneath("/", vault_path, kVaultHeaderWindow, kMaxVaultFileSize,
                                          ends) != 0 ||
      !vault_header_from_ends(ends.head, ends.tail)) {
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

namespace {

// Whether a JSON string holding `text` is the text itself: nothing to escape
// (quotes, backslashes, control characters) and nothing past ASCII. Eight
// bytes at a time, a large vault's sealed text being a hundred MB.
bool written_as_it_is(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + at, sizeof v);
    // Past ASCII; under 0x20 (no high bit, so the subtraction borrows only
    // from bytes under it); a quote; a backslash.
    if (((v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | has_zero(v ^ ('"' * kOnes)) |
         has_zero(v ^ ('\\' * kOnes))) != 0) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

// write_file_atomically_hashed with `owner` for stage_and_install: on return
// `owner` holds the bytes again, or nothing when they were lost with a failed
// read-back.
VaultStatus stage_and_install_owned(const fs::path& target, std::string_view bytes, FileOps& ops,
                                    std::string* sha256, std::string& owner) {
  const auto parent = parent_of(target);
  if (parent) {
    if (int e = ops.create_directories(*parent)) return io_error("create directory", *parent, e);
  }
  std::string hash;
  const fs::path staged = staging_temp_path(target);
  auto result =
      stage_and_install(target, staged, parent, bytes, check_vault_file_bytes, ops, &hash, &owner);
  if (ops.exists(staged)) (void)ops.remove(staged);
  if (sha256) *sha256 = std::move(hash);
  return result;
}

}  // namespace

VaultStatus write_vault_file_atomically(const fs::path& target, const VaultFile& file,
                                        FileOps& ops) {
  auto bytes = file.write_json_pretty();
  if (!bytes) return vault_error(E::Json, std::move(bytes).error());
  return write_file_atomically(target, *bytes, check_vault_file_bytes, ops);
}

VaultStatus write_vault_file_atomically_lending(const fs::path& target, VaultFile& file,
                                                FileOps& ops, std::string* sha256) {
  std::string& text = file.data_ciphertext;
  const auto plain_write = [&]() -> VaultStatus {
    auto bytes = file.write_json_pretty();
    if (!bytes) return vault_error(E::Json, std::move(bytes).error());
    return write_file_atomically_hashed(target, *bytes, check_vault_file_bytes, ops, sha256);
  };
  // Base64 is written as it is, so the bytes are the layout of the header
  // around the text itself: they are made in the text's own buffer, and the
  // member's key is found nowhere else in the layout (a quote in any text is
  // escaped).
  if (text.empty() || !written_as_it_is(text)) return plain_write();
  VaultFile header = copy_without_data_ciphertext(file);
  header.data_ciphertext = "A";
  auto layout = header.write_json_pretty();
  if (!layout) return vault_error(E::Json, std::move(layout).error());
  constexpr std::string_view kMember = "\"data_ciphertext\": \"A\"";
  const std::size_t member = layout->find(kMember);
  if (member == std::string::npos) return plain_write();
  const std::size_t prefix = member + kMember.size() - 2;
  const std::size_t size = text.size();
  std::string bytes = std::move(text);
  text.clear();
  // One byte more: the read-back, into this buffer, reads one past the end.
  bytes.reserve(prefix + size + (layout->size() - prefix - 1) + 1);
  bytes.insert(0, *layout, 0, prefix);
  bytes.append(*layout, prefix + 1);
  std::string_view view = bytes;
  auto result = stage_and_install_owned(target, view, ops, sha256, bytes);
  // The text taken back from the bytes (or from their read-back, the same).
  if (bytes.size() == prefix + size + (layout->size() - prefix - 1)) {
    bytes.erase(0, prefix);
    bytes.resize(size);
    text = std::move(bytes);
  }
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
  return read_vault_file_bytes(path, bytes, {});
}

VaultStatus read_vault_file_bytes(const fs::path& path, std::string& bytes,
                                  const std::function<void(std::string_view)>& first) {
  if (int e = read_file_at_most(path, kMaxVaultFileSize, bytes, first)) {
    return io_error("read", path, e);
  }
  return {};
}

VaultResult<VaultFile> parse_vault_file(std::string_view bytes) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file) return vault_error(E::Json, std::move(file).error());
  if (auto s = file->validate(); !s) return Err{std::move(s).error()};
  return std::move(*file);
}

VaultResult<VaultFile> read_vault_file_in_one_buffer(const fs::path& path, std::string room) {
  std::string bytes = std::move(room);
  if (int e = read_file_at_most(path, kMaxVaultFileSize, bytes)) return io_error("read", path, e);
  // A small file is read as read_vault_file reads it.
  if (bytes.size() <= 2 * kVaultHeaderWindow) {
    auto file = VaultFile::from_json_bytes(bytes);
    if (!file) return vault_error(E::Json, std::move(file).error());
    if (auto s = file->validate(); !s) return Err{std::move(s).error()};
    return std::move(*file);
  }
  // The header read from the two ends around the sealed text, which is then
  // moved to the buffer's start and kept there. Base64 needs no escapes: the
  // text is what stands between its quotes, the closing one the first after
  // the opening one; whether it is base64 is left to its decryption, as
  // read_vault_file leaves it.
  const std::string_view all = bytes;
  const std::string_view head = all.substr(0, kVaultHeaderWindow);
  const std::string_view tail = all.substr(all.size() - kVaultHeaderWindow);
  auto file = vault_header_from_ends(head, tail);
  if (!file) return vault_error(E::Json, std::move(file).error());
  if (!file->data_ciphertext.empty()) return vault_error(E::InvalidFormat);
  constexpr std::string_view kMember = "\"data_ciphertext\": \"";
  const std::size_t member = all.find(kMember);
  if (member == std::string::npos || member >= kVaultHeaderWindow) {
    return vault_error(E::InvalidFormat);
  }
  const std::size_t start = member + kMember.size();
  const std::size_t end = all.find('"', start);
  if (end != all.size() - tail.size() + tail.find('"')) return vault_error(E::InvalidFormat);
  bytes.erase(end);
  bytes.erase(0, start);
  file->data_ciphertext = std::move(bytes);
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
