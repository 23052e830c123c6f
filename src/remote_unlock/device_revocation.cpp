/*
 * Revokes a device at the service after checking who is asking and, for the current device, tears
 * down the local side as well. authenticate_revocation runs the owner prompt, the session check
 * and the password check in that order and yields the context that send_revocation uses for the
 * signed request. revoke_authorized_device ends there. revoke_current_device goes on to remove the
 * credential, the sync material and the session, strictly after the request has succeeded.
 */
#include "remote_unlock/device_revocation.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.h"
#include "platform/local_authentication.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/remote_unlock_commands.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_credentials.h"
#include "storage/session.h"
#include "unlock/biometric.h"

namespace quillmar {
namespace {

constexpr std::string_view kRevokeAction = "devices/revoke";

// Wipes the password and the code however the command ends.
struct RevocationSecrets {
  // A reference, so the input must outlive this guard; both commands own it as a by-value
  // parameter and declare the guard first.
  DeviceRevocationInput& input;
  ~RevocationSecrets() {
    input.master_password.clear();
    input.totp_code.clear();
  }
};

// Owner prompt, session check, password and code, then the device context.
// No lock is held across the prompt, the check or the requests.
Result<DeviceAuthorizationContext> authenticate_revocation(VaultState& state,
                                                           const DeviceRevocationInput& input) {
  if (auto owner =
          evaluate_local_authentication(kDeviceSecurityOwnerReason, platform::kPolicyDeviceOwner);
      !owner) {
    return Err{std::move(owner).error()};
  }
  ProfileRemovalInput check;
  {
    // The lock lasts only for this block. The fields are copied out because the session may change
    // or close once it is released.
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto vault = visible_session(**slot);
    if (!vault) return Err{std::move(vault).error()};
    check.vault_path = (*vault)->vault_path;
    check.remote_unlock_enabled = (*vault)->data.remote_unlock.enabled;
    check.account_id = (*vault)->data.remote_unlock.account_id;
    check.vault_id = (*vault)->data.remote_unlock.vault_id;
  }
  check.password = SecretString(input.master_password.view());
  check.totp_code = SecretString(input.totp_code.view());
  if (auto checked = authenticate_vault_profile_removal(state, check); !checked) {
    // A service that could not release the share decided nothing.
    if (checked.error() == kProfileRemovalServiceUnavailable) {
      return fail(std::string(kDeviceAuthorizationUnavailable));
    }
    return fail(std::string(kDeviceRevocationAuthFailed));
  }
  return unlocked_device_authorization_context(state);
}

// The signed revocation of `target`; the service's answer is not read.
Status send_revocation(DeviceAuthorizationContext& context, std::string_view target,
                       const SecretString& totp_code) {
  nlohmann::json body = nlohmann::json::object();
  body["target_device_id"] = std::string(target);
  std::string code(trim_white_space(totp_code.view()));
  body["totp_code"] = std::move(code);
  wipe(code);
  auto answer = post_device_authorized_vault_action(context, kRevokeAction, body);
  wipe(body);
  // The request is over, so the private key goes now, on failure as on success; the context cannot
  // sign again afterwards.
  context.credential.device_private_key.clear();
  if (!answer) return Err{std::move(answer).error()};
  return {};
}

}  // namespace

Status revoke_authorized_device(VaultState& state, DeviceRevocationInput input) {
  const RevocationSecrets wiped{input};
  auto context = authenticate_revocation(state, input);
  if (!context) return Err{std::move(context).error()};
  return send_revocation(*context, input.target_device_id, input.totp_code);
}

Status revoke_current_device(VaultState& state, DeviceRevocationInput input) {
  const RevocationSecrets wiped{input};
  auto context = authenticate_revocation(state, input);
  if (!context) return Err{std::move(context).error()};
  // Both are copies: send_revocation changes the context it is given while its target is only a
  // view, and the clean-up needs the vault id afterwards.
  const std::string vault_id = context->vault_id;
  const std::string device_id = context->credential.device_id;
  if (auto sent = send_revocation(*context, device_id, input.totp_code); !sent) return sent;
  // From here the service has already accepted the revocation, so an early return leaves the later
  // steps undone: if the credential cannot be removed, the sync material is not cleared either.
  if (auto removed = remove_local_device_credential(vault_id); !removed) return removed;
  if (auto cleared = clear_device_sync_material(vault_id); !cleared) return cleared;
  state.lock_steps.drop_import_session();
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  (**slot).reset();
  state.lock_steps.clear_bridge_state();
  state.lock_steps.cancel_health_scan();
  return {};
}

}  // namespace quillmar
