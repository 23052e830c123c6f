// Two-way merge of the open vault's document with a copy found in iCloud
// Drive, which keeps no merge base: entities are decided by their own times
// and the deletion markers of both sides, records that both sides kept and
// the settings sections member by member by the field versions of each side.
#pragma once

#include "common/result.h"
#include "document/vault_data.h"

namespace quillmar {

// Merges `icloud` into `local`; neither input changes. Answers the merged
// document, normalised, or one message for the page.
Result<VaultData> merge_vault_documents(const VaultData& local, const VaultData& icloud);

}  // namespace quillmar
