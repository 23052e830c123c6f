/*
 * Fetches the devices allowed on the open vault with a signed request, marks the entry that is
 * this computer and writes the list as JSON. list_authorized_devices drives it: it takes the
 * credential context from the vault state, runs the guarded fetch, and sends failures through
 * device_list_failure, which ends the session when the device is revoked. The reader and writer
 * are separate functions, so the service's JSON is parsed in full before a byte of the answer is
 * written.
 */
#include "remote_unlock/authorized_devices.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_provisioning.h"
#include "storage/revoked_device.h"

namespace quillmar::json {

// The key table that read_authorized_device_list works from. last_seen_at and is_current are not
// marked required; the second is recomputed for the answer anyway.
template <>
struct Describe<AuthorizedDeviceSummary> {
  using T = AuthorizedDeviceSummary;
  static constexpr std::string_view name = "struct AuthorizedDeviceSummary";
  static constexpr auto fields = std::make_tuple(
      required("device_id", &T::device_id), required("device_name", &T::device_name),
      required("platform", &T::platform), required("device_model", &T::device_model),
      required("app_version", &T::app_version), required("last_public_ip", &T::last_public_ip),
      required("approximate_region", &T::approximate_region),
      field("last_seen_at", &T::last_seen_at), required("created_at", &T::created_at),
      field("is_current", &T::is_current));
};

}  // namespace quillmar::json

namespace quillmar {

Result<std::vector<AuthorizedDeviceSummary>> read_authorized_device_list(std::string_view body) {
  json::Reader reader(body);
  std::vector<AuthorizedDeviceSummary> devices;
  if (auto s = json::objects_only::ObjectList<AuthorizedDeviceSummary>::read(reader, devices); !s) {
    return Err{std::move(s).error()};
  }
  // Entries already read are dropped if the end of the input fails the check, so a caller gets the
  // whole list or an error.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return devices;
}

void write_authorized_device_list(std::string& out,
                                  const std::vector<AuthorizedDeviceSummary>& devices) {
  out += '[';
  bool first = true;
  for (const AuthorizedDeviceSummary& device : devices) {
    if (!first) out += ',';
    first = false;
    // The comma goes in front of a member, so only the first key of an object passes false.
    const auto text = [&out](std::string_view key, std::string_view value, bool leading_comma) {
      if (leading_comma) out += ',';
      json::write_key(out, key);
      json::write_string(out, value);
    };
    out += '{';
    text("device_id", device.device_id, false);
    text("device_name", device.device_name, true);
    text("platform", device.platform, true);
    text("device_model", device.device_model, true);
    text("app_version", device.app_version, true);
    text("last_public_ip", device.last_public_ip, true);
    text("approximate_region", device.approximate_region, true);
    out += ',';
    json::write_key(out, "last_seen_at");
    if (device.last_seen_at) {
      json::write_string(out, *device.last_seen_at);
    } else {
      out += "null";
    }
    text("created_at", device.created_at, true);
    out += ',';
    json::write_key(out, "is_current");
    json::write_bool(out, device.is_current);
    out += '}';
  }
  out += ']';
}

Result<std::vector<AuthorizedDeviceSummary>> fetch_authorized_devices(
    DeviceAuthorizationContext context) {
  auto body = signed_device_exchange(context, "devices", nlohmann::json::object());
  // The key is wiped straight after the exchange and before its result is looked at, so the error
  // return is covered too.
  context.credential.device_private_key.clear();
  if (!body) return Err{std::move(body).error()};
  auto devices = read_authorized_device_list(*body);
  // The reader's detailed error is replaced by one fixed code that callers can compare.
  if (!devices) return fail(std::string(kDeviceAuthorizationInvalid));
  return devices;
}

namespace {

// The blocking part; an exception out of it answers as an unreachable
// service instead of ending the worker.
Result<std::vector<AuthorizedDeviceSummary>> fetch_devices_guarded(
    DeviceAuthorizationContext context, bool& ended_abnormally) {
  try {
    return fetch_authorized_devices(std::move(context));
  } catch (const std::exception&) {
    // The flag lets the caller tell an exception from an ordinary error, and so answer at once
    // without going through device_list_failure.
    ended_abnormally = true;
    return fail(std::string(kDeviceAuthorizationUnavailable));
  }
}

// An error of the context or the exchange: a device the service no longer
// knows ends the session.
Err<std::string> device_list_failure(VaultState& state, std::string_view error) {
  // The raw error is first mapped to a check code; only the revoked code goes on to touch the
  // session.
  std::string checked = device_authorization_check_error(error);
  if (checked != kDeviceAuthorizationRevoked) return fail(std::move(checked));
  // If ending the session fails, that error is reported in place of the revocation.
  if (auto ended = invalidate_revoked_device_session(state); !ended) return Err{ended.error()};
  return fail(std::move(checked));
}

}  // namespace

Status list_authorized_devices(VaultState& state, std::string& answer) {
  auto context = unlocked_device_authorization_context(state);
  // Tested ahead of the general failure below, so a computer without a credential never reaches
  // the code that can end the session.
  if (!context && context.error() == kDeviceAuthorizationDeviceNotRegistered) {
    return fail(std::string(kDeviceAuthorizationApprovalRequired));
  }
  if (!context) return device_list_failure(state, context.error());
  // Copied now because the context is moved into the fetch on the next step but one.
  const std::string own_device_id = context->credential.device_id;
  bool ended_abnormally = false;
  auto devices = fetch_devices_guarded(std::move(*context), ended_abnormally);
  if (ended_abnormally) return fail(std::string(kDeviceAuthorizationUnavailable));
  if (!devices) return device_list_failure(state, devices.error());
  for (AuthorizedDeviceSummary& device : *devices) {
    // Overwrites whatever the service sent: with entries "a" and "b" and own id "b", only "b" ends
    // up true.
    device.is_current = device.device_id == own_device_id;
  }
  // Written last, so on failure `answer` is left as the caller passed it.
  write_authorized_device_list(answer, *devices);
  return {};
}

}  // namespace quillmar
