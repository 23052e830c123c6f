// Stamps from a computer whose clock ran far ahead: they keep their order,
// but they do not decide silently against a concurrent change of this device.
// A change made after seeing another is never held back: the hybrid clock
// orders it after what it saw, whatever either calendar said.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/clock_policy.h"
#include "document/sync_metadata.h"

namespace quillmar {

// How far ahead a stamp may lie: kFarAheadStampAllowance (document/clock_policy.h).

// The two sides' real metadata and the paths whose remote stamps were held back.
struct HeldBackStamps {
  SyncMetadata local;
  SyncMetadata remote;
  // What the remote side had seen of each replica.
  StampMap remote_seen;
  // In path order, each once.
  std::set<std::string> paths;
};

// Before a merge: every stamp of `remote` that lies more than the allowance
// ahead of this computer's clock, that this device has not seen, and that
// meets a change of this device at, above or below its path that the remote
// side had not seen (the two are concurrent) is lowered to just past the
// base's stamp there. It still beats an unchanged side, but the concurrent
// change made here beats it. None when no stamp is held back.
std::optional<HeldBackStamps> hold_back_far_ahead_stamps(const SyncMetadata& base,
                                                         const SyncMetadata& local,
                                                         SyncMetadata& remote);

// After the merge: the real stamps go back into `merged` at the held-back
// paths (what the merge settled elsewhere stays), and every
// change of this device (since the base) at, above or below a held-back path
// is stamped anew, past every stamp seen, so that the value it kept and its
// stamp agree on every device.
void restamp_after_held_back(const HeldBackStamps& held, const SyncMetadata& base,
                             SyncMetadata& merged, std::string_view replica_id);

}  // namespace quillmar
