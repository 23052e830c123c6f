// A downloaded vault file checked against the open one and opened with its key.
#pragma once

#include <string_view>

#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/vault_file.h"

namespace quillmar {

struct CandidateVault {
  VaultFile file;
  WipingVaultData data;
};

// Same vault, version 2, same key mode and (unless `allow_older`) no older
// generation than `current`; then decrypted, read and normalised.
VaultResult<CandidateVault> open_sync_candidate_vault(std::string_view bytes,
                                                      const VaultFile& current,
                                                      const SecretKey& key, bool allow_older);

// Whether `candidate` holds a master password change the open document
// `open` has not passed: a higher security epoch, or the same epoch reached
// by another change (two computers changed it at once). A copy of fewer
// saves than the open file is then another line of the vault, not an older
// copy of this one.
bool holds_unpassed_security_change(const SyncMetadata& candidate, const SyncMetadata& open);

// The same as above without older generations, except a copy that holds a
// security change `open` has not passed: the user may take the other
// computer's password change however many saves this one made since. Any
// other older copy is refused as a rollback.
VaultResult<CandidateVault> open_sync_candidate_vault(std::string_view bytes,
                                                      const VaultFile& current,
                                                      const SecretKey& key,
                                                      const SyncMetadata& open);

}  // namespace quillmar
