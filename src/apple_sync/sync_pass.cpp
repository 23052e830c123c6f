#include "apple_sync/sync_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apple_sync/document_merge.h"
#include "apple_sync/icloud_container.h"
#include "common/json/reader.h"
#include "common/secret.h"
#include "common/time.h"
#include "platform/cloud_drive.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "sync_merge/server_merge.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

bool is_local_v2(const VaultFile& file) {
  return file.version == 2 && file.key_mode == VaultKeyMode::Local;
}

// Conflict versions tried in one pass; the rest wait where they are.
constexpr std::size_t kMaxConflictVersionsPerPass = 8;
// A conflict version is a copy of this vault: one several times larger than
// both copies the pass holds is no version the pass can take.
std::size_t conflict_version_size_limit(std::size_t local_size, std::size_t folder_size) {
  constexpr std::size_t kSlack = std::size_t{16} << 20;
  const std::size_t larger = std::max(local_size, folder_size);
  return std::min(kMaxVaultFileSize, std::min(larger, kMaxVaultFileSize / 4) * 4 + kSlack);
}

// What the answer says when versions were set aside.
std::string conflict_versions_set_aside(std::size_t count) {
  return fmt::format("同步文件夹中有 {} 个冲突版本无法合并，已移到同步文件夹的 {} 中保留", count,
                     platform::kCloudDriveSetAsideDir);
}

// A version that could be neither merged nor kept aside: both causes, and
// that it waits for the next pass.
std::string conflict_version_stuck(const std::filesystem::path& version, std::string_view why,
                                   std::string_view kept) {
  return fmt::format(
      "同步文件夹中的冲突版本 {} 无法合并（{}），也无法移开保留：{}。它留在原处，"
      "之后每次同步都会再试。",
      version.filename().string(), why, kept);
}

struct FolderCopy {
  VaultFile file;
  WipingVaultData data;
};

// The header the pass reseals and the security epoch of the copy it came
// with: the newer security state's header, numbered above every copy seen.
struct TemplateHeader {
  VaultFile file;
  std::uint64_t epoch = 0;

  void take(const VaultFile& candidate, std::uint64_t candidate_epoch) {
    const std::uint64_t top = std::max(file.generation, candidate.generation);
    if (choose_resealed_header(epoch, file.generation, candidate_epoch, candidate.generation) ==
        ResealedHeader::remote) {
      // Only its header is resealed: the copy's sealed data stays behind.
      file = copy_without_data_ciphertext(candidate);
      epoch = candidate_epoch;
    }
    file = header_above_generations(std::move(file), {top});
  }
};

// Decrypts one folder copy with the open vault's key and merges it into the
// vault's document; drafts stay this device's own. `copy`, when given,
// receives the folder copy itself.
Status merge_candidate(UnlockedVault& vault, std::string_view bytes,
                       TemplateHeader& template_header, FolderCopy* copy = nullptr,
                       ReplacedValueReport* replaced = nullptr) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file || !file->validate()) return fail("同步文件夹中的保险箱格式无效");
  if (!is_local_v2(*file) || file->vault_id != vault.vault_file.vault_id) {
    return fail("同步文件夹中的保险箱与当前保险箱身份不一致");
  }
  auto plaintext = decrypt_vault_file(*file, vault.vault_key);
  if (!plaintext) return fail("同步文件夹中的保险箱无法使用当前 Vault Key 解密");
  auto read = json::read_whole_text<VaultData>(plaintext->view());
  if (!read) return fail("同步文件夹中的保险箱业务数据无效");
  WipingVaultData cloud = std::move(*read);
  normalize_vault(cloud);

  auto merged = merge_vault_documents(vault.data, cloud, replaced);
  if (!merged) return Err{std::move(merged).error()};
  template_header.take(*file, cloud.sync_metadata.security_epoch);
  if (copy != nullptr) *copy = FolderCopy{std::move(*file), std::move(cloud)};
  std::vector<VaultDraft> drafts = std::move(vault.data.drafts);
  vault.data = std::move(*merged);
  vault.note_change();
  vault.data.drafts = std::move(drafts);
  return {};
}

// What a sealed file holds of a document, as compact text.
std::string sealed_form(const VaultData& data) {
  std::string out;
  portable_vault_data(data).write_json(out);
  return out;
}

