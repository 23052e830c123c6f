// Attacks on the bridge through the real host program and the real bridge
// server: the host is run as the browser runs it, and its socket is a
// transparent relay in front of the server that can keep or alter the
// signed envelope on the way. The handler is a recording fake, so "fills
// nothing" means it was never called.
//
// The host reads the bridge token from the real secure store, so these tests
// run only in the private keyring session of the ctest entry
// browser_integration.bridge_security; anywhere else they skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server_support.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/registration/registration_config.h"
#include "file_support.h"
#include "host_session_support.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace quillmar::bridge_test;
using host_test::HostRun;
using std::chrono::milliseconds;

constexpr std::int64_t kSecurityNow = 1'700'000'000;

// Stands on the host's socket path and passes each connection on to the
// server: the envelope frame (kept, and changed when asked) one way, the
// reply's raw bytes the other.
class EnvelopeRelay {
 public:
  EnvelopeRelay(fs::path path, fs::path server)
      : path_(std::move(path)), server_(std::move(server)) {}
  ~EnvelopeRelay() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto listener = open_bridge_listener(path_);
    if (!listener) return false;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  // Applied to each envelope's body before it goes on.
  void alter(std::function<void(std::string&)> change) {
    std::lock_guard lock(mutex_);
    change_ = std::move(change);
  }
  // Keeps the next envelopes without passing them on.
  void hold(bool on) { hold_ = on; }
  std::vector<std::string> envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  void loop() {
    while (running_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      UniqueFd host(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!host.valid()) continue;
      auto body = read_bridge_frame(host.get(), milliseconds(20000));
      if (!body) continue;
      std::function<void(std::string&)> change;
      {
        std::lock_guard lock(mutex_);
        envelopes_.push_back(*body);
        change = change_;
      }
      if (hold_) continue;
      if (change) change(*body);
      UniqueFd server;
      if (platform::connect_unix_socket(server_, server) != 0) continue;
      send_all(server.get(), framed(*body));
      send_all(host.get(), read_to_end(server.get()));
    }
  }

  fs::path path_, server_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> hold_{false};
  std::mutex mutex_;
  std::function<void(std::string&)> change_;
  std::vector<std::string> envelopes_;
};

class BridgeSecurity : public host_test::HostSessionTest {
 protected:
  void SetUp() override {
    start_session("qsec", "browser_integration.bridge_security");
    if (IsSkipped() || HasFatalFailure()) return;
    host_socket_ = runtime_ / "quillmar" / "browser-bridge.sock";
    server_socket_ = root_ / "srv" / "browser-bridge.sock";

    services_.bridge = &state_;
    services_.paths.data_dir = root_ / "data";
    services_.paths.home = home_;
    services_.now_seconds = [this] { return now_.load(); };
    RegistrationConfig config;
    config.chrome_extension_id = std::string(kRegisteredId);
    fs::create_directories(registration_config_path(services_.paths).parent_path());
    quillmar::testing::write_file(registration_config_path(services_.paths),
                                  config.write_json_pretty());
    ASSERT_TRUE(create_bridge_token());

    options_.handler = handler_.handler();
    options_.frame_deadline = milliseconds(1000);
    options_.retry_pause = milliseconds(50);
    options_.socket_path = server_socket_;
  }
  void TearDown() override {
    relay_.reset();
    server_.reset();
    HostSessionTest::TearDown();
  }

  // The server and the relay in front of it.
  void start() {
    server_ = std::make_unique<ServerThread>(services_, options_);
    ASSERT_TRUE(server_->wait_until_listening());
    relay_ = std::make_unique<EnvelopeRelay>(host_socket_, server_socket_);
    ASSERT_TRUE(relay_->start());
  }

