/*
 * Switches folder sync on or off for the unlocked vault and reports its state. Both commands lock
 * the session and resolve the visible vault before touching it. Switching on saves the setting
 * first, then runs a sync pass whose outcome is the answer.
 */
#include "apple_sync/apple_sync_commands.h"

#include <utility>

#include "apple_sync/icloud_container.h"
#include "apple_sync/sync_pass.h"
#include "storage/save.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {

Result<AppleSyncStatus> apple_sync_set_enabled(VaultState& state, bool enabled,
                                               std::optional<std::string_view> display_name) {
  auto session = state.session.lock();
  if (!session) return fail(std::string(kVaultNotUnlocked));
  auto open = visible_session(**session);
  if (!open) return Err{std::move(open).error()};
  UnlockedVault& vault = **open;
  if (auto s = check_apple_sync_eligible(vault, false); !s) return Err{std::move(s).error()};
  // Folder sync and the hosted sync exclude each other, but only switching on is refused;
  // switching off passes this check either way.
  if (enabled && vault.data.server_sync.enabled) {
    return fail("请先关闭 Quillmar 云端跨平台同步，再开启同步文件夹设备同步");
  }

  // Without the folder the first pass cannot run: the switch stays off instead of on and failing
  // every pass (it would stay ticked in the page).
  if (enabled && !icloud_available()) return fail(std::string(kIcloudUnavailable));

  AppleSyncSettings& apple = vault.data.apple_sync;
  apple.enabled = enabled;
  apple.pending = enabled;
  apple.status = enabled ? "pending" : "disabled";
  // Saved before the pass, so a first pass that fails returns its error with the switch already
  // stored as on.
  if (auto saved = persist_session(vault); !saved) return Err{std::move(saved).error()};

  if (enabled) {
    auto own = stored_sync_replica_id(vault.data.vault_id);
    // A replica id that is missing or cannot be read becomes an empty string and does not stop the
    // pass.
    ReplacedValueReport replaced(own && *own ? **own : std::string());
    auto outcome = sync_pass_with_icloud(vault, display_name, false, &replaced);
    if (outcome) {
      // Noted only after a successful pass; if noting fails, that error replaces the pass's
      // outcome.
      if (auto s = note_replaced_values(vault.data.vault_id, replaced.values); !s) {
        return Err{std::move(s).error()};
      }
    }
    return outcome;
  }
  return apple_sync_status_of(vault, icloud_available());
}

Result<AppleSyncStatus> apple_sync_status(VaultState& state) {
  auto session = state.session.lock();
  if (!session) return fail(std::string(kVaultNotUnlocked));
  auto open = visible_session(**session);
  if (!open) return Err{std::move(open).error()};
  AppleSyncStatus out = apple_sync_status_of(**open, icloud_available());
  out.folder_path = icloud_folder_in_use();
  return out;
}

}  // namespace quillmar