// The merge brought nothing the folder copy lacks: take that copy as the
// local file instead of publishing the same content as a new generation.
// Publishing it would make every other open device see new bytes, merge and
// publish in turn, and the devices would rewrite the vault for each other
// without end.
bool folder_copy_suffices(const UnlockedVault& vault, const FolderCopy& copy) {
  if (copy.file.generation <= vault.vault_file.generation) return false;
  std::string merged = sealed_form(vault.data);
  std::string folder = sealed_form(copy.data);
  const bool same = merged == folder;
  wipe(merged);
  wipe(folder);
  return same;
}

// The folder already holds the vault's bytes: nothing is written.
AppleSyncStatus in_step(UnlockedVault& vault, std::string cloud_hash) {
  vault.data.apple_sync.pending = false;
  vault.data.apple_sync.status = "synced";
  // A copy taken from the folder holds its bytes but has never recorded a sync here.
  if (vault.data.apple_sync.last_sync_at.empty())
    vault.data.apple_sync.last_sync_at = now_rfc3339();
  AppleSyncStatus out = apple_sync_status_of(vault, true);
  out.hash = std::move(cloud_hash);
  return out;
}

Result<AppleSyncStatus> adopt_folder_copy(UnlockedVault& vault, FolderCopy&& copy,
                                          std::string cloud_hash, bool background) {
  if (background) {
    vault.vault_file = std::move(copy.file);
  } else if (auto saved = persist_sealed_vault(vault, copy.file); !saved) {
    return Err{std::move(saved).error()};
  }
  AppleSyncSettings& apple = vault.data.apple_sync;
  apple.last_sync_at = now_rfc3339();
  apple.status = "synced";
  apple.pending = false;
  AppleSyncStatus out = apple_sync_status_of(vault, true);
  out.merged = true;
  out.hash = std::move(cloud_hash);
  return out;
}

// The pass took another computer's newer master password: the user hears of it.
void note_password_change(AppleSyncStatus& status, std::uint64_t epoch_before,
                          std::uint64_t epoch_taken) {
  if (epoch_taken <= epoch_before) return;
  const std::string text(kPasswordChangedElsewhere);
  status.notice = status.notice.empty() ? text : text + "。" + status.notice;
}

}  // namespace

Status check_apple_sync_eligible(const UnlockedVault& vault, bool allow_remote) {
  if ((vault.remote_session && !allow_remote) || !is_local_v2(vault.vault_file)) {
    return fail(std::string(kAppleSyncLocalV2Only));
  }
  if (vault.vault_file.vault_id != vault.data.vault_id) return fail("保险箱身份校验失败");
  return {};
}

