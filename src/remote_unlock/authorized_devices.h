// The open vault's trusted devices as the remote-unlock service lists them,
// this device's own entry marked. A service that no longer knows this device
// ends the session and forgets the device's material.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/remote_unlock_access.h"
#include "storage/vault_state.h"

namespace quillmar {

// The vault's hosted sync or remote unlock is set up (elsewhere, say, and brought here by folder
// sync) but this computer holds no device credential for it: it was never approved, so nothing
// was revoked, and the session stays for the page to keep the user's edit before it locks.
inline constexpr std::string_view kDeviceAuthorizationApprovalRequired =
    "device_authorization_approval_required";

// One trusted device of the vault, members in answer order.
struct AuthorizedDeviceSummary {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string device_model;
  std::string app_version;
  std::string last_public_ip;
  std::string approximate_region;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  bool is_current = false;

  bool operator==(const AuthorizedDeviceSummary&) const = default;
};

// A 2xx body as the list: an array of objects, each with every required text
// and no key twice; unknown keys are skipped. The reader's error otherwise
// (no partial list).
Result<std::vector<AuthorizedDeviceSummary>> read_authorized_device_list(std::string_view body);

// The compact JSON array of the command's answer; `last_seen_at` null when
// none.
void write_authorized_device_list(std::string& out,
                                  const std::vector<AuthorizedDeviceSummary>& devices);

// The signed "devices" request; the context's private key is wiped before
// it returns. The signed exchange's codes, or "device_authorization_invalid"
// for a body that is not the list.
Result<std::vector<AuthorizedDeviceSummary>> fetch_authorized_devices(
    DeviceAuthorizationContext context);

// list_authorized_devices: blocks for up to two requests, so the dispatcher
// runs it on a worker. Appends the JSON array (is_current recomputed for this
// device's id) to `answer`. When the service no longer knows this device,
// ends the session through invalidate_revoked_device_session and fails with
// "device_authorization_revoked" (or the clean-up's own failure); without a
// device credential on this computer fails with
// kDeviceAuthorizationApprovalRequired and leaves the session open.
Status list_authorized_devices(VaultState& state, std::string& answer);

}  // namespace quillmar
