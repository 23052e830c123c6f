#include "browser_integration/protocol.h"

#include <blake3.h>
#include <fmt/format.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/json/written_size.h"
#include "common/secret.h"

namespace quillmar {

namespace {

using ProtoClock = std::chrono::steady_clock;

// Waits until `fd` can be read. Without a deadline it only serves descriptors
// that were left non-blocking; with one it bounds the whole frame.
bool proto_wait_readable(int fd, const std::optional<ProtoClock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // An expired wait still takes bytes that are already there.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ProtoClock::now());
      timeout = left.count() <= 0           ? 0
                : left.count() > 0x7fffffff ? 0x7fffffff
                                            : static_cast<int>(left.count());
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      if (!deadline || ProtoClock::now() >= *deadline) return false;
      continue;
    }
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

// ---------------------------------------------------------------------------
// The request, the envelope and the reply as JSON.

constexpr std::array<std::string_view, 12> kProtoRequestKeys = {
    "protocol_version", "message_type",   "request_id", "extension_id", "browser", "tab_id",
    "frame_id",         "normalized_url", "issued_at",  "expires_at",   "nonce",   "payload"};
constexpr std::size_t kProtoPayloadIndex = 11;
constexpr std::string_view kProtoRequestName = "struct BrowserRequest";

constexpr std::array<std::string_view, 4> kProtoEnvelopeKeys = {"origin", "request", "bridge_nonce",
                                                                "bridge_mac"};
constexpr std::string_view kProtoEnvelopeName = "struct BridgeEnvelope";
constexpr std::string_view kProtoBrowserKindName = "enum BrowserKind";

template <std::size_t N>
std::size_t proto_key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return N;
}

std::string proto_unknown_field(std::string_view key) {
  std::string message = fmt::format("unknown field `{}`, expected one of ", key);
  for (std::size_t i = 0; i < kProtoRequestKeys.size(); ++i) {
    if (i) message += ", ";
    message += fmt::format("`{}`", kProtoRequestKeys[i]);
  }
  return message;
}

// A whole JSON text in canonical compact form: members in key byte order, a
// repeated key's last value, integers kept as integers.
// Payloads carry passwords (a fill's answer, a proposed login): the text is
// given its whole room before writing, and the tree is wiped.
Result<std::string> proto_canonical(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail("message_schema_invalid");
  std::string out;
  out.reserve(json::written_size(*tree));
  json::write_value(out, *tree);
  wipe(*tree);
  return out;
}

Status proto_read_browser(json::Reader& r, BrowserKind& out) {
  auto from_name = [&](const std::string& name) -> Status {
    if (name == "chrome") {
      out = BrowserKind::kChrome;
    } else if (name == "edge") {
      out = BrowserKind::kEdge;
    } else {
      return fail(
          r.error_here(fmt::format("unknown variant `{}`, expected `chrome` or `edge`", name)));
    }
    return {};
  };
  std::string name;
  switch (r.peek()) {
    case json::Token::kString:
      if (auto s = r.read_string(name); !s) return s;
      return from_name(name);
    case json::Token::kObject: {
      // The externally tagged form of a unit variant: {"chrome": null}.
      if (auto s = r.begin_object(); !s) return s;
      auto more = r.next_key(name);
      if (!more) return Err{std::move(more).error()};
      if (!*more) return fail(r.error_here("expected value"));
      if (auto s = from_name(name); !s) return s;
      if (auto s = r.read_null(); !s) return s;
      std::string extra;
      more = r.next_key(extra);
      if (!more) return Err{std::move(more).error()};
      if (*more) return fail(r.error_here("expected `}`"));
      return {};
    }
    default:
      return fail(r.invalid_type(kProtoBrowserKindName));
  }
}

Status proto_read_request_field(json::Reader& r, std::size_t index, BrowserRequest& out) {
  using json::Codec;
  switch (index) {
    case 0:
      return Codec<std::uint32_t>::read(r, out.protocol_version);
    case 1:
      return Codec<std::string>::read(r, out.message_type);
    case 2:
      return Codec<std::string>::read(r, out.request_id);
    case 3:
      return Codec<std::string>::read(r, out.extension_id);
    case 4:
      return proto_read_browser(r, out.browser);
    case 5:
      return Codec<std::int64_t>::read(r, out.tab_id);
    case 6:
      return Codec<std::int64_t>::read(r, out.frame_id);
    case 7:
      return Codec<std::string>::read(r, out.normalized_url);
    case 8:
      return Codec<std::int64_t>::read(r, out.issued_at);
    case 9:
      return Codec<std::int64_t>::read(r, out.expires_at);
    case 10:
      return Codec<std::string>::read(r, out.nonce);
    default: {
      auto tree = json::parse_value(r);
      if (!tree) return Err{std::move(tree).error()};
      wipe(out.payload);
      out.payload.reserve(json::written_size(*tree));
      json::write_value(out.payload, *tree);
      wipe(*tree);
      return {};
    }
  }
}

// The object or array form of one record. The first `required` keys must be
// present; an unknown key is an error unless `skip_unknown`, when it is skipped
// with its value (`text` is the whole input, for the nesting check of skipped
// values).
template <std::size_t N, class ReadField>
Status proto_read_record(json::Reader& r, const std::array<std::string_view, N>& keys,
                         std::string_view name, std::size_t required, bool skip_unknown,
                         std::string_view text, ReadField read_field) {
  const json::Token token = r.peek();
  if (token != json::Token::kObject && token != json::Token::kArray) {
    return fail(r.invalid_type(name));
  }
  std::array<bool, N> seen{};
  if (token == json::Token::kObject) {
    if (auto s = r.begin_object(); !s) return s;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      const std::size_t index = proto_key_index(keys, key);
      if (index == N && !skip_unknown) return fail(r.error_here(proto_unknown_field(key)));
      if (index == N) {
        // The pull reader skips without counting levels; the nesting limit
        // holds for skipped values too, counted as the request beside them.
        const std::size_t start = r.offset();
        if (auto s = r.skip_value(); !s) return s;
        if (auto s = json::check_nesting(text.substr(start, r.offset() - start),
                                         json::kDefaultNestingBudget);
            !s) {
          return fail(r.error_here("recursion limit exceeded"));
        }
        continue;
      }
      if (seen[index]) {
        return fail(r.error_here(fmt::format("duplicate field `{}`", keys[index])));
      }
      seen[index] = true;
      if (auto s = read_field(index); !s) return s;
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return fail(r.error_here(fmt::format("missing field `{}`", keys[i])));
    }
    return {};
  }
  if (auto s = r.begin_array(); !s) return s;
  std::size_t index = 0;
  for (; index < N; ++index) {
    auto more = r.next_element();
    if (!more) return Err{std::move(more).error()};
    if (!*more) break;
    if (auto s = read_field(index); !s) return s;
  }
  if (index == N) return r.end_array_after(N);
  if (index < required) {
    return fail(r.error_here(
        fmt::format("invalid length {}, expected {} with {} elements", index, name, N)));
  }
  return {};
}

