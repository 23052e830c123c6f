// Removing a device from the vault's trusted devices at the remote-unlock
// service. Both commands first ask the owner of this computer to confirm,
// then check the master password (and, for a remote-assisted vault, the
// authenticator code) before anything is sent.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kDeviceRevocationAuthFailed = "device_revocation_auth_failed";
// The reason the owner-confirmation prompt shows.
inline constexpr std::string_view kDeviceSecurityOwnerReason =
    "确认是你本人正在处理 Quillmar 新设备安全申请";

struct DeviceRevocationInput {
  std::string target_device_id;  // revoke_authorized_device only; sent as given
  SecretString master_password;
  SecretString totp_code;
};

// revoke_authorized_device: asks the service to revoke the named device.
// Nothing changes on this computer, even when the id is its own: the local
// clean-up follows a later answer that finds this device revoked. Answers,
// in the order checked: the owner prompt's failure code, "保险箱未解锁",
// "应用界面已锁定", "device_revocation_auth_failed", the device context's
// code, the signed request's code. Password and code are wiped on return.
Status revoke_authorized_device(VaultState& state, DeviceRevocationInput input);

// revoke_current_device: revokes this device at the service, then forgets
// its credential and sync material for the vault, drops the import preview
// and closes the session (bridge state cleared, scan cancelled). A failure
// before the service agreed changes nothing here; a failure of the local
// clean-up leaves the session open. `target_device_id` is not used.
Status revoke_current_device(VaultState& state, DeviceRevocationInput input);

}  // namespace quillmar
