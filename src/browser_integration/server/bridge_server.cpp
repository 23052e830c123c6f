#include "browser_integration/server/bridge_server.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "browser_integration/bridge_socket.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/native_host.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/manifest.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/server/request_handling.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/value.h"
#include "common/json/written_size.h"
#include "common/secret.h"
#include "platform/files.h"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

// The kinds the server lets through to the handlers, matched exactly.
constexpr std::string_view kBridgeServerKinds[] = {
    "status",       "show_desktop",   "copy_field",      "request_fill",    "match_summaries",
    "propose_save", "propose_update", "confirm_capture", "dismiss_capture", "generate_password"};

constexpr std::size_t kBridgeServerMaxField = 4096;
constexpr std::int64_t kBridgeServerMaxLead = 30;
constexpr std::int64_t kBridgeServerMaxLifetime = 30;
constexpr std::size_t kBridgeServerMinNonce = 24;
constexpr std::size_t kBridgeServerMaxNonce = 128;

bool bridge_server_known_kind(std::string_view kind) {
  for (std::string_view known : kBridgeServerKinds) {
    if (kind == known) return true;
  }
  return false;
}

// 1 to 4096 bytes without a control character: U+0000-U+001F, U+007F, and
// U+0080-U+009F (C2 80 to C2 9F; the reader gave valid UTF-8, so C2 is
// always a lead byte).
bool bridge_server_field_ok(std::string_view text) {
  if (text.empty() || text.size() > kBridgeServerMaxField) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// The window with the requester's own 64-bit times. Every difference is
// taken only where its sign is known and in unsigned arithmetic, where it is
// exact: no value of the request can overflow it.
bool bridge_server_time_ok(std::int64_t issued_at, std::int64_t expires_at, std::int64_t now) {
  auto gap = [](std::int64_t high, std::int64_t low) {
    return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  };
  if (issued_at > now && gap(issued_at, now) > kBridgeServerMaxLead) return false;
  if (expires_at < now) return false;
  if (expires_at <= issued_at) return false;
  return gap(expires_at, issued_at) <= static_cast<std::uint64_t>(kBridgeServerMaxLifetime);
}

// The default id, the configured Chrome id, the configured Edge id, each
// when valid and not listed yet; read afresh for every request.
bool bridge_server_allowed(const BrowserPaths& paths, std::string_view id) {
  const RegistrationConfig config = load_registration_config(paths);
  std::vector<std::string> allowed = allowed_extension_ids(config.chrome_extension_id);
  if (is_valid_extension_id(config.edge_extension_id)) allowed.push_back(config.edge_extension_id);
  for (const std::string& candidate : allowed) {
    if (candidate == id) return true;
  }
  return false;
}

// Equal length, then every byte compared whatever the earlier ones gave.
bool bridge_server_mac_matches(std::string_view computed, std::string_view received) {
  if (computed.size() != received.size()) return false;
  return sodium_memcmp(computed.data(), received.data(), computed.size()) == 0;
}

// A reply that cannot be written is not sent; a failed send (the host has
// gone, or stopped reading past the send time-out) is ignored.
void bridge_server_send(int fd, const Result<std::string>& reply) {
  if (reply) (void)write_bridge_frame(fd, *reply);
}

Result<std::string> bridge_server_refusal(std::string_view request_id, std::string_view status) {
  BridgeResponse response;
  response.request_id = std::string(request_id);
  response.status = std::string(status);
  return response.write_json();
}

// No request could be decoded: empty request_id, no event.
void bridge_server_refuse_early(int fd, std::string_view status) {
  bridge_server_send(fd, bridge_server_refusal("", status));
}

void bridge_server_refuse(BridgeServices& services, int fd, const BrowserRequest& request,
                          std::string_view status) {
  record_security_event(*services.bridge, request, false, status);
  auto reply = bridge_server_refusal(request.request_id, status);
  if (!reply) reply = bridge_server_refusal("", "response_encode_failed");
  bridge_server_send(fd, reply);
}

// The handler's answer is encoded before anything is recorded: an answer
// that cannot be written, or would not fit one frame, is logged and
// answered as the failure it is, and the last connection stays as it was.
void bridge_server_answer(BridgeServices& services, int fd, const BrowserRequest& request,
                          BridgeAnswer& answer) {
  BridgeResponse response;
  response.request_id = request.request_id;
  response.ok = true;
  response.status = answer.status;
  response.payload.emplace();
  // Given its whole room first: a fill's payload holds the password.
  response.payload->reserve(json::written_size(answer.payload));
  json::write_value(*response.payload, answer.payload);
  wipe(answer.payload);
  auto reply = response.write_json();
  wipe(*response.payload);
  if (!reply) {
    record_security_event(*services.bridge, request, false, "response_encode_failed");
    bridge_server_refuse_early(fd, "response_encode_failed");
    return;
  }
  if (reply->size() > kMaxBridgeFrame) {
    wipe(*reply);
    bridge_server_refuse(services, fd, request, "message_size_invalid");
    return;
  }
  record_security_event(*services.bridge, request, true, answer.status);
  record_last_connection(*services.bridge);
  bridge_server_send(fd, reply);
  // A fill's answer carries the secret.
  wipe(*reply);
}

// The signature the envelope should carry; the token's copy is wiped when
// it goes out of scope here.
Result<std::string> bridge_server_sign(const BridgeEnvelope& envelope) {
  auto token = load_bridge_token();
  if (!token) return fail(token.error());
  return compute_bridge_mac(token->bytes(), envelope.origin, envelope.bridge_nonce,
                            envelope.request);
}

void bridge_server_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Status bridge_server_chmod(const fs::path& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return fail(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

Result<platform::UniqueFd> open_bridge_listener(const fs::path& socket_path) {
  const fs::path folder = socket_path.parent_path();
  if (socket_path.empty() || folder.empty()) return fail("socket path has no folder");
  if (const int e = platform::create_private_directories(folder); e != 0) {
    return fail("create folder: " + std::error_code(e, std::generic_category()).message());
  }
  if (auto narrowed = bridge_server_chmod(folder, 0700); !narrowed) return fail(narrowed.error());
  // The address must fit before anything at the path is judged: a probe
  // that cannot even be addressed says nothing about staleness.
  if (!platform::fits_socket_address(socket_path)) return fail("socket path too long");

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("another kind of file is at the socket path");
    platform::UniqueFd probe;
    if (platform::connect_unix_socket(socket_path, probe) == 0) {
      return fail("another process serves the socket");
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail("remove stale socket: " +
                  std::error_code(errno, std::generic_category()).message());
    }
  }

  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.native().data(), socket_path.native().size());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind: " + std::error_code(errno, std::generic_category()).message());
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) return fail("listen");
  // A failure leaves the bound file; the next attempt finds it stale.
  if (auto narrowed = bridge_server_chmod(socket_path, 0600); !narrowed) {
    return fail(narrowed.error());
  }
  return listener;
}

