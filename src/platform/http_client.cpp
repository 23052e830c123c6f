#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "platform/http_thread_cancel.h"

namespace quillmar::platform {
namespace {

thread_local const HttpThreadCancelScope* t_thread_cancel = nullptr;

#ifdef QUILLMAR_TEST_HOOKS
constexpr const char* kAllowedProtocols = "https,http";
#else
constexpr const char* kAllowedProtocols = "https";
#endif

bool url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
#ifdef QUILLMAR_TEST_HOOKS
  if (url.starts_with("http://")) return true;
#endif
  return false;
}

// curl_global_init is not safe to race with other threads' first use.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
// Header lines may hold a credential: zeroed before curl frees them.
struct ListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) secure_zero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};

struct Sink {
  std::string* body = nullptr;  // null: drop what arrives
  std::size_t limit = kMaxHttpAnswerBytes;
  bool too_large = false;
};

// What the answer's head told so far: "Retry-After" and the status of the
// last head (a 100 Continue comes first), and when the final head ended.
struct HeadState {
  std::optional<std::string>* retry_after = nullptr;
  long status = 0;
  bool final_head_in = false;
  std::chrono::steady_clock::time_point body_started;
};

// "HTTP/1.1 204 No Content" -> 204; 0 when the line has no status.
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->retry_after->reset();
    head->status = status_of(line);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // Trailers of a chunked body end with a blank line too: the body began
    // at the first one only.
    if (head->status >= 200 && !head->final_head_in) {
      head->final_head_in = true;
      head->body_started = std::chrono::steady_clock::now();
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (ascii_lowercase(line.substr(0, colon)) != "retry-after") return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  *head->retry_after = std::string(value);
  return n;
}

// Two limits in one transfer: one up to the end of the answer's head, the
// other from there. curl knows one overall limit only, so its progress
// callback (called at least about once a second) watches both, and the
// caller's cancel flag.
struct SplitDeadline {
  const HeadState* head = nullptr;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds head_limit{0};
  std::chrono::milliseconds body_limit{0};
  bool expired = false;
  // Only the cancel flag is watched when the request has no body limit.
  bool split = false;
  const std::atomic<bool>* cancel = nullptr;
  // The calling thread's scope (http_thread_cancel.h).
  const HttpThreadCancelScope* thread_cancel = nullptr;
  bool cancelled = false;

  bool cancel_asked() const {
    return (cancel != nullptr && cancel->load()) ||
           (thread_cancel != nullptr && thread_cancel->cancel_asked());
  }
};

int watch_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<SplitDeadline*>(user);
  if (deadline->cancel_asked()) {
    deadline->cancelled = true;
    return 1;
  }
  if (!deadline->split) return 0;
  const auto now = std::chrono::steady_clock::now();
  const bool past = deadline->head->final_head_in
                        ? now - deadline->head->body_started >= deadline->body_limit
                        : now - deadline->started >= deadline->head_limit;
  if (past) deadline->expired = true;
  return past ? 1 : 0;  // non-zero aborts the transfer
}

// How often a transfer that may be stopped looks at its cancel flags while
// nothing moves; curl's own progress calls come only about once a second.
constexpr int kCancelLookMs = 50;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// curl_easy_perform, but the transfer is driven here so that a cancel is
// seen within kCancelLookMs.
CURLcode perform_watching(CURL* c, SplitDeadline& deadline) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  while (true) {
    // Looked at first: a request asked to stop before it starts sends nothing.
    if (deadline.cancel_asked()) {
      deadline.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == c)
          result = message->data.result;
      }
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kCancelLookMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body == nullptr) return n;
  std::string& body = *sink->body;
  if (body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  if (body.size() + n > body.capacity()) {
    // Grown here rather than by append: an answer can carry a key share or a
    // token, and the outgrown buffer is wiped before it goes back.
    std::string grown;
    grown.reserve(std::min(sink->limit, std::max(body.size() + n, body.capacity() * 2)));
    grown.append(body);
    wipe(body);
    body = std::move(grown);
  }
  body.append(data, n);
  return n;
}

// Appends one header line; false when curl could not allocate it.
bool append_header(curl_slist*& list, const char* line) {
  curl_slist* grown = curl_slist_append(list, line);
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

bool has_header(const HttpRequest& request, std::string_view lower_name) {
  for (const auto& header : request.headers) {
    if (ascii_lowercase(header.first) == lower_name) return true;
  }
  return false;
}

// Visible ASCII, and spaces and tabs inside a value; what libcurl would send
// as typed, so a line break cannot start another header.
bool header_sendable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == ':') return false;
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

const HttpThreadCancelScope* thread_http_cancel() { return t_thread_cancel; }

HttpThreadCancelScope::HttpThreadCancelScope(const HttpCancelGeneration& generation,
                                             std::uint64_t started_at)
    : generation_(&generation),
      started_at_(started_at),
      outer_(std::exchange(t_thread_cancel, this)) {}

HttpThreadCancelScope::~HttpThreadCancelScope() { t_thread_cancel = outer_; }

