// Shared by the bridge server's tests: frames, signed envelopes, replies,
// a handler that records its calls, raw socket clients and a server loop on
// a thread that the test can end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser_integration/protocol.h"
#include "browser_integration/server/bridge_server.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/value.h"
#include "platform/local_socket.h"

namespace quillmar::bridge_test {

using platform::UniqueFd;

inline std::string length_bytes(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
inline std::string framed(std::string_view body) {
  return length_bytes(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The reply's body, or nothing when the bytes are not one whole frame.
inline std::optional<std::string> unframed(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t n = static_cast<unsigned char>(bytes[0]) |
                          (static_cast<unsigned char>(bytes[1]) << 8) |
                          (static_cast<unsigned char>(bytes[2]) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
  if (bytes.size() != 4 + static_cast<std::size_t>(n)) return std::nullopt;
  return bytes.substr(4);
}

inline std::string early_refusal_body(std::string_view status) {
  return R"({"protocol_version":1,"request_id":"","ok":false,"status":")" + std::string(status) +
         "\"}";
}

// One reply as the test reads it.
struct Reply {
  bool parsed = false;
  std::string request_id;
  bool ok = false;
  std::string status;
  std::optional<std::string> payload;  // compact text
};
inline Reply parse_reply(const std::string& bytes) {
  Reply reply;
  auto body = unframed(bytes);
  if (!body) return reply;
  auto tree = nlohmann::json::parse(*body, nullptr, false);
  if (!tree.is_object()) return reply;
  reply.parsed = true;
  reply.request_id = tree.value("request_id", "");
  reply.ok = tree.value("ok", false);
  reply.status = tree.value("status", "");
  if (tree.contains("payload")) reply.payload = tree["payload"].dump();
  return reply;
}

inline constexpr std::string_view kRegisteredId = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr std::string_view kEdgeId = "ponmlkjihgfedcbaponmlkjihgfedcba";

inline std::string origin_of(std::string_view id) {
  return "chrome-extension://" + std::string(id) + "/";
}

inline BrowserRequest request_at(std::int64_t now, std::string_view id = kRegisteredId) {
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = "status";
  request.request_id = "req-1";
  request.extension_id = std::string(id);
  request.browser = BrowserKind::kChrome;
  request.tab_id = 7;
  request.frame_id = 0;
  request.normalized_url = "https://example.com/login";
  request.issued_at = now;
  request.expires_at = now + 20;
  request.nonce = make_bridge_nonce();  // 32 characters, fresh each time
  return request;
}

// The envelope the host would send, signed with `token`.
inline BridgeEnvelope signed_envelope(const std::array<unsigned char, 32>& token,
                                      const BrowserRequest& request,
                                      std::optional<std::string> origin = std::nullopt) {
  BridgeEnvelope envelope;
  envelope.origin = origin ? *origin : origin_of(request.extension_id);
  envelope.request = request;
  envelope.bridge_nonce = make_bridge_nonce();
  envelope.bridge_mac =
      compute_bridge_mac(token, envelope.origin, envelope.bridge_nonce, request).value();
  return envelope;
}

inline std::string envelope_frame(const BridgeEnvelope& envelope) {
  return framed(envelope.write_json().value());
}

// A handler that answers what it is told and remembers what reached it.
class RecordingHandler {
 public:
  RecordingHandler() = default;
  void answer_with(std::string status, json::Value payload) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    payload_ = std::move(payload);
    error_.reset();
  }
  void fail_with(std::string code) {
    std::lock_guard lock(mutex_);
    error_ = std::move(code);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  BridgeHandler handler() {
    return [this](BridgeServices&, const BrowserRequest& request) -> Result<BridgeAnswer> {
      std::lock_guard lock(mutex_);
      seen_.push_back(request.request_id);
      if (error_) return fail(*error_);
      return BridgeAnswer{status_, payload_};
    };
  }

 private:
  mutable std::mutex mutex_;
  std::string status_ = "vault_unlocked";
  json::Value payload_ = json::Value::object({{"state", "unlocked"}});
  std::optional<std::string> error_;
  std::vector<std::string> seen_;
};

// Writes all of `bytes`, ignoring a peer that stopped reading.
inline void send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
// Everything until the peer closes (or 30 s pass without a byte).
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return out;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A client on the bridge socket at `path`: sends `bytes`, gives the reply.
inline std::string exchange_at(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd client;
  if (platform::connect_unix_socket(path, client) != 0) return {};
  send_all(client.get(), bytes);
  return read_to_end(client.get());
}

// run_bridge_server on a thread; ends it on destruction (a last connection
// wakes the accept).
class ServerThread {
 public:
  ServerThread(BridgeServices& services, BridgeServerOptions options) : path_(options.socket_path) {
    options.keep_serving = [this] { return running_.load(); };
    thread_ = std::thread(
        [&services, options = std::move(options)] { run_bridge_server(services, options); });
  }
  ~ServerThread() {
    running_ = false;
    // Wakes an accept or ends a set-up pause; a server still setting up
    // stops at its next look.
    UniqueFd wake;
    (void)platform::connect_unix_socket(path_, wake);
    wake.reset();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Waits until a connection to the socket succeeds (up to 20 s).
  bool wait_until_listening() const {
    for (int i = 0; i < 2000; ++i) {
      UniqueFd probe;
      if (platform::connect_unix_socket(path_, probe) == 0) {
        // Closes at once: the server answers the empty connection and goes on.
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace quillmar::bridge_test
