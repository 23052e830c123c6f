// The recycle bin's purge of expired entries. Its tombstones remove the
// records for every device, so one computer's calendar never decides it
// alone: the hosted service's time has to agree, or, without it, another
// device's own clock reading at a save, or this clock has to stand far enough
// past the due time that no clock within the allowance could be wrong about
// it. The rules are in document/clock_policy.h.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/time.h"
#include "document/clock_policy.h"
#include "document/vault_data.h"

namespace quillmar {

// When the entry is due on a right clock: the latest of its purge time, 30
// days after its deletion time and 30 days after the newest stamp at or below
// its record entity (an edit or a deletion seen later starts the 30 days
// anew). None when its purge time does not parse: such an entry stays.
std::optional<TimePoint> recycle_bin_entry_due(const VaultData& data, const RecycleBinEntry& entry);

// A deletion time more than the far-ahead allowance ahead of both this clock
// and the service's time is taken as now, with its purge 30 days later
// (recycle_bin_times_at_most_now), in the document. Nothing without the
// service's time: a clock behind cannot be told from one ahead, and dating a
// right deletion back would purge it early.
void cap_recycle_bin_times(VaultData& data, TimePoint now, std::optional<TimePoint> service_now);

// At unlock, never on a copy an exchange opens: caps the times far ahead
// (cap_recycle_bin_times, with hosted sync on), then removes every entry that is due by this
// computer's clock and, with hosted sync on and `service_now` given, due by
// the service's time; without it, due by the clock reading another device
// (not `replica_id`, this device) recorded at its last save, or due by this
// clock the allowance ago (document/clock_policy.h). Physical readings, not stamps: a stamp's
// time repeats the newest time its device saw, far-ahead ones included. Each removed record gets a
// "record" tombstone dated at its deletion and, when its entity was stamped, a removal stamp just
// past the entity's newest stamp: a restore or edit made after the deletion wins against the purge
// in every merge.
void purge_expired_recycle_bin(VaultData& data, std::string_view replica_id,
                               std::optional<TimePoint> service_now = std::nullopt);

// The hosted service's time as this device last read it from an answer (the
// time of the newest version it holds), kept per vault id in the secure
// store: raised only, never lowered. A failing store notes nothing.
void note_service_clock(std::string_view vault_id, TimePoint service_time);
// What was noted for the vault, when anything was.
std::optional<TimePoint> noted_service_clock(std::string_view vault_id);

}  // namespace quillmar
