// Steps the category, project and template commands share: what keeps an
// element from being deleted or reshaped, and the closing save.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/save.h"
#include "storage/session.h"
#include "vault/lookup.h"

namespace quillmar {

// Counts the records, recycle-bin records and drafts whose member equals `id`
// exactly.
std::size_t element_usage_count(const VaultData& data, std::string Record::*record_member,
                                std::string VaultDraft::*draft_member, std::string_view id);

// Saves; the answer, or the save's text with the change kept in memory.
template <class T>
Result<T> save_and_answer(UnlockedVault& session, T answer) {
  if (auto s = save_session(session); !s) return Err{std::move(s).error()};
  return answer;
}

}  // namespace quillmar
