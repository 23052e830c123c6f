/*
 * Links the session's remote-unlock and sync needs to the free functions that talk to the service
 * and the device's store, and takes care of the secrets passing between them. A refresh resolves
 * the document's sync settings, loads the device credential, trades it for a new token pair, and
 * saves that pair before putting it in the document. Forgetting a device deletes what is stored
 * under the same trimmed vault id. The refresh and the share release both drop the device's
 * private key once the request returns, whether or not it succeeded.
 */
#include "remote_unlock/remote_unlock_services.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_authorization.h"
#include "remote_unlock/device_bootstrap.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/input_rules.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"

namespace quillmar {
namespace {

// Wiped before the move, because assignment alone may free the old buffer with the token still
// readable in it.
void replace_token(std::string& token, std::string value) {
  wipe(token);
  token = std::move(value);
}

}  // namespace

Status RemoteUnlockServices::refresh_device_sync_credentials(VaultData& data) {
  WipingSyncSettings settings;
  {
    auto resolved = resolve_server_sync_settings(data);
    if (!resolved) return Err{std::move(resolved).error()};
    settings.value = std::move(*resolved);
  }
  const std::string vault_id(trim_white_space(settings.value.vault_id));
  auto credential = ::quillmar::load_local_device_credential(vault_id);
  if (!credential) return Err{std::move(credential).error()};
  // Two failures are told apart: a store that could not be read has already returned its own
  // error, while a good read with no entry counts as a revoked device.
  if (!*credential) return fail(std::string(kDeviceAuthorizationRevoked));
  // Copied now because the credential is moved into the context next, and the id is needed again
  // to store the pair.
  const std::string device_id = (*credential)->device_id;
  DeviceAuthorizationContext context{remote_unlock_service_base(), settings.value.account_id,
                                     vault_id, std::move(**credential)};
  auto pair =
      ::quillmar::request_device_authorized_sync_credentials(context, nlohmann::json::object());
  context.credential.device_private_key.clear();
  if (!pair) return fail(device_authorization_check_error(pair.error()));
  // Stored before the document's tokens are replaced, so a failed write returns with both old
  // tokens still in place.
  if (auto stored = store_device_sync_credentials(vault_id, device_id, *pair); !stored) {
    return stored;
  }
  replace_token(data.server_sync.backup_upload_token, std::move(pair->backup_upload_token));
  replace_token(data.server_sync.device_sync_token, std::move(pair->device_sync_token));
  return {};
}

Status RemoteUnlockServices::forget_revoked_device(std::string_view vault_id) {
  const std::string id(trim_white_space(vault_id));
  // Every step runs even when one fails, so that as little as possible is
  // left behind; the first failure is the answer.
  Status first;
  // Keeps a failure only while `first` is still a success: if the second and third steps both
  // fail, the second's error is returned.
  const auto keep = [&first](Status step) {
    if (!step && first) first = std::move(step);
  };
  keep(remove_local_device_credential(id));
  keep(clear_device_sync_material(id));
  keep(secure_store_delete(device_authorization_pending_item_name(id)));
  return first;
}

bool RemoteUnlockServices::validate_release_input(const RemoteUnlockSettings& settings,
                                                  std::string_view code) {
  return bool(validate_remote_unlock_release_input(settings.server_url, settings.account_id,
                                                   settings.vault_id, code));
}

Result<std::string> RemoteUnlockServices::release_key_share(const RemoteUnlockSettings& settings,
                                                            std::string_view code) {
  auto credential = local_device_credential_or_none(settings.vault_id);
  auto released =
      release_remote_unlock_key_share(settings.server_url, settings.account_id, settings.vault_id,
                                      trim_white_space(code), credential);
  if (credential) credential->device_private_key.clear();
  if (!released) return Err{std::move(released).error()};
  // The share is still encoded here and leaves as a plain string, so decoding and wiping it fall
  // to the caller.
  std::string share(released->server_key_share.view());
  released->server_key_share.clear();
  return share;
}

Result<std::optional<LocalDeviceCredential>> RemoteUnlockServices::load_local_device_credential(
    std::string_view vault_id) {
  // The leading `::` is needed: without it the call would find this method and recurse without
  // end.
  return ::quillmar::load_local_device_credential(trim_white_space(vault_id));
}

Result<ServerSyncCredentialEnvelope>
RemoteUnlockServices::request_device_authorized_sync_credentials(
    const DeviceAuthorizationContext& context, std::string_view body) {
  // With exceptions off, bad JSON gives a discarded value. An empty body or `[1]` is refused, and
  // `{}` passes.
  nlohmann::json members = nlohmann::json::parse(body, nullptr, false);
  if (members.is_discarded() || !members.is_object()) {
    return fail(std::string(kDeviceAuthorizationInvalid));
  }
  auto pair = ::quillmar::request_device_authorized_sync_credentials(context, members);
  wipe(members);
  return pair;
}

Result<ServerSyncCredentialEnvelope> RemoteUnlockServices::bootstrap_device_authorization(
    const ServerSyncSettings& settings, std::string_view code) {
  return ::quillmar::bootstrap_device_authorization(settings, code);
}

}  // namespace quillmar