Status check_bridge_envelope(BridgeServices& services, const BridgeEnvelope& envelope,
                             std::int64_t now) {
  const BrowserRequest& request = envelope.request;
  if (request.protocol_version != kBridgeProtocolVersion) {
    return fail("protocol_version_unsupported");
  }
  if (!bridge_server_known_kind(request.message_type)) return fail("message_type_unknown");
  for (const std::string* field :
       {&request.request_id, &request.extension_id, &request.normalized_url, &request.nonce}) {
    if (!bridge_server_field_ok(*field)) return fail("field_invalid");
  }
  if (request.tab_id < 0 || request.frame_id < 0) return fail("context_invalid");
  if (!bridge_server_time_ok(request.issued_at, request.expires_at, now)) {
    return fail("request_expired");
  }
  if (request.nonce.size() < kBridgeServerMinNonce ||
      request.nonce.size() > kBridgeServerMaxNonce) {
    return fail("nonce_invalid");
  }
  const auto origin_id = extension_id_of_origin(envelope.origin);
  if (!origin_id) return fail("extension_origin_invalid");
  if (*origin_id != request.extension_id) return fail("extension_id_mismatch");
  if (!bridge_server_allowed(services.paths, request.extension_id)) {
    return fail("extension_not_allowed");
  }
  auto mac = bridge_server_sign(envelope);
  if (!mac) return fail(mac.error());
  if (!bridge_server_mac_matches(*mac, envelope.bridge_mac)) {
    return fail("bridge_authentication_failed");
  }
  if (auto claimed = claim_request_nonce(*services.bridge, request.extension_id, request.nonce,
                                         request.expires_at, now);
      !claimed) {
    return claimed;
  }
  return claim_rate_slot(*services.bridge, request.extension_id, request.tab_id,
                         request.normalized_url, now);
}

