#include "storage/revoked_device.h"

#include <string>

namespace quillmar {

Status invalidate_revoked_device_session(VaultState& state) {
  state.lock_steps.drop_import_session();
  Status forgotten;
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) return fail(vault_not_unlocked_error());
    if ((**slot)->ui_locked) return fail(std::string(kAppUiLocked));
    // The id this device's material is kept under: the remote-unlock vault's,
    // else the hosted one's. The document's own id names neither.
    const VaultData& data = (**slot)->data;
    const std::string vault_id =
        data.remote_unlock.enabled ? data.remote_unlock.vault_id : data.server_sync.vault_id;
    (**slot).reset();
    forgotten = state.remote_unlock->forget_revoked_device(vault_id);
  }
  // The session is gone either way: nothing it granted may outlive it.
  state.lock_steps.clear_bridge_state();
  state.lock_steps.cancel_health_scan();
  return forgotten;
}

}  // namespace quillmar
