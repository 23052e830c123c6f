/*
 * Gives the password-health state its JSON form and repairs its values. Describe tables list the
 * keys of the state, its settings and the elements of its lists, and the shared codec reads and
 * writes through them. Reading checks JSON types only, so a state that has been read may hold
 * out-of-range values until normalize() has run on it. None of the tables supplies a make_default;
 * the starting values, such as 365 stale days, are the member initializers of the structs.
 */
#include "document/health_state.h"

#include <algorithm>

#include "common/json/codec.h"
#include "common/json/codec_override.h"
#include "common/json/secret_text_codec.h"
#include "document/overriding_writers.h"

namespace quillmar::json {

// The tables in this file carry no omit conditions, so a failed check still writes "breached" and
// "breach_count", as null. Entry order is both the written order and the order for array input:
// moving an entry would make existing arrays load into the wrong members.
template <>
struct Describe<BreachCheckCache> {
  using T = BreachCheckCache;
  static constexpr std::string_view name = "struct BreachCheckCache";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key),
      field("checked_at", &T::checked_at), field("breached", &T::breached),
      field("breach_count", &T::breach_count), field("provider_version", &T::provider_version),
      field("error", &T::error), field("status", &T::status), field("provider", &T::provider),
      field("password_updated_at", &T::password_updated_at));
};

// These keys carry a breach_ prefix where BreachEventMetadata has plain "name", "title" and
// "domain"; only the remaining keys are spelled alike. The two objects are therefore not
// interchangeable as JSON, though they describe the same kind of breach.
template <>
struct Describe<AccountBreachMatch> {
  using T = AccountBreachMatch;
  static constexpr std::string_view name = "struct AccountBreachMatch";
  static constexpr auto fields = std::make_tuple(
      field("breach_name", &T::breach_name), field("breach_title", &T::breach_title),
      field("breach_domain", &T::breach_domain), field("breach_date", &T::breach_date),
      field("added_date", &T::added_date), field("data_classes", &T::data_classes),
      field("is_verified", &T::is_verified), field("is_fabricated", &T::is_fabricated),
      field("is_spam_list", &T::is_spam_list), field("is_malware", &T::is_malware),
      field("is_stealer_log", &T::is_stealer_log));
};

template <>
struct Describe<AccountBreachCheckCache> {
  using T = AccountBreachCheckCache;
  static constexpr std::string_view name = "struct AccountBreachCheckCache";
  static constexpr auto fields =
      std::make_tuple(field("record_id", &T::record_id), field("field_key", &T::field_key),
                      field("checked_at", &T::checked_at), field("status", &T::status),
                      field("breaches", &T::breaches),
                      field("provider_version", &T::provider_version), field("error", &T::error));
};

template <>
struct Describe<BreachEventMetadata> {
  using T = BreachEventMetadata;
  static constexpr std::string_view name = "struct BreachEventMetadata";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("title", &T::title), field("domain", &T::domain),
      field("breach_date", &T::breach_date), field("added_date", &T::added_date),
      field("data_classes", &T::data_classes), field("is_verified", &T::is_verified),
      field("is_fabricated", &T::is_fabricated), field("is_spam_list", &T::is_spam_list),
      field("is_malware", &T::is_malware), field("is_stealer_log", &T::is_stealer_log),
      field("provider_version", &T::provider_version));
};

// A rule without an end still writes "ignored_until" as an empty string, so the key's presence
// says nothing about whether the rule expires.
template <>
struct Describe<HealthIgnoreRule> {
  using T = HealthIgnoreRule;
  static constexpr std::string_view name = "struct HealthIgnoreRule";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key),
      field("issue_type", &T::issue_type), field("issue_version", &T::issue_version),
      field("ignored_at", &T::ignored_at), field("ignored_until", &T::ignored_until),
      field("reason", &T::reason));
};

template <>
struct Describe<StealerLogResult> {
  using T = StealerLogResult;
  static constexpr std::string_view name = "struct StealerLogResult";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key),
      field("email_record_id", &T::email_record_id), field("website_domain", &T::website_domain),
      field("checked_at", &T::checked_at), field("provider", &T::provider),
      field("risk", &T::risk));
};