  // The browser's message for `request`, from the origin of its own id.
  HostRun send(const BrowserRequest& request, std::optional<std::string> origin = std::nullopt) {
    return run(QUILLMAR_HOST_BINARY, {{origin ? *origin : origin_of(request.extension_id)},
                                      framed(request.write_json().value())});
  }
  BrowserRequest request(std::string_view id = kRegisteredId) {
    BrowserRequest r = request_at(now_.load(), id);
    r.request_id = "sec-" + std::to_string(++counter_);
    return r;
  }
  // The envelope of the last host run, as the relay saw it.
  std::string last_envelope() {
    auto all = relay_->envelopes();
    return all.empty() ? std::string() : all.back();
  }
  std::vector<BrowserSecurityEvent> events() {
    auto held = state_.security_events.lock();
    return std::vector<BrowserSecurityEvent>((*held)->begin(), (*held)->end());
  }

  fs::path host_socket_, server_socket_;
  std::atomic<std::int64_t> now_{kSecurityNow};
  int counter_ = 0;
  BrowserBridgeState state_;
  BridgeServices services_;
  RecordingHandler handler_;
  BridgeServerOptions options_;
  std::unique_ptr<ServerThread> server_;
  std::unique_ptr<EnvelopeRelay> relay_;
};

// The reply the host wrote, by its status; "" when it wrote nothing.
std::string status_of(const HostRun& run) {
  return run.out.empty() ? std::string() : parse_reply(run.out).status;
}

TEST_F(BridgeSecurity, AGenuineRequestIsAnsweredAndItsEnvelopeRefusedTheSecondTime) {
  start();
  const BrowserRequest first = request();
  const HostRun run = send(first);
  EXPECT_EQ(run.exit_code, 0);
  const Reply reply = parse_reply(run.out);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.request_id, first.request_id);
  EXPECT_EQ(reply.status, "vault_unlocked");
  EXPECT_EQ(handler_.seen(), std::vector<std::string>{first.request_id});

  // The very envelope again, straight to the server.
  const std::string envelope = last_envelope();
  ASSERT_FALSE(envelope.empty());
  const Reply replayed = parse_reply(exchange_at(server_socket_, framed(envelope)));
  EXPECT_FALSE(replayed.ok);
  EXPECT_EQ(replayed.status, "nonce_replayed");
  EXPECT_EQ(handler_.seen().size(), 1u);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].reason, "nonce_replayed");
  EXPECT_EQ(events()[1].reason, "vault_unlocked");
}

