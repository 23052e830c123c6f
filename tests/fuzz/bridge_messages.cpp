// What crosses the browser bridge: frames read from a pipe, the extension's
// request and the host's envelope. The first byte picks the reader ('0'
// frames, '1' request, '2' envelope, modulo 3), the rest is the input.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser_integration/protocol.h"
#include "fuzz_check.h"

using quillmar::fuzz::check;

namespace {

// Frames one after another until the stream ends; each outcome must match
// what the length fields say.
void frames(std::string_view bytes) {
  // A pipe holds 64 KiB without a reader; longer inputs are not worth a thread.
  if (bytes.size() > 60000) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so each pass resumes at done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  // Offset of the next frame's length field. It advances by the input's own lengths, so the
  // expected outcome is worked out apart from what the reader returns.
  std::size_t at = 0;
  for (;;) {
    // The write end is closed by now, so a cut frame meets the end of the stream instead of
    // blocking this thread.
    auto frame = quillmar::read_native_message(fds[0], std::nullopt);
    const std::size_t left = bytes.size() - at;
    // Nothing left, the plain end of the stream, must give the same error as one to three bytes of
    // a length.
    if (left < 4) {
      check(!frame && frame.error() == "bridge_disconnected", "a frame from a cut length");
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Little-endian: bytes 05 00 00 00 give 5. The top byte is widened to unsigned first, since
    // shifting 128 or more by 24 does not fit an int.
    const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
    // Judged before the body is measured: a zero or oversized length must be refused as such even
    // when no body follows it.
    if (length == 0 || length > quillmar::kMaxBridgeFrame) {
      check(!frame && frame.error() == "message_size_invalid", "a length out of bounds accepted");
      break;
    }
    if (left - 4 < length) {
      check(!frame && frame.error() == "bridge_disconnected", "a frame from a cut body");
      break;
    }
    check(frame.has_value(), "a whole frame refused");
    check(*frame == bytes.substr(at + 4, length), "a frame's body changed");
    // With length 5 at offset 0, the next frame starts at 9.
    at += 4 + length;
  }
  ::close(fds[0]);
}

void request(std::string_view bytes) {
  auto decoded = quillmar::BrowserRequest::from_json_bytes(bytes);
  if (!decoded) return;
  auto written = decoded->write_json();
  check(written.has_value(), "a decoded request cannot be written");
  auto again = quillmar::BrowserRequest::from_json_bytes(*written);
  check(again.has_value(), "a written request does not read back");
  check(again->message_type == decoded->message_type && again->tab_id == decoded->tab_id &&
            again->browser == decoded->browser && again->payload == decoded->payload &&
            again->nonce == decoded->nonce && again->expires_at == decoded->expires_at,
        "a request changed on the way round");
  // The second writing is held against the first, not against the input, which may spell the same
  // request with other spacing or key order.
  auto rewritten = again->write_json();
  check(rewritten.has_value() && *rewritten == *written, "the request's writing is not stable");
  std::array<unsigned char, 32> token{};
  // Both calls share the token and the two strings, so only a difference between the requests
  // could change the result.
  auto mac = quillmar::compute_bridge_mac(token, "o", "n", *decoded);
  auto mac_again = quillmar::compute_bridge_mac(token, "o", "n", *again);
  check(mac.has_value() && mac_again.has_value() && *mac == *mac_again && mac->size() == 64,
        "the signature differs for the same request");
}

void envelope(std::string_view bytes) {
  auto decoded = quillmar::BridgeEnvelope::from_json_bytes(bytes);
  if (!decoded) return;
  auto written = decoded->write_json();
  check(written.has_value(), "a decoded envelope cannot be written");
  auto again = quillmar::BridgeEnvelope::from_json_bytes(*written);
  check(again.has_value(), "a written envelope does not read back");
  check(again->origin == decoded->origin && again->bridge_nonce == decoded->bridge_nonce &&
            again->bridge_mac == decoded->bridge_mac,
        "an envelope changed on the way round");
  auto rewritten = again->write_json();
  // Comparing the whole text also catches a written field that the comparison above does not name.
  check(rewritten.has_value() && *rewritten == *written, "the envelope's writing is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The digit '0' is 48 and leaves 0, '1' is 49 and leaves 1, '2' is 50 and leaves 2.
  switch (data[0] % 3) {
    case 0:
      frames(body);
      break;
    case 1:
      request(body);
      break;
    default:
      envelope(body);
      break;
  }
  return 0;
}
