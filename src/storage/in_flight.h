// One synchronisation per key at a time: a mark in `auto_sync_in_flight`
// (the vault id for the hosted exchanges, automatic or by hand, and the
// backup retry), held for as long as the mark lives.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kInFlightSetPoisoned = "in_flight_set_poisoned";

class InFlightMark {
 public:
  // The mark on `key`; nothing when another run holds it;
  // "in_flight_set_poisoned" when the set's lock is poisoned. Never taken
  // with the session lock held.
  static Result<std::optional<InFlightMark>> take(VaultState& state, std::string key);

  InFlightMark(InFlightMark&& other) noexcept;
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark();

 private:
  InFlightMark(VaultState& state, std::string key) : state_(&state), key_(std::move(key)) {}
  VaultState* state_;
  std::string key_;
};

}  // namespace quillmar
