// Ending the open session of a vault whose device authorisation the server
// reports as revoked: unlock, hosted sync and remote unlock all end it the
// same way.
#pragma once

#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

// Forgets this device's material for the open vault (credential, sync state
// and tokens, pending authorisation), drops the import preview, ends the
// session (its key wiped) and clears the bridge and health-scan state.
// "保险箱未解锁" with no open vault, "应用界面已锁定" while the app lock hides it.
Status invalidate_revoked_device_session(VaultState& state);

}  // namespace quillmar
