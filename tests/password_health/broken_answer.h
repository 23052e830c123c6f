// A service answer whose body breaks off or runs past the clients' 8 MiB
// bound, served raw so the head arrives whole and the body does not.
#pragma once

#include <cstddef>
#include <string>

#include "raw_http_listener.h"

namespace quillmar::test_support {

enum class BodyFault { kCutShort, kOversized };

inline RawHttpListener::Writer broken_answer(int status, BodyFault fault,
                                             std::string extra_headers = "") {
  return [status, fault, extra_headers](int connection) {
    constexpr std::size_t kOversized = (8u << 20) + 16;
    const std::size_t announced = fault == BodyFault::kCutShort ? 4096 : kOversized;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extra_headers +
                       "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(announced) + "\r\n\r\n";
    if (!RawHttpListener::send_all(connection, head)) return;
    if (fault == BodyFault::kCutShort) {
      (void)RawHttpListener::send_all(connection, "1E4C9B93F3F0682250B6CF8331B7EE68FD8:1\r\n");
      return;  // the listener closes the connection before the announced length
    }
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < kOversized; sent += chunk.size()) {
      if (!RawHttpListener::send_all(connection, chunk)) return;
    }
  };
}

}  // namespace quillmar::test_support
