// Merge of the open vault's document with a copy found in the shared folder,
// which keeps no merge base: the hosted merge without a base, every value
// decided by the two sides' stamps. Elements neither side stamped (written
// before changes were stamped) go by their own times and deletion markers.
#pragma once

#include "common/result.h"
#include "document/vault_data.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {

// Merges `icloud` into `local`; neither input changes. Answers the merged
// document, normalised, or one message for the page. With `replaced`, this
// computer's values that the folder copy's concurrent changes replaced are
// added to it.
Result<VaultData> merge_vault_documents(const VaultData& local, const VaultData& icloud,
                                        ReplacedValueReport* replaced = nullptr);

}  // namespace quillmar
