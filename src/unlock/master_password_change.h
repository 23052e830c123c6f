// Re-keying the open vault under a new master password without changing its
// content: a version-2 file gets its vault key re-wrapped; a version-1 file
// is first converted to version 2.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/master_password.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"

namespace quillmar {

// The command body. It lets the session go while the remote-unlock service
// answers and the keys are derived, then applies the new wrapping to the
// session's current document only when the same vault is still open and
// visible with the wrapping it read. It never answers failure while the new
// password is in force: when the re-keyed file did not reach the disk the
// session takes back its former file, key and document; once it is on disk
// the change is a success. `conversion_params` are the Argon2id costs of a
// converted version-1 file.
Status change_master_password_in_session(VaultState& state, std::string_view current_password,
                                         std::string_view new_password,
                                         std::string_view remote_totp_code,
                                         const KdfParams& conversion_params = kNewVaultKdfParams);

// change_master_password: one change per vault at a time (shared with the
// automatic sync), then marks an automatically synced vault for upload. The
// three texts are wiped when it returns; an absent code is empty.
Status change_master_password(VaultState& state, SecretString current_password,
                              SecretString new_password, SecretString remote_totp_code,
                              const KdfParams& conversion_params = kNewVaultKdfParams);

}  // namespace quillmar
