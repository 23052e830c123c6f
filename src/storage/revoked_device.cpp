#include "storage/revoked_device.h"

#include <string>

namespace quillmar {

Status invalidate_revoked_device_session(VaultState& state) {
  // Nothing is removed for a vault that is not open or is hidden.
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) return fail(vault_not_unlocked_error());
    if ((**slot)->ui_locked) return fail(std::string(kAppUiLocked));
  }
  // The import preview's lock comes before the session's.
  state.lock_steps.drop_import_session();
  auto slot = state.session.lock();
  if (!slot || !**slot) return fail(vault_not_unlocked_error());
  if ((**slot)->ui_locked) return fail(std::string(kAppUiLocked));
  // The id this device's material is kept under: the remote-unlock vault's,
  // else the hosted one's. The document's own id names neither.
  const VaultData& data = (**slot)->data;
  const std::string vault_id =
      data.remote_unlock.enabled ? data.remote_unlock.vault_id : data.server_sync.vault_id;
  (**slot).reset();
  Status forgotten = state.remote_unlock->forget_revoked_device(vault_id);
  // Nothing the session granted may outlive it, not even between the two.
  state.lock_steps.clear_bridge_state();
  state.lock_steps.cancel_health_scan();
  return forgotten;
}

}  // namespace quillmar
