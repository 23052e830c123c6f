/*
 * Stands in for remote unlock where no such service is installed. Housekeeping calls succeed
 * without acting, the credential lookup succeeds with an empty answer, and requests that would
 * need a server fail with a fixed code. Input validation alone does real work, and no method keeps
 * state.
 */
#include "storage/remote_unlock_access.h"

#include "common/text.h"

namespace quillmar {
namespace {

// Compares bytes, so digits of other scripts fail.
bool six_ascii_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Status NotBuiltRemoteUnlock::refresh_device_sync_credentials(VaultData&) { return {}; }

// Success matters here: invalidate_revoked_device_session returns this status as its own after
// ending the session.
Status NotBuiltRemoteUnlock::forget_revoked_device(std::string_view) { return {}; }

bool NotBuiltRemoteUnlock::validate_release_input(const RemoteUnlockSettings& settings,
                                                  std::string_view code) {
  // " 012345 " passes, as the outer spaces are trimmed; "012 345" has seven bytes and fails.
  return !is_blank(settings.server_url) && !is_blank(settings.account_id) &&
         !is_blank(settings.vault_id) && six_ascii_digits(trim_white_space(code));
}

Result<std::string> NotBuiltRemoteUnlock::release_key_share(const RemoteUnlockSettings&,
                                                            std::string_view) {
  return fail("remote_unlock_unavailable");
}

Result<std::optional<LocalDeviceCredential>> NotBuiltRemoteUnlock::load_local_device_credential(
    std::string_view) {
  // A successful result holding an empty optional, which callers can tell from a failed read.
  return std::optional<LocalDeviceCredential>();
}

Result<ServerSyncCredentialEnvelope>
NotBuiltRemoteUnlock::request_device_authorized_sync_credentials(const DeviceAuthorizationContext&,
                                                                 std::string_view) {
  return fail(std::string(kDeviceAuthorizationUnavailable));
}

Result<ServerSyncCredentialEnvelope> NotBuiltRemoteUnlock::bootstrap_device_authorization(
    const ServerSyncSettings&, std::string_view) {
  return fail(std::string(kDeviceAuthorizationUnavailable));
}

}  // namespace quillmar
