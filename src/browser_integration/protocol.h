// What crosses the browser bridge: native-messaging frames on the host's
// standard streams and on the bridge socket, the extension's request, the
// host's signed envelope and the application's reply. Host and application
// run this same code, so they sign the same bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillmar {

// 256 KiB in both directions on both channels; the browser takes up to 1 MB.
inline constexpr std::size_t kMaxBridgeFrame = 262144;
inline constexpr std::uint32_t kBridgeProtocolVersion = 1;

enum class BrowserKind { kChrome, kEdge };
std::string_view browser_kind_name(BrowserKind kind);

struct BrowserRequest {
  std::uint32_t protocol_version = 0;
  std::string message_type;
  std::string request_id;
  std::string extension_id;
  BrowserKind browser = BrowserKind::kChrome;
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::string normalized_url;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string nonce;
  // Any JSON value; null when the key was absent. Held as canonical compact
  // text (object keys in byte order, a repeated key's last value) so the
  // header needs no tree type.
  std::string payload = "null";

  // Strict: exactly the twelve keys (or the array form), nesting below 128
  // levels counting the request as the first. Error texts are diagnostics;
  // callers answer "message_schema_invalid".
  static Result<BrowserRequest> from_json_bytes(std::string_view bytes);
  // Compact, keys in declared order, all twelve.
  Result<std::string> write_json() const;
};

struct BridgeEnvelope {
  std::string origin;
  BrowserRequest request;
  std::string bridge_nonce;
  std::string bridge_mac;

  // Lenient: unknown keys skipped; the request inside read strictly.
  static Result<BridgeEnvelope> from_json_bytes(std::string_view bytes);
  Result<std::string> write_json() const;
};

struct BridgeResponse {
  std::uint32_t protocol_version = kBridgeProtocolVersion;
  std::string request_id;
  bool ok = false;
  std::string status;
  // Canonical compact JSON text; the key is left out when absent.
  std::optional<std::string> payload;

  Result<std::string> write_json() const;
};

// How long a frame read may wait; none waits for ever.
using FrameWait = std::optional<std::chrono::milliseconds>;

// One frame from a stream socket or pipe. The length is checked before
// anything is allocated: "message_size_invalid" (body not read),
// "bridge_disconnected" on end of stream, a read error or an expired wait.
Result<std::string> read_bridge_frame(int fd, FrameWait wait = std::nullopt);
// Socket writes use MSG_NOSIGNAL: "message_size_invalid" (nothing written),
// "bridge_write_failed".
Status write_bridge_frame(int fd, std::string_view body);
// Standard input and output: plain reads and writes on the descriptor (the
// host ignores SIGPIPE), same errors.
Result<std::string> read_native_message(int fd, FrameWait wait = std::nullopt);
Status write_native_message(int fd, std::string_view body);

// 24 random bytes, URL-safe Base64 without padding: always 32 characters.
std::string make_bridge_nonce();

// BLAKE3 keyed with the token over origin, 0x00, nonce text, 0x00 and the
// request's canonical JSON; 64 lowercase hex characters, or
// "message_schema_invalid".
Result<std::string> compute_bridge_mac(const std::array<unsigned char, 32>& token,
                                       std::string_view origin, std::string_view bridge_nonce,
                                       const BrowserRequest& request);

}  // namespace quillmar
