// The recycle bin's purge of expired entries. Its tombstones remove the
// records for every device, so one computer's calendar never decides it
// alone: the entry's own stamps and the other devices' stamps bound it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/time.h"
#include "document/vault_data.h"

namespace quillmar {

// How long past the newest stamp another device made this device's clock is
// believed when it says an entry is due.
inline constexpr auto kPurgeClockAllowance = std::chrono::hours{24};

// When the entry is due on a right clock: the latest of its purge time, 30
// days after its deletion time and 30 days after the newest stamp at or below
// its record entity (an edit or a deletion seen later starts the 30 days
// anew). None when its purge time does not parse: such an entry stays.
std::optional<TimePoint> recycle_bin_entry_due(const VaultData& data, const RecycleBinEntry& entry);

// At unlock, never on a copy an exchange opens: removes every entry that is
// due by this computer's clock and, when the document holds stamps of other
// devices (`replica_id` is this device's), by the newest of them plus the
// allowance too, so that a clock far ahead purges nothing the others' clocks
// would keep. Each removed record gets a "record" tombstone dated at its
// deletion and, when its entity was stamped, a removal stamp just past the
// entity's newest stamp: a restore or edit made after the deletion wins
// against the purge in every merge.
void purge_expired_recycle_bin(VaultData& data, std::string_view replica_id);

}  // namespace quillmar
