// A small blocking HTTPS client for the service calls: one request, one
// attempt, redirects never followed, no headers but the caller's and the
// ones HTTP itself needs (Host, Content-Length).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillmar::platform {

// Answer bodies are read into memory; a longer one fails the request.
inline constexpr std::size_t kMaxHttpAnswerBytes = 1u << 20;

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  // https:// only; builds with test hooks also take http:// so that
  // loopback stand-ins can answer.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Connecting, sending and reading the answer together.
  std::chrono::milliseconds timeout{30000};
  // False: the answer body is received and dropped.
  bool keep_body = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class HttpFailure {
  kClientUnavailable,  // the client could not be created
  kUrlRefused,         // not an address this build may call
  kNoAnswer,           // no connection, TLS failure, broken answer
  kTimedOut,
  kAnswerTooLarge,
};

// Any HTTP status is an answer; what it means is the caller's.
Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request);

}  // namespace quillmar::platform
