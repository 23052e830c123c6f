/*
 * Carries out requests that prove the device's identity, each as two posts: one fetches a
 * challenge, the next sends the caller's members with a signature over it. signed_device_exchange
 * does both and maps failures to error texts; the credentials and vault-action functions wrap it
 * and parse the body it returns. The context they need comes from
 * unlocked_device_authorization_context, which takes the session lock itself and gives it back
 * before returning, so no exchange has to run under it.
 */
#include "remote_unlock/signed_requests.h"

#include <utility>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_requests.h"
#include "storage/session.h"

namespace quillmar {
namespace {

// Drops leading slashes only: "//devices/list" becomes "devices/list" and "/" becomes empty. The
// result is a view into the same text.
std::string_view strip_action_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// The caller's members (an object, else none) with the key proof in place of
// any "proof" of theirs, as compact text in key order.
std::string signed_request_body(const nlohmann::json& members, const nlohmann::json& proof) {
  // Works on a copy, so the wipe below clears only that copy and the caller's members stay as they
  // were. A null, an array or any other non-object is silently replaced by an empty object.
  nlohmann::json body = members.is_object() ? members : nlohmann::json::object();
  body["proof"] = proof;
  std::string text;
  json::write_value(text, body);
  // Members carry codes and tokens.
  wipe(body);
  return text;
}

}  // namespace

// `second_path` is appended unencoded, so ids inside it must already have gone through
// encoded_vault_path_segment. The returned body can hold tokens; both callers here wipe it after
// parsing.
Result<std::string> signed_device_exchange(const DeviceAuthorizationContext& context,
                                           std::string_view second_path,
                                           const nlohmann::json& members) {
  auto base = remote_api_base_url(context.server_url);
  if (!base) return Err{std::move(base).error()};
  if (!platform::http_client_available()) return fail(std::string(kDeviceAuthorizationUnavailable));
  RemoteServiceCall call(kRemoteServiceTimeout);
  const std::string vault_path = device_vault_path(context.account_id, context.vault_id);
  const LocalDeviceCredential& credential = context.credential;

  // The challenge request names the device and nothing else; the caller's members wait for the
  // second post.
  std::string challenge_body = "{";
  json::write_key(challenge_body, "device_id");
  json::write_string(challenge_body, credential.device_id);
  challenge_body += '}';
  const RemoteAnswer challenge_answer =
      call.answer(call.post(*base, vault_path + "/challenge", std::move(challenge_body)));
  // Only the service's own refusal of this device says it is gone (the
  // session then ends and the device is forgotten); a middlebox's bare 401,
  // 403 or 404 is a service that could not be reached.
  const long challenge_status = challenge_answer.status;
  if ((challenge_status == 401 || challenge_status == 403 || challenge_status == 404) &&
      challenge_answer.names_device_unknown()) {
    return fail(std::string(kDeviceAuthorizationDeviceNotRegistered));
  }
  // Covers what the refusal above did not take, from status 0 to a bare 404 or a 500.
  if (!challenge_answer.success()) return fail(std::string(kDeviceAuthorizationUnavailable));
  if (!challenge_answer.body) return fail(std::string(kDeviceAuthorizationInvalid));
  auto challenge = read_remote_unlock_challenge_response(*challenge_answer.body);
  if (!challenge) return fail(std::string(kDeviceAuthorizationInvalid));

  // The challenge text is what gets signed, while its id travels in the proof beside the
  // signature. A signing error is passed on unchanged, so callers can see codes from outside this
  // family.
  auto signature =
      sign_remote_unlock_challenge(credential.device_private_key.view(), challenge->challenge);
  if (!signature) return Err{std::move(signature).error()};
  nlohmann::json proof =
      authenticated_device_proof_payload(credential.device_id, challenge->challenge_id, *signature);
  // Each secret is wiped as soon as the next form holds it: the signature once it is in the proof,
  // the proof once it is in the body.
  wipe(*signature);
  std::string body = signed_request_body(members, proof);
  wipe(proof);

  RemoteAnswer answer = call.answer(call.post(
      *base, vault_path + "/" + std::string(strip_action_slashes(second_path)), std::move(body)));
  const long status = answer.status;
  // Without this test a missing answer would fall through to the last line and read as a
  // rejection.
  if (status == 0) return fail(std::string(kDeviceAuthorizationUnavailable));
  if (answer.success()) {
    if (!answer.body) return fail(std::string(kDeviceAuthorizationInvalid));
    // `answer` is not const, unlike the challenge's, so that the body can be moved out instead of
    // copied.
    return std::move(*answer.body);
  }
  if (status == 401 || status == 403) {
    // Must come before the service_error test: "device_not_found" is a service error as well and
    // would otherwise be reported as a failed verification.
    if (answer.names_device_unknown()) {
      return fail(std::string(kDeviceAuthorizationDeviceNotRegistered));
    }
    // The service refused the request (a code, a signature): its own word.
    // A bare status or a proxy's page is the service not answering.
    if (!answer.service_error().empty()) {
      return fail(std::string(kDeviceAuthorizationVerificationFailed));
    }
    return fail(std::string(kDeviceAuthorizationUnavailable));
  }
  if (status == 409) return fail(std::string(kDeviceAuthorizationAlreadyHandled));
  if (status == 410) return fail(std::string(kDeviceAuthorizationExpired));
  if (status >= 500 && status <= 599) return fail(std::string(kDeviceAuthorizationUnavailable));
  // What is left, such as 400, 404 or 429. Unlike a 404 to the challenge, one here is never read
  // as the device being unknown.
  return fail(std::string(kDeviceAuthorizationRejected));
}

Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
    const DeviceAuthorizationContext& context, const nlohmann::json& extra_members) {
  auto body = signed_device_exchange(context, "credentials", extra_members);
  if (!body) return Err{std::move(body).error()};
  auto pair = ServerSyncCredentialEnvelope::from_json_bytes(*body);
  // Wiped before the result is looked at, so a body that fails to parse is cleared too.
  wipe(*body);
  if (!pair) return fail(std::string(kDeviceAuthorizationInvalid));
  return pair;
}

