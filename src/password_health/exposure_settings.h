// The account-exposure and stealer-log settings the user saves: checks of
// the values, the stored-key test, and the write and save on the open vault.
// The user's key is wiped whenever it is replaced or cleared, and no error
// text carries an argument's value.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_state.h"

namespace quillmar {

struct CredentialExposureSettingsInput {
  bool enabled = false;
  std::string provider;
  SecretString hibp_api_key;
  bool clear_hibp_api_key = false;
  bool remind_after_unlock = false;
  std::uint32_t remind_every_days = 0;
  bool check_changed_only = false;
  bool stealer_enabled = false;
  std::string stealer_provider;
  std::string stealer_verified_domain;
  bool stealer_explicit_consent = false;
  bool stealer_subscription_confirmed = false;
  bool stealer_full_email_authorized = false;
};

// "credential_exposure_settings_invalid", "account_breach_api_key_missing",
// "stealer_provider_requirements_missing", the session refusals, or the
// save's text.
Status save_credential_exposure_settings(VaultState& state,
                                         const CredentialExposureSettingsInput& input);

// Whether the open vault holds a non-blank key; the session refusals.
Result<bool> has_stored_hibp_api_key(VaultState& state);

// Writes both settings groups and saves, under one hold of the session lock.
Status apply_credential_exposure_settings(VaultState& state,
                                          const CredentialExposureSettingsInput& input);

}  // namespace quillmar
