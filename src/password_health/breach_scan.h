// The two paged breach checks of the open vault: the request readers, the
// blocking work of one page (password ranges, account exposure), the merge
// into the health state and the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "document/health_state.h"
#include "document/vault_data.h"
#include "password_health/breach/range_provider.h"
#include "password_health/scan_flow.h"
#include "storage/vault_state.h"

namespace quillmar {

struct BreachScanRequest {
  std::uint64_t offset = 0;  // required
  std::uint64_t limit = 0;   // required; 0 counts as 1, at most 500
  std::string scope{"all"};
  std::string record_id;
  std::uint32_t stale_days = 30;
  // The `checkedAt` of the series' first page, sent with every later page;
  // empty (or unreadable) on the first.
  std::string series_started_at;

  QUILLMAR_JSON_STORED_TYPE(BreachScanRequest);
};

struct AccountBreachScanRequest {
  std::uint64_t offset = 0;  // required
  std::uint64_t limit = 0;   // required; 0 counts as 1, at most 200
  std::string record_id;

  QUILLMAR_JSON_STORED_TYPE(AccountBreachScanRequest);
};

struct BreachScanOutcome {
  std::string checked_at;
  std::uint64_t total_fields = 0;
  std::uint64_t processed_fields = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t breached_fields = 0;
  std::uint64_t failed_fields = 0;
  // The password fields the scope left out, and the newest stored check of
  // any of them: a run that finds nothing to check can say why.
  std::uint64_t skipped_fields = 0;
  std::string last_checked_at;
  std::vector<BreachCheckCache> results;
};

struct AccountBreachScanOutcome {
  std::string checked_at;
  std::uint64_t total_fields = 0;
  std::uint64_t processed_fields = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t breached_fields = 0;
  std::uint64_t failed_fields = 0;
  std::vector<AccountBreachCheckCache> results;
  // The descriptions of the breaches this page found, one per name.
  std::vector<BreachEventMetadata> breach_descriptions;
};

inline constexpr std::string_view kHealthProgressEvent = "quillmar://password-health-progress";

// What the blocking work needs besides the snapshot: where progress goes
// (the payload text; a failed send is the sender's to ignore) and how it
// sleeps.
struct BreachScanContext {
  std::function<void(const std::string& payload)> progress;
  BreachSleeper sleep = sleep_for_real;
};

// {"completed":…,"kind":…,"total":…}, keys sorted. The scans count the
// whole series: the fields before the page plus those handled, of all the
// fields selected.
std::string breach_progress_payload(std::string_view kind, std::uint64_t completed,
                                    std::uint64_t total);

// One page of the password range check; "breach_provider_unavailable" or
// "breach_scan_cancelled".
Result<BreachScanOutcome> check_password_breaches(const VaultData& snapshot,
                                                  const BreachScanRequest& request,
                                                  const std::atomic<bool>& cancel,
                                                  const BreachScanContext& context);

// One page of the account check; the provider's construction texts or
// "account_breach_scan_cancelled".
Result<AccountBreachScanOutcome> check_account_breaches(const VaultData& snapshot,
                                                        const AccountBreachScanRequest& request,
                                                        const std::atomic<bool>& cancel,
                                                        const BreachScanContext& context);

// The merges: one entry per (record, field) and per breach name, the new one
// at the end. A password result is dropped when its record or field is gone
// or the field's secret changed since it was checked.
void merge_password_breach_results(VaultData& data, const BreachScanOutcome& outcome);
void merge_account_breach_results(VaultData& data, const AccountBreachScanOutcome& outcome);

// {"checkedAt","totalFields","processedFields","nextOffset","breachedFields","failedFields"}.
std::string breach_scan_answer(const BreachScanOutcome& outcome);
std::string breach_scan_answer(const AccountBreachScanOutcome& outcome);

// The whole commands: refusals, snapshot, work, staleness, merge, save,
// answer.
Result<std::string> run_password_breach_scan(VaultState& state,
                                             const HealthScanRegistration& runtime,
                                             const BreachScanRequest& request,
                                             const BreachScanContext& context);
Result<std::string> run_account_breach_scan(VaultState& state,
                                            const HealthScanRegistration& runtime,
                                            const AccountBreachScanRequest& request,
                                            const BreachScanContext& context);

// The sleeper the application's scans use: the real one, or under test
// hooks one set by the test.
BreachSleeper breach_sleeper();

#ifdef QUILLMAR_TEST_HOOKS
// Replaces the scans' sleeper until reset with an empty one.
void set_breach_sleeper_for_testing(BreachSleeper sleeper);
#endif

}  // namespace quillmar