namespace {

// The pass itself, on `vault` in place.
Result<AppleSyncStatus> pass_in_place(UnlockedVault& vault,
                                      std::optional<std::string_view> display_name, bool background,
                                      ReplacedValueReport* replaced) {
  if (auto s = check_apple_sync_eligible(vault, background); !s) return Err{std::move(s).error()};

  std::optional<std::string> name;
  if (display_name) name = normalize_vault_display_name(*display_name);
  const bool name_changes = name && *name != vault.vault_file.display_name;
  std::optional<std::string_view> name_arg;
  if (name) name_arg = *name;

  if (!vault.data.apple_sync.enabled) return fail("请先开启同步文件夹设备同步");
  if (auto s = validate_icloud_vault_id(vault.data.vault_id); !s) return Err{std::move(s).error()};
  auto folder = icloud_vault_folder();
  if (!folder) return Err{std::move(folder).error()};
  const std::filesystem::path icloud_path = *folder / (vault.data.vault_id + ".enc");

  // Only "nothing there" means the folder has no copy yet; any other failure
  // to look must not end in writing over a copy we could not see.
  auto state = icloud_file_state(icloud_path);
  if (!state) return Err{std::move(state).error()};
  if (*state == IcloudFileState::Missing) {
    return write_icloud_vault_coordinated(vault, icloud_path, nullptr, false, name_arg, background);
  }

  auto cloud_bytes = read_icloud_vault_coordinated(icloud_path);
  if (!cloud_bytes) return Err{std::move(cloud_bytes).error()};
  const std::string cloud_hash = blake3_hex(*cloud_bytes);
  auto local_bytes = vault.vault_file.write_json_pretty();
  if (!local_bytes) return fail("无法序列化保险箱密文");
  const std::vector<std::filesystem::path> versions =
      unresolved_conflict_version_paths(icloud_path);

  const bool same_bytes = cloud_hash == blake3_hex(*local_bytes);
  if (same_bytes && versions.empty() && !name_changes) return in_step(vault, cloud_hash);

  const std::uint64_t epoch_before = vault.data.sync_metadata.security_epoch;
  TemplateHeader template_header{vault.vault_file, epoch_before};
  FolderCopy folder_copy;
  if (auto s = merge_candidate(vault, *cloud_bytes, template_header, &folder_copy, replaced); !s) {
    return Err{std::move(s).error()};
  }
  // One version at a time, each within the limits: one that cannot be taken
  // is kept aside for the user instead of stopping every pass, so that this
  // vault's own changes still reach the folder. Past the pass's count, and
  // where a version can be neither taken nor kept aside, it stays where it
  // is for the next pass: settling never removes a version untried.
  const std::size_t limit = conflict_version_size_limit(local_bytes->size(), cloud_bytes->size());
  std::size_t merged_versions = 0;
  std::size_t set_aside = 0;
  std::vector<std::filesystem::path> unsettled;
  std::vector<std::string> stuck;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i >= kMaxConflictVersionsPerPass) {
      unsettled.push_back(versions[i]);
      continue;
    }
    auto bytes = read_conflict_version(versions[i], limit);
    Status taken = bytes ? merge_candidate(vault, *bytes, template_header, nullptr, replaced)
                         : Status(Err{bytes.error()});
    if (bytes) wipe(*bytes);
    if (taken) {
      ++merged_versions;
      continue;
    }
    if (auto s = set_aside_conflict_version(icloud_path, versions[i]); !s) {
      unsettled.push_back(versions[i]);
      stuck.push_back(conflict_version_stuck(versions[i], taken.error(), s.error()));
      continue;
    }
    ++set_aside;
  }
  std::string notice = set_aside > 0 ? conflict_versions_set_aside(set_aside) : std::string();
  for (const std::string& line : stuck) notice += (notice.empty() ? "" : " ") + line;

  // Nothing taken in: publishing would only write the same content again,
  // and with a version stuck, again on every pass of every device.
  if (merged_versions == 0 && !name_changes) {
    if (same_bytes) {
      AppleSyncStatus out = in_step(vault, cloud_hash);
      out.notice = std::move(notice);
      return out;
    }
    if (folder_copy_suffices(vault, folder_copy)) {
      auto adopted = adopt_folder_copy(vault, std::move(folder_copy), cloud_hash, background);
      if (adopted) {
        adopted->notice = std::move(notice);
        note_password_change(*adopted, epoch_before, template_header.epoch);
      }
      return adopted;
    }
  }
  auto published = write_icloud_vault_coordinated(vault, icloud_path, &template_header.file, true,
                                                  name_arg, background, unsettled);
  if (published) {
    published->notice = std::move(notice);
    note_password_change(*published, epoch_before, template_header.epoch);
  }
  return published;
}

// Whether the pass wrote a new local file: the session's header is no longer
// the one it started from.
bool local_file_replaced(const VaultFile& before, const VaultFile& after) {
  return before.generation != after.generation || before.nonce != after.nonce ||
         before.data_nonce != after.data_nonce;
}

}  // namespace

Result<AppleSyncStatus> sync_pass_with_icloud(UnlockedVault& vault,
                                              std::optional<std::string_view> display_name,
                                              bool background, ReplacedValueReport* replaced) {
  // The background pass already works on a private copy of its own.
  if (background) return pass_in_place(vault, display_name, true, replaced);
  // The merge goes into a copy, and the session takes it only once the local
  // file holding it is written: a pass that stops after its merge would
  // otherwise leave the merged values in the session over the old file, and
  // the next save would stamp every value taken from the folder as this
  // computer's own, newer than the edits it came from.
  UnlockedVault work = vault;
  auto out = pass_in_place(work, display_name, false, replaced);
  if (out || local_file_replaced(vault.vault_file, work.vault_file)) {
    vault = std::move(work);
  } else {
    mark_apple_sync_pending(vault);
  }
  return out;
}

}  // namespace quillmar
