/*
 * Registers this device for a vault with an authenticator code and keeps the sync tokens that come
 * back. The command copies the vault's ids under the session lock, releases it for the network
 * work, then locks again to check that the vault is still the same one. In between, a device
 * credential is loaded or generated and posted with the code. A 2xx answer leaves the credential
 * and then the tokens on this device, while a 409 leads to one signed request that stores tokens
 * only.
 */
#include "remote_unlock/device_bootstrap.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/json/writer.h"
#include "common/text.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/remote_vault_setup.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/session.h"
#include "storage/vault_guard.h"
#include "vault/login_history.h"

namespace quillmar {
namespace {

constexpr std::string_view kBootstrapPath = "/v1/device-authorization/devices/bootstrap";

void write_bootstrap_member(std::string& out, std::string_view key, std::string_view value) {
  json::write_key(out, key);
  json::write_string(out, value);
}

// The members in ascending key order.
std::string bootstrap_body(const ServerSyncSettings& settings,
                           const LocalDeviceCredential& credential, const LocalDeviceInfo& info,
                           std::string_view code) {
  // The views borrow from the arguments, so nothing is copied before the body is written. Nothing
  // sorts this list: a new member has to be put in its place by hand.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", settings.account_id}, {"app_version", info.app_version},
      {"device_id", credential.device_id}, {"device_model", info.device_model},
      {"device_name", info.device_name},   {"device_public_key", credential.device_public_key},
      {"platform", info.platform},         {"totp_code", code},
      {"vault_id", settings.vault_id},
  };
  std::string body = "{";
  // The comma goes before each member but the first, so nine members get eight commas and none
  // trails.
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) body += ',';
    first = false;
    write_bootstrap_member(body, key, value);
  }
  body += '}';
  return body;
}

// The signed request of a device the vault may already trust; whatever
// keeps it from working, the answer is that approval is needed.
Result<ServerSyncCredentialEnvelope> bootstrap_signed_fallback(
    const ServerSyncSettings& settings, const LocalDeviceCredential& credential,
    bool credential_stored) {
  DeviceAuthorizationContext context{remote_unlock_service_base(), settings.account_id,
                                     settings.vault_id, credential};
  auto pair = request_device_authorized_sync_credentials(context, nlohmann::json::object());
  // The context holds its own copy of the private key, cleared here before the result is looked
  // at, so that success and failure both drop it.
  context.credential.device_private_key.clear();
  if (!pair) return fail(std::string(kExistingDevicesRequireApproval));
  // A credential made for this call was never saved: the store then refuses
  // the tokens as it would for a device without one.
  std::optional<std::string_view> device_id;
  if (credential_stored) device_id = credential.device_id;
  // A storing failure keeps its own error code, unlike a failed request, which is answered as
  // needing approval.
  if (auto s = store_device_sync_credentials(settings.vault_id, device_id, *pair); !s) {
    return Err{std::move(s).error()};
  }
  return pair;
}

}  // namespace

Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
    const ServerSyncSettings& settings, std::string_view code) {
  // An error ends the call, while an empty optional means no credential exists yet. Keeping the
  // two apart stops a failed read from replacing an existing device identity with a new one.
  auto loaded = load_local_device_credential(settings.vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  const bool stored = loaded->has_value();
  LocalDeviceCredential credential =
      stored ? std::move(**loaded) : generate_local_device_credential();
  if (stored) (*loaded)->device_private_key.clear();
  const LocalDeviceInfo info = local_device_info();
  // A stored credential also takes the current name, but that reaches the device file only through
  // the save after a 2xx; the 409 path does not write it.
  credential.device_name = info.device_name;

  auto api = remote_api_base_url(remote_unlock_service_base());
  if (!api) return Err{std::move(api).error()};
  if (!platform::http_client_available()) return fail(std::string(kDeviceAuthorizationUnavailable));
  RemoteServiceCall call(kRemoteServiceTimeout);
  RemoteAnswer answer = call.answer(call.post(
      *api, kBootstrapPath, bootstrap_body(settings, credential, info, trim_white_space(code))));
  // Status 0 stands for no usable HTTP answer, so it is reported as unavailable rather than
  // rejected.
  if (answer.status == 0) return fail(std::string(kDeviceAuthorizationUnavailable));
  // Must come before the general status check, which would turn a 409 into a plain rejection.
  if (answer.status == 409) return bootstrap_signed_fallback(settings, credential, stored);
  if (!answer.success()) return fail(std::string(kDeviceBootstrapRejected));
  if (!answer.body) return fail(std::string(kDeviceSyncCredentialResponseInvalid));
  // Parsed before anything is saved: an unreadable answer stores neither the credential nor the
  // tokens.
  auto pair = ServerSyncCredentialEnvelope::from_json_bytes(*answer.body);
  if (!pair) return fail(std::string(kDeviceSyncCredentialResponseInvalid));
  auto saved = save_local_device_credential(settings.vault_id, credential);
  credential.device_private_key.clear();
  if (!saved) return Err{std::move(saved).error()};
  // Needs only the device id, so the private key could already be cleared. If this fails, the
  // credential saved above stays, and the next attempt loads it instead of generating another.
  if (auto s = store_device_sync_credentials(settings.vault_id, credential.device_id, *pair); !s) {
    return Err{std::move(s).error()};
  }
  return pair;
}

Status bootstrap_current_device_authorization(VaultState& state, SecretString code) {
  // The steps run in a lambda so that each early return still passes the clearing of the code
  // below.
  Status done = [&]() -> Status {
    // Only the ids are taken under the session lock: the requests run
    // without it. Their outcome is this device's credential and tokens,
    // kept outside the document; they stay as the service has them even
    // when the vault was locked or replaced meanwhile, which is answered.
    WipingSyncSettings settings;
    std::optional<VaultGuard> guard;
    {
      auto slot = state.session.lock();
      if (!slot) return fail(std::string(kVaultNotUnlocked));
      auto session = visible_session(**slot);
      if (!session) return Err{std::move(session).error()};
      const VaultData& data = (*session)->data;
      auto read = VaultGuard::read(state, **session, {.changed = kVaultStateUnavailable});
      if (!read) return Err{std::move(read).error()};
      guard.emplace(std::move(*read));
      // The bootstrap reads only the account and vault ids from these settings; requests go to the
      // built-in service whichever branch fills them.
      if (data.remote_unlock.enabled) {
        ServerSyncSettings& ids = settings.value;
        ids.server_url = remote_unlock_service_base();
        ids.account_id = data.remote_unlock.account_id;
        ids.vault_id = data.remote_unlock.vault_id;
        ids.status = "not_configured";
        ids.enabled = true;
        ids.automatic = false;
        ids.totp_bound = true;
      } else {
        settings.value = data.server_sync;
      }
    }
    auto pair = bootstrap_device_authorization(settings.value, code.view());
    // A bootstrap error is returned before the vault is checked again, so it takes precedence over
    // a lock or replacement that happened meanwhile.
    if (!pair) return Err{std::move(pair).error()};
    auto slot = state.session.lock();
    if (!slot) return fail(std::string(kVaultNotUnlocked));
    if (auto session = guard->again(**slot); !session) return Err{std::move(session).error()};
    return {};
  }();
  code.clear();
  return done;
}

}  // namespace quillmar