// Strict: every key one of the twelve, each once, all but the payload present.
Status proto_read_request(json::Reader& r, BrowserRequest& out) {
  BrowserRequest value;
  auto s = proto_read_record(
      r, kProtoRequestKeys, kProtoRequestName, kProtoPayloadIndex, false, {},
      [&](std::size_t index) { return proto_read_request_field(r, index, value); });
  if (!s) {
    wipe(value.payload);
    return s;
  }
  out = std::move(value);
  return {};
}

Status proto_read_envelope_field(json::Reader& r, std::size_t index, BridgeEnvelope& out) {
  switch (index) {
    case 0:
      return json::Codec<std::string>::read(r, out.origin);
    case 1:
      return proto_read_request(r, out.request);
    case 2:
      return json::Codec<std::string>::read(r, out.bridge_nonce);
    default:
      return json::Codec<std::string>::read(r, out.bridge_mac);
  }
}

// Lenient about keys it does not read, strict about the four it does.
Status proto_read_envelope(json::Reader& r, std::string_view text, BridgeEnvelope& out) {
  BridgeEnvelope value;
  auto s = proto_read_record(
      r, kProtoEnvelopeKeys, kProtoEnvelopeName, kProtoEnvelopeKeys.size(), true, text,
      [&](std::size_t index) { return proto_read_envelope_field(r, index, value); });
  if (!s) return s;
  out = std::move(value);
  return {};
}

