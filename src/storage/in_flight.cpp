/*
 * Claims a key by inserting it into a set shared through the state, and erases it when the mark
 * dies.
 */
#include "storage/in_flight.h"

#include <utility>

namespace quillmar {

Result<std::optional<InFlightMark>> InFlightMark::take(VaultState& state, std::string key) {
  auto flights = state.auto_sync_in_flight.lock();
  if (!flights) return fail(std::string(kInFlightSetPoisoned));
  if (!(*flights)->insert(key).second) return std::optional<InFlightMark>();
  return std::optional<InFlightMark>(InFlightMark(state, std::move(key)));
}

// Nulling the source's state stops its destructor from erasing the key this mark now holds.
InFlightMark::InFlightMark(InFlightMark&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}

InFlightMark::~InFlightMark() {
  if (!state_) return;
  if (auto flights = state_->auto_sync_in_flight.lock()) (*flights)->erase(key_);
}

}  // namespace quillmar
