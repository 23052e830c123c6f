// What keeps a category, project or template from being deleted or reshaped:
// records, records in the recycle bin and drafts that carry its id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "document/vault_data.h"

namespace quillmar {

// Counts the records, recycle-bin records and drafts whose member equals `id`
// exactly.
std::size_t element_usage_count(const VaultData& data, std::string Record::*record_member,
                                std::string VaultDraft::*draft_member, std::string_view id);

}  // namespace quillmar
