#include "apple_sync/vault_import.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "apple_sync/icloud_container.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "platform/files.h"
#include "storage/app_dirs.h"
#include "storage/code_points.h"
#include "storage/durable_write.h"
#include "storage/vault_file.h"

namespace quillmar::json {

template <>
struct Describe<AppleCloudVault> {
  using T = AppleCloudVault;
  static constexpr std::string_view name = "struct AppleCloudVault";
  static constexpr auto fields =
      std::make_tuple(field("vault_id", &T::vault_id), field("display_name", &T::display_name),
                      field("generation", &T::generation), field("updated_at", &T::updated_at),
                      field("size_bytes", &T::size_bytes));
};

template <>
struct Describe<AppleSyncImportResult> {
  using T = AppleSyncImportResult;
  static constexpr std::string_view name = "struct AppleSyncImportResult";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("vault_id", &T::vault_id),
                      field("display_name", &T::display_name), field("generation", &T::generation),
                      field("action", &T::action), field("duplicate_paths", &T::duplicate_paths));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(AppleCloudVault)
QUILLMAR_JSON_DEFINE(AppleSyncImportResult)

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kVaultGone = "同步文件夹中已找不到这个保险箱";
constexpr std::string_view kCopyInvalid = "同步文件夹中的保险箱格式无效";
constexpr std::string_view kCopyNotThisVault = "同步文件夹中的保险箱身份校验失败";
constexpr std::size_t kImportedNameLimit = 80;

// Bounds of one listing, whatever other machines put in the folder: it
// looks at so many entries, reads the header of so many files, waits so
// long for one file another process holds and so long in all; past that a
// held file is tried once without waiting. The next listing comes in 10 s.
constexpr std::size_t kDiscoveryEntryLimit = 10'000;
constexpr std::size_t kDiscoveryFileLimit = 1'000;
constexpr std::chrono::milliseconds kDiscoveryLockWait{100};
constexpr std::chrono::milliseconds kDiscoveryLockBudget{1'000};
// An import or a delete the user asked for waits longer for a copy this
// computer's own pass may be writing, and still answers within seconds
// however many copies other processes hold.
constexpr std::chrono::milliseconds kCopyLockWait{1'000};
constexpr std::chrono::milliseconds kCopyLockBudget{3'000};

// How long the next held file may be waited for: `each` at most, and what
// is left of `total` over the files before it.
class LockBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LockBudget(std::chrono::milliseconds each, std::chrono::milliseconds total)
      : each_(each), total_(total) {}
  std::chrono::milliseconds next() {
    started_ = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        total_ - std::min<Clock::duration>(waited_, total_));
    return std::min(each_, left);
  }
  // After a file another process held: its wait counts.
  void held() { waited_ += Clock::now() - started_; }

 private:
  std::chrono::milliseconds each_, total_;
  Clock::duration waited_{};
  Clock::time_point started_{};
};

// One import or delete at a time: they run beside the command thread now,
// and two of them must not decide on the same files at once.
std::mutex& folder_copies_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A refusal naming the copy it is about, so the user can find and move it.
Err<std::string> refused(std::string_view why, const fs::path& copy) {
  return fail(std::string(why) + "：" + path_text(copy.filename()));
}

// "a.enc（另一个程序正在使用它）、b.enc（…）".
std::string named_causes(const std::vector<std::pair<fs::path, std::string>>& files) {
  std::string out;
  for (const auto& [path, cause] : files) {
    if (!out.empty()) out += "、";
    out += path_text(path.filename());
    if (!cause.empty()) out += "（" + cause + "）";
  }
  return out;
}

bool fits(const VaultFile& file, std::string_view vault_id) {
  return file.version == 2 && file.key_mode == VaultKeyMode::Local && file.vault_id == vault_id;
}

// The text after the last dot; none for a name whose only dot leads it.
bool has_enc_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "enc") == 0;
}

