// This device's sync progress and automatic-sync preferences for one vault,
// kept as one secure-store item per vault: the sealed vault file is the same
// on every device and carries none of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "document/vault_data.h"

namespace quillmar {

inline constexpr std::string_view kDeviceSyncStateStoreFailed =
    "device_sync_state_secure_store_failed";

// Members in stored order; every one defaults to empty text or false.
struct LocalDeviceSyncState {
  std::string vault_id;
  std::string server_url;
  std::string account_id;
  bool automatic = false;
  std::string remote_version;
  std::string remote_hash;
  std::string last_sync_hash;
  std::string last_sync_at;
  std::string status;
  bool pending = false;
  bool automatic_user_disabled = false;
  bool automatic_enable_pending = false;
  bool automatic_enable_prompt = false;

  // The compact object with all thirteen keys.
  SecretString write_json() const;
  // An object (any order, unknown keys skipped) or the array of the values
  // in order, white space around; anything else is an error.
  static Result<LocalDeviceSyncState> from_json_bytes(std::string_view bytes);

  bool operator==(const LocalDeviceSyncState&) const = default;
};

// "device-sync-state:" + sha256_hex of the vault id as given.
std::string device_sync_state_key(std::string_view vault_id);

// The stored state, none when there is no item; an unreadable item or store
// gives "device_sync_state_secure_store_failed".
Result<std::optional<LocalDeviceSyncState>> load_device_sync_state(std::string_view vault_id);
// Replaces the item named by the state's vault_id.
Status store_device_sync_state(const LocalDeviceSyncState& state);

// Copies the document's sync progress into the item (after every save and
// every sync step that changed server_sync); nothing for a blank vault id.
Status persist_device_sync_state(const VaultData& data);
// Records a completed exchange: the merge base first, then the item.
Status store_sync_checkpoint(const ServerSyncSettings& settings, const VaultData& synced);
// Records the user's automatic-sync switch on this device.
Status save_automatic_sync_preference(const VaultData& data, bool user_disabled,
                                      bool enable_pending);

}  // namespace quillmar
