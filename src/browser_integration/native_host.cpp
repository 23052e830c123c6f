#include "browser_integration/native_host.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "browser_integration/bridge_socket.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "common/secret.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quillmar {
namespace {

constexpr std::string_view kExtensionScheme = "chrome-extension://";
constexpr std::size_t kMinExtensionId = 16;
constexpr std::size_t kMaxExtensionId = 64;

// Requests and replies may carry a login's password: wiped once relayed.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(text) {}
  ~WipedOnExit() { wipe(text_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& text_;
};

// The envelope's compact JSON, signed with the token read for this request
// alone; the token copy is wiped as soon as the signature is made.
Result<std::string> signed_envelope(std::string_view origin, BrowserRequest request) {
  WipedOnExit request_payload(request.payload);
  BridgeEnvelope envelope;
  WipedOnExit envelope_payload(envelope.request.payload);
  envelope.origin = std::string(origin);
  envelope.bridge_nonce = make_bridge_nonce();
  {
    auto token = load_bridge_token();
    if (!token) return fail(std::move(token).error());
    auto mac = compute_bridge_mac(token->bytes(), origin, envelope.bridge_nonce, request);
    if (!mac) return fail("message_schema_invalid");
    envelope.bridge_mac = std::move(*mac);
  }
  envelope.request = std::move(request);
  auto json = envelope.write_json();
  if (!json) return fail("message_schema_invalid");
  return json;
}

}  // namespace

bool is_native_host_process(std::string_view argv0) {
  return std::filesystem::path(argv0).stem().native() == kNativeHostProgram;
}

std::optional<std::string_view> extension_id_of_origin(std::string_view origin) {
  if (origin.size() < kExtensionScheme.size() + 1 || !origin.starts_with(kExtensionScheme) ||
      !origin.ends_with('/')) {
    return std::nullopt;
  }
  const std::string_view id =
      origin.substr(kExtensionScheme.size(), origin.size() - kExtensionScheme.size() - 1);
  if (id.size() < kMinExtensionId || id.size() > kMaxExtensionId) return std::nullopt;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return id;
}

Status reply_extension_id_mismatch(std::string_view request_id) {
  BridgeResponse response;
  response.protocol_version = kBridgeProtocolVersion;
  response.request_id = std::string(request_id);
  response.ok = false;
  response.status = "extension_id_mismatch";
  auto json = response.write_json();
  if (!json) return fail("message_schema_invalid");
  return write_native_message(STDOUT_FILENO, *json);
}

Result<platform::UniqueFd> connect_or_launch_desktop() {
  if (auto socket = connect_bridge_socket()) return socket;

  const std::filesystem::path executable = platform::running_executable_path();
  if (executable.empty() || !executable.has_parent_path()) return fail("desktop_not_running");
  const std::filesystem::path dir = executable.parent_path();
  std::filesystem::path program;
  for (const std::string_view name : kDesktopProgramNames) {
    platform::FileStatus status;
    if (platform::file_status(dir / name, status) == 0 && status.regular) {
      program = dir / name;
      break;
    }
  }
  if (program.empty()) return fail("desktop_not_running");
  if (platform::start_detached_program(program) != 0) return fail("desktop_start_failed");

  // Started once; from here on only connections are tried.
  for (int attempt = 0; attempt < kDesktopStartTries; ++attempt) {
    // The standard sleep resumes after a signal for the time that remains.
    std::this_thread::sleep_for(kDesktopStartInterval);
    if (auto socket = connect_bridge_socket()) return socket;
  }
  return fail("desktop_not_running");
}

Status run_native_host(int argc, const char* const* argv) {
  // A closed standard stream's number must not go to the bridge socket, or
  // the reply meant for the browser would go back to the application.
  if (platform::hold_closed_standard_streams() != 0) return fail("bridge_disconnected");

  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return fail("extension_origin_missing");
  const std::string_view origin = argv[1];
  const auto extension_id = extension_id_of_origin(origin);
  if (!extension_id) return fail("extension_origin_invalid");

  auto body = read_native_message(STDIN_FILENO, kNativeHostWait);
  if (!body) return fail(std::move(body).error());
  WipedOnExit body_wipe(*body);
  auto request = BrowserRequest::from_json_bytes(*body);
  if (!request) return fail("message_schema_invalid");
  WipedOnExit request_payload(request->payload);
  if (request->extension_id != *extension_id) {
    // The application never sees a request whose sender and id disagree.
    return reply_extension_id_mismatch(request->request_id);
  }

  auto envelope = signed_envelope(origin, std::move(*request));
  if (!envelope) return fail(std::move(envelope).error());
  WipedOnExit envelope_wipe(*envelope);

  auto socket = connect_or_launch_desktop();
  if (!socket) return fail(std::move(socket).error());
  if (auto sent = write_bridge_frame(socket->get(), *envelope); !sent) return sent;
  auto reply = read_bridge_frame(socket->get(), kNativeHostWait);
  if (!reply) return fail(std::move(reply).error());
  WipedOnExit reply_wipe(*reply);
  // Relayed exactly as received: the host neither decodes nor checks it. The
  // socket closes on return, after the reply has been written.
  return write_native_message(STDOUT_FILENO, *reply);
}

}  // namespace quillmar