template <>
struct Describe<AccountBreachSettings> {
  using T = AccountBreachSettings;
  static constexpr std::string_view name = "struct AccountBreachSettings";
  // The API key goes through SecretTextCodec because its member is a SecretString, not a
  // std::string. The written text contains the key, so treat the output buffer as secret too.
  // "hibp_api_key_configured" is stored as a value of its own and is not derived from the key
  // here.
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("provider", &T::provider),
                      field_with<SecretTextCodec>("hibp_api_key", &T::hibp_api_key),
                      field("hibp_api_key_configured", &T::hibp_api_key_configured),
                      field("remind_after_unlock", &T::remind_after_unlock),
                      field("remind_every_days", &T::remind_every_days),
                      field("check_changed_only", &T::check_changed_only));
};

template <>
struct Describe<StealerLogSettings> {
  using T = StealerLogSettings;
  static constexpr std::string_view name = "struct StealerLogSettings";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("provider", &T::provider),
                      field("verified_domain", &T::verified_domain),
                      field("explicit_consent", &T::explicit_consent),
                      field("subscription_confirmed", &T::subscription_confirmed),
                      field("full_email_authorized", &T::full_email_authorized));
};

// The root of this JSON: the settings objects and lists inside it are handled by the tables above,
// so a change to one of those changes the stored state as well.
template <>
struct Describe<PasswordHealthState> {
  using T = PasswordHealthState;
  static constexpr std::string_view name = "struct PasswordHealthState";
  static constexpr auto fields = std::make_tuple(
      field("last_local_scan_at", &T::last_local_scan_at),
      field("last_breach_scan_at", &T::last_breach_scan_at),
      field("stale_password_days", &T::stale_password_days),
      field("breach_results", &T::breach_results), field("ignored_issues", &T::ignored_issues),
      field("scoring_version", &T::scoring_version),
      field("last_account_breach_scan_at", &T::last_account_breach_scan_at),
      field("account_breach", &T::account_breach),
      field("account_breach_results", &T::account_breach_results),
      field("breach_event_metadata", &T::breach_event_metadata),
      field("stealer_log", &T::stealer_log), field("stealer_log_results", &T::stealer_log_results));
};

}  // namespace quillmar::json

namespace quillmar {

// The six list types are elements of vectors: AccountBreachMatch inside AccountBreachCheckCache,
// the other five directly inside PasswordHealthState. The stored types are the state itself and
// its two settings objects, which occur singly.
QUILLMAR_JSON_DEFINE_LIST_TYPE(BreachCheckCache, list_from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(AccountBreachMatch, list_from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(AccountBreachCheckCache, list_from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(BreachEventMetadata, list_from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(HealthIgnoreRule, list_from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(StealerLogResult, list_from_json)
QUILLMAR_JSON_DEFINE_STORED_TYPE(AccountBreachSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(StealerLogSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(PasswordHealthState)

void write_json_overriding(std::string& out, const PasswordHealthState& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}

// Works in place, cannot report an error, and changes nothing when run a second time. Results,
// ignore rules and time stamps are left as they are.
void PasswordHealthState::normalize() {
  // The explicit type is needed because the member is unsigned while the literals are int, which
  // std::clamp could not deduce as one type. 0 becomes 30, 5000 becomes 3650 and 365 stays.
  stale_password_days = std::clamp<std::uint32_t>(stale_password_days, 30, 3650);
  // Only an empty tag is filled in. A tag that differs from the current one is kept, so it still
  // tells which scoring it came from.
  if (scoring_version.empty()) scoring_version = kHealthScoringVersion;
  // The lower bound of 1 rules out an interval of zero days.
  account_breach.remind_every_days =
      std::clamp<std::uint32_t>(account_breach.remind_every_days, 1, 3650);
  // The match is exact, so an empty or differently cased provider also falls back to the proxy. A
  // stored API key is not cleared by this and remains available if that provider is chosen again.
  if (account_breach.provider != kAccountBreachProviderApiKey &&
      account_breach.provider != kAccountBreachProviderProxy) {
    account_breach.provider = kAccountBreachProviderProxy;
  }
  // This only ever clears the flag. Once the check has been off during a normalisation, switching
  // it on again does not bring the authorisation back; it has to be given anew. explicit_consent
  // and subscription_confirmed keep their values.
  if (!stealer_log.enabled) stealer_log.full_email_authorized = false;
}

}  // namespace quillmar