void serve_bridge_connection(BridgeServices& services, const BridgeServerOptions& options,
                             platform::UniqueFd connection, std::mutex* one_at_a_time) {
  const int fd = connection.get();
  // Another user's peer learns nothing: closed before a byte is read.
  uid_t peer = 0;
  const uid_t expected = options.expected_uid.value_or(::geteuid());
  if (platform::socket_peer_uid(fd, peer) != 0 || peer != expected) return;

  const auto send_wait =
      std::chrono::duration_cast<std::chrono::microseconds>(options.send_timeout);
  timeval send_timeout{};
  send_timeout.tv_sec = static_cast<time_t>(send_wait.count() / 1000000);
  send_timeout.tv_usec = static_cast<suseconds_t>(send_wait.count() % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  auto body = read_bridge_frame(fd, options.frame_deadline);
  if (!body) return bridge_server_refuse_early(fd, body.error());
  // Peers are read side by side; from the envelope on, requests are checked,
  // handled and answered one at a time as before.
  std::unique_lock<std::mutex> turn;
  if (one_at_a_time != nullptr) turn = std::unique_lock<std::mutex>(*one_at_a_time);
  auto envelope = BridgeEnvelope::from_json_bytes(*body);
  // A capture proposal's payload holds a password.
  wipe(*body);
  if (!envelope) return bridge_server_refuse_early(fd, "message_schema_invalid");

  const std::int64_t now = bridge_now_seconds(services);
  if (auto checked = check_bridge_envelope(services, *envelope, now); !checked) {
    bridge_server_refuse(services, fd, envelope->request, checked.error());
  } else {
    const BridgeHandler& handler = options.handler;
    auto answer = handler ? handler(services, envelope->request)
                          : handle_browser_request(services, envelope->request);
    if (!answer) {
      bridge_server_refuse(services, fd, envelope->request, answer.error());
    } else {
      bridge_server_answer(services, fd, envelope->request, *answer);
    }
  }
  wipe(envelope->request.payload);
}

namespace {

// The connections being served, each on its own thread, at most
// kBridgeServingLimit at once: a peer that stalls holds only its own thread
// until its frame deadline. Every thread is joined before the loop returns.
class BridgeConnectionThreads {
 public:
  ~BridgeConnectionThreads() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
    for (Worker& worker : workers_) worker.thread.join();
  }

  // Waits for a free place, then runs `serve` on a new thread; where no
  // thread can be started, on this one.
  void start(const std::function<void()>& serve) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ < kBridgeServingLimit; });
    reap_locked();
    auto done = std::make_shared<bool>(false);
    try {
      std::thread thread([this, done, serve] {
        serve();
        std::lock_guard finished(mutex_);
        *done = true;
        --running_;
        changed_.notify_all();
      });
      ++running_;
      workers_.push_back(Worker{std::move(thread), done});
      return;
    } catch (const std::system_error&) {
    }
    lock.unlock();
    serve();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;
  };

  // Threads that have finished are joined; they hold nothing any more.
  void reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  std::list<Worker> workers_;
};

}  // namespace

namespace {

// Waits until `fd` can be read (-1: none) or `stop_fd` can (-1: none), or
// `pause` has passed (negative: without end); true when the stop came.
bool bridge_server_wait(int fd, int stop_fd, std::chrono::milliseconds pause) {
  if (stop_fd < 0) {
    if (fd < 0) bridge_server_pause(pause);
    return false;
  }
  pollfd watched[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  const int timeout = pause.count() < 0 ? -1 : static_cast<int>(pause.count());
  int ready;
  do {
    ready = ::poll(watched, count, timeout);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void run_bridge_server(BridgeServices& services, const BridgeServerOptions& options) {
  auto go_on = [&] {
    if (options.keep_serving && !options.keep_serving()) return false;
    return options.stop_fd < 0 ||
           !bridge_server_wait(-1, options.stop_fd, std::chrono::milliseconds(0));
  };
  const auto pause = [&] { (void)bridge_server_wait(-1, options.stop_fd, options.retry_pause); };
  const fs::path path = options.socket_path.empty() ? bridge_socket_path() : options.socket_path;
  platform::UniqueFd listener;
  while (!listener.valid()) {
    if (!go_on()) return;
    if (auto opened = open_bridge_listener(path)) {
      listener = std::move(*opened);
    } else {
      pause();
    }
  }
  std::mutex one_at_a_time;
  BridgeConnectionThreads threads;
  while (go_on()) {
    // Until a peer connects or the serving is to end.
    if (options.stop_fd >= 0 &&
        bridge_server_wait(listener.get(), options.stop_fd, std::chrono::milliseconds(-1))) {
      break;
    }
    sockaddr_un peer_address{};
    socklen_t size = sizeof peer_address;
    int accepted;
    do {
      size = sizeof peer_address;
      accepted = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer_address), &size,
                           SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
      pause();
      continue;
    }
    platform::UniqueFd connection(accepted);
    if (size < sizeof(sa_family_t) || peer_address.sun_family != AF_UNIX) {
      connection.reset();
      pause();
      continue;
    }
    threads.start([&services, &options, &one_at_a_time,
                   held = std::make_shared<platform::UniqueFd>(std::move(connection))] {
      auto serve = [&] {
        // The serving must outlive any mistake in one request's handling.
        try {
          serve_bridge_connection(services, options, std::move(*held), &one_at_a_time);
        } catch (...) {
        }
      };
      if (options.hold_services) {
        (void)options.hold_services(serve);
      } else {
        serve();
      }
    });
  }
}

void serve_browser_bridge(BridgeServices& services) {
  serve_browser_bridge(services, BridgeServerOptions{});
}

void serve_browser_bridge(BridgeServices& services, const BridgeServerOptions& options) {
  BridgeServerOptions forever = options;
  forever.keep_serving = nullptr;
  for (;;) run_bridge_server(services, forever);
}

}  // namespace quillmar
