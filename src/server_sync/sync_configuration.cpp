#include "server_sync/sync_configuration.h"

#include <optional>
#include <tuple>
#include <utility>

#include "common/json/codec.h"
#include "common/json/secret_text_codec.h"
#include "common/text.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

constexpr std::size_t kDefaultAccountIdChars = 12;

bool is_account_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The document's sync settings replaced whole; the tokens it held are zeroed.
void replace_configured_settings(VaultData& data, ServerSyncSettings settings) {
  wipe(data.server_sync.sync_token);
  wipe(data.server_sync.backup_upload_token);
  wipe(data.server_sync.device_sync_token);
  data.server_sync = std::move(settings);
}

void empty_device_tokens(ServerSyncSettings& settings) {
  wipe(settings.backup_upload_token);
  wipe(settings.device_sync_token);
}

void take_tokens(ServerSyncSettings& settings, ServerSyncCredentialEnvelope& pair) {
  empty_device_tokens(settings);
  settings.backup_upload_token = std::move(pair.backup_upload_token);
  settings.device_sync_token = std::move(pair.device_sync_token);
}

}  // namespace
}  // namespace quillmar

namespace quillmar::json {

template <>
struct Describe<ServerSyncConfigInput> {
  using T = ServerSyncConfigInput;
  static constexpr std::string_view name = "struct ServerSyncConfigInput";
  static constexpr auto fields =
      std::make_tuple(field_with<json::SecretTextCodec>("sync_token", &T::sync_token),
                      required("account_id", &T::account_id), required("vault_id", &T::vault_id),
                      field_with<json::SecretTextCodec>("totp_secret", &T::totp_secret),
                      field_with<json::SecretTextCodec>("totp_code", &T::totp_code));
};

}  // namespace quillmar::json

namespace quillmar {

Result<ServerSyncConfigInput> ServerSyncConfigInput::from_command_arg(const json::Value& value) {
  return json::read_record<ServerSyncConfigInput>(value);
}

std::string default_sync_account_id(std::string_view vault_id) {
  std::string kept;
  for (const char c : vault_id) {
    if (kept.size() == kDefaultAccountIdChars) break;
    if (is_account_id_char(c)) kept.push_back(c);
  }
  return "local-" + (kept.empty() ? std::string("vault") : kept);
}

Result<ServerSyncSettings> server_sync_status(SessionSlot& slot) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  return server_sync_settings_view((*visible)->data.server_sync);
}

