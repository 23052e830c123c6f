// The password-health state kept in the vault document under
// "password_health", and the records of its lists. Members are in key-table
// order: the order they are written in and read from array form. No key is
// ever left out when writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/secret.h"

namespace quillmar {

inline constexpr std::string_view kHealthScoringVersion = "quillmar-health-v1";
inline constexpr std::string_view kAccountBreachProviderProxy = "quillmar_proxy";
inline constexpr std::string_view kAccountBreachProviderApiKey = "hibp_api_key";

// The outcome of one password field checked against the range service.
// breached and breach_count are absent when the check failed.
struct BreachCheckCache {
  std::string record_id;
  std::string field_key;
  std::string checked_at;
  std::optional<bool> breached;
  std::optional<std::uint64_t> breach_count;
  std::string provider_version;
  std::string error;
  std::string status;
  std::string provider;
  std::string password_updated_at;

  QUILLMAR_JSON_LIST_TYPE(BreachCheckCache, list_from_json);
  bool operator==(const BreachCheckCache&) const = default;
};

// One breach found for one account: a copy of its description.
struct AccountBreachMatch {
  std::string breach_name;
  std::string breach_title;
  std::string breach_domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;

  QUILLMAR_JSON_LIST_TYPE(AccountBreachMatch, list_from_json);
  bool operator==(const AccountBreachMatch&) const = default;
};

// The outcome of one account field checked for exposure.
struct AccountBreachCheckCache {
  std::string record_id;
  std::string field_key;
  std::string checked_at;
  std::string status;
  std::vector<AccountBreachMatch> breaches;
  std::string provider_version;
  std::string error;

  QUILLMAR_JSON_LIST_TYPE(AccountBreachCheckCache, list_from_json);
  bool operator==(const AccountBreachCheckCache&) const = default;
};

// The breach service's description of one breach, kept so each is fetched once.
struct BreachEventMetadata {
  std::string name;
  std::string title;
  std::string domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;
  std::string provider_version;

  QUILLMAR_JSON_LIST_TYPE(BreachEventMetadata, list_from_json);
  bool operator==(const BreachEventMetadata&) const = default;
};

// A finding the user chose to ignore; an empty ignored_until has no end.
struct HealthIgnoreRule {
  std::string record_id;
  std::string field_key;
  std::string issue_type;
  std::uint32_t issue_version = 0;
  std::string ignored_at;
  std::string ignored_until;
  std::string reason;

  QUILLMAR_JSON_LIST_TYPE(HealthIgnoreRule, list_from_json);
  bool operator==(const HealthIgnoreRule&) const = default;
};

struct StealerLogResult {
  std::string record_id;
  std::string field_key;
  std::string email_record_id;
  std::string website_domain;
  std::string checked_at;
  std::string provider;
  std::string risk;

  QUILLMAR_JSON_LIST_TYPE(StealerLogResult, list_from_json);
  bool operator==(const StealerLogResult&) const = default;
};

// Settings of the account exposure check. The user's API key is written in
// the (encrypted) document but kept in a wiping buffer in memory, so every
// copy of it is zeroed when dropped; never log it.
struct AccountBreachSettings {
  bool enabled = false;
  std::string provider{kAccountBreachProviderProxy};
  SecretString hibp_api_key;
  bool hibp_api_key_configured = false;
  bool remind_after_unlock = true;
  std::uint32_t remind_every_days = 30;
  bool check_changed_only = true;

  QUILLMAR_JSON_STORED_TYPE(AccountBreachSettings);
  bool operator==(const AccountBreachSettings&) const = default;
};

struct StealerLogSettings {
  bool enabled = false;
  std::string provider;
  std::string verified_domain;
  bool explicit_consent = false;
  bool subscription_confirmed = false;
  bool full_email_authorized = false;

  QUILLMAR_JSON_STORED_TYPE(StealerLogSettings);
  bool operator==(const StealerLogSettings&) const = default;
};

// Everything of password health that outlasts one scan. The readers check
// JSON types only; normalize() restores the ranges.
struct PasswordHealthState {
  std::string last_local_scan_at;
  std::string last_breach_scan_at;
  std::uint32_t stale_password_days = 365;
  std::vector<BreachCheckCache> breach_results;
  std::vector<HealthIgnoreRule> ignored_issues;
  std::string scoring_version{kHealthScoringVersion};
  std::string last_account_breach_scan_at;
  AccountBreachSettings account_breach;
  std::vector<AccountBreachCheckCache> account_breach_results;
  std::vector<BreachEventMetadata> breach_event_metadata;
  StealerLogSettings stealer_log;
  std::vector<StealerLogResult> stealer_log_results;

  QUILLMAR_JSON_STORED_TYPE(PasswordHealthState);
  bool operator==(const PasswordHealthState&) const = default;

  // The health state's share of the vault normalisation: stale days within 30..3650,
  // an empty scoring tag restored, the reminder interval within 1..3650, an
  // unknown provider back to the proxy, no full-address consent while the
  // stealer-log check is off.
  void normalize();
};

QUILLMAR_JSON_DECLARE(BreachCheckCache);
QUILLMAR_JSON_DECLARE(AccountBreachMatch);
QUILLMAR_JSON_DECLARE(AccountBreachCheckCache);
QUILLMAR_JSON_DECLARE(BreachEventMetadata);
QUILLMAR_JSON_DECLARE(HealthIgnoreRule);
QUILLMAR_JSON_DECLARE(StealerLogResult);
QUILLMAR_JSON_DECLARE(AccountBreachSettings);
QUILLMAR_JSON_DECLARE(StealerLogSettings);
QUILLMAR_JSON_DECLARE(PasswordHealthState);

}  // namespace quillmar
