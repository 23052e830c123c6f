// How this device talks to the remote-unlock service: where it is, the
// per-call client with its one time limit, the endpoint paths and the strict
// reading of answers. Every request of remote unlock is sent from here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "platform/http_client.h"

namespace quillmar {

// Time limits of one call (each request of it; a successful answer's body
// may get its own, counted from its start).
inline constexpr std::chrono::milliseconds kRemoteHealthTimeout{8000};
inline constexpr std::chrono::milliseconds kRemoteUnlockTimeout{15000};
inline constexpr std::chrono::milliseconds kRemoteServiceTimeout{30000};

// The built-in service base (an https URL whose path is "/api"), a setting of
// the build. Builds with test hooks take a loopback stand-in from the
// environment variable QUILLMAR_REMOTE_UNLOCK_ENDPOINT or a test override
// (server_sync's set_remote_unlock_api_base_for_testing); release builds
// ignore both.
std::string remote_unlock_service_base();

// "/v1/device-authorization/vaults/{account}/{vault}" with both ids
// percent-encoded as path segments (unreserved ids, UUIDs among them, come
// out unchanged; an id of "." or ".." has its dots encoded), so that no id
// can point a signed request elsewhere.
std::string device_vault_path(std::string_view account_id, std::string_view vault_id);
// One id as such a path segment (request ids among them).
std::string encoded_vault_path_segment(std::string_view id);

// A request's outcome as the status tables read it.
struct RemoteAnswer {
  // 0: no answer at all (no connection, TLS failure, no head in time).
  long status = 0;
  // None when the body did not arrive whole (broke off, too late, too large).
  // Zeroed when dropped: answers carry key shares and tokens.
  std::optional<std::string> body;

  RemoteAnswer() = default;
  RemoteAnswer(RemoteAnswer&&) = default;
  RemoteAnswer& operator=(RemoteAnswer&&) = default;
  ~RemoteAnswer();

  bool success() const { return status >= 200 && status <= 299; }
  // The service's own error body ({"error": "device_not_found"} or
  // "device_revoked") saying it does not know this device or no longer
  // trusts it. A bare status or a proxy's page says nothing of the device.
  bool names_device_unknown() const;
  // The service's own error body saying the authenticator code was wrong.
  bool names_code_wrong() const;
  // The `error` of a failed answer's body when it is the service's error
  // object; empty for a success, a bare status or a proxy's page.
  std::string service_error() const;
};

// One call's HTTP client: the call's time limit for every request, no user
// agent, no Accept or Expect header, nothing retried. Bodies go as compact
// JSON with Content-Type "application/json" and are zeroed once sent.
class RemoteServiceCall {
 public:
  explicit RemoteServiceCall(std::chrono::milliseconds timeout,
                             std::optional<std::chrono::milliseconds> body_timeout = std::nullopt);

  // POST `api_base` + `path` with `json_body` and the extra headers.
  Result<platform::HttpResponse, platform::HttpFailure> post(
      std::string_view api_base, std::string_view path, std::string json_body,
      std::vector<std::pair<std::string, SecretString>> secret_headers = {});
  // GET `api_base` + `path`.
  Result<platform::HttpResponse, platform::HttpFailure> get(
      std::string_view api_base, std::string_view path,
      std::vector<std::pair<std::string, SecretString>> secret_headers = {});

  // The status of the last request's answer head, 0 when none came: a
  // failure after the head is judged by its status.
  long head_status() const { return head_status_; }
  // The last request's result read for a status table.
  RemoteAnswer answer(Result<platform::HttpResponse, platform::HttpFailure> sent) const;

 private:
  Result<platform::HttpResponse, platform::HttpFailure> send(platform::HttpRequest request);

  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::milliseconds> body_timeout_;
  long head_status_ = 0;
};

#ifdef QUILLMAR_TEST_HOOKS
// Shortens every time limit of the calls made from now on to at most `cap`,
// so that a held answer ends a test quickly.
void set_remote_service_timeout_cap_for_testing(std::chrono::milliseconds cap);
void clear_remote_service_timeout_cap_for_testing();
#endif

}  // namespace quillmar
