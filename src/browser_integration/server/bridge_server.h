// The application's end of the browser bridge: the listener on the bridge
// socket, connections read side by side and handled one at a time, the
// checks on each signed request, the handler call and exactly one reply
// frame per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "browser_integration/server/bridge_services.h"
#include "common/result.h"
#include "platform/local_socket.h"

namespace quillmar {

struct BridgeEnvelope;

// A peer gets this long for its whole request frame, counted across every
// read, so one that sends nothing or trickles bytes cannot hold its thread
// for long; the host sends its frame at once after connecting.
inline constexpr std::chrono::milliseconds kBridgeFrameDeadline{5000};
// Connections read side by side at most: each waits its frame on a thread of
// its own, so stalled peers do not hold a real request back.
inline constexpr std::size_t kBridgeServingLimit = 16;
// How long the reply's send may block on a peer that does not read.
inline constexpr std::chrono::milliseconds kBridgeSendTimeout{5000};
// The pause after a failed listener set-up or accept.
inline constexpr std::chrono::milliseconds kBridgeRetryPause{1000};

using BridgeHandler =
    std::function<Result<BridgeAnswer>(BridgeServices& services, const BrowserRequest& request)>;

struct BridgeServerOptions {
  // Empty: handle_browser_request.
  BridgeHandler handler;
  // Peers of any other user are closed unread. None: this process's
  // effective user.
  std::optional<uid_t> expected_uid;
  std::chrono::milliseconds frame_deadline = kBridgeFrameDeadline;
  std::chrono::milliseconds send_timeout = kBridgeSendTimeout;
  std::chrono::milliseconds retry_pause = kBridgeRetryPause;
  // Empty: bridge_socket_path().
  std::filesystem::path socket_path;
  // Runs one connection's serving while the services' objects are alive and
  // gives true; gives false without running it once they are gone (the
  // application has ended), and the connection is then closed unanswered.
  // Empty: always serves.
  std::function<bool(const std::function<void()>& serve)> hold_services;
  // Asked between connections and set-up attempts; false ends the serving.
  // Empty: serve for the rest of the process. Tests end their servers so.
  std::function<bool()> keep_serving;
  // A descriptor that becomes readable when the serving is to end: the wait
  // for a connection or a set-up attempt watches it beside the listener, and
  // ends at once. -1: none, and only `keep_serving` ends it.
  int stop_fd = -1;
};

// One set-up attempt: the socket's folder created and narrowed to 0700, a
// stale socket file replaced, a live one (another process serving) or any
// other object at the path left alone and the attempt failed, then bind,
// listen and mode 0600. The error text is a diagnostic only.
Result<platform::UniqueFd> open_bridge_listener(const std::filesystem::path& socket_path);

// Checks 1 to 13 on a decoded envelope, in order, with one reading of the
// clock (`now`); the status of the first failure. Claims the request's nonce
// and rate slot when it gets that far.
Status check_bridge_envelope(BridgeServices& services, const BridgeEnvelope& envelope,
                             std::int64_t now);

// Serves one accepted connection and closes it: the peer check (another
// user's peer is closed with nothing read, answered or recorded), the
// request frame within the deadline, the envelope, the checks, the handler,
// the events and exactly one reply.
// `one_at_a_time`, when given, is held from the frame's decoding to the
// reply, so connections read side by side are handled one after the other.
void serve_bridge_connection(BridgeServices& services, const BridgeServerOptions& options,
                             platform::UniqueFd connection, std::mutex* one_at_a_time = nullptr);

// Sets the listener up (again every pause until it succeeds), then accepts
// connections and serves each on a thread of its own (at most
// kBridgeServingLimit at once), handling their requests one at a time.
// Returns only when `keep_serving` says so, once every connection is done.
void run_bridge_server(BridgeServices& services, const BridgeServerOptions& options);

// The application's bridge: never returns.
[[noreturn]] void serve_browser_bridge(BridgeServices& services);
[[noreturn]] void serve_browser_bridge(BridgeServices& services,
                                       const BridgeServerOptions& options);

}  // namespace quillmar
