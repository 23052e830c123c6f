// The page holds the vault by revision (the session's change marker) and
// takes the changes of its own commands as patches: the records they
// touched, and the rest of the view, which is small, whole. A change the
// page did not make through a command noted here (a sync, an installed
// document) breaks the chain, and the page is handed the whole view again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/session.h"

namespace quillmar {

// Steps kept for a page that has not asked since; a longer chain is a gap.
inline constexpr std::size_t kPageChangeStepsKept = 256;

// The whole view was written for the page at the session's current marker.
void note_whole_view(UnlockedVault& vault);

// A page's command moved the marker from `before`: with `record_ids` the
// records it touched (added, changed or removed), without them any.
void note_page_change(UnlockedVault& vault, std::uint64_t before,
                      const std::vector<std::string>* record_ids);

// get_vault_changes' answer appended to `out`: the masked view (as
// get_vault_data writes it) with "revision", "full" and "removed_record_ids"
// added. From the revision `since` (the last whole view when absent) along
// an unbroken chain of noted changes it holds only the touched live records
// and no field stamps ("full" false); otherwise the whole view ("full" true).
Status write_vault_changes(SessionSlot& slot, std::optional<std::uint64_t> since, std::string& out);

}  // namespace quillmar
