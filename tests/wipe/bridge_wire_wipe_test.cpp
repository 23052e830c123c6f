/*
 * Sends one signed request through the real bridge connection code and checks that no heap block
 * freed on the way still holds the password. The fixture sets up a temporary data directory, a
 * registered extension, a fixed clock and a token in a fake secure store. request_frame signs with
 * that token, and serve runs the server on a thread at the other end of a socket pair. The frame
 * must be built before the watch starts, and the server thread must have ended before the hits are
 * read.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/server/bridge_server.h"
#include "browser_integration/state/bridge_state.h"
#include "common/secret.h"
#include "freed_blocks.h"
#include "platform/local_socket.h"
#include "platform/secure_store.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWireMarker = "Wb6-bridge-password-marker-long-enough-for-the-heap";
// The same id goes into the registration, the request and the envelope's origin, so the three
// agree.
constexpr std::string_view kWireExtension = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::int64_t kWireNow = 1'700'000'000;

// The reply lands here, not on the heap, so the test's own reading leaves
// nothing behind.
char g_reply[1 << 20];

// The marker overwrites as many filler letters as it is long, so the size stays 1500 plus the
// marker. With the 51-character marker that is 700 letters, the marker, then 800 more, so a block
// with just its start or end overwritten still shows it.
std::string padded_password(std::string_view marker) {
  std::string text(1500 + marker.size(), 'p');
  text.replace(700, marker.size(), marker);
  return text;
}

// One request over the bridge, with the password in the request's payload
// (a proposed login) or in the handler's answer (a fill): neither the
// server's reading, signing and checking of the request nor its writing of
// the reply gives back a block still holding the password.
struct WirePath {
  const char* name;
  const char* message_type;
  // True puts the password in the request and false in the handler's answer; the other direction
  // then carries a harmless payload.
  bool password_in_request;
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const WirePath& path, std::ostream* out) { *out << path.name; }

class BridgeWireFreedBlocks : public ::testing::TestWithParam<WirePath> {
 protected:
  void SetUp() override {
    if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
    // mkdtemp writes the final name over the X letters, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qbwipe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    services_.bridge = &state_;
    services_.paths.data_dir = root_ / "data";
    services_.paths.home = root_ / "home";
    services_.now_seconds = [] { return kWireNow; };
    RegistrationConfig config;
    config.chrome_extension_id = std::string(kWireExtension);
    fs::create_directories(registration_config_path(services_.paths).parent_path());
    std::ofstream(registration_config_path(services_.paths)) << config.write_json_pretty();
    // Fixed bytes, the largest being 31 * 5 = 155. request_frame signs with this same array, so it
    // must stay equal to what is stored here.
    for (std::size_t i = 0; i < token_.size(); ++i) token_[i] = static_cast<unsigned char>(i * 5);
    ASSERT_TRUE(secure_store_write(kBridgeTokenItem, token_));
  }
  void TearDown() override {
    // TearDown also runs after a skip, when root_ is still empty; the error_code overload keeps a
    // failed removal from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The framed, signed envelope the host would send.
  std::string request_frame(std::string_view message_type, const std::string& payload) const {
    BrowserRequest request;
    request.protocol_version = kBridgeProtocolVersion;
    request.message_type = std::string(message_type);
    request.request_id = "req-wipe";
    request.extension_id = std::string(kWireExtension);
    request.tab_id = 3;
    request.normalized_url = "https://example.com/login";
    // The clock given to the server stands at the issue time, so the 20-second window cannot run
    // out during a slow run.
    request.issued_at = kWireNow;
    request.expires_at = kWireNow + 20;
    request.nonce = make_bridge_nonce();
    request.payload = payload;
    BridgeEnvelope envelope;
    envelope.origin = "chrome-extension://" + std::string(kWireExtension) + "/";
    envelope.request = request;
    envelope.bridge_nonce = make_bridge_nonce();
    // The code covers the token, origin, nonce and request, so all of these must be final by now;
    // changing one afterwards would invalidate it.
    envelope.bridge_mac =
        compute_bridge_mac(token_, envelope.origin, envelope.bridge_nonce, request).value();
    const std::string body = envelope.write_json().value();
    const auto n = static_cast<std::uint32_t>(body.size());
    // The length goes first as four bytes, lowest first: a body of 300 bytes, 0x12C, starts with
    // 2C 01 00 00.
    std::string frame{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                      static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    return frame + body;
  }

  // Serves one connection; the reply's length.
  std::size_t serve(const std::string& frame, const BridgeServerOptions& options) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    platform::UniqueFd client(pair[0]);
    // The thread borrows the fixture and the options by reference, which holds because serve joins
    // it before returning. It takes over the second descriptor, while client owns the first.
    std::thread server([this, &options, fd = pair[1]] {
      serve_bridge_connection(services_, options, platform::UniqueFd(fd));
    });
    // send may take just part of the frame, so the loop goes on from what was accepted.
    for (std::size_t done = 0; done < frame.size();) {
      const ssize_t n = ::send(client.get(), frame.data() + done, frame.size() - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::size_t got = 0;
    for (;;) {
      pollfd ready{client.get(), POLLIN, 0};
      // Waits at most 30 seconds for each piece. The loop otherwise ends when the server closes
      // its end, or when g_reply is full and the read size drops to zero.
      if (::poll(&ready, 1, 30000) != 1) break;
      const ssize_t n = ::read(client.get(), g_reply + got, sizeof g_reply - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    server.join();
    return got;
  }

  fs::path root_;
  platform::FakeSecureStore store_;
  // Declared after store_, which it refers to, so it is destroyed first. It is in place before
  // SetUp writes the token.
  platform::ScopedSecureStore scoped_store_{store_};
  BrowserBridgeState state_;
  BridgeServices services_;
  std::array<unsigned char, 32> token_{};
};

TEST_P(BridgeWireFreedBlocks, LeaveNoPasswordInFreedBlocks) {
  const WirePath& path = GetParam();
  const std::string secret = padded_password(kWireMarker);
  const json::Value secret_payload =
      json::Value::object({{"password", secret}, {"username", "someone"}});
  const std::string request_payload =
      path.password_in_request ? json::to_text(secret_payload) : std::string("{}");
  const json::Value answer_payload =
      path.password_in_request ? json::Value::object({{"saved", false}}) : secret_payload;
  BridgeServerOptions options;
  options.handler = [&answer_payload](BridgeServices&,
                                      const BrowserRequest&) -> Result<BridgeAnswer> {
    return BridgeAnswer{"ok_for_test", answer_payload};
  };
  // Built before the watch, so the blocks freed while signing and framing here are not counted.
  const std::string frame = request_frame(path.message_type, request_payload);

  FreedBlockWatch watch(kWireMarker);
  const std::size_t got = serve(frame, options);
  const std::string_view reply(g_reply, got);
  EXPECT_NE(reply.find("\"ok\":true"), std::string_view::npos) << reply.substr(0, 200);
  // The marker must be in the reply exactly when the handler answered with it. This shows that the
  // password really travelled in the fill case, so zero hits mean something.
  EXPECT_EQ(reply.find(kWireMarker) != std::string_view::npos, !path.password_in_request);
  EXPECT_EQ(watch.hits(), 0u);
}

// The fill case is sent as a "status" message; its password comes from the test's own handler,
// which ignores the request.
INSTANTIATE_TEST_SUITE_P(Requests, BridgeWireFreedBlocks,
                         ::testing::Values(WirePath{"fill_answer", "status", false},
                                           WirePath{"propose_save", "propose_save", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::testing
