// The user's decisions about findings: ignore one (optionally until a time,
// with a reason), take that back, and the age at which a password is stale.
// Each saves the vault at once; a failed save keeps the change in memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "storage/vault_state.h"

namespace quillmar {

struct IgnoreRequest {
  std::string_view record_id;
  std::string_view field_key;
  std::string_view issue_type;
  std::string_view ignored_until;
  std::string_view reason;
};

// "health_record_missing", "health_ignore_invalid" or
// "health_ignore_date_invalid" besides the session refusals.
Status ignore_password_health_issue(VaultState& state, const IgnoreRequest& request);
Status restore_password_health_issue(VaultState& state, std::string_view record_id,
                                     std::string_view field_key, std::string_view issue_type);
// "health_stale_days_invalid" outside 30..3650, checked before the lock.
Status save_password_health_settings(VaultState& state, std::uint32_t stale_password_days);

}  // namespace quillmar
