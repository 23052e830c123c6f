#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/secret.h"
#include "freed_blocks.h"
#include "platform/http_client.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kHttpMarker = "Kp3-http-answer-marker-long-enough-for-the-heap";

// Several of curl's deliveries (16 KiB each), the marker in the first: every
// buffer the body outgrows holds it.
char g_body[96 * 1024];

// One answer on a loopback socket, sent from static and stack memory only, so
// the only heap copies of the body are the client's.
class OneAnswerServer {
 public:
  OneAnswerServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() const {
    const int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    char request[4096];
    std::size_t got = 0;
    while (got < sizeof request) {
      const ssize_t n = recv(peer, request + got, sizeof request - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::string_view(request, got).find("\r\n\r\n") != std::string_view::npos) break;
    }
    char head[128];
    const int head_size = std::snprintf(
        head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
        sizeof g_body);
    send_all(peer, head, static_cast<std::size_t>(head_size));
    send_all(peer, g_body, sizeof g_body);
    close(peer);
  }
  static void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer body that grows in the client leaves no outgrown buffer holding
// what came first.
TEST(HttpAnswerFreedBlocks, AGrowingBodyLeavesNoEarlierBuffer) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  std::memset(g_body, 'a', sizeof g_body);
  std::memcpy(g_body + 10, kHttpMarker.data(), kHttpMarker.size());
  OneAnswerServer server;
  ASSERT_GT(server.port(), 0);
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/share";
  FreedBlockWatch watch(kHttpMarker);
  auto response = platform::http_send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), sizeof g_body);
  EXPECT_NE(response->body.find(kHttpMarker), std::string::npos);
  wipe(response->body);
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace quillmar::testing
