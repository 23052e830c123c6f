/*
 * Makes, recognises, lists and prunes copies of a vault file. Creating a backup checks the vault,
 * makes the folder, copies the bytes under a freshly built name and only then prunes. Listing and
 * pruning share one folder scan, which accepts a file by its name and then by its content. Names
 * tie the two sides together: the builder and the recogniser must agree on the same suffix, or new
 * backups would be neither listed nor pruned. No state is kept between calls; the folder itself is
 * the record.
 */
#include "storage/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "storage/app_dir_move.h"
#include "storage/app_dirs.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/timestamp.h"
#include "storage/utc_stamp.h"

namespace quillmar::json {

// The JSON keys are the strings given here, so renaming a member leaves the output alone while
// changing a string alters it. The specialization has to stand ahead of the code below that uses
// it.
template <>
struct Describe<BackupVersion> {
  using T = BackupVersion;
  static constexpr std::string_view name = "struct BackupVersion";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("blake3_hash", &T::blake3_hash),
                      field("size_bytes", &T::size_bytes), field("created_at", &T::created_at));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(BackupVersion)

namespace fs = std::filesystem;
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool lower_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Each character of `shape`: '9' a digit, 'x' a lowercase hex digit, any
// other character itself.
bool matches_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char c = text[i];
    // A '9' or 'x' in the shape can't stand for itself; the suffix below is fine with this because
    // its literal parts are only '-', '.' and "enc".
    if (want == '9' ? !ascii_digit(c) : want == 'x' ? !lower_hex(c) : c != want) return false;
  }
  return true;
}

// 61 characters long, so a backup of stem "work" has a name of exactly 65.
constexpr std::string_view kBackupSuffixShape =
    "-99999999-999999.999-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.enc";

std::string modification_time_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return now_rfc3339();
  const TimePoint instant = TimePoint{std::chrono::seconds{st.st_mtim.tv_sec}} +
                            Nanos{static_cast<NanoCount>(st.st_mtim.tv_nsec)};
  return format_rfc3339_offset(instant);
}

// Hash and size come from `bytes`, but the time comes from the file at `path`, so the file should
// already be in place when this is called. Without `with_hash` the hash stays empty.
BackupVersion describe_bytes(const fs::path& path, std::string_view bytes, bool with_hash) {
  BackupVersion version;
  version.path = path_text(path);
  if (with_hash) version.blake3_hash = blake3_hex(bytes);
  version.size_bytes = bytes.size();
  version.created_at = modification_time_text(path);
  return version;
}

struct FoundBackup {
  fs::path file;
  BackupVersion version;
};

// Newest first by the time text; equal texts keep the folder's order.
void sort_newest_first(std::vector<FoundBackup>& list) {
  std::stable_sort(list.begin(), list.end(), [](const FoundBackup& a, const FoundBackup& b) {
    return a.version.created_at > b.version.created_at;
  });
}

// Each file is read once: the validity check, the hash and the size all
// come from the same bytes. Unreadable or invalid files are skipped.
Result<std::vector<FoundBackup>> find_backups(const fs::path& folder, std::string_view stem,
                                              bool with_hash) {
  std::vector<FoundBackup> found;
  std::error_code ec;
  // An error while checking the folder also ends here, as an empty list and not as a failure.
  if (!fs::is_directory(folder, ec)) return found;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("无法读取备份目录");
  // One buffer serves the whole loop, so each description must be finished before the next read.
  std::string bytes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("无法读取备份目录");
    const fs::path file = folder / it->path().filename();
    // The name is tested first, so unrelated files in the folder are never read.
    if (!is_backup_file_for(file, stem)) continue;
    if (read_file_at_most(file, kMaxVaultFileSize, bytes) != 0 || !check_vault_file_bytes(bytes)) {
      continue;
    }
    found.push_back({file, describe_bytes(file, bytes, with_hash)});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run. Without this check a partial list would pass as complete.
  if (ec) return fail("无法读取备份目录");
  sort_newest_first(found);
  return found;
}

}  // namespace

void BackupVersion::write_json(std::string& out) const { json::write_struct(out, *this); }

void write_backup_list_json(std::string& out, const std::vector<BackupVersion>& list) {
  json::Codec<std::vector<BackupVersion>>::write(out, list);
}

fs::path backup_dir_for(const fs::path& vault_path, std::string_view configured_dir) {
  const std::string_view configured = trim_white_space(configured_dir);
  if (!configured.empty()) return follow_moved_app_data(fs::path(std::string(configured)));
  fs::path parent = vault_path.parent_path();
  // A bare file name such as "work.enc" has no parent, and its backups go to "./vault-backups".
  if (parent.empty()) parent = ".";
  return parent / "vault-backups";
}

