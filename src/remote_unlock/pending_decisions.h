// What a trusted device does for new ones, in its own signed name: list the
// requests waiting on the open vault, approve one by its number or refuse
// it, and register the recovery chat a new device may later use alone.
// Nothing is stored here; the decision and the binding ask the person at
// this computer first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_state.h"

namespace quillmar {

// The owner prompt's reason for the decision and the binding.
inline constexpr std::string_view kDeviceDecisionReason =
    "确认是你本人正在处理 Quillmar 新设备安全申请";

// One new device's request as the service lists it.
struct PendingDeviceAuthorization {
  std::string request_id;
  std::string status;  // "waiting_for_trusted_device", "cooling_down", ...
  std::string device_name;
  std::string platform;
  std::string device_model;
  std::string app_version;
  std::string public_ip;
  std::string approximate_region;
  std::vector<std::string> choices;  // one equals the number the new device shows
  std::string created_at;
  std::string expires_at;
};

// The pending call's answer: an array of requests, every member required and
// once only, unknown members skipped; any fault is
// "device_authorization_invalid".
Result<std::vector<PendingDeviceAuthorization>> read_pending_device_authorization_list(
    std::string_view body);

// The command's answer: the array, members in the order above.
void write_pending_device_authorizations(std::string& out,
                                         const std::vector<PendingDeviceAuthorization>& list);

// The open vault's waiting requests, in the service's order.
Result<std::vector<PendingDeviceAuthorization>> list_pending_device_authorizations(
    VaultState& state);

struct DeviceDecisionInput {
  std::string request_id;       // trimmed for the path
  std::string decision;         // "approve", "reject" or "not_me"; sent as given
  std::string selected_number;  // sent as given, empty unless approving
};

// The owner prompt, then the signed decision. A refused prompt sends nothing
// and leaves `state` alone.
Status decide_device_authorization(VaultState& state, const DeviceDecisionInput& input);

struct RecoveryTelegramInput {
  SecretString bot_token;
  SecretString chat_id;
  SecretString totp_code;
};

// The owner prompt, then the signed binding with the three texts trimmed.
Status bind_device_recovery_telegram(VaultState& state, RecoveryTelegramInput input);

}  // namespace quillmar
