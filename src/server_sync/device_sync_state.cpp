/*
 * Keeps one vault's sync progress and automatic-sync switches as a JSON item in the secure store.
 * Two of the writers, run after a save and after a completed exchange, load the stored item first
 * and overlay the progress, so the switches they do not set survive. The third, for the user's own
 * switch, builds the record from nothing. They all end in the same store call, which finds its
 * item through the vault id inside the record.
 */
#include "server_sync/device_sync_state.h"

#include <tuple>

#include "common/json/codec.h"
#include "common/text.h"
#include "platform/secure_store.h"
#include "platform/secure_store_json.h"
#include "sync_merge/merge_base.h"

namespace quillmar::json {

// The names are the keys of items already stored and the order is that of the array form, so
// renaming or reordering an entry makes older items read differently.
template <>
struct Describe<LocalDeviceSyncState> {
  using T = LocalDeviceSyncState;
  static constexpr std::string_view name = "struct LocalDeviceSyncState";
  static constexpr auto fields = std::make_tuple(
      field("vault_id", &T::vault_id), field("server_url", &T::server_url),
      field("account_id", &T::account_id), field("automatic", &T::automatic),
      field("remote_version", &T::remote_version), field("remote_hash", &T::remote_hash),
      field("last_sync_hash", &T::last_sync_hash), field("last_sync_at", &T::last_sync_at),
      field("status", &T::status), field("pending", &T::pending),
      field("automatic_user_disabled", &T::automatic_user_disabled),
      field("automatic_enable_pending", &T::automatic_enable_pending),
      field("automatic_enable_prompt", &T::automatic_enable_prompt));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

Err<std::string> store_failed() { return fail(std::string(kDeviceSyncStateStoreFailed)); }

// The members every writer takes from the document's or the settings' sync
// record.
void copy_progress(LocalDeviceSyncState& state, const ServerSyncSettings& sync) {
  // The trimmed id matters because the item's key hashes this member as it stands: " v1" and "v1"
  // would name two different items, and the loads below use the trimmed form.
  state.vault_id = trim_white_space(sync.vault_id);
  state.server_url = sync.server_url;
  state.account_id = sync.account_id;
  state.automatic = sync.automatic;
  state.remote_version = sync.remote_version;
  state.remote_hash = sync.remote_hash;
  state.last_sync_hash = sync.last_sync_hash;
  state.last_sync_at = sync.last_sync_at;
  state.status = sync.status;
}

// The stored state of the id, or the defaults when there is none.
Result<LocalDeviceSyncState> stored_or_default(std::string_view vault_id) {
  auto stored = load_device_sync_state(vault_id);
  // A failed load is passed on instead of becoming defaults; otherwise the next store would
  // overwrite the switches of an item that merely could not be read.
  if (!stored) return Err{std::move(stored).error()};
  return stored->value_or(LocalDeviceSyncState{});
}

}  // namespace

SecretString LocalDeviceSyncState::write_json() const {
  // Covers keys, punctuation and the five booleans, about 265 bytes at most. The texts are counted
  // below at their worst, a 64-character hash as 384 bytes.
  std::size_t room = 512;
  for (const std::string* text : {&vault_id, &server_url, &account_id, &remote_version,
                                  &remote_hash, &last_sync_hash, &last_sync_at, &status}) {
    room += text->size() * 6;  // every byte escaped as \u00XX at worst
  }
  return write_secret_json(room, [this](std::string& out) { json::write_struct(out, *this); });
}

Result<LocalDeviceSyncState> LocalDeviceSyncState::from_json_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  LocalDeviceSyncState state;
  if (auto s = json::read_struct(reader, state); !s) return Err{std::move(s).error()};
  // Text left after the value makes the whole input an error.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return state;
}

std::string device_sync_state_key(std::string_view vault_id) {
  return secure_store_key("device-sync-state:", vault_id);
}

Result<std::optional<LocalDeviceSyncState>> load_device_sync_state(std::string_view vault_id) {
  auto stored = read_secret_json_item<LocalDeviceSyncState>(
      device_sync_state_key(vault_id), [](json::Reader& reader) -> Result<LocalDeviceSyncState> {
        LocalDeviceSyncState state;
        if (auto s = json::read_struct(reader, state); !s) return Err{std::move(s).error()};
        return state;
      });
  if (!stored) return store_failed();
  return stored;
}

Status store_device_sync_state(const LocalDeviceSyncState& state) {
  SecretString text = state.write_json();
  // The id is not checked here; callers in this file return early on a blank one.
  if (!store_secret_json_item(device_sync_state_key(state.vault_id), text)) return store_failed();
  return {};
}

Status persist_device_sync_state(const VaultData& data) {
  const std::string_view id = trim_white_space(data.server_sync.vault_id);
  if (id.empty()) return {};
  auto state = stored_or_default(id);
  if (!state) return Err{std::move(state).error()};
  copy_progress(*state, data.server_sync);
  // The owed backup is tracked in the backup settings, not in the sync record, so copy_progress
  // cannot supply it.
  state->pending = data.backup_settings.remote.pending;
  return store_device_sync_state(*state);
}

Status store_sync_checkpoint(const ServerSyncSettings& settings, const VaultData& synced) {
  const std::string_view id = trim_white_space(settings.vault_id);
  if (id.empty()) return {};
  // If this fails, the item still describes the previous exchange, so it never claims one whose
  // merge base was not saved.
  if (auto s = store_sync_merge_base(id, synced); !s) return s;
  auto state = stored_or_default(id);
  if (!state) return Err{std::move(state).error()};
  copy_progress(*state, settings);
  state->pending = false;
  // The exchange settles a pending switch-on; the user's opt-out and the prompt flag stay as
  // loaded.
  state->automatic_enable_pending = false;
  return store_device_sync_state(*state);
}

Status save_automatic_sync_preference(const VaultData& data, bool user_disabled,
                                      bool enable_pending) {
  if (is_blank(data.server_sync.vault_id)) return {};
  // No load is needed, since all thirteen members are set below. A member added to the struct must
  // be set here too, or this call resets it.
  LocalDeviceSyncState state;
  copy_progress(state, data.server_sync);
  state.pending = data.backup_settings.remote.pending;
  state.automatic_user_disabled = user_disabled;
  state.automatic_enable_pending = enable_pending;
  state.automatic_enable_prompt = false;
  return store_device_sync_state(state);
}

}  // namespace quillmar
