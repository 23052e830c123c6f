#include "browser_integration/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quillmar {

namespace {

using ProtoClock = std::chrono::steady_clock;

// Waits until `fd` can be read. Without a deadline it only serves descriptors
// that were left non-blocking; with one it bounds the whole frame.
bool proto_wait_readable(int fd, const std::optional<ProtoClock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ProtoClock::now());
      if (left.count() <= 0) return false;
      timeout = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;  // Checked against the deadline at the top.
    // POLLHUP and POLLERR still let read() report the end or the error.
    return true;
  }
}

// Exactly `size` bytes, or false on end of stream, a read error or an expired wait.
bool proto_read_exact(int fd, unsigned char* out, std::size_t size,
                      const std::optional<ProtoClock::time_point>& deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (deadline && !proto_wait_readable(fd, deadline)) return false;
    ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && proto_wait_readable(fd, deadline)) continue;
    return false;
  }
  return true;
}

Result<std::string> proto_read_frame(int fd, FrameWait wait) {
  std::optional<ProtoClock::time_point> deadline;
  if (wait) deadline = ProtoClock::now() + *wait;
  unsigned char head[4];
  if (!proto_read_exact(fd, head, sizeof head, deadline)) return fail("bridge_disconnected");
  std::uint32_t length =
      static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
      (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  // Checked before anything is allocated: the length comes from the peer.
  if (length == 0 || length > kMaxBridgeFrame) return fail("message_size_invalid");
  std::string body(length, '\0');
  if (!proto_read_exact(fd, reinterpret_cast<unsigned char*>(body.data()), length, deadline)) {
    return fail("bridge_disconnected");
  }
  return body;
}

enum class ProtoSink { kSocket, kStream };

bool proto_write_all(int fd, const char* data, std::size_t size, ProtoSink sink) {
  std::size_t done = 0;
  while (done < size) {
    // A peer that went away must not raise SIGPIPE: sockets say so per call,
    // the host ignores the signal for its standard output.
    ssize_t n = sink == ProtoSink::kSocket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                           : ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

Status proto_write_frame(int fd, std::string_view body, ProtoSink sink) {
  if (body.empty() || body.size() > kMaxBridgeFrame) return fail("message_size_invalid");
  auto length = static_cast<std::uint32_t>(body.size());
  const char head[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                        static_cast<char>((length >> 16) & 0xff),
                        static_cast<char>((length >> 24) & 0xff)};
  if (!proto_write_all(fd, head, sizeof head, sink) ||
      !proto_write_all(fd, body.data(), body.size(), sink)) {
    return fail("bridge_write_failed");
  }
  return {};
}

}  // namespace

std::string_view browser_kind_name(BrowserKind kind) {
  return kind == BrowserKind::kEdge ? "edge" : "chrome";
}

Result<std::string> read_bridge_frame(int fd, FrameWait wait) { return proto_read_frame(fd, wait); }

Status write_bridge_frame(int fd, std::string_view body) {
  return proto_write_frame(fd, body, ProtoSink::kSocket);
}

Result<std::string> read_native_message(int fd, FrameWait wait) {
  return proto_read_frame(fd, wait);
}

Status write_native_message(int fd, std::string_view body) {
  return proto_write_frame(fd, body, ProtoSink::kStream);
}

}  // namespace quillmar
