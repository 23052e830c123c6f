/*
 * Counts uses of one catalogue id by adding each comparison as 0 or 1. The two member pointers
 * must name the same kind of id in records and drafts.
 */
#include "vault/catalog_steps.h"

namespace quillmar {

std::size_t element_usage_count(const VaultData& data, std::string Record::*record_member,
                                std::string VaultDraft::*draft_member, std::string_view id) {
  std::size_t count = 0;
  for (const Record& record : data.records) count += record.*record_member == id;
  for (const RecycleBinEntry& entry : data.recycle_bin) count += entry.record.*record_member == id;
  for (const VaultDraft& draft : data.drafts) count += draft.*draft_member == id;
  return count;
}

}  // namespace quillmar
