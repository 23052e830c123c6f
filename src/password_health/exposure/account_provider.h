// Whether an e-mail address occurs in known breaches, without sending it:
// SHA-1 here, only the first 6 hexadecimal digits sent, the suffix matched
// locally; and the descriptions of the breaches found. Two services answer
// the same requests: the product's own exposure service (no key) and the
// public breach API with the user's key.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "common/secret.h"
#include "document/health_state.h"

namespace quillmar {

enum class AccountBreachErrorKind {
  kCancelled,
  kUnauthorized,  // 401 or 403 while a key is configured
  kRateLimited,
  kNetworkUnavailable,
  kInvalidResponse,
};

// The stored codes: "cancelled", "not_configured", "rate_limited",
// "network_unavailable", "invalid_response".
std::string_view account_breach_error_code(AccountBreachErrorKind kind);

inline constexpr std::string_view kAccountRangeProviderVersion = "hibp-account-range-v1";
inline constexpr std::size_t kMaxAccountAnswerBytes = 8u << 20;

class AccountBreachProvider {
 public:
  virtual ~AccountBreachProvider() = default;
  // The range answer's text for a 6-digit prefix.
  virtual Result<std::string, AccountBreachErrorKind> query_range(
      std::string_view prefix, const std::atomic<bool>& cancel) = 0;
};

// User-Agent "Quillmar/1 credential-exposure"; with a key, the sensitive
// header "hibp-api-key"; connect time-out 8 s, whole request 25 s. The key
// lives only here and is wiped with the provider.
class HibpAccountBreachProvider final : public AccountBreachProvider {
 public:
  // "account_breach_api_key_invalid" for a key byte a header cannot carry,
  // "account_breach_provider_unavailable" when no client can be made.
  static Result<HibpAccountBreachProvider> make(std::string_view base_url, std::string_view key);
  // The public breach API with the trimmed key; "account_breach_api_key_missing"
  // for a blank key or one holding a control character.
  static Result<HibpAccountBreachProvider> direct(std::string_view key);

  Result<std::string, AccountBreachErrorKind> get(const std::string& url,
                                                  const std::atomic<bool>& cancel) const;
  Result<std::string, AccountBreachErrorKind> query_range(std::string_view prefix,
                                                          const std::atomic<bool>& cancel) override;

  const std::string& base_url() const { return base_url_; }
  bool key_required() const { return key_required_; }

 private:
  HibpAccountBreachProvider() = default;
  std::string base_url_;  // without trailing "/"
  SecretString key_;
  bool key_required_ = false;
};

struct AccountHashParts {
  std::string prefix;  // 6 uppercase hexadecimal digits
  std::string suffix;  // 34
};
AccountHashParts email_hash_parts(std::string_view address);

// The breach names of the entry matching `suffix` (any case): plain names
// only, sorted and without duplicates; empty when none matches. Nothing
// for an answer that cannot be read or fails the entry checks met first.
std::optional<std::vector<std::string>> match_account_range(std::string_view body,
                                                            std::string_view suffix);

// A breach description of the service (PascalCase keys, all required).
std::optional<BreachEventMetadata> parse_metadata(std::string_view body,
                                                  std::string_view provider_version);

// 1 to 120 bytes of ASCII letters, digits, "_" and "-".
bool is_plain_breach_name(std::string_view name);

}  // namespace quillmar