// The entries directly in `dir` whose extension is "enc", in listing order;
// none when it cannot be listed. At most `limit` entries are looked at.
std::optional<std::vector<fs::path>> enc_files_in(const fs::path& dir,
                                                  std::size_t limit = SIZE_MAX) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (std::size_t seen = 0; it != fs::directory_iterator() && seen < limit;
       it.increment(ec), ++seen) {
    if (ec) break;
    if (has_enc_extension(it->path().filename().native())) out.push_back(it->path());
  }
  return out;
}

// A folder entry worth a header read: a regular file (links and the rest are
// never read) within the size cap.
bool worth_reading(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size <= kMaxVaultFileSize;
}

// Durable write of an imported file, parents created with mode 0700.
Status write_imported_vault_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path() && platform::create_private_directories(path.parent_path()) != 0) {
    return fail("无法创建本地保险箱目录");
  }
  if (!write_file_atomically(path, bytes, check_vault_file_bytes)) {
    return fail("保存同步文件夹中的保险箱失败");
  }
  return {};
}

// The vault's name made a file name: path separators, the characters other
// systems refuse and control characters become "_", trailing dots and white
// space go; "vault" when nothing is left.
std::string vault_file_base(std::string_view display_name) {
  std::string out;
  std::size_t kept = 0;
  for_each_code_point(trim_white_space(display_name), [&](std::int32_t c, std::string_view bytes) {
    // Another device wrote the name: short enough for any file system.
    if (++kept > kImportedNameLimit) return;
    constexpr std::string_view kRefused = "<>:\"/\\|?*";
    const bool refused =
        c < 0x20 || (c >= 0x7f && c <= 0x9f) ||
        (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos);
    if (refused) {
      out += '_';
    } else {
      out += bytes;
    }
  });
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "vault";
  return out;
}

// Where a vault taken from the folder goes when no place was given: named
// after the vault, with its id added when that name is taken.
fs::path imported_vault_target(const VaultFile& file) {
  const std::string base = vault_file_base(file.display_name);
  const fs::path named = local_vault_dir() / (base + ".enc");
  std::error_code ec;
  (void)fs::symlink_status(named, ec);
  if (ec) return named;
  return local_vault_dir() / (base + " " + file.vault_id + ".enc");
}

struct CloudCandidate {
  VaultFile file;
  std::string bytes;
};

struct LocalCopy {
  fs::path path;
  VaultFile file;
};

}  // namespace

