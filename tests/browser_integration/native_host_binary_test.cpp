// The real host program run as the browser runs it: a child process with an
// origin argument, one frame on standard input, in a temporary home and
// runtime directory, reading the bridge token from the real secure store.
// A stand-in for the application listens on the bridge socket in a thread.
//
// These tests write to the secure store, so they only run in the private
// keyring session of the ctest entry browser_integration.native_host_binary
// (tests/keyring/run_in_keyring_session.sh), which sets
// QUILLMAR_NATIVE_HOST_BINARY_TESTS; anywhere else they skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "file_support.h"
#include "host_session_support.h"
#include "platform/local_socket.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;
using host_test::HostOutput;
using host_test::HostRun;
using host_test::HostRunRequest;
using platform::UniqueFd;
using quillmar::testing::read_file;
using quillmar::testing::write_file;
using std::chrono::milliseconds;

constexpr std::string_view kHostId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kHostOrigin = "chrome-extension://" + std::string(kHostId) + "/";

// A frame's 4 length bytes, little-endian.
std::string length_only_for_host_test(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
std::string framed_for_host_test(std::string_view body) {
  return length_only_for_host_test(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::string request_for_host_test(std::string_view extension_id, std::string_view request_id) {
  return std::string(R"({"protocol_version":1,"message_type":"status","request_id":")") +
         std::string(request_id) + R"(","extension_id":")" + std::string(extension_id) +
         R"(","browser":"chrome","tab_id":7,"frame_id":-1,)"
         R"("normalized_url":"https://example.com/login","issued_at":1700000000,)"
         R"("expires_at":1700000060,"nonce":"n-1","payload":{"b":[1,2.5],"a":"\u00e9\n"}})";
}

// Waits up to `limit` for `path` to exist.
bool wait_for_path_for_host_test(const fs::path& path, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The application's side of the bridge socket: one connection, one frame in,
// raw bytes back.
class BridgeStandIn {
 public:
  explicit BridgeStandIn(fs::path path) : path_(std::move(path)) {}
  ~BridgeStandIn() {
    if (thread_.joinable()) thread_.join();
    if (listener_.valid() && !keep_file_) fs::remove(path_);
  }

  bool listen() {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    return ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(listener_.get(), 8) == 0;
  }

  // Serves one connection on a thread: `before` runs first (it may call
  // listen()), then the first connection within 20 s gets `reply` after its
  // frame has been read.
  void serve_once(std::string reply, std::function<void()> before = nullptr) {
    thread_ = std::thread([this, reply = std::move(reply), before = std::move(before)] {
      if (before) before();
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 20000) != 1) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      // The accepted socket must block for the frame reader.
      ::fcntl(connection.get(), F_SETFL, 0);
      auto frame = read_bridge_frame(connection.get(), milliseconds(10000));
      if (frame) received_ = *frame;
      ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }

  // The envelope's bytes, once the serving thread has ended.
  std::optional<std::string> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // The socket file stays when the listener goes, as after a crash.
  void keep_socket_file() { keep_file_ = true; }

  // Whether a connection is waiting that nobody served (one that came and
  // went still waits to be accepted).
  bool connection_waiting() {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection.valid();
  }

 private:
  fs::path path_;
  UniqueFd listener_;
  std::thread thread_;
  std::optional<std::string> received_;
  bool keep_file_ = false;
};

class NativeHostBinary : public host_test::HostSessionTest {
 protected:
  void SetUp() override {
    start_session("qhost", "browser_integration.native_host_binary");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir((runtime_ / "quillmar").c_str(), 0700), 0);
    socket_path_ = runtime_ / "quillmar" / "browser-bridge.sock";
    for (std::size_t i = 0; i < token_.size(); ++i) {
      token_[i] = static_cast<unsigned char>(0xa0 + i);
    }
    ASSERT_TRUE(secure_store_write(kBridgeTokenItem, token_));
  }

  // A copy of the host in a folder of its own, for the start rows.
  fs::path host_copy(std::string_view name = "quillmar-browser-host") {
    const fs::path dir = root_ / "bin";
    fs::create_directories(dir);
    const fs::path copy = dir / name;
    fs::copy_file(QUILLMAR_HOST_BINARY, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }
  // A stand-in desktop program beside the host copy that appends its
  // argument count to log/<name>.
  fs::path stub_program(std::string_view name, bool executable = true) {
    const fs::path path = root_ / "bin" / name;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "log");
    write_file(path, "#!/bin/sh\necho $# >> '" + (root_ / "log" / name).string() + "'\n");
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  fs::path stub_log(std::string_view name) const { return root_ / "log" / name; }

  using HostSessionTest::run;
  HostRun run(const HostRunRequest& request) { return run(QUILLMAR_HOST_BINARY, request); }

  HostRunRequest valid_request(std::string_view request_id = "req-1") const {
    return {{kHostOrigin}, framed_for_host_test(request_for_host_test(kHostId, request_id))};
  }

  fs::path socket_path_;
  std::array<unsigned char, 32> token_{};
};

TEST_F(NativeHostBinary, BadArgumentsFailBeforeAnythingIsRead) {
  const std::string scheme = "chrome-extension://";
  const std::vector<std::vector<std::string>> refused = {
      {},
      {scheme + std::string(15, 'a') + "/"},
      {scheme + std::string(65, 'a') + "/"},
      {scheme + "abcdefghijklmnoQ/"},
      {scheme + "abcdefghijklmnop"},
      {"https://abcdefghijklmnop/"},
      {scheme + "abcdefghijklmnop/x"},
  };
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  for (const auto& args : refused) {
    HostRunRequest request = valid_request();
    request.args = args;
    request.keep_input_open = true;
    const HostRun r = run(request);
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.took, std::chrono::seconds(10));  // it did not wait for its input
  }
  EXPECT_FALSE(app.connection_waiting());
}

TEST_F(NativeHostBinary, ValidOriginsAtTheLengthLimitsReachTheIdCheck) {
  // A request from another id than the origin's: the host answers itself.
  for (const std::size_t length : {16u, 64u}) {
    const std::string id(length, 'q');
    HostRunRequest request = valid_request("edge-" + std::to_string(length));
    request.args = {"chrome-extension://" + id + "/", "ignored extra argument"};
    const HostRun r = run(request);
    EXPECT_EQ(r.exit_code, 0) << length;
    EXPECT_EQ(r.out, framed_for_host_test(R"({"protocol_version":1,"request_id":"edge-)" +
                                          std::to_string(length) +
                                          R"(","ok":false,"status":"extension_id_mismatch"})"));
  }
}

TEST_F(NativeHostBinary, FrameLengthsOutOfRangeEndAtOnce) {
  for (const std::uint32_t length : {0u, 262145u, 0xffffffffu}) {
    HostRunRequest request = valid_request();
    request.input = length_only_for_host_test(length);
    request.keep_input_open = true;  // a body read would wait here
    const HostRun r = run(request);
    EXPECT_EQ(r.exit_code, 1) << length;
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.took, std::chrono::seconds(10));
  }
  // A message that ends early, or is no request.
  for (const std::string& input :
       {std::string("\x10\x00", 2), framed_for_host_test("{\"protocol_version\":1").substr(0, 10),
        framed_for_host_test("{\"foo\":1}"), framed_for_host_test("[]")}) {
    HostRunRequest request = valid_request();
    request.input = input;
    const HostRun r = run(request);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(NativeHostBinary, AMismatchingIdGetsTheHostsOwnReplyAndNoContact) {
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  std::string other(kHostId);
  other.back() = 'q';  // one character off
  HostRunRequest request = valid_request();
  // The id arrives escaped and goes back escaped the same way.
  request.input = framed_for_host_test(request_for_host_test(other, R"(r-\"7\")"));
  const HostRun r = run(request);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            framed_for_host_test(R"({"protocol_version":1,"request_id":"r-\"7\"","ok":false,)"
                                 R"("status":"extension_id_mismatch"})"));
  EXPECT_FALSE(app.connection_waiting());
}

