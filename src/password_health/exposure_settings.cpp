/*
 * Checks the account-breach and stealer-log settings a user submits and writes them into the open
 * vault. save_credential_exposure_settings is the checked path: value limits first, then the rules
 * that join several fields, then the write and save. apply_credential_exposure_settings does that
 * last step alone and repeats none of the checks, so a direct caller must have made them. It and
 * the stored-key test each take the session lock and ask for the visible session themselves.
 */
#include "password_health/exposure_settings.h"

#include "common/text.h"
#include "document/health_state.h"
#include "storage/save.h"

namespace quillmar {
namespace {

constexpr std::size_t kMaxApiKeyBytes = 256;
constexpr std::size_t kMaxStealerProviderBytes = 80;
constexpr std::size_t kMaxVerifiedDomainBytes = 253;

// The limits count bytes of the untrimmed input, so white space around a value counts although the
// write trims it later. Blank texts pass: whether they are needed depends on other fields and is
// decided in save_credential_exposure_settings.
bool settings_valid(const CredentialExposureSettingsInput& input) {
  if (input.provider != kAccountBreachProviderApiKey &&
      input.provider != kAccountBreachProviderProxy) {
    return false;
  }
  // Checked even when reminders are off, so the input's default of 0 is refused.
  if (input.remind_every_days < 1 || input.remind_every_days > 3650) return false;
  const std::string_view key = input.hibp_api_key.view();
  if (key.size() > kMaxApiKeyBytes || has_control_character(key)) return false;
  if (input.stealer_provider.size() > kMaxStealerProviderBytes) return false;
  if (input.stealer_verified_domain.size() > kMaxVerifiedDomainBytes) return false;
  return !has_control_character(input.stealer_provider) &&
         !has_control_character(input.stealer_verified_domain);
}

// Zeroes the key's whole buffer, not only its length, before it goes.
void wipe_stored_key(SecretString& key) {
  key.clear();
  key = SecretString();
}

}  // namespace

Result<bool> has_stored_hibp_api_key(VaultState& state) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  return !is_blank((*vault)->data.password_health.account_breach.hibp_api_key.view());
}

Status apply_credential_exposure_settings(VaultState& state,
                                          const CredentialExposureSettingsInput& input) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  PasswordHealthState& health = (*vault)->data.password_health;

  AccountBreachSettings& breach = health.account_breach;
  breach.enabled = input.enabled;
  breach.provider = input.provider;
  const std::string_view new_key = trim_white_space(input.hibp_api_key.view());
  // Clearing wins over a key sent in the same input; a blank key without clearing leaves the
  // stored one as it is.
  if (input.clear_hibp_api_key) {
    wipe_stored_key(breach.hibp_api_key);
  } else if (!new_key.empty()) {
    // new_key views the input's buffer, not the stored one, so it outlives this wipe. The append
    // below needs an empty key, or the new key would be joined to the old.
    wipe_stored_key(breach.hibp_api_key);
    breach.hibp_api_key.append(new_key);
  }
  breach.hibp_api_key_configured = !breach.hibp_api_key.empty();
  breach.remind_after_unlock = input.remind_after_unlock;
  breach.remind_every_days = input.remind_every_days;
  breach.check_changed_only = input.check_changed_only;

  StealerLogSettings& stealer = health.stealer_log;
  stealer.enabled = input.stealer_enabled;
  stealer.provider = std::string(trim_white_space(input.stealer_provider));
  stealer.verified_domain = ascii_lowercase(trim_white_space(input.stealer_verified_domain));
  stealer.explicit_consent = input.stealer_explicit_consent;
  stealer.subscription_confirmed = input.stealer_subscription_confirmed;
  // Turning the stealer check off drops this permission, while consent and subscription are stored
  // as sent.
  stealer.full_email_authorized = input.stealer_enabled && input.stealer_full_email_authorized;
  return save_session(**vault);
}

Status save_credential_exposure_settings(VaultState& state,
                                         const CredentialExposureSettingsInput& input) {
  if (!settings_valid(input)) return fail("credential_exposure_settings_invalid");
  // A blank key means "keep the stored one", so one must exist. A clearing input skips this test
  // and may leave the provider without a key.
  if (input.provider == kAccountBreachProviderApiKey && !input.clear_hibp_api_key &&
      is_blank(input.hibp_api_key.view())) {
    auto stored = has_stored_hibp_api_key(state);
    if (!stored) return Err{std::move(stored).error()};
    if (!*stored) return fail("account_breach_api_key_missing");
  }
  if (input.stealer_enabled &&
      (!input.stealer_explicit_consent || !input.stealer_subscription_confirmed ||
       is_blank(input.stealer_provider) || is_blank(input.stealer_verified_domain))) {
    return fail("stealer_provider_requirements_missing");
  }
  return apply_credential_exposure_settings(state, input);
}

}  // namespace quillmar
