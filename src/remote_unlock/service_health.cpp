/*
 * Sends the health question and the name check to the remote-unlock service and turns each outcome
 * into a typed value or a short error text. Both build a RemoteServiceCall, let it reduce the
 * outcome to a RemoteAnswer, and pass the body to read_whole_service_value, which reads it by the
 * Describe tables below. The write_json methods append the results as JSON. No state is kept
 * between calls.
 */
#include "remote_unlock/service_health.h"

#include <utility>

#include "common/json/codec.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"

namespace quillmar::json {

// `server_url` is left out of the table on purpose of the reading: a body cannot set it, and
// remote_unlock_server_health fills it in afterwards. `server_storage_configured` uses field
// instead of required, so an answer without it still reads.
template <>
struct Describe<RemoteUnlockHealth> {
  using T = RemoteUnlockHealth;
  static constexpr std::string_view name = "struct RemoteUnlockHealthResponse";
  static constexpr auto fields = std::make_tuple(
      required("status", &T::status), required("service", &T::service),
      required("kms_provider", &T::kms_provider), required("kms_configured", &T::kms_configured),
      field("server_storage_configured", &T::server_storage_configured),
      required("remote_unlock", &T::remote_unlock));
};

template <>
struct Describe<RemoteVaultNameStatus> {
  using T = RemoteVaultNameStatus;
  static constexpr std::string_view name = "struct RemoteVaultNameStatus";
  static constexpr auto fields =
      std::make_tuple(required("available", &T::available), required("occupied", &T::occupied));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kNameCheckPath = "/v1/vaults/name/check";

// Reads one value and insists that the text ends there: `{"available":true,"occupied":false} x`
// passes read_struct and fails in finish. T{} matters for optional fields, since one missing from
// the text keeps its default.
template <class T>
Result<T> read_whole_service_value(std::string_view text) {
  json::Reader reader(text);
  T value{};
  if (auto s = json::read_struct(reader, value); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return value;
}

// Writes only the key and its value; the caller places the braces and the commas between members.
void write_health_text(std::string& out, std::string_view key, std::string_view value) {
  json::write_key(out, key);
  json::write_string(out, value);
}

void write_health_bool(std::string& out, std::string_view key, bool value) {
  json::write_key(out, key);
  json::write_bool(out, value);
}

}  // namespace

// Appends to `out` without clearing it, so the object can be written into a larger text.
void RemoteUnlockHealth::write_json(std::string& out) const {
  out += '{';
  write_health_text(out, "server_url", server_url);
  out += ',';
  write_health_text(out, "status", status);
  out += ',';
  write_health_text(out, "service", service);
  out += ',';
  write_health_text(out, "kms_provider", kms_provider);
  out += ',';
  write_health_bool(out, "kms_configured", kms_configured);
  out += ',';
  write_health_bool(out, "server_storage_configured", server_storage_configured);
  out += ',';
  write_health_text(out, "remote_unlock", remote_unlock);
  out += '}';
}

Result<RemoteVaultNameStatus> RemoteVaultNameStatus::from_json_text(std::string_view text) {
  return read_whole_service_value<RemoteVaultNameStatus>(text);
}

void RemoteVaultNameStatus::write_json(std::string& out) const {
  out += '{';
  write_health_bool(out, "available", available);
  out += ',';
  write_health_bool(out, "occupied", occupied);
  out += '}';
}

Result<RemoteUnlockHealth> read_remote_unlock_health(std::string_view text) {
  return read_whole_service_value<RemoteUnlockHealth>(text);
}

// Only a bad base address keeps its own error. It is checked before the HTTP client, so it is
// reported even where no client is available.
Result<RemoteUnlockHealth> remote_unlock_server_health() {
  auto base = normalize_remote_server_url(remote_unlock_service_base());
  if (!base) return Err{std::move(base).error()};
  if (!platform::http_client_available()) return fail(std::string(kRemoteUnlockUnavailable));
  RemoteServiceCall call(kRemoteHealthTimeout);
  const RemoteAnswer answer = call.answer(call.get(*base, kHealthPath));
  // A 2xx status alone is not enough: the head may arrive and the body break off, which leaves
  // `body` empty.
  if (!answer.success() || !answer.body) return fail(std::string(kRemoteUnlockUnavailable));
  auto health = read_remote_unlock_health(*answer.body);
  if (!health) return fail(std::string(kRemoteUnlockUnavailable));
  // The base is moved only now because the request above still needed it.
  health->server_url = std::move(*base);
  return health;
}

Result<RemoteVaultNameStatus> remote_vault_name_status(std::string_view account_id) {
  const std::string service_base = remote_unlock_service_base();
  // Only the check counts here: the normalised address is dropped and the request goes to `api`.
  // Running it first puts an address error ahead of a missing name.
  if (auto url = normalize_remote_server_url(service_base); !url) {
    return Err{std::move(url).error()};
  }
  // `name` is a view into the caller's text, so that text must outlive the call. "  home " is sent
  // as "home", and a name of white space alone is refused before any request.
  const std::string_view name = trim_white_space(account_id);
  if (name.empty()) return fail(std::string(kRemoteVaultNameRequired));
  auto api = remote_api_base_url(service_base);
  if (!api) return Err{std::move(api).error()};
  if (!platform::http_client_available()) {
    return fail(std::string(kRemoteVaultNameCheckUnavailable));
  }
  RemoteServiceCall call(kRemoteServiceTimeout);
  std::string body = "{";
  write_health_text(body, "account_id", name);
  body += '}';
  const RemoteAnswer answer = call.answer(call.post(*api, kNameCheckPath, std::move(body)));
  // Status 0 must be tested first, since success() is false for it too and it would read as a
  // rejection. So 0 gives unavailable, 503 gives rejected, and 200 with a broken or unreadable
  // body gives invalid.
  if (answer.status == 0) return fail(std::string(kRemoteVaultNameCheckUnavailable));
  if (!answer.success()) return fail(std::string(kRemoteVaultNameCheckRejected));
  if (!answer.body) return fail(std::string(kRemoteVaultNameCheckInvalid));
  auto status = RemoteVaultNameStatus::from_json_text(*answer.body);
  if (!status) return fail(std::string(kRemoteVaultNameCheckInvalid));
  return status;
}

}  // namespace quillmar
