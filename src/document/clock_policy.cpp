/*
 * Holds times that lie ahead of this computer's clock to a limit counted from a given now. Both
 * limits stop at the end of the clock's range instead of overflowing.
 */
#include "document/clock_policy.h"

#include <chrono>
#include <string>

namespace quillmar {

TimePoint far_ahead_limit(TimePoint now) {
  // 2^127 - 1, built so that no intermediate step exceeds it; the check below compares before
  // adding for the same reason.
  const NanoCount top = ((NanoCount{1} << 126) - 1) * 2 + 1;
  const NanoCount allowance = std::chrono::duration_cast<Nanos>(kFarAheadStampAllowance).count();
  const NanoCount at = now.time_since_epoch().count();
  return TimePoint{Nanos{at > top - allowance ? top : at + allowance}};
}

std::int64_t physical_clock_ms() {
  // Whole milliseconds before the epoch round down.
  return std::chrono::floor<std::chrono::milliseconds>(utc_now()).time_since_epoch().count();
}

RecycleBinTimes recycle_bin_times_at_most_now(const RecycleBinEntry& entry, TimePoint now,
                                              bool* capped) {
  RecycleBinTimes out{entry.deleted_at, entry.purge_at};
  const auto retention = std::chrono::seconds{kRecycleBinRetentionSeconds};
  const TimePoint latest_purge =
      now <= TimePoint::max() - retention ? now + retention : TimePoint::max();
  const auto deleted = parse_rfc3339(entry.deleted_at);
  const auto purge = parse_rfc3339(entry.purge_at);
  // A time that does not parse never counts as ahead and is kept as written.
  const bool deleted_ahead = deleted && *deleted > now;
  const bool purge_ahead = purge && *purge > latest_purge;
  if (deleted_ahead) out.deleted_at = format_rfc3339_nanos(now);
  // A deletion ahead resets the purge time too, even one within the limit: deleted 5 days ahead
  // with purge 20 days ahead becomes now and 30 days.
  if (deleted_ahead || purge_ahead) out.purge_at = format_rfc3339(latest_purge);
  if (capped != nullptr) *capped = deleted_ahead || purge_ahead;
  return out;
}

}  // namespace quillmar
