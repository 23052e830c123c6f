// The recycle bin's purge of expired entries. Its tombstones remove the
// records for every device, so one computer's calendar never decides it
// alone: another device's own clock reading at a save has to agree, or this
// clock has to stand far enough past the due time that no clock within the
// allowance could be wrong about it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/time.h"
#include "document/vault_data.h"

namespace quillmar {

// How far off a clock may be without purging early: alone, this clock purges
// an entry only this long after its due time.
inline constexpr auto kPurgeClockAllowance = std::chrono::hours{24 * 60};

// When the entry is due on a right clock: the latest of its purge time, 30
// days after its deletion time and 30 days after the newest stamp at or below
// its record entity (an edit or a deletion seen later starts the 30 days
// anew). None when its purge time does not parse: such an entry stays.
std::optional<TimePoint> recycle_bin_entry_due(const VaultData& data, const RecycleBinEntry& entry);

// At unlock, never on a copy an exchange opens: removes every entry that is
// due by this computer's clock and either due by the clock reading another
// device (not `replica_id`, this device) recorded at its last save, or due
// by this clock the allowance ago. Physical readings, not stamps: a stamp's
// time repeats the newest time its device saw, far-ahead ones included. Each removed record gets a
// "record" tombstone dated at its deletion and, when its entity was stamped, a removal stamp just
// past the entity's newest stamp: a restore or edit made after the deletion wins against the purge
// in every merge.
void purge_expired_recycle_bin(VaultData& data, std::string_view replica_id);

}  // namespace quillmar
