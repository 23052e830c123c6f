// Durable file writing: stage beside the target, flush, read back and check,
// keep the former bytes as "<name>.previous", then rename into place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/vault_file.h"

namespace quillmar {

// The system calls of the recipe, one virtual step each so that tests can
// fail any of them and benchmarks can count flushes. Each answers 0 or an
// errno value; paths with an embedded NUL answer EINVAL.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int create_directories(const std::filesystem::path& dir);
  // O_EXCL, created 0600 (the umask can only narrow it): no other user can
  // open the file between its creation and its first byte.
  virtual int create_exclusive(const std::filesystem::path& path, int& fd);
  virtual int open_read_only(const std::filesystem::path& path, int& fd);
  // chmod by path, retried while interrupted; for directories.
  virtual int set_mode(const std::filesystem::path& path, mode_t mode);
  // fchmod, retried while interrupted.
  virtual int set_descriptor_mode(int fd, mode_t mode);
  // Sets the mode of a regular file through a descriptor opened without
  // following a link, so a name swapped for a link changes nothing elsewhere.
  // `regular` is false, and nothing changes, when the name is missing, a link
  // or anything but a regular file.
  virtual int set_regular_file_mode(const std::filesystem::path& path, mode_t mode, bool& regular);
  // One write(2); `written` is what it accepted.
  virtual int write_some(int fd, const char* data, std::size_t size, std::size_t& written);
  // platform::start_writeback: a hint, whose answer never fails a write.
  virtual int start_writeback(int fd, std::uint64_t offset, std::uint64_t size);
  virtual int full_fsync(int fd);
  virtual int close(int fd);
  virtual int read_file(const std::filesystem::path& path, std::string& out);
  virtual int copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // EEXIST, and nothing moved, when anything is at `to` (platform::rename_no_replace).
  virtual int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove(const std::filesystem::path& path);
  // Metadata readable, links followed.
  virtual bool exists(const std::filesystem::path& path);
};

FileOps& system_file_ops();

// Vault files this system writes are far smaller. A larger file is refused
// from its size before it is read, so no one file makes us hold gigabytes.
inline constexpr std::size_t kMaxVaultFileSize = std::size_t{512} << 20;

// A file is written this much at a time, each chunk's writeback started
// once it is written (FileOps::start_writeback).
inline constexpr std::size_t kWritebackChunk = std::size_t{8} << 20;
// Regular files from this size on are read in pieces on threads.
inline constexpr std::size_t kReadInPiecesFrom = std::size_t{8} << 20;

// Reads a whole file of at most `limit` bytes; EFBIG for a larger one, seen
// from its size before reading and again while reading, in case it grows.
int read_file_at_most(const std::filesystem::path& path, std::size_t limit, std::string& out);
// The same, showing `first` the file's first bytes (up to kFirstBytes, fewer
// only for a shorter file) once they are read, while the rest is still to be
// read; the view is valid only during the call.
inline constexpr std::size_t kFirstBytes = std::size_t{1} << 16;
int read_file_at_most(const std::filesystem::path& path, std::size_t limit, std::string& out,
                      const std::function<void(std::string_view)>& first);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; 0 or
// the errno of the failing step (EIO for a write that takes nothing).
int write_all(FileOps& ops, int fd, std::string_view bytes);

// The check run on the bytes read back from the flushed staging file.
using ReadBackCheck = std::function<VaultStatus(std::string_view bytes)>;

