// Whether a secret occurs in the password range service's breach corpus,
// without the secret or its full digest leaving the machine: SHA-1 here,
// only the first 5 hexadecimal digits sent, the suffix matched locally.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillmar {

enum class BreachProviderErrorKind {
  kCancelled,
  kRateLimited,
  kNetworkUnavailable,
  kInvalidResponse
};

struct BreachProviderError {
  BreachProviderErrorKind kind = BreachProviderErrorKind::kInvalidResponse;
  // kRateLimited only: how long to wait, 1 to 30 s.
  std::chrono::seconds wait{0};

  bool operator==(const BreachProviderError&) const = default;
};

// "cancelled", "rate_limited", "network_unavailable", "invalid_response".
std::string_view breach_error_code(BreachProviderErrorKind kind);

inline constexpr std::string_view kPasswordRangeProviderVersion = "pwned-passwords-range-v1";
// Range answers are at most this long; longer ones are refused unread.
inline constexpr std::size_t kMaxRangeBodyBytes = 8u << 20;
// Validation looks at no more lines than this.
inline constexpr std::size_t kMaxValidatedRangeLines = 10'000;

// One slice of a wait. Tests put one in that only records the slices.
using BreachSleeper = std::function<void(std::chrono::nanoseconds)>;
// The thread's own sleep (a signal does not cut it short).
void sleep_for_real(std::chrono::nanoseconds slice);

// Waits in slices of at most 50 ms, looking at `cancel` before each;
// "breach_scan_cancelled" when it is set. A zero wait returns at once.
Status cancellable_sleep(std::chrono::nanoseconds duration, const std::atomic<bool>& cancel,
                         const BreachSleeper& sleep = sleep_for_real);

class BreachProvider {
 public:
  virtual ~BreachProvider() = default;
  virtual std::string_view provider_version() const = 0;
  // The validated range answer for a 5-digit prefix.
  virtual Result<std::string, BreachProviderError> query_range(std::string_view prefix,
                                                               const std::atomic<bool>& cancel) = 0;
};

// The range service over the platform HTTPS client: User-Agent
// "Quillmar/1 password-health", "Add-Padding: true", connect time-out 8 s,
// whole request 20 s.
class PwnedPasswordsProvider final : public BreachProvider {
 public:
  // "breach_provider_unavailable" when no HTTP client can be made.
  static Result<PwnedPasswordsProvider> make(std::string base_url);

  std::string_view provider_version() const override { return kPasswordRangeProviderVersion; }
  Result<std::string, BreachProviderError> query_range(std::string_view prefix,
                                                       const std::atomic<bool>& cancel) override;

 private:
  explicit PwnedPasswordsProvider(std::string base_url) : base_url_(std::move(base_url)) {}
  std::string base_url_;
};

// SHA-1 of the secret's bytes as 40 uppercase hexadecimal digits: the first
// 5 and the other 35. The raw digest is zeroed; the caller wipes the texts.
struct RangeHashParts {
  std::string prefix;
  std::string suffix;
};
RangeHashParts hash_parts(std::string_view secret);

// Up to three calls: after a rate limit the service's wait, after a failed
// connection 0.5 s then 1 s; an invalid answer is never retried.
Result<std::string, BreachProviderError> query_with_retry(
    BreachProvider& provider, std::string_view prefix, const std::atomic<bool>& cancel,
    const BreachSleeper& sleep = sleep_for_real);

// 1 to 8 MiB; each of the first 10,000 lines "<35 hex>:<u64 count>".
bool validate_range_body(std::string_view body);

// The count of the suffix's line (any case), 0 when absent; every line
// walked must be well formed. Nothing on a malformed line.
std::optional<std::uint64_t> match_count(std::string_view body, std::string_view suffix);

// Zeroes each suffix over its whole capacity, then drops the list.
void zeroize_match_suffixes(std::vector<std::pair<std::size_t, std::string>>&& suffixes);

// The "Retry-After" rule: n seconds, 0 as 1, capped at 30; 1 for anything
// but an unsigned decimal number.
std::chrono::seconds retry_after_wait(const std::optional<std::string>& header);

}  // namespace quillmar