namespace {

// What the service issued: whether the authenticator was bound (the settings
// then hold the new tokens) and whether enrolling this device is still owed.
struct ConfigureOutcome {
  bool bound = false;
  bool enrolment_pending = false;
};

// What the new settings keep of the document's current ones: the exchange
// record always; the tokens and the binding only when none was issued.
void carry_over(const ServerSyncSettings& current, ServerSyncSettings& next, bool bound) {
  next.remote_version = current.remote_version;
  next.remote_hash = current.remote_hash;
  next.last_sync_at = current.last_sync_at;
  next.last_sync_hash = current.last_sync_hash;
  if (bound) return;
  empty_device_tokens(next);
  next.backup_upload_token = current.backup_upload_token;
  next.device_sync_token = current.device_sync_token;
  next.automatic = current.automatic;
  next.totp_bound = current.totp_bound;
}

// The settings the document is to take, before any request.
Status plan_configuration(const VaultData& data, const ServerSyncConfigInput& input,
                          WipingSyncSettings& next) {
  const ServerSyncSettings& current = data.server_sync;
  auto url = normalize_remote_server_url(hosted_sync_endpoint());
  if (!url) return Err{std::move(url).error()};
  std::string account_id(trim_white_space(input.account_id));
  if (account_id.empty()) account_id = default_sync_account_id(data.vault_id);
  std::string vault_id(trim_white_space(input.vault_id));
  if (vault_id.empty()) vault_id = data.vault_id;
  if (account_id.empty() || vault_id.empty()) return fail(std::string(kSyncConfigIncomplete));

  next.value.server_url = std::move(*url);
  // A token already configured stays; the argument only fills a blank one.
  next.value.sync_token = is_blank(current.sync_token)
                              ? effective_sync_token(input.sync_token.view())
                              : std::string(trim_white_space(current.sync_token));
  next.value.account_id = std::move(account_id);
  next.value.vault_id = std::move(vault_id);
  next.value.status = std::string(sync_status::kConfigured);
  next.value.enabled = true;
  carry_over(current, next.value, false);
  return {};
}

// Binds the authenticator and enrols this device when the settings are not
// bound yet or a new secret came; the requests, no session needed.
Result<ConfigureOutcome> bind_and_enrol(ServerSyncSettings& next, RemoteUnlockAccess& remote_unlock,
                                        const ServerSyncConfigInput& input) {
  const std::string_view secret = trim_white_space(input.totp_secret.view());
  const std::string_view code = trim_white_space(input.totp_code.view());
  ConfigureOutcome outcome;
  if (next.totp_bound && secret.empty()) return outcome;
  if (secret.empty() || code.empty()) return fail(std::string(kAuthenticatorBindingRequired));
  auto bound = bind_server_sync_authenticator(next, secret, code);
  if (!bound) return Err{std::move(bound).error()};
  take_tokens(next, *bound);
  next.totp_bound = true;
  outcome.bound = true;
  auto enrolled = remote_unlock.bootstrap_device_authorization(next, code);
  if (enrolled) {
    take_tokens(next, *enrolled);
  } else if (is_transient_sync_error(enrolled.error())) {
    // Configured all the same; the device is enrolled when the service is
    // reachable again, and the first backup is owed until then.
    empty_device_tokens(next);
    next.automatic = true;
    next.status = std::string(sync_status::kAutomaticEnablePending);
    outcome.enrolment_pending = true;
  } else {
    return Err{std::move(enrolled).error()};
  }
  return outcome;
}

// The settings into the document as it is now (a save since the plan kept,
// the exchange record since then too), then saved.
Result<ServerSyncSettings> apply_configuration(UnlockedVault& session, ServerSyncSettings& next,
                                               const ConfigureOutcome& outcome) {
  VaultData& data = session.data;
  carry_over(data.server_sync, next, outcome.bound);
  if (outcome.bound && !outcome.enrolment_pending) next.automatic = data.server_sync.automatic;
  if (outcome.enrolment_pending) {
    data.backup_settings.remote.pending = true;
    enable_default_remote_backup(data);
  }
  replace_configured_settings(data, std::move(next));
  if (auto saved = save_session(session); !saved) return Err{std::move(saved).error()};
  return server_sync_settings_view(data.server_sync);
}

}  // namespace

Result<ServerSyncSettings> server_sync_configure(SessionSlot& slot,
                                                 RemoteUnlockAccess& remote_unlock,
                                                 const ServerSyncConfigInput& input) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  UnlockedVault& session = **visible;
  WipingSyncSettings next;
  if (auto s = plan_configuration(session.data, input, next); !s) return Err{s.error()};
  auto outcome = bind_and_enrol(next.value, remote_unlock, input);
  if (!outcome) return Err{std::move(outcome).error()};
  return apply_configuration(session, next.value, *outcome);
}

Result<ServerSyncSettings> server_sync_configure(Guarded<SessionSlot>& session,
                                                 RemoteUnlockAccess& remote_unlock,
                                                 const ServerSyncConfigInput& input) {
  WipingSyncSettings next;
  std::optional<VaultGuard> guard;
  {
    auto slot = session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto visible = visible_session(**slot);
    if (!visible) return Err{std::move(visible).error()};
    if (auto s = plan_configuration((*visible)->data, input, next); !s) return Err{s.error()};
    // Another vault opened meanwhile, or a lock: nothing of this one's
    // set-up is applied, and the answer says the set-up did not happen.
    auto read = VaultGuard::read(session, **visible, {.changed = kVaultNotUnlocked});
    if (!read) return Err{std::move(read).error()};
    guard.emplace(std::move(*read));
  }
  auto outcome = bind_and_enrol(next.value, remote_unlock, input);
  if (!outcome) return Err{std::move(outcome).error()};
  auto slot = session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto visible = guard->again(**slot);
  if (!visible) return Err{std::move(visible).error()};
  return apply_configuration(**visible, next.value, *outcome);
}

Result<ServerSyncSettings> server_sync_disconnect(SessionSlot& slot) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  UnlockedVault& session = **visible;
  replace_configured_settings(session.data, ServerSyncSettings{});
  if (auto saved = save_session(session); !saved) return Err{std::move(saved).error()};
  return server_sync_settings_view(session.data.server_sync);
}

}  // namespace quillmar
