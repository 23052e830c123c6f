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

}  // namespace quillmar
