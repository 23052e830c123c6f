// Every rule on computers' clocks in one place. Clocks disagree: a zone or a
// date set wrong, a clock that jumps a year ahead and back. Each rule says
// what it protects; the code that applies it is named beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "document/elements.h"
#include "document/sync_metadata.h"

namespace quillmar {

// Stamps (HlcClock, field_versions.h). A new stamp is greater than every
// stamp its document has seen, whatever this clock reads: its wall part is
// the larger of this clock and the newest wall part seen, and the counter
// breaks the tie. Protects: an edit made after taking another device's edit
// is never ordered before it, however far behind this clock runs.

// Element times (raise_past, stamping.cpp). A changed element's
// "updated_at" and a deletion's "deleted_at" newly set at or before the time
// they replace (another clock ahead of this one) are raised to one second
// past it. Protects: a change made after seeing another is not dated before
// it where a merge looks at those times.

// Far-ahead stamps (far_ahead_stamps.h). How far ahead of this computer's
// clock a stamp may lie and still decide a merge against a change made here
// that its device never saw. Protects: a clock a year ahead does not win
// silently over a concurrent edit made here; two clocks a wrong zone or date
// apart are still ordered by their calendars, since this computer cannot
// tell its own clock behind from the other one ahead.
inline constexpr auto kFarAheadStampAllowance = std::chrono::hours{24 * 60};
// The latest time a stamp may carry and still count: this clock's reading
// plus the allowance, held at the end of the clock's range rather than
// wrapping when the reading lies near it.
TimePoint far_ahead_limit(TimePoint now);

// Physical readings (record_replica_clock, stamping.h). At every save a
// device records what its own clock read, apart from the stamps, which repeat
// the newest time seen (far-ahead ones included). Protects: the purge below
// asks what another clock said, not what a far-ahead stamp carried along.
// This computer's clock in whole milliseconds since the epoch, as it reads.
std::int64_t physical_clock_ms();

// The recycle bin's purge (recycle_purge.h). Its tombstones remove records
// for every device, so one computer's calendar never decides it alone:
// - with hosted sync on and the service's time known, the entry goes only
//   when the service's time is past due too: the time of the newest version
//   its answers carried, as this device last read it (noted per vault beside
//   the device's own sync state, noted_service_clock in recycle_purge.h);
// - otherwise another device's reading at its last save has to be past due,
//   or this clock has to stand the allowance past the due time.
// Protects: a single clock run far ahead cannot purge an entry a right clock
// still keeps, where another clock can tell. With the folder alone a lone
// clock more than the allowance ahead still can: nothing tells its jump from
// time really passed (docs/SYNC.md).
inline constexpr auto kPurgeClockAllowance = std::chrono::hours{24 * 60};

// Shown times of records and exchanges (the page's pastInstant,
// ui/src/logic/format.ts): a creation, update or exchange time ahead of this
// clock is shown as now and sorts as now. Protects: a clock that was ahead
// never leaves 更新时间 in the future or the list out of order.

// Shown and due times of the bin (recycle_bin_times_at_most_now). A deletion time
// another computer wrote that lies ahead of this computer's now is shown as
// now, and a purge time more than 30 days ahead as 30 days from now. With
// hosted sync, a deletion time more than the far-ahead allowance ahead of both
// this clock and the service's time is also written so into the document at
// unlock (cap_recycle_bin_times), so that it syncs: a record binned on a clock
// a year ahead leaves the bins 30 days later, not in a year and a month. Not
// without the service's time: a clock behind would take right deletion times
// for ones ahead and date them back. A stamp more than that allowance ahead
// of this clock does not move an entry's due time (recycle_bin_entry_due).
// Protects: no time ahead is shown, and no entry is kept a year by a clock
// that ran ahead where the service can tell.
struct RecycleBinTimes {
  std::string deleted_at;
  std::string purge_at;
};
// The entry's times as given, or capped as above; true in `capped` when they
// were.
RecycleBinTimes recycle_bin_times_at_most_now(const RecycleBinEntry& entry, TimePoint now,
                                              bool* capped = nullptr);

}  // namespace quillmar
