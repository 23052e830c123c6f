/*
 * Carries a code from the user to the service on an already pending device authorization and hands
 * back the status it answers. Each entry point loads the pending secret for the trimmed vault id,
 * builds a small JSON body and posts it; a failed load ends the call before anything is sent.
 * Verification and finalizing share finish_recovery, which also completes an approval locally,
 * while starting a recovery only reports the status.
 */
#include "remote_unlock/device_recovery.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/text.h"
#include "remote_unlock/signed_requests.h"

namespace quillmar {
namespace {

// Puts the trimmed code into the body; the one plain copy made on the way is
// wiped here.
void put_trimmed_code(nlohmann::json& body, std::string_view key, const SecretString& code) {
  std::string trimmed(trim_white_space(code.view()));
  body[std::string(key)] = trimmed;
  wipe(trimmed);
}

// One code-bearing action on the pending request; the body is wiped once
// sent, the code by the caller.
Result<DeviceAuthorizationStatusEnvelope> post_recovery_action(
    const DeviceAuthorizationPendingSecret& pending, std::string_view action, nlohmann::json body) {
  auto envelope = post_pending_authorization_action(
      pending, device_request_path(pending.request_id, action), body);
  // Runs before the result is looked at, so a refused or failed request leaves no code in the body
  // either.
  wipe(body);
  return envelope;
}

// The verification and the completion: the same steps under other names.
Result<DeviceAuthorizationStatus> finish_recovery(std::string_view vault_id_arg,
                                                  std::string_view action,
                                                  std::string_view body_key, SecretString code) {
  const std::string vault_id(trim_white_space(vault_id_arg));
  auto pending = load_device_authorization_pending_secret(vault_id);
  if (!pending) {
    code.clear();
    return Err{std::move(pending).error()};
  }
  nlohmann::json body = nlohmann::json::object();
  put_trimmed_code(body, body_key, code);
  // The body holds its own copy now, so this one need not live through the network request.
  code.clear();
  auto envelope = post_recovery_action(*pending, action, std::move(body));
  if (!envelope) return Err{std::move(envelope).error()};
  // Any other status is returned as a normal result, with no local step taken here.
  if (envelope->status.status == "approved") {
    // The service has already approved by now; a failure here is returned in place of the status,
    // so the caller never sees "approved" without the local completion.
    if (auto s = complete_device_authorization_approval(vault_id, *pending, envelope->tokens); !s) {
      return Err{std::move(s).error()};
    }
  }
  return std::move(envelope->status);
}

}  // namespace

Result<DeviceAuthorizationStatus> start_lost_device_recovery(std::string_view vault_id,
                                                             std::string_view method,
                                                             SecretString totp_code) {
  auto pending = load_device_authorization_pending_secret(trim_white_space(vault_id));
  if (!pending) {
    totp_code.clear();
    return Err{std::move(pending).error()};
  }
  nlohmann::json body = nlohmann::json::object();
  body["method"] = std::string(method);
  put_trimmed_code(body, "totp_code", totp_code);
  totp_code.clear();
  // Read as a status alone: nothing is stored, whatever it says.
  auto received = pending_authorization_exchange(
      *pending, device_request_path(pending->request_id, "lost-device"), body);
  wipe(body);
  if (!received) return Err{std::move(received).error()};
  // The answer must be parsed before it is wiped; the parse result is checked only afterwards, so
  // that an unreadable answer is wiped too.
  auto status = DeviceAuthorizationStatus::from_json_bytes(*received);
  wipe(*received);
  if (!status) return fail(std::string(kDeviceAuthorizationInvalid));
  return status;
}

Result<DeviceAuthorizationStatus> verify_device_recovery_telegram(std::string_view vault_id,
                                                                  SecretString code) {
  return finish_recovery(vault_id, "telegram/verify", "code", std::move(code));
}

Result<DeviceAuthorizationStatus> finalize_delayed_device_recovery(std::string_view vault_id,
                                                                   SecretString totp_code) {
  return finish_recovery(vault_id, "delayed/finalize", "totp_code", std::move(totp_code));
}

}  // namespace quillmar