Result<nlohmann::json> post_device_authorized_vault_action(
    const DeviceAuthorizationContext& context, std::string_view action,
    const nlohmann::json& body) {
  // signed_device_exchange strips the slashes again, which changes nothing. A `body` that is not
  // an object is sent as the proof alone.
  auto answer = signed_device_exchange(context, strip_action_slashes(action), body);
  if (!answer) return Err{std::move(answer).error()};
  auto value = json::parse(*answer);
  wipe(*answer);
  if (!value) return fail(std::string(kDeviceAuthorizationInvalid));
  return std::move(*value);
}

// The caller must not hold the session lock, which is taken here.
Result<DeviceAuthorizationContext> unlocked_device_authorization_context(VaultState& state) {
  std::string account_id;
  std::string vault_id;
  {
    // The ids are copied out because `data` refers into the session and may not be used once this
    // block releases the lock.
    auto session = state.session.lock();
    if (!session) return fail(std::string(kVaultNotUnlocked));
    auto vault = visible_session(**session);
    if (!vault) return Err{std::move(vault).error()};
    const VaultData& data = (*vault)->data;
    // Remote unlock wins when both are set up. Sync that is enabled but not bound does not count
    // and ends in the not-configured error.
    if (data.remote_unlock.enabled) {
      account_id = data.remote_unlock.account_id;
      vault_id = data.remote_unlock.vault_id;
    } else if (data.server_sync.enabled && data.server_sync.totp_bound) {
      account_id = data.server_sync.account_id;
      vault_id = data.server_sync.vault_id;
    } else {
      return fail(std::string(kDeviceAuthorizationNotConfigured));
    }
  }
  // A file and a secure-store read: never under the session lock.
  auto credential = load_local_device_credential(vault_id);
  // Two different outcomes: a failed load keeps its own error, while a load that finds no
  // credential for this vault means the device is not registered.
  if (!credential) return Err{std::move(credential).error()};
  if (!*credential) return fail(std::string(kDeviceAuthorizationDeviceNotRegistered));
  // The address is the built-in service base even when the ids came from the sync settings.
  return DeviceAuthorizationContext{
      .server_url = remote_unlock_service_base(),
      .account_id = std::move(account_id),
      .vault_id = std::move(vault_id),
      .credential = std::move(**credential),
  };
}

// Compares the whole text, so "device_authorization_verification_failed", for example, passes
// through unchanged.
std::string device_authorization_check_error(std::string_view error) {
  // A refused code or signature says nothing of whether the service still
  // knows this device.
  if (error == kDeviceAuthorizationDeviceNotRegistered) {
    return std::string(kDeviceAuthorizationRevoked);
  }
  return std::string(error);
}

}  // namespace quillmar