std::string backup_file_stem(const fs::path& vault_path) {
  const std::string name = vault_path.stem().native();
  if (name.empty() || !is_valid_utf8(name)) return "vault";
  std::string stem;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (ascii_alnum(name[i]) || name[i] == '_') {
      // Only the lead byte of a multibyte character gets here: in "été" each "é" is C3 A9, C3 adds
      // "-" and A9 is skipped, giving "-t-", which is trimmed to "t".
      stem.push_back(name[i]);
    } else if ((byte & 0xC0) != 0x80) {
      // One "-" per character: continuation bytes add nothing.
      stem.push_back('-');
    }
  }
  const std::size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "vault";
  return stem.substr(first, stem.find_last_not_of('-') - first + 1);
}

bool is_backup_file_for(const fs::path& path, std::string_view stem) {
  const std::string name = path.filename().native();
  // The length test comes first, so what follows the stem is exactly as long as the shape. With
  // stem "work", a backup of "work-2" is two characters too long and is refused.
  if (stem.empty() || name.size() != stem.size() + kBackupSuffixShape.size()) return false;
  if (std::string_view(name).substr(0, stem.size()) != stem) return false;
  return matches_shape(std::string_view(name).substr(stem.size()), kBackupSuffixShape);
}

std::string backup_file_name(std::string_view stem, TimePoint instant) {
  std::string name(stem);
  name += '-';
  name += compact_utc_stamp(instant, '-');
  name += '-';
  // The UUID keeps two backups stamped with the same instant from sharing a name.
  name += new_uuid_v4();
  name += ".enc";
  return name;
}

Result<BackupVersion> describe_backup_file(const fs::path& path) {
  std::string bytes;
  if (read_file_at_most(path, kMaxVaultFileSize, bytes) != 0) return fail("无法读取加密保险箱文件");
  return describe_bytes(path, bytes, true);
}

BackupVersion describe_backup_bytes(const fs::path& path, std::string_view bytes) {
  return describe_bytes(path, bytes, true);
}

Result<BackupVersion> copy_vault_file_atomically(const fs::path& source,
                                                 const fs::path& destination) {
  if (source.native() == destination.native()) return fail("源文件和目标文件不能相同");
  const fs::path parent = destination.parent_path();
  // An empty parent means the current directory, where there is nothing to create.
  if (!parent.empty() && system_file_ops().create_directories(parent) != 0) {
    return fail("无法创建目标目录");
  }
  std::string bytes;
  if (read_file_at_most(source, kMaxVaultFileSize, bytes) != 0) {
    return fail("无法读取加密保险箱文件");
  }
  // The check is handed to the writer, so bytes that aren't a valid vault file make the copy fail.
  if (!write_file_atomically(destination, bytes, check_vault_file_bytes)) {
    return fail("无法复制加密保险箱文件");
  }
  // Reads the destination again, so the hash and size describe the stored file. If this read
  // fails, the call fails although the copy has been written.
  return describe_backup_file(destination);
}

Result<std::vector<BackupVersion>> list_encrypted_backups_inner(const fs::path& vault_path,
                                                                std::string_view configured_dir) {
  auto found =
      find_backups(backup_dir_for(vault_path, configured_dir), backup_file_stem(vault_path), true);
  if (!found) return Err{std::move(found).error()};
  std::vector<BackupVersion> list;
  list.reserve(found->size());
  for (auto& backup : *found) list.push_back(std::move(backup.version));
  return list;
}

Status prune_old_backups(const fs::path& folder, std::string_view stem, std::uint32_t keep_latest) {
  const std::size_t keep = keep_latest == 0 ? 1 : keep_latest;
  // Retention needs the order, not the hashes.
  auto found = find_backups(folder, stem, false);
  if (!found) return Err{std::move(found).error()};
  // The list is newest first: with five backups and a keep of 3, indexes 3 and 4 are deleted.
  for (std::size_t i = keep; i < found->size(); ++i) {
    const fs::path& file = (*found)[i].file;
    if (file.parent_path() != folder || !is_backup_file_for(file, stem)) continue;
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return {};
}

Result<BackupVersion> create_versioned_backup_inner(const fs::path& vault_path,
                                                    std::string_view configured_dir,
                                                    std::uint32_t keep_latest) {
  std::error_code ec;
  if (!fs::is_regular_file(vault_path, ec)) return fail("保险箱文件不存在");
  // Both vault checks come before any folder is made, so a missing or unusable vault leaves
  // nothing behind.
  if (!read_vault_file(vault_path)) return fail("保险箱文件不可用");
  const fs::path folder = backup_dir_for(vault_path, configured_dir);
  if (system_file_ops().create_directories(folder) != 0) return fail("无法创建备份目录");
  const std::string stem = backup_file_stem(vault_path);
  auto created = copy_vault_file_atomically(vault_path, folder / backup_file_name(stem, utc_now()));
  if (!created) return created;
  // Runs only after a successful copy, so a failed copy costs no older backup. The new file counts
  // too: with a keep of 3 and three earlier backups, four are found and one goes.
  if (auto pruned = prune_old_backups(folder, stem, keep_latest); !pruned) {
    return Err{std::move(pruned).error()};
  }
  return created;
}

}  // namespace quillmar