// ".<name>.txn-<uuid>.tmp" beside `path`, a fresh UUID v4 each call.
std::filesystem::path staging_temp_path(const std::filesystem::path& path);
// Whether `name` is one that staging_temp_path gives: ".<name>.txn-<uuid>.tmp"
// with a lowercase UUID v4.
bool is_staging_temp_name(std::string_view name);
// Staging files older than this are left over from a write that was cut
// short; a younger one may belong to a write in progress (another instance,
// or another machine whose sync client copies the folder).
inline constexpr std::chrono::minutes kStaleStagingAge{10};
// Removes the regular files directly in the folder open at `dir_fd` (O_PATH
// will do), or at
// `dir`, whose names are staging names and that were last changed more than
// kStaleStagingAge ago. Links and everything else stay. Never fails.
void sweep_stale_staging_files(int dir_fd);
void sweep_stale_staging_files(const std::filesystem::path& dir);
// The same in the folder of the vault file `vault_path`, for that vault's own
// staging files only (".<file name>.txn-…" and its previous copy's
// ".<file name>.previous.txn-…"): a vault kept among other files leaves
// theirs alone.
void sweep_stale_vault_staging_files(const std::filesystem::path& vault_path);

// "<name>.previous" beside `path`.
std::filesystem::path previous_copy_path(const std::filesystem::path& path);

// F_FULLFSYNC of a file or directory opened read-only; no path: nothing to do.
VaultStatus fsync_path(const std::optional<std::filesystem::path>& path,
                       FileOps& ops = system_file_ops());

VaultStatus replace_file_keeping_previous(const std::filesystem::path& target,
                                          const std::filesystem::path& staged,
                                          const std::filesystem::path& previous,
                                          FileOps& ops = system_file_ops());

VaultStatus write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                  const ReadBackCheck& check, FileOps& ops = system_file_ops());
// The same, and `sha256` (when given) is set to the SHA-256 hex of the
// installed file: the bytes are hashed while they are written and flushed, and
// a read-back other than them exactly fails the write.
VaultStatus write_file_atomically_hashed(const std::filesystem::path& target,
                                         std::string_view bytes, const ReadBackCheck& check,
                                         FileOps& ops, std::string* sha256);

// Writes VaultFile::write_json_pretty, checked with check_vault_file_bytes.
VaultStatus write_vault_file_atomically(const std::filesystem::path& target, const VaultFile& file,
                                        FileOps& ops = system_file_ops());
// The same for a file the caller lets go of its sealed document's text while
// the bytes that hold it are written and read back (a large vault's text
// would otherwise be held again); the bytes are made in the text's own
// buffer, let go once written, and the read-back (the same by its digest)
// gives the text back, so `file` is as it was on return, unless the write
// failed after that: its data_ciphertext is then empty. `sha256` as for
// write_file_atomically_hashed.
VaultStatus write_vault_file_atomically_lending(const std::filesystem::path& target,
                                                VaultFile& file, FileOps& ops = system_file_ops(),
                                                std::string* sha256 = nullptr);

// Reads (at most kMaxVaultFileSize bytes), parses and validates; never decrypts.
VaultResult<VaultFile> read_vault_file(const std::filesystem::path& path);
// The same, keeping the bytes read in `bytes` (for the rollback anchor's check).
VaultResult<VaultFile> read_vault_file(const std::filesystem::path& path, std::string& bytes);
// Its two steps: the bytes (at most kMaxVaultFileSize), then their parse and validation.
VaultStatus read_vault_file_bytes(const std::filesystem::path& path, std::string& bytes);
// The same, showing `first` the file's first bytes as read_file_at_most does.
VaultStatus read_vault_file_bytes(const std::filesystem::path& path, std::string& bytes,
                                  const std::function<void(std::string_view)>& first);
VaultResult<VaultFile> parse_vault_file(std::string_view bytes);
// read_vault_file for a large file that must be held once: the sealed text is
// kept in the buffer the file was read into, and the header read around it.
// `room`, when given, is that buffer: a large one already in use takes the
// file without a new one's page faults.
VaultResult<VaultFile> read_vault_file_in_one_buffer(const std::filesystem::path& path,
                                                     std::string room = {});

// The check of an installed download: same bytes, and they read back as `expected`.
VaultStatus vault_file_bytes_match(std::string_view expected_bytes, const VaultFile& expected,
                                   std::string_view candidate);

}  // namespace quillmar