Result<std::vector<AppleCloudVault>> apple_sync_discover_vaults() {
  auto folder = icloud_vault_folder();
  if (!folder) return Err{std::move(folder).error()};
  auto files = enc_files_in(*folder, kDiscoveryEntryLimit);
  if (!files) return fail(std::string(kIcloudFolderUnreadable));

  std::vector<AppleCloudVault> found;
  std::size_t read = 0;
  LockBudget budget(kDiscoveryLockWait, kDiscoveryLockBudget);
  for (const fs::path& path : *files) {
    if (read == kDiscoveryFileLimit) break;
    if (!worth_reading(path)) continue;
    ++read;
    // Only the header: a large file is never read whole to be listed.
    auto header = read_icloud_vault_header(path, budget.next());
    if (!header) {
      // No file can be read while the coordination folder cannot be used.
      if (header.error().kind == IcloudReadMiss::Kind::WholeFolder) {
        return fail(std::move(header).error().message);
      }
      if (header.error().kind == IcloudReadMiss::Kind::Busy) budget.held();
      continue;
    }
    const VaultFile& file = header->file;
    if (!file.validate() || !fits(file, file.vault_id)) continue;
    AppleCloudVault entry{file.vault_id, file.display_name, file.generation, file.updated_at,
                          header->size_bytes};
    auto kept = std::find_if(found.begin(), found.end(), [&](const AppleCloudVault& v) {
      return v.vault_id == entry.vault_id;
    });
    if (kept == found.end()) {
      found.push_back(std::move(entry));
    } else if (entry.generation > kept->generation ||
               (entry.generation == kept->generation && entry.updated_at > kept->updated_at)) {
      *kept = std::move(entry);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return found;
}

Status apple_sync_delete_vault(std::string_view vault_id_arg) {
  const std::string vault_id(trim_white_space(vault_id_arg));
  const std::lock_guard one_at_a_time(folder_copies_mutex());
  auto candidates = vault_candidate_paths(vault_id);
  if (!candidates) return Err{std::move(candidates).error()};
  if (candidates->empty()) return fail(std::string(kVaultGone));

  // Only a file whose vault id was read and matched is removed: one that
  // cannot be read now (not there yet, held by another program, unreadable)
  // may hold another vault. Each stays with its cause.
  using Kind = IcloudReadMiss::Kind;
  LockBudget budget(kCopyLockWait, kCopyLockBudget);
  std::vector<fs::path> verified;
  std::vector<std::pair<fs::path, std::string>> unchecked;
  for (const fs::path& path : *candidates) {
    if (icloud_file_not_downloaded(path)) {
      unchecked.emplace_back(path, "尚未同步到这台电脑");
      continue;
    }
    auto bytes = read_icloud_vault_within(path, budget.next());
    if (!bytes) {
      IcloudReadMiss miss = std::move(bytes).error();
      if (miss.kind == Kind::Busy) budget.held();
      if (miss.kind != Kind::Busy && miss.kind != Kind::Unreadable)
        return fail(std::move(miss.message));
      unchecked.emplace_back(path, std::move(miss.cause));
      continue;
    }
    auto file = VaultFile::from_json_bytes(*bytes);
    if (!file) return refused("同步文件夹中的保险箱格式无效，拒绝删除", path);
    if (!file->validate()) return refused("同步文件夹中的保险箱完整性校验失败，拒绝删除", path);
    if (!fits(*file, vault_id)) return refused("同步文件夹中的保险箱身份校验失败，拒绝删除", path);
    verified.push_back(path);
  }

  for (const fs::path& path : verified) {
    auto state = icloud_file_state(path);
    if (!state) return Err{std::move(state).error()};
    if (*state == IcloudFileState::Missing) return fail(std::string(kVaultGone));
    auto removed = delete_icloud_file_within(path, budget.next());
    if (!removed) {
      if (removed.error().kind == Kind::Busy) budget.held();
      return fail(std::move(removed).error().message);
    }
  }
  if (!unchecked.empty()) return fail(std::string(kUncheckedCopiesKept) + named_causes(unchecked));
  return {};
}

Result<AppleSyncImportResult> apple_sync_import_vault(
    std::string_view vault_id_arg, std::string_view vault_path,
    const std::vector<std::string>& known_vault_paths) {
  const std::string vault_id(trim_white_space(vault_id_arg));
  const std::lock_guard one_at_a_time(folder_copies_mutex());
  auto candidates = vault_candidate_paths(vault_id);
  if (!candidates) return Err{std::move(candidates).error()};
  if (candidates->empty()) return fail(std::string(kVaultGone));

  // The headers decide which copy is taken; only that one is read whole.
  using Kind = IcloudReadMiss::Kind;
  LockBudget budget(kCopyLockWait, kCopyLockBudget);
  std::optional<std::pair<fs::path, std::uint64_t>> newest;
  std::vector<std::pair<fs::path, std::string>> not_read;
  for (const fs::path& path : *candidates) {
    if (icloud_file_not_downloaded(path)) continue;
    auto header = read_icloud_vault_header(path, budget.next());
    if (!header) {
      IcloudReadMiss miss = std::move(header).error();
      if (miss.kind == Kind::Busy) budget.held();
      if (miss.kind == Kind::NotAVault) return refused(kCopyInvalid, path);
      if (miss.kind != Kind::Busy && miss.kind != Kind::Unreadable)
        return fail(std::move(miss.message));
      not_read.emplace_back(path, std::move(miss.cause));
      continue;
    }
    const VaultFile& file = header->file;
    if (!file.validate()) return refused(kCopyInvalid, path);
    if (!fits(file, vault_id)) return refused(kCopyNotThisVault, path);
    if (!newest || file.generation > newest->second) newest.emplace(path, file.generation);
  }
  // Nothing to take: the copies this computer could not read, with why.
  const auto none_taken = [&]() -> Err<std::string> {
    if (not_read.empty()) return fail(std::string(kIcloudNotDownloaded));
    return fail("无法读取同步文件夹中的这个保险箱：" + named_causes(not_read) + "。请稍后重试");
  };
  if (!newest) return none_taken();

  std::optional<CloudCandidate> cloud;
  {
    auto bytes = read_icloud_vault_within(newest->first, budget.next());
    if (!bytes) {
      IcloudReadMiss miss = std::move(bytes).error();
      if (miss.kind != Kind::Busy && miss.kind != Kind::Unreadable)
        return fail(std::move(miss.message));
      not_read.emplace_back(newest->first, std::move(miss.cause));
      return none_taken();
    }
    auto file = VaultFile::from_json_bytes(*bytes);
    if (!file || !file->validate()) return refused(kCopyInvalid, newest->first);
    if (!fits(*file, vault_id)) return refused(kCopyNotThisVault, newest->first);
    cloud = CloudCandidate{std::move(*file), std::move(*bytes)};
  }
  const VaultFile& cloud_file = cloud->file;

  // Copies taken before under "icloud-<id>.enc" are still found below: every
  // file of the local vaults folder is read for the id.
  const fs::path target =
      is_blank(vault_path) ? imported_vault_target(cloud_file) : resolve_vault_path(vault_path);

  // Every place a local copy may be, each read once however its letters are cased.
  std::vector<fs::path> collected;
  std::set<std::string> seen;
  auto collect = [&](const fs::path& path) {
    if (seen.insert(unicode_lowercase(utf8_lossy_string(path.native()))).second) {
      collected.push_back(path);
    }
  };
  for (const std::string& known : known_vault_paths) collect(resolve_vault_path(known));
  collect(target);
  if (auto listed = enc_files_in(local_vault_dir())) {
    for (const fs::path& path : *listed) collect(path);
  }

  std::vector<LocalCopy> copies;
  for (const fs::path& path : collected) {
    auto file = read_vault_file(path);
    if (file && fits(*file, cloud_file.vault_id)) copies.push_back({path, std::move(*file)});
  }

  AppleSyncImportResult out;
  if (copies.empty()) {
    std::error_code ec;
    (void)fs::symlink_status(target, ec);
    if (!ec) return fail("目标位置已有其他保险箱文件，请更换保存位置");
    if (auto s = write_imported_vault_file(target, cloud->bytes); !s)
      return Err{std::move(s).error()};
    out.path = path_text(target);
    out.vault_id = cloud_file.vault_id;
    out.display_name = cloud_file.display_name;
    out.generation = cloud_file.generation;
    out.action = "created";
    return out;
  }

  std::size_t primary = 0;
  for (std::size_t i = 1; i < copies.size(); ++i) {
    if (copies[i].file.generation > copies[primary].file.generation) primary = i;
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (i != primary) out.duplicate_paths.push_back(path_text(copies[i].path));
  }
  const LocalCopy& local = copies[primary];
  out.path = path_text(local.path);
  out.vault_id = cloud_file.vault_id;

  if (cloud_file.generation > local.file.generation) {
    // The local file may hold edits the folder never got, and the folder
    // copy was opened by no one: only a pass of the unlocked vault, with its
    // key, merges the two.
    return fail(std::string(kImportLocalCopyFirst) + "（" + path_text(local.path) + "）");
  }
  out.vault_id = local.file.vault_id;
  out.display_name =
      local.file.display_name.empty() ? cloud_file.display_name : local.file.display_name;
  out.generation = local.file.generation;
  out.action = "kept_local";
  return out;
}

}  // namespace quillmar
