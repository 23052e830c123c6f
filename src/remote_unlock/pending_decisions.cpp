/*
 * Sends a trusted device's requests about other devices and reads the listing that comes back.
 * Each request needs a context taken from the unlocked vault, and a failure there ends the call
 * before the service is contacted. The listing goes out without a prompt and its body passes
 * through the strict reader. The decision and the binding put the local owner prompt in front of
 * everything else, and report just whether the service accepted them.
 */
#include "remote_unlock/pending_decisions.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/text.h"
#include "platform/local_authentication.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock/signed_requests.h"
#include "unlock/biometric.h"

namespace quillmar::json {

template <>
struct Describe<PendingDeviceAuthorization> {
  using T = PendingDeviceAuthorization;
  static constexpr std::string_view name = "struct PendingDeviceAuthorization";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id), required("status", &T::status),
      required("device_name", &T::device_name), required("platform", &T::platform),
      required("device_model", &T::device_model), required("app_version", &T::app_version),
      required("public_ip", &T::public_ip), required("approximate_region", &T::approximate_region),
      required("choices", &T::choices), required("created_at", &T::created_at),
      required("expires_at", &T::expires_at));
};

}  // namespace quillmar::json

namespace quillmar {

Result<std::vector<PendingDeviceAuthorization>> read_pending_device_authorization_list(
    std::string_view body) {
  json::Reader reader(body);
  std::vector<PendingDeviceAuthorization> list;
  // The reader must also reach the end of the body: a valid array followed by more text fails, and
  // the entries already read are dropped with the local list. An empty array is a valid answer
  // with no requests.
  if (!json::objects_only::ObjectList<PendingDeviceAuthorization>::read(reader, list) ||
      !reader.finish()) {
    return fail(std::string(kDeviceAuthorizationInvalid));
  }
  return list;
}

void write_pending_device_authorizations(std::string& out,
                                         const std::vector<PendingDeviceAuthorization>& list) {
  // Appends to whatever `out` already holds. The comma goes before every element but the first, so
  // an empty list gives "[]".
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_struct(out, list[i]);
  }
  out.push_back(']');
}

Result<std::vector<PendingDeviceAuthorization>> list_pending_device_authorizations(
    VaultState& state) {
  auto context = unlocked_device_authorization_context(state);
  if (!context) return Err{std::move(context).error()};
  auto body = signed_device_exchange(*context, "pending", nlohmann::json::object());
  if (!body) return Err{std::move(body).error()};
  return read_pending_device_authorization_list(*body);
}

namespace {

// Touch ID or the login password, before the vault state is even read.
Status confirm_device_owner() {
  return evaluate_local_authentication(kDeviceDecisionReason, platform::kPolicyDeviceOwner);
}

}  // namespace

Status decide_device_authorization(VaultState& state, const DeviceDecisionInput& input) {
  if (auto confirmed = confirm_device_owner(); !confirmed) return confirmed;
  auto context = unlocked_device_authorization_context(state);
  if (!context) return Err{std::move(context).error()};
  // The id comes from the page: one encoded segment, so it cannot name
  // another route below the vault.
  const std::string action =
      "requests/" + encoded_vault_path_segment(trim_white_space(input.request_id)) + "/decision";
  // Both members are sent for every decision, so a refusal without a number goes out as
  // {"decision":"reject","selected_number":""}.
  const nlohmann::json body{{"decision", input.decision},
                            {"selected_number", input.selected_number}};
  auto answer = post_device_authorized_vault_action(*context, action, body);
  if (!answer) return Err{std::move(answer).error()};
  return {};
}

Status bind_device_recovery_telegram(VaultState& state, RecoveryTelegramInput input) {
  if (auto confirmed = confirm_device_owner(); !confirmed) return confirmed;
  auto context = unlocked_device_authorization_context(state);
  if (!context) return Err{std::move(context).error()};
  nlohmann::json body{{"bot_token", trim_white_space(input.bot_token.view())},
                      {"chat_id", trim_white_space(input.chat_id.view())},
                      {"totp_code", trim_white_space(input.totp_code.view())}};
  auto answer = post_device_authorized_vault_action(*context, "telegram", body);
  // The JSON holds plain copies of the token, the chat id and the code, which clearing the
  // SecretString inputs would not reach. The wipe stands before the error check so that a failed
  // request passes through it too.
  wipe(body);
  if (!answer) return Err{std::move(answer).error()};
  wipe(*answer);
  return {};
}

}  // namespace quillmar
