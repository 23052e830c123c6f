// A loopback listener that keeps each request's head exactly as it came over
// the wire, for what a parsing server would smooth away (httplib drops a
// header whose value is empty). Answers every request with one fixed answer,
// or with what a test's writer sends, piece by piece.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmar::test_support {

class RawHttpListener {
 public:
  // Sends the answer on the connection (send_all, pause_unless_closed).
  using Writer = std::function<void(int connection)>;

  explicit RawHttpListener(std::string answer_body = "{}") : answer_body_(std::move(answer_body)) {
    start();
  }
  explicit RawHttpListener(Writer writer) : writer_(std::move(writer)) { start(); }

  ~RawHttpListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  RawHttpListener(const RawHttpListener&) = delete;
  RawHttpListener& operator=(const RawHttpListener&) = delete;

  bool started() const { return port_ > 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Request line and header lines, "\r\n" kept; the body is not kept.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  // False once the peer is gone.
  static bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits `pause`, or less when the client closes the connection first (then
  // false), so a writer never outlives the client that gave up.
  // What the client still sends meanwhile (the rest of a body) is dropped.
  static bool pause_unless_closed(int connection, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) == 0) return true;
      char buffer[4096];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
  }

 private:
  void start() {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string received;
      char buffer[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      const auto end = received.find("\r\n\r\n");
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(received.substr(0, end == std::string::npos ? received.size() : end + 2));
      }
      if (writer_) {
        writer_(connection);
      } else {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(answer_body_.size()) + "\r\n\r\n" + answer_body_;
        (void)send_all(connection, answer);
      }
      ::shutdown(connection, SHUT_WR);
      // Whatever body came is read and dropped so the close is orderly.
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(connection);
    }
  }

  std::string answer_body_;
  Writer writer_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace quillmar::test_support
