/*
 * Seals the open vault once and stores that result twice: first as the local copy, then as the
 * cloud-drive file. Once the vault is stamped, a failure at any step marks it pending before the
 * error is returned, and success is recorded only after the folder write. The answer is built from
 * the vault's own sync record, so that record has to be updated first.
 */
#include "apple_sync/publish.h"

#include <utility>

#include "apple_sync/icloud_container.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "common/time.h"
#include "storage/code_points.h"
#include "storage/crypto.h"
#include "storage/save.h"

namespace quillmar::json {

template <>
struct Describe<AppleSyncStatus> {
  using T = AppleSyncStatus;
  static constexpr std::string_view name = "struct AppleSyncStatus";
  // Only folder_path is dropped when empty; the other fields carry no such option.
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("available", &T::available), field("status", &T::status),
      field("last_sync_at", &T::last_sync_at), field("vault_id", &T::vault_id),
      field("generation", &T::generation), field("merged", &T::merged),
      field("uploaded", &T::uploaded), field("hash", &T::hash), field("notice", &T::notice),
      field("folder_path", &T::folder_path, json::omit_empty));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(AppleSyncStatus)

namespace {

constexpr std::size_t kDisplayNameLimit = 80;

// C0, DEL and C1; ill-formed bytes (negative) go too.
bool is_control(std::int32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Marks the vault's copy in the folder as behind the local file.
void mark_pending(UnlockedVault& vault) {
  vault.data.apple_sync.pending = true;
  vault.data.apple_sync.status = "pending";
}

}  // namespace

void mark_apple_sync_pending(UnlockedVault& vault) {
  if (vault.data.apple_sync.enabled) mark_pending(vault);
}

// merged, uploaded, hash and notice keep their defaults here; a pass that did more fills them in
// on the returned value.
AppleSyncStatus apple_sync_status_of(const UnlockedVault& vault, bool available) {
  const AppleSyncSettings& apple = vault.data.apple_sync;
  AppleSyncStatus out;
  out.enabled = apple.enabled;
  out.available = available;
  out.status = apple.status;
  out.last_sync_at = apple.last_sync_at;
  out.vault_id = vault.data.vault_id;
  out.generation = vault.vault_file.generation;
  return out;
}

std::optional<std::string> normalize_vault_display_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for_each_code_point(trim_white_space(name), [&](std::int32_t c, std::string_view bytes) {
    // The limit counts code points kept, not bytes: 80 characters of three bytes each give 240
    // bytes. Dropped control characters do not use it up.
    if (kept == kDisplayNameLimit || is_control(c)) return;
    out += bytes;
    ++kept;
  });
  if (out.empty()) return std::nullopt;
  return out;
}

Result<AppleSyncStatus> write_icloud_vault_coordinated(
    UnlockedVault& vault, const std::filesystem::path& icloud_path,
    const VaultFile* template_header, bool merged, std::optional<std::string_view> display_name,
    bool defer, const std::vector<std::filesystem::path>& unsettled) {
  // Only the switch is sealed; "synced" and the sync time wait for the folder
  // write, so a failed publish never reports itself as done.
  vault.data.apple_sync.enabled = true;
  vault.data.updated_at = now_rfc3339();

  VaultFile header = template_header != nullptr ? *template_header : vault.vault_file;
  if (display_name) {
    // A name that normalizes to nothing is ignored, so the header keeps the one it had.
    if (auto name = normalize_vault_display_name(*display_name)) {
      if (!header.validate_v2()) {
        mark_pending(vault);
        return fail("无法保存保险箱显示名称");
      }
      header.display_name = std::move(*name);
      // The tag is computed from the header, so the new name has to be in place first.
      header.display_name_tag = display_name_tag(header, vault.vault_key);
    }
  }

  auto sealed = seal_vault_document(header, vault.vault_key, portable_vault_data(vault.data));
  if (!sealed) {
    mark_pending(vault);
    return fail("无法生成同步密文");
  }
  auto bytes = sealed->write_json_pretty();
  if (!bytes) {
    mark_pending(vault);
    return fail("无法序列化保险箱密文");
  }

  // Here the session alone holds the new file; the dirty flag records that it has not been saved.
  if (defer || vault.remote_session) {
    vault.vault_file = *sealed;
    vault.remote_session_dirty = true;
  } else if (auto saved = persist_sealed_vault(vault, *sealed); !saved) {
    mark_pending(vault);
    return Err{std::move(saved).error()};
  }

  // A failed look becomes the write's own failure, so it leaves through the same pending exit and
  // nothing is written over a copy that could not be seen.
  auto state = icloud_file_state(icloud_path);
  Status written = !state ? Status(Err{std::move(state).error()})
                   : *state == IcloudFileState::Missing
                       ? write_icloud_file_durably(icloud_path, *bytes)
                       : replace_icloud_file_coordinated(icloud_path, *bytes);
  if (!written) {
    mark_pending(vault);
    return Err{std::move(written).error()};
  }
  // Settling waits for the folder write: done earlier, a failed write could lose versions whose
  // merged content had not reached the folder.
  settle_icloud_file_versions(icloud_path, unsettled);

  AppleSyncSettings& apple = vault.data.apple_sync;
  apple.last_sync_at = now_rfc3339();
  apple.status = "synced";
  apple.pending = false;

  AppleSyncStatus out = apple_sync_status_of(vault, true);
  out.merged = merged;
  out.uploaded = true;
  // The next pass compares this same kind of hash for the folder's bytes and the local file's;
  // when they match, with no conflict versions and no new name, it merges nothing.
  out.hash = blake3_hex(*bytes);
  return out;
}

}  // namespace quillmar
