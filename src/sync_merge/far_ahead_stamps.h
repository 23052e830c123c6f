// Stamps from a computer whose clock ran far ahead: they keep their order,
// but they do not decide silently against a concurrent change of this device.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/sync_metadata.h"

namespace quillmar {

// How far ahead of this computer's clock a stamp may lie and still decide a
// merge against a change made here that its device never saw.
inline constexpr auto kFarAheadStampAllowance = std::chrono::minutes{10};

// The two sides' real metadata and the paths whose remote stamps were held back.
struct HeldBackStamps {
  SyncMetadata local;
  SyncMetadata remote;
  std::vector<std::string> paths;
};

// Before a merge: every stamp of `remote` that this device has not seen
// (newer than the base's and the local side's at its path) and that lies
// more than the allowance ahead of this computer's clock is lowered to just
// past the base's stamp there. It still beats an unchanged side, but a change
// this device made since the base beats it. None when no stamp lies so far ahead.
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