TEST_F(BridgeSecurity, AlteredSignaturesAndAReplacedTokenAreRefused) {
  start();
  auto mac_rewrite = [](std::function<void(std::string&)> f) {
    return [f](std::string& body) {
      auto envelope = BridgeEnvelope::from_json_bytes(body).value();
      f(envelope.bridge_mac);
      body = envelope.write_json().value();
    };
  };
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> rows = {
      {"forged", mac_rewrite([](std::string& mac) { mac[0] = mac[0] == 'f' ? 'e' : 'f'; })},
      {"upper case", mac_rewrite([](std::string& mac) {
         for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })},
      {"short", mac_rewrite([](std::string& mac) { mac.pop_back(); })},
  };
  for (const auto& [name, change] : rows) {
    relay_->alter(change);
    const HostRun run = send(request());
    EXPECT_EQ(run.exit_code, 0) << name;
    EXPECT_EQ(status_of(run), "bridge_authentication_failed") << name;
  }
  relay_->alter(nullptr);

  // Signed with the token of the time, then the integration registers again
  // (a new token) before the envelope arrives.
  relay_->hold(true);
  EXPECT_EQ(send(request()).exit_code, 1);  // the host got no reply
  const std::string kept = last_envelope();
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(create_bridge_token());
  EXPECT_EQ(parse_reply(exchange_at(server_socket_, framed(kept))).status,
            "bridge_authentication_failed");
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(BridgeSecurity, OriginsAndIdsThatDoNotBelongAreRefused) {
  start();
  // Refused by the host itself: a malformed origin (nothing sent, nothing
  // written) and a request from another id than the origin's.
  EXPECT_EQ(send(request(), "chrome-extension://ABCDEFGHIJKLMNOP/").exit_code, 1);
  EXPECT_EQ(send(request(), "chrome-extension://abcdefghijklmnop").exit_code, 1);
  std::string other(kRegisteredId);
  other.back() = 'a';
  const HostRun mismatch = send(request(), origin_of(other));
  EXPECT_EQ(mismatch.exit_code, 0);
  EXPECT_EQ(status_of(mismatch), "extension_id_mismatch");
  EXPECT_TRUE(relay_->envelopes().empty());

  // Refused by the server: origins altered on the way, and an id that the
  // host passes on but nobody registered.
  auto origin_rewrite = [](std::string origin) {
    return [origin](std::string& body) {
      auto envelope = BridgeEnvelope::from_json_bytes(body).value();
      envelope.origin = origin;
      body = envelope.write_json().value();
    };
  };
  relay_->alter(origin_rewrite("chrome-extension://" + std::string(kRegisteredId)));
  EXPECT_EQ(status_of(send(request())), "extension_origin_invalid");
  relay_->alter(origin_rewrite(origin_of(other)));
  EXPECT_EQ(status_of(send(request())), "extension_id_mismatch");
  relay_->alter(nullptr);
  const std::string stranger(20, 'k');
  EXPECT_EQ(status_of(send(request(stranger))), "extension_not_allowed");
  EXPECT_TRUE(handler_.seen().empty());
  for (const BrowserSecurityEvent& event : events()) EXPECT_FALSE(event.success);
}

TEST_F(BridgeSecurity, TheThirtyFirstRequestIsRateLimitedUntilTheWindowMoves) {
  start();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(status_of(send(request())), "vault_unlocked") << i;
  EXPECT_EQ(status_of(send(request())), "rate_limited");
  EXPECT_EQ(handler_.seen().size(), 30u);
  now_ = kSecurityNow + 11;
  EXPECT_EQ(status_of(send(request())), "vault_unlocked");
}

TEST_F(BridgeSecurity, OversizeFramesAreRefusedBothWays) {
  start();
  // Into the server: a length above the limit, body never read.
  EXPECT_EQ(exchange_at(server_socket_, length_bytes(262145)),
            framed(early_refusal_body("message_size_invalid")));
  // A request the host takes but whose envelope would not fit: the host
  // gives up, the server is not asked.
  BrowserRequest big = request();
  big.payload = "\"\"";
  const std::size_t bare = big.write_json().value().size();
  big.payload = "\"" + std::string(262100 - bare, 'p') + "\"";
  ASSERT_LE(big.write_json().value().size(), kMaxBridgeFrame);
  const HostRun too_big = send(big);
  EXPECT_EQ(too_big.exit_code, 1);
  EXPECT_EQ(too_big.out, "");

  // Out of the server: an answer too large for one frame.
  handler_.answer_with("matches_found", std::string(262144, 'm'));
  const BrowserRequest asked = request();
  const HostRun run = send(asked);
  EXPECT_EQ(run.exit_code, 0);
  const Reply reply = parse_reply(run.out);
  EXPECT_EQ(reply.request_id, asked.request_id);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.status, "message_size_invalid");
  EXPECT_EQ(events().front().reason, "message_size_invalid");
  EXPECT_FALSE(events().front().success);
  EXPECT_FALSE(**state_.last_connected_at.lock());
}

TEST_F(BridgeSecurity, StalledAndTricklingPeersDelayTheHostOnlyUntilTheDeadline) {
  start();
  UniqueFd stalled;
  ASSERT_EQ(platform::connect_unix_socket(server_socket_, stalled), 0);
  UniqueFd trickling;
  ASSERT_EQ(platform::connect_unix_socket(server_socket_, trickling), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string frame = length_bytes(200) + std::string(200, ' ');
    for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
      if (::send(trickling.get(), frame.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const HostRun run = send(request());
  stop = true;
  trickle.join();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(status_of(run), "vault_unlocked");
  EXPECT_EQ(read_to_end(stalled.get()), framed(early_refusal_body("bridge_disconnected")));
  EXPECT_EQ(read_to_end(trickling.get()), framed(early_refusal_body("bridge_disconnected")));
}

TEST_F(BridgeSecurity, APeerOfAnotherUserGetsNothing) {
  options_.expected_uid = ::geteuid() + 1;
  start();
  const HostRun run = send(request());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(relay_->envelopes().size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(handler_.seen().empty());
}

}  // namespace
}  // namespace quillmar
