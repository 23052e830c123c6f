/*
 * Keeps a vault's token pair in the secure store and brings it, with the stored sync state, into
 * the open document. Applying overlays the state first and then replaces the tokens; clearing
 * stores a reset state first and then deletes the rest. Item keys derive from the vault id exactly
 * as given, and applying looks under the trimmed id, so a pair has to be stored under the trimmed
 * id to be found again.
 */
#include "server_sync/device_sync_credentials.h"

#include <filesystem>
#include <system_error>
#include <tuple>

#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "platform/secure_store.h"
#include "platform/secure_store_json.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_settings.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/merge_base.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Err<std::string> credential_store_failed() {
  return fail(std::string(kDeviceSyncCredentialStoreFailed));
}

// A stored state's progress and automatic-sync preference, into the document.
void apply_device_sync_state(const LocalDeviceSyncState& state, VaultData& data) {
  ServerSyncSettings& sync = data.server_sync;
  BackupAutomationTarget& remote = data.backup_settings.remote;
  // A blank last_sync_hash means the device has no finished sync on record, so the document keeps
  // its own progress values.
  const bool has_progress = !is_blank(state.last_sync_hash);
  if (has_progress) {
    sync.remote_version = state.remote_version;
    sync.remote_hash = state.remote_hash;
    sync.last_sync_hash = state.last_sync_hash;
    sync.last_sync_at = state.last_sync_at;
    sync.status = state.status;
  }
  // The order of these branches is their precedence: a user's refusal beats the prompt, and the
  // prompt beats automatic sync. The first two also replace the status copied from the progress
  // above.
  if (state.automatic_user_disabled) {
    sync.automatic = false;
    remote.pending = false;
    sync.status = sync_status::kDisabled;
  } else if (state.automatic_enable_prompt) {
    sync.automatic = false;
    remote.automatic = false;
    remote.pending = false;
    sync.status = sync_status::kAutomaticEnablePrompt;
  } else if (state.automatic || state.automatic_enable_pending) {
    sync.automatic = true;
    enable_default_remote_backup(data);
    // Switching on that is still pending owes a first backup. With automatic and pending false but
    // automatic_enable_pending true, sync ends up on and the backup owed.
    remote.pending = state.pending || state.automatic_enable_pending;
  } else if (has_progress) {
    remote.pending = state.pending;
  }
  // A vault frozen for a newer sync schema stays frozen after unlocking,
  // whatever progress or preference the device holds: saving would fork it.
  if (state.status == sync_status::kUpgradeRequiredReadOnly) sync.status = state.status;
}

// Removes a merge-base file; a missing one is fine.
bool remove_if_file(const fs::path& path) {
  // The error_code overloads keep file system errors from throwing. Whatever is not a regular
  // file, a directory included, is left in place and counts as done.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return true;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

std::string device_sync_credentials_key(std::string_view vault_id) {
  return secure_store_key("device-sync-credentials:", vault_id);
}

Result<std::optional<ServerSyncCredentialEnvelope>> load_device_sync_credentials(
    std::string_view vault_id) {
  auto stored = read_secret_json_item<ServerSyncCredentialEnvelope>(
      device_sync_credentials_key(vault_id), &ServerSyncCredentialEnvelope::read_json);
  if (!stored) return credential_store_failed();
  return stored;
}

Status store_device_sync_credentials(std::string_view vault_id,
                                     std::optional<std::string_view> device_id,
                                     const ServerSyncCredentialEnvelope& pair) {
  if (!device_id) return fail("device_authorization_device_not_registered");
  // The closing dot makes the id match whole: for device "abc" the prefix is "v2.abc.", which a
  // token starting "v2.abcd." does not have.
  const std::string prefix = "v2." + std::string(*device_id) + ".";
  if (!pair.backup_upload_token.starts_with(prefix) ||
      !pair.device_sync_token.starts_with(prefix)) {
    return fail("device_sync_credential_response_invalid");
  }
  // JSON escaping can turn one byte into six, and 64 bytes cover the rest of the object. Tokens of
  // 40 and 50 bytes reserve 240 + 300 + 64 = 604, so the text never moves and leaves no unwiped
  // copy.
  SecretString text = write_secret_json(
      pair.backup_upload_token.size() * 6 + pair.device_sync_token.size() * 6 + 64,
      [&pair](std::string& out) { pair.write_json(out); });
  if (!store_secret_json_item(device_sync_credentials_key(vault_id), text)) {
    return credential_store_failed();
  }
  return {};
}

Result<bool> apply_device_sync_credentials(VaultData& data) {
  const std::string id(trim_white_space(data.server_sync.vault_id));
  if (id.empty()) return false;
  auto state = load_device_sync_state(id);
  if (!state) return Err{std::move(state).error()};
  // A state that names another vault is ignored, so its progress cannot be taken for this one's.
  if (*state && (*state)->vault_id == id) apply_device_sync_state(**state, data);

  auto pair = load_device_sync_credentials(id);
  if (!pair) return Err{std::move(pair).error()};
  ServerSyncSettings& sync = data.server_sync;
  // Wiped before looking whether a pair exists: with none stored, the document ends up without
  // tokens and the answer is false. A failed read returns earlier and leaves the old tokens,
  // though the state is already applied.
  wipe(sync.backup_upload_token);
  wipe(sync.device_sync_token);
  if (!*pair) return false;
  sync.backup_upload_token = (*pair)->backup_upload_token;
  sync.device_sync_token = (*pair)->device_sync_token;
  return true;
}

Status clear_device_sync_material(std::string_view vault_id) {
  // A state that cannot be read is treated like a missing one, so it does not stop the clearing.
  auto stored = load_device_sync_state(vault_id);
  const LocalDeviceSyncState previous =
      stored && *stored ? std::move(**stored) : LocalDeviceSyncState{};
  // Progress fields are left at their defaults, which forgets them. A user's refusal survives: the
  // status stays disabled and no prompt is set.
  LocalDeviceSyncState reset{
      .vault_id = std::string(vault_id),
      .server_url = previous.server_url,
      .account_id = previous.account_id,
      .status = std::string(previous.automatic_user_disabled ? sync_status::kDisabled
                                                             : sync_status::kAutomaticEnablePrompt),
      .automatic_user_disabled = previous.automatic_user_disabled,
      .automatic_enable_prompt = !previous.automatic_user_disabled,
  };
  // The first failure ends the function, and the items after it stay. With the reset stored first,
  // the device no longer holds the old progress even then.
  if (auto s = store_device_sync_state(reset); !s) return s;
  if (auto s = secure_store_delete(device_sync_credentials_key(vault_id)); !s) return s;
  if (auto s = secure_store_delete(sync_merge_base_legacy_key(vault_id)); !s) return s;
  if (auto s = secure_store_delete(sync_merge_base_key_name(vault_id)); !s) return s;
  auto base = sync_merge_base_path(vault_id);
  if (!base) return Err{std::move(base).error()};
  fs::path previous_file = *base;
  // Appends to the file name rather than adding a path component, so "base" becomes
  // "base.previous".
  previous_file += ".previous";
  if (!remove_if_file(*base) || !remove_if_file(previous_file)) {
    return fail(std::string(kSyncMergeBaseStoreFailed));
  }
  return secure_store_delete(sync_replica_key(vault_id));
}

}  // namespace quillmar
