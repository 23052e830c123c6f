/*
 * Sends JSON POST and GET requests to the remote services and turns the outcome into a
 * RemoteAnswer. A RemoteServiceCall takes its time limits when built; post and get fill a request,
 * and send adds the limits and a place for the head status. Because answer falls back on that
 * status, it must be called on the same object, after the request.
 */
#include "remote_unlock/service_frame.h"

#include <algorithm>
#include <atomic>

#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_requests.h"

namespace quillmar {
namespace {

#ifdef QUILLMAR_TEST_HOOKS
// Milliseconds; 0: no cap.
std::atomic<long long> g_remote_timeout_cap_ms{0};
#endif

// With a cap of 50, a limit of 8000 ms becomes 50 and one of 20 stays 20.
std::chrono::milliseconds capped_remote_timeout(std::chrono::milliseconds limit) {
#ifdef QUILLMAR_TEST_HOOKS
  if (const long long cap = g_remote_timeout_cap_ms.load(); cap > 0) {
    return std::min(limit, std::chrono::milliseconds{cap});
  }
#endif
  return limit;
}

}  // namespace

// A segment of dots alone would still be a dot segment, which a server or a
// proxy on the way resolves: its dots are encoded too.
std::string encoded_vault_path_segment(std::string_view id) {
  std::string segment = percent_encode_path_segment(id);
  if (segment == "." || segment == "..") {
    std::string encoded;
    // Adds one "%2E" per dot, so ".." becomes "%2E%2E".
    for (std::size_t i = 0; i < segment.size(); ++i) encoded += "%2E";
    return encoded;
  }
  return segment;
}

// Views taken into the body must not outlive the answer, as its text is wiped here.
RemoteAnswer::~RemoteAnswer() {
  if (body) wipe(*body);
}

// Empty text covers both a success and a failure without a body, so it does not prove that the
// call succeeded.
std::string RemoteAnswer::service_error() const {
  if (success() || !body) return {};
  return service_error_of(*body);
}

bool RemoteAnswer::names_device_unknown() const {
  const std::string error = service_error();
  return error == "device_not_found" || error == "device_revoked";
}

bool RemoteAnswer::names_code_wrong() const { return service_error() == kServiceCodeRefused; }

std::string remote_unlock_service_base() { return remote_unlock_api_base(); }

std::string device_vault_path(std::string_view account_id, std::string_view vault_id) {
  // Each id is encoded on its own, which keeps the slash between them a real separator.
  return "/v1/device-authorization/vaults/" + encoded_vault_path_segment(account_id) + "/" +
         encoded_vault_path_segment(vault_id);
}

RemoteServiceCall::RemoteServiceCall(std::chrono::milliseconds timeout,
                                     std::optional<std::chrono::milliseconds> body_timeout)
    : timeout_(capped_remote_timeout(timeout)) {
  if (body_timeout) body_timeout_ = capped_remote_timeout(*body_timeout);
}

Result<platform::HttpResponse, platform::HttpFailure> RemoteServiceCall::post(
    std::string_view api_base, std::string_view path, std::string json_body,
    std::vector<std::pair<std::string, SecretString>> secret_headers) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = std::string(api_base) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.sensitive_headers = std::move(secret_headers);
  request.body = std::move(json_body);
  // Moving a short string can leave its characters in the old buffer, so the source is wiped as
  // well.
  wipe(json_body);
  return send(std::move(request));
}

Result<platform::HttpResponse, platform::HttpFailure> RemoteServiceCall::get(
    std::string_view api_base, std::string_view path,
    std::vector<std::pair<std::string, SecretString>> secret_headers) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = std::string(api_base) + std::string(path);
  request.sensitive_headers = std::move(secret_headers);
  return send(std::move(request));
}

Result<platform::HttpResponse, platform::HttpFailure> RemoteServiceCall::send(
    platform::HttpRequest request) {
  request.timeout = timeout_;
  request.body_timeout = body_timeout_;
  // Points into this object, which must therefore stay alive until http_send returns.
  request.head_status = &head_status_;
  auto sent = platform::http_send(request);
  // Bodies carry codes, signatures and tokens.
  wipe(request.body);
  return sent;
}

RemoteAnswer RemoteServiceCall::answer(
    Result<platform::HttpResponse, platform::HttpFailure> sent) const {
  RemoteAnswer out;
  if (sent) {
    out.status = sent->status;
    out.body = std::move(sent->body);
    wipe(sent->body);
    return out;
  }
  // A head came and then its body failed: the status still speaks.
  out.status = head_status_;
  // No body is set on this path, so service_error is empty and the names_ checks are false, even
  // for a 401.
  return out;
}

#ifdef QUILLMAR_TEST_HOOKS
void set_remote_service_timeout_cap_for_testing(std::chrono::milliseconds cap) {
  // The cap is read when a RemoteServiceCall is built, so calls that already exist keep their
  // limits.
  g_remote_timeout_cap_ms = cap.count();
}

void clear_remote_service_timeout_cap_for_testing() { g_remote_timeout_cap_ms = 0; }
#endif

}  // namespace quillmar