bool http_client_available() { return global_init(); }

Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request) {
  if (request.head_status != nullptr) *request.head_status = 0;
  if (request.head_retry_after != nullptr) request.head_retry_after->reset();
  if (!url_allowed(request.url)) return Err{HttpFailure::kUrlRefused};
  for (const auto& [name, value] : request.headers) {
    if (!header_sendable(name, value)) return Err{HttpFailure::kHeaderRefused};
  }
  for (const auto& [name, value] : request.sensitive_headers) {
    if (!header_sendable(name, value.view())) return Err{HttpFailure::kHeaderRefused};
  }
  if (!global_init()) return Err{HttpFailure::kClientUnavailable};
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Err{HttpFailure::kClientUnavailable};
  CURL* c = curl.get();

  HttpResponse response;
  Sink sink{request.keep_body ? &response.body : nullptr, request.max_answer_bytes};
  HeadState head{.retry_after = &response.retry_after};
  SplitDeadline deadline{.head = &head,
                         .started = std::chrono::steady_clock::now(),
                         .head_limit = request.timeout,
                         .body_limit = request.body_timeout.value_or(request.timeout),
                         .split = request.body_timeout.has_value(),
                         .cancel = request.cancel,
                         .thread_cancel = thread_http_cancel()};
  const bool may_be_cancelled = request.cancel != nullptr || deadline.thread_cancel != nullptr;
  // With a body limit of its own, curl's overall limit only bounds the sum.
  const std::chrono::milliseconds overall =
      request.body_timeout ? request.timeout + *request.body_timeout : request.timeout;

  // curl would add "Accept: */*", a form content type for POST and
  // "Expect: 100-continue" for larger bodies; an empty value removes them.
  curl_slist* raw_headers = nullptr;
  bool headers_ok = append_header(raw_headers, "Accept:") && append_header(raw_headers, "Expect:");
  const bool sends_body = request.method == HttpMethod::kPost ||
                          (request.method == HttpMethod::kDelete && !request.body.empty());
  if (sends_body && !has_header(request, "content-type")) {
    headers_ok = headers_ok && append_header(raw_headers, "Content-Type:");
  }
  // "Name:" alone would remove the header; "Name;" sends it empty.
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ok = headers_ok && append_header(raw_headers, line.c_str());
  }
  for (const auto& [name, value] : request.sensitive_headers) {
    SecretString line(name);
    if (value.size() == 0) {
      line.append(";");
    } else {
      line.append(": ");
      line.append(value.view());
    }
    headers_ok = headers_ok && append_header(raw_headers, line.c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  if (!headers_ok) return Err{HttpFailure::kClientUnavailable};

  bool set_ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  if (!set_ok) return Err{HttpFailure::kUrlRefused};
  set_ok =
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      // The path goes as the caller built it: an id of ".." must not
      // climb to another resource of the service.
      curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_answer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &read_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &head) == CURLE_OK &&
      // A proxy's answer to CONNECT is no head of the service's.
      curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK;
  std::optional<std::chrono::milliseconds> connect_limit = request.connect_timeout;
  if (request.body_timeout) {
    // Connecting is part of the head's time; curl's own timer is exact there.
    connect_limit = std::min(connect_limit.value_or(request.timeout), request.timeout);
  }
  if (request.body_timeout || may_be_cancelled) {
    set_ok = set_ok && curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &watch_deadline) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFODATA, &deadline) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  }
  if (set_ok && connect_limit) {
    set_ok = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(connect_limit->count())) == CURLE_OK;
  }
  // A DELETE may carry a body too (the hosted sync service takes one): sent
  // like a POST's under the DELETE method.
  if (set_ok && sends_body) {
    set_ok = curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
  }
  if (set_ok && request.method == HttpMethod::kDelete) {
    set_ok = curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
  }
  if (!set_ok) return Err{HttpFailure::kClientUnavailable};

  const CURLcode code = may_be_cancelled ? perform_watching(c, deadline) : curl_easy_perform(c);
  // What came of a failed answer is dropped, wiped like any answer.
  const auto failed = [&response](HttpFailure failure) {
    wipe(response.body);
    return Err{failure};
  };
  if (request.head_status != nullptr && head.final_head_in) *request.head_status = head.status;
  if (request.head_retry_after != nullptr && head.final_head_in) {
    *request.head_retry_after = response.retry_after;
  }
  if (deadline.cancelled) return failed(HttpFailure::kCancelled);
  if (sink.too_large) return failed(HttpFailure::kAnswerTooLarge);
  if (code != CURLE_OK &&
      (deadline.expired || (request.body_timeout && code == CURLE_OPERATION_TIMEDOUT))) {
    return failed(HttpFailure::kTimedOut);
  }
  long status_seen = 0;
  if (code != CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_seen) == CURLE_OK &&
      status_seen > 0) {
    return failed(HttpFailure::kBodyBroken);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return failed(HttpFailure::kTimedOut);
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return failed(HttpFailure::kUrlRefused);
  }
  if (code != CURLE_OK) return failed(HttpFailure::kNoAnswer);
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return failed(HttpFailure::kNoAnswer);
  }
  return response;
}

}  // namespace quillmar::platform
