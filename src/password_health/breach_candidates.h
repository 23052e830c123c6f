// What the breach checks send: the secret fields for the password range
// check, the e-mail addresses for the account check, and the scope filter
// of the password check. Pure work on a scan snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "common/time.h"
#include "document/vault_data.h"

namespace quillmar {

struct BreachCandidate {
  std::string record_id;
  std::string field_key;
  SecretString password;  // untrimmed
  std::string secret_updated_at;
  std::string last_checked_at;  // of the stored range result, empty when none
  // The stored result is "unknown": the check failed and is still owed.
  bool last_check_undecided = false;
};

struct AccountBreachCandidate {
  std::string record_id;
  std::string field_key;
  std::string email;  // trimmed and lowercased
};

// Password and API-secret fields with a value, sorted by record id then
// field key (bytes, stable).
std::vector<BreachCandidate> breach_candidates(const VaultData& snapshot);

// At most one per record: its primary account field when that holds a plain
// e-mail address; sorted as above.
std::vector<AccountBreachCandidate> account_breach_candidates(const VaultData& snapshot);

// "expired", "unchecked", "selected", anything else all. "unchecked" keeps
// a failed check too. With `series_started` (a later page of a series),
// "expired" and "unchecked" also keep what was checked since the series
// began, so their selection stays the one the first page paged.
bool breach_candidate_in_scope(const BreachCandidate& candidate, std::string_view scope,
                               std::string_view record_id, std::uint32_t stale_days, TimePoint now,
                               std::optional<TimePoint> series_started = std::nullopt);

// The address rules of the account check, on an already prepared value.
bool is_plain_email_address(std::string_view address);

}  // namespace quillmar