void proto_write_key(std::string& out, std::string_view key) {
  // The record keys are plain snake_case: no escaping needed.
  out.push_back('"');
  out.append(key);
  out += "\":";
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

Result<BrowserRequest> BrowserRequest::from_json_bytes(std::string_view bytes) {
  // The request is the first level: a 128th level is refused.
  json::Reader r(bytes, json::kDefaultNestingBudget);
  BrowserRequest out;
  if (auto s = proto_read_request(r, out); !s) return Err{std::move(s).error()};
  if (auto s = r.finish(); !s) return Err{std::move(s).error()};
  return out;
}

Result<std::string> BrowserRequest::write_json() const {
  // Canonical again on the way out, so a payload set by code signs the same
  // as one that came through the reader.
  auto canonical_payload = proto_canonical(payload);
  if (!canonical_payload) return canonical_payload;
  std::string out;
  out.reserve(320 + json::written_size(message_type) + json::written_size(request_id) +
              json::written_size(extension_id) + json::written_size(normalized_url) +
              json::written_size(nonce) + canonical_payload->size());
  out.push_back('{');
  proto_write_key(out, "protocol_version");
  json::write_uint(out, protocol_version);
  out.push_back(',');
  proto_write_key(out, "message_type");
  json::write_string(out, message_type);
  out.push_back(',');
  proto_write_key(out, "request_id");
  json::write_string(out, request_id);
  out.push_back(',');
  proto_write_key(out, "extension_id");
  json::write_string(out, extension_id);
  out.push_back(',');
  proto_write_key(out, "browser");
  json::write_string(out, browser_kind_name(browser));
  out.push_back(',');
  proto_write_key(out, "tab_id");
  json::write_int(out, tab_id);
  out.push_back(',');
  proto_write_key(out, "frame_id");
  json::write_int(out, frame_id);
  out.push_back(',');
  proto_write_key(out, "normalized_url");
  json::write_string(out, normalized_url);
  out.push_back(',');
  proto_write_key(out, "issued_at");
  json::write_int(out, issued_at);
  out.push_back(',');
  proto_write_key(out, "expires_at");
  json::write_int(out, expires_at);
  out.push_back(',');
  proto_write_key(out, "nonce");
  json::write_string(out, nonce);
  out.push_back(',');
  proto_write_key(out, "payload");
  out += *canonical_payload;
  wipe(*canonical_payload);
  out.push_back('}');
  return out;
}

Result<BridgeEnvelope> BridgeEnvelope::from_json_bytes(std::string_view bytes) {
  // The request counts as the first level, as the host that signed it
  // counted it; the envelope around it takes no level of its own.
  json::Reader r(bytes, json::kDefaultNestingBudget + 1);
  BridgeEnvelope out;
  if (auto s = proto_read_envelope(r, bytes, out); !s) return Err{std::move(s).error()};
  if (auto s = r.finish(); !s) return Err{std::move(s).error()};
  return out;
}

Result<std::string> BridgeEnvelope::write_json() const {
  auto request_json = request.write_json();
  if (!request_json) return request_json;
  std::string out;
  out.reserve(request_json->size() + json::written_size(origin) + json::written_size(bridge_nonce) +
              json::written_size(bridge_mac) + 64);
  out.push_back('{');
  proto_write_key(out, "origin");
  json::write_string(out, origin);
  out.push_back(',');
  proto_write_key(out, "request");
  out += *request_json;
  wipe(*request_json);
  out.push_back(',');
  proto_write_key(out, "bridge_nonce");
  json::write_string(out, bridge_nonce);
  out.push_back(',');
  proto_write_key(out, "bridge_mac");
  json::write_string(out, bridge_mac);
  out.push_back('}');
  return out;
}

Result<std::string> BridgeResponse::write_json() const {
  std::optional<std::string> canonical_payload;
  if (payload) {
    auto canonical = proto_canonical(*payload);
    if (!canonical) return canonical;
    canonical_payload = std::move(*canonical);
  }
  std::string out;
  out.reserve(96 + json::written_size(request_id) + json::written_size(status) +
              (canonical_payload ? canonical_payload->size() : 0));
  out.push_back('{');
  proto_write_key(out, "protocol_version");
  json::write_uint(out, protocol_version);
  out.push_back(',');
  proto_write_key(out, "request_id");
  json::write_string(out, request_id);
  out.push_back(',');
  proto_write_key(out, "ok");
  json::write_bool(out, ok);
  out.push_back(',');
  proto_write_key(out, "status");
  json::write_string(out, status);
  if (canonical_payload) {
    out.push_back(',');
    proto_write_key(out, "payload");
    out += *canonical_payload;
    wipe(*canonical_payload);
  }
  out.push_back('}');
  return out;
}

std::string make_bridge_nonce() {
  unsigned char raw[24];
  // A failing random source ends the process: nothing is sent.
  random_bytes(raw);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  char text[sodium_base64_ENCODED_LEN(sizeof raw, kVariant)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, kVariant);
  sodium_memzero(raw, sizeof raw);
  return std::string(text);
}

Result<std::string> compute_bridge_mac(const std::array<unsigned char, 32>& token,
                                       std::string_view origin, std::string_view bridge_nonce,
                                       const BrowserRequest& request) {
  auto request_json = request.write_json();
  if (!request_json) return fail("message_schema_invalid");
  static constexpr unsigned char kSeparator = 0x00;
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, token.data());
  blake3_hasher_update(&hasher, origin.data(), origin.size());
  blake3_hasher_update(&hasher, &kSeparator, 1);
  blake3_hasher_update(&hasher, bridge_nonce.data(), bridge_nonce.size());
  blake3_hasher_update(&hasher, &kSeparator, 1);
  blake3_hasher_update(&hasher, request_json->data(), request_json->size());
  // The signed text holds the payload, a proposed password say.
  wipe(*request_json);
  std::array<unsigned char, BLAKE3_OUT_LEN> mac{};
  blake3_hasher_finalize(&hasher, mac.data(), mac.size());
  // The hasher holds the key's words.
  sodium_memzero(&hasher, sizeof hasher);
  return hex_lower(mac);
}

}  // namespace quillmar