TEST_F(NativeHostBinary, WithoutATokenNothingIsContactedOrStarted) {
  ASSERT_TRUE(secure_store_delete(kBridgeTokenItem));
  const fs::path host = host_copy();
  stub_program("corvantel-vault");
  {
    BridgeStandIn app(socket_path_);
    ASSERT_TRUE(app.listen());
    const HostRun r = run(host, valid_request());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(app.connection_waiting());
  }
  // Nobody listening: still no start (a start would also wait ~3 s).
  const HostRun r = run(host, valid_request());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(fs::exists(stub_log("corvantel-vault")));

  // A token of the wrong size is refused before any contact too.
  const std::array<unsigned char, 31> short_token{};
  ASSERT_TRUE(secure_store_write(kBridgeTokenItem, short_token));
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  EXPECT_EQ(run(host, valid_request()).exit_code, 1);
  EXPECT_FALSE(app.connection_waiting());
}

TEST_F(NativeHostBinary, TheApplicationGetsTheSignedEnvelopeAndItsReplyComesBackByteForByte) {
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  // Whatever the application says is relayed undecoded, even text that is
  // no reply at all.
  const std::string reply_body =
      R"({"protocol_version":1,"request_id":"req-1","ok":true,"status":"ok",)"
      "\"payload\":{\"z\":1,  \"a\":\"\xe4\xbd\xa0\"}} \n";
  app.serve_once(framed_for_host_test(reply_body));
  const HostRunRequest request = valid_request();
  const HostRun r = run(request);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, framed_for_host_test(reply_body));

  const auto received = app.received();
  ASSERT_TRUE(received);
  auto envelope = BridgeEnvelope::from_json_bytes(*received);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->origin, kHostOrigin);
  auto sent = BrowserRequest::from_json_bytes(request_for_host_test(kHostId, "req-1"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*envelope->request.write_json(), *sent->write_json());
  EXPECT_EQ(envelope->request.payload, R"({"a":"é\n","b":[1,2.5]})");
  ASSERT_EQ(envelope->bridge_nonce.size(), 32u);
  EXPECT_EQ(envelope->bridge_nonce.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto mac = compute_bridge_mac(token_, kHostOrigin, envelope->bridge_nonce, envelope->request);
  ASSERT_TRUE(mac);
  EXPECT_EQ(envelope->bridge_mac, *mac);
  // The envelope as the writer makes it, keys in their order.
  EXPECT_EQ(*received, *envelope->write_json());
  EXPECT_EQ(received->rfind(R"({"origin":")", 0), 0u);
}

TEST_F(NativeHostBinary, EveryRunSignsWithAFreshNonce) {
  std::string nonces[2];
  for (std::string& nonce : nonces) {
    BridgeStandIn app(socket_path_);
    ASSERT_TRUE(app.listen());
    app.serve_once(framed_for_host_test("{}"));
    EXPECT_EQ(run(valid_request()).exit_code, 0);
    auto envelope = BridgeEnvelope::from_json_bytes(app.received().value_or(""));
    ASSERT_TRUE(envelope);
    nonce = envelope->bridge_nonce;
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(NativeHostBinary, BadRepliesFailWithNothingOnStandardOutput) {
  const std::vector<std::string> replies = {
      length_only_for_host_test(262145) + std::string(1000, 'x'),  // too long
      length_only_for_host_test(0),                                // empty
      framed_for_host_test("{\"ok\":true}").substr(0, 8),          // cut off
      "",                                                          // nothing at all
  };
  for (const std::string& reply : replies) {
    BridgeStandIn app(socket_path_);
    ASSERT_TRUE(app.listen());
    app.serve_once(reply);
    const HostRun r = run(valid_request());
    EXPECT_EQ(r.exit_code, 1) << reply.size();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(app.received());
  }
  // The largest reply there may be still goes through.
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  const std::string largest = "\"" + std::string(262142, 'r') + "\"";
  app.serve_once(framed_for_host_test(largest));
  const HostRun r = run(valid_request());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, framed_for_host_test(largest));
}

TEST_F(NativeHostBinary, AClosedStandardOutputFailsTheRunWithoutASignal) {
  for (const HostOutput output : {HostOutput::kReaderClosed, HostOutput::kClosed}) {
    // The host's own reply.
    HostRunRequest mismatch = valid_request();
    mismatch.input = framed_for_host_test(request_for_host_test("zzzzzzzzzzzzzzzz", "m"));
    mismatch.output = output;
    EXPECT_EQ(run(mismatch).exit_code, 1);

    // The application's reply; with standard output closed altogether the
    // reply must fail, not land in whatever descriptor took number 1.
    BridgeStandIn app(socket_path_);
    ASSERT_TRUE(app.listen());
    app.serve_once(framed_for_host_test(R"({"ok":true})"));
    HostRunRequest relayed = valid_request();
    relayed.output = output;
    EXPECT_EQ(run(relayed).exit_code, 1);
    const auto received = app.received();
    ASSERT_TRUE(received);
    EXPECT_TRUE(BridgeEnvelope::from_json_bytes(*received));
  }
}

TEST_F(NativeHostBinary, StartsCorvantelVaultOnceThenGivesUpAfterFifteenTries) {
  const fs::path host = host_copy();
  stub_program("corvantel-vault");
  stub_program("Quillmar");
  const HostRun r = run(host, valid_request());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // 15 sleeps of 200 ms between the start and the last try.
  EXPECT_GE(r.took, milliseconds(15 * 200));
  ASSERT_TRUE(wait_for_path_for_host_test(stub_log("corvantel-vault"), milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(read_file(stub_log("corvantel-vault")), "0\n");  // once, no arguments
  EXPECT_FALSE(fs::exists(stub_log("Quillmar")));
}

TEST_F(NativeHostBinary, QuillmarOnlyWithoutCorvantelVaultAndTheStartedAppAnswers) {
  const fs::path host = host_copy();
  stub_program("Quillmar");
  // The "application" comes up once the stub has run.
  BridgeStandIn app(socket_path_);
  app.serve_once(framed_for_host_test(R"({"started":true})"), [this, &app] {
    if (wait_for_path_for_host_test(stub_log("Quillmar"), milliseconds(5000))) app.listen();
  });
  const HostRun r = run(host, valid_request());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, framed_for_host_test(R"({"started":true})"));
  EXPECT_TRUE(app.received());
  EXPECT_EQ(read_file(stub_log("Quillmar")), "0\n");
}

TEST_F(NativeHostBinary, NothingToStartFailsAtOnce) {
  const fs::path host = host_copy();
  // A folder of that name is no program.
  fs::create_directories(root_ / "bin" / "corvantel-vault");
  // A socket file nobody listens on any more.
  {
    BridgeStandIn gone(socket_path_);
    ASSERT_TRUE(gone.listen());
    gone.keep_socket_file();
  }
  ASSERT_TRUE(fs::exists(socket_path_));
  const HostRun r = run(host, valid_request());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(r.took, milliseconds(15 * 200));  // no tries without a start

  // A program that cannot be started fails at once too.
  fs::remove(root_ / "bin" / "corvantel-vault");
  stub_program("corvantel-vault", /*executable=*/false);
  const HostRun refused = run(host, valid_request());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_LT(refused.took, milliseconds(15 * 200));
  EXPECT_FALSE(fs::exists(stub_log("corvantel-vault")));
}

TEST_F(NativeHostBinary, TheDesktopProgramActsAsTheHostUnderTheHostsName) {
  // A copy of the application named like the host with an extension.
  const fs::path dir = root_ / "desktop";
  fs::create_directories(dir);
  const fs::path copy = dir / "quillmar-browser-host.exe";
  fs::copy_file(QUILLMAR_DESKTOP_BINARY, copy);
  fs::permissions(copy, fs::perms::owner_all);
  BridgeStandIn app(socket_path_);
  ASSERT_TRUE(app.listen());
  app.serve_once(framed_for_host_test(R"({"via":"desktop"})"));
  const HostRun r = run(copy, valid_request());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, framed_for_host_test(R"({"via":"desktop"})"));
  EXPECT_TRUE(app.received());
}

}  // namespace
}  // namespace quillmar
