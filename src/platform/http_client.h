// A small blocking HTTPS client for the service calls: one request, one
// attempt, redirects never followed, no headers but the caller's and the
// ones HTTP itself needs (Host, Content-Length): never a User-Agent, Accept
// or Expect of the client's own. Nothing of a request is written to any log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar::platform {

// Answer bodies are read into memory; a longer one fails the request. The
// default cap; a request may set its own.
inline constexpr std::size_t kMaxHttpAnswerBytes = 1u << 20;

enum class HttpMethod { kGet, kPost, kDelete };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  // https:// only; builds with test hooks also take http:// so that
  // loopback stand-ins can answer.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers that carry a credential (an API key): held in wiping buffers,
  // zeroed in the client's own copy after the request, never written out.
  std::vector<std::pair<std::string, SecretString>> sensitive_headers;
  // Sent with POST, and with DELETE when not empty; a GET sends none.
  std::string body;
  // Connecting, sending and reading the answer together; with a
  // `body_timeout`, only up to the end of the answer's head.
  std::chrono::milliseconds timeout{30000};
  // The answer body's own limit, counted from the end of its head. A body
  // that takes longer fails with kTimedOut.
  std::optional<std::chrono::milliseconds> body_timeout;
  // Establishing the connection (TLS included) alone; none: only `timeout`.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A longer answer body fails the request with kAnswerTooLarge.
  std::size_t max_answer_bytes = kMaxHttpAnswerBytes;
  // False: the answer body is received and dropped.
  bool keep_body = true;
  // Where the status of the final answer's head is written once the head is
  // in (0 before), so that a failure in the body can still be told from no
  // answer at all. Null: not kept.
  long* head_status = nullptr;
  // Where the final answer head's "Retry-After" is written once the head is
  // in, for the same reason. Null: not kept.
  std::optional<std::string>* head_retry_after = nullptr;
  // Set by another thread to end the request where it stands (kCancelled);
  // looked at about once a second while nothing moves, at once otherwise.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The answer's "Retry-After" header as sent, when it has one.
  std::optional<std::string> retry_after;
};

enum class HttpFailure {
  kClientUnavailable,  // the client could not be created
  kUrlRefused,         // not an address this build may call
  kNoAnswer,           // no connection, TLS failure, broken answer
  kTimedOut,
  kAnswerTooLarge,
  kBodyBroken,     // a status came, then the body broke off
  kHeaderRefused,  // a header name or value that cannot be sent (a control character)
  kCancelled,      // the request's cancel flag was set
};

// Whether requests can be made at all (the client library initialises).
bool http_client_available();

// Any HTTP status is an answer; what it means is the caller's. Nothing is
// sent when a header cannot be: no line break may add a header of its own.
Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request);

}  // namespace quillmar::platform
