/*
 * Asks the version endpoints one after another which release is current and returns the first
 * valid record for this platform. check_quillmar_version shares one deadline among them,
 * ask_version_endpoint turns each answer into a record or a prefixed failure text, and
 * QuillmarVersionInfo::from_body does the strict JSON parsing. One key table drives both parsing
 * and writing, so the two cannot drift apart. In builds with test hooks the endpoint list can be
 * replaced at run time.
 */
#include "updater/version_check.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "platform/http_client.h"

namespace quillmar {
namespace {

// One bound for the whole check, both endpoints together: the user waits
// beside the button for its answer.
constexpr std::chrono::milliseconds kVersionCheckLimit{15000};

#ifdef QUILLMAR_TEST_HOOKS
// Guards the override below, which tests set and version_endpoints copies from.
std::mutex g_version_endpoints_mutex;
std::optional<std::vector<std::string>> g_version_endpoints_override;
#endif

// Ties a JSON key to the string member that holds its value. A null member pointer marks the one
// boolean, which parser and writer handle in a branch of their own.
struct VersionKey {
  std::string_view name;
  std::string QuillmarVersionInfo::*text;  // null: force_update
};

// The order here is the order of the written JSON, and a key's index is also its place in
// from_body's `seen` array. The count must match the rows: a spare entry would have an empty name
// and a null pointer, and would be demanded as a boolean.
constexpr std::array<VersionKey, 9> kVersionKeys{{
    {"app", &QuillmarVersionInfo::app},
    {"platform", &QuillmarVersionInfo::platform},
    {"latest_version", &QuillmarVersionInfo::latest_version},
    {"min_supported_version", &QuillmarVersionInfo::min_supported_version},
    {"download_url", &QuillmarVersionInfo::download_url},
    {"sha256", &QuillmarVersionInfo::sha256},
    {"release_notes_url", &QuillmarVersionInfo::release_notes_url},
    {"force_update", nullptr},
    {"message", &QuillmarVersionInfo::message},
}};

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The return after it serves values outside the list.
std::string_view failure_text(platform::HttpFailure failure) {
  switch (failure) {
    case platform::HttpFailure::kClientUnavailable:
      return "the HTTP client could not be created";
    case platform::HttpFailure::kUrlRefused:
      return "the endpoint is not an address this build may call";
    case platform::HttpFailure::kNoAnswer:
      return "error sending request: no connection or no answer";
    case platform::HttpFailure::kTimedOut:
      return "operation timed out";
    case platform::HttpFailure::kAnswerTooLarge:
      return "error decoding response body: the body is too large";
    case platform::HttpFailure::kBodyBroken:
      return "error decoding response body: the body broke off";
    case platform::HttpFailure::kHeaderRefused:
      return "a request header cannot be sent";
    case platform::HttpFailure::kCancelled:
      return "the request was cancelled";
  }
  return "request failed";
}

// An endpoint may already carry a query: "/v" becomes "/v?platform=linux", while "/v?a=1" becomes
// "/v?a=1&platform=linux". The platform names are plain letters and need no escaping.
std::string version_request_url(std::string_view endpoint) {
  std::string url(endpoint);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "platform=";
  url += kReleasePlatform;
  return url;
}

// One endpoint within `limit`: the record, or this endpoint's failure text.
Result<QuillmarVersionInfo> ask_version_endpoint(std::string_view endpoint,
                                                 std::chrono::milliseconds limit) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = version_request_url(endpoint);
  request.headers = {{"accept", "application/json"}};
  request.timeout = limit;
  // Zero stands for "no response head received", which later separates an unreachable server from
  // one whose body failed.
  long head_status = 0;
  request.head_status = &head_status;
  auto answer = platform::http_send(request);
  // A failed status is judged by the head alone, whatever its body did.
  const long status = answer ? answer->status : head_status;
  if (status == 0) {
    return fail(fmt::format("version_server_unreachable: {}", failure_text(answer.error())));
  }
  // Tested before the body's own failure, so a 503 whose body broke off is still reported as "503
  // Service Unavailable". A redirect status that arrives here counts as unavailable too.
  if (status < 200 || status > 299) {
    return fail(fmt::format("version_server_unavailable: {}", http_status_text(status)));
  }
  // The head promised success but the transfer did not complete, for example because the body was
  // too large.
  if (!answer) {
    return fail(fmt::format("version_response_invalid: {}", failure_text(answer.error())));
  }
  auto info = QuillmarVersionInfo::from_body(answer->body);
  if (!info) return fail(fmt::format("version_response_invalid: {}", info.error()));
  // A well-formed record for another platform is a failure as well, which lets the caller go on to
  // the next endpoint.
  if (info->platform != kReleasePlatform) {
    return fail(fmt::format("version_response_platform_mismatch: expected {}, received {}",
                            kReleasePlatform, info->platform));
  }
  return info;
}

}  // namespace

// Fills a local record and returns it only after every check has passed, so a caller never sees a
// half-read one. Each known value's type is peeked at before reading, so that a wrong type, null
// included, is reported with the type expected.
Result<QuillmarVersionInfo> QuillmarVersionInfo::from_body(std::string_view body) {
  json::Reader reader(body);
  if (reader.peek() != json::Token::kObject) {
    return fail(reader.invalid_type("struct QuillmarVersionInfo"));
  }
  if (auto s = reader.begin_object(); !s) return Err{std::move(s).error()};
  QuillmarVersionInfo info;
  std::array<bool, kVersionKeys.size()> seen{};
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return Err{std::move(more).error()};
    if (!*more) break;
    std::size_t index = 0;
    while (index < kVersionKeys.size() && kVersionKeys[index].name != key) ++index;
    if (index == kVersionKeys.size()) {
      // The value must be consumed even though it is dropped, or the reader would not stand at the
      // next key. Unknown keys bypass `seen`, so this loop does not object to their repetition.
      if (auto s = reader.skip_value(); !s) return Err{std::move(s).error()};
      continue;
    }
    if (seen[index]) return fail(reader.error_here(fmt::format("duplicate field `{}`", key)));
    seen[index] = true;
    const VersionKey& wanted = kVersionKeys[index];
    if (wanted.text == nullptr) {
      if (reader.peek() != json::Token::kTrue && reader.peek() != json::Token::kFalse) {
        return fail(reader.invalid_type("a boolean"));
      }
      auto flag = reader.read_bool();
      if (!flag) return Err{std::move(flag).error()};
      info.force_update = *flag;
    } else {
      if (reader.peek() != json::Token::kString) return fail(reader.invalid_type("a string"));
      if (auto s = reader.read_string(info.*wanted.text); !s) return Err{std::move(s).error()};
    }
  }
  // The table's order decides which gap is named: with both "sha256" and "app" absent, the message
  // names "app".
  for (std::size_t i = 0; i < kVersionKeys.size(); ++i) {
    if (!seen[i]) {
      return fail(reader.error_here(fmt::format("missing field `{}`", kVersionKeys[i].name)));
    }
  }
  // Runs last, so a body that lacks a field and also has trailing text is reported for the missing
  // field.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return info;
}

// Appends to `out` without clearing it, so the object can be embedded in a larger text.
void QuillmarVersionInfo::write_json(std::string& out) const {
  out += '{';
  for (const VersionKey& key : kVersionKeys) {
    // Names in the table are unique, so this comparison holds back the comma for the first key
    // alone.
    if (key.name != kVersionKeys.front().name) out += ',';
    json::write_key(out, key.name);
    if (key.text == nullptr) {
      json::write_bool(out, force_update);
    } else {
      json::write_string(out, this->*key.text);
    }
  }
  out += '}';
}

// A code outside the table keeps its number: 418 gives "418 <unknown status code>".
std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::vector<std::string> version_endpoints() {
  std::vector<std::string> configured;
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_version_endpoints_mutex);
    // An empty override list falls through to the environment, whereas a list holding one empty
    // string counts as configured and ends up as no endpoints at all.
    if (g_version_endpoints_override) configured = *g_version_endpoints_override;
  }
  if (configured.empty()) {
    // The application under a window test is reached only through its
    // environment.
    for (const char* name :
         {"QUILLMAR_VERSION_ENDPOINT_PRIMARY", "QUILLMAR_VERSION_ENDPOINT_SECONDARY"}) {
      const char* url = std::getenv(name);
      // An unset variable still adds an empty entry, which keeps the two index reads below valid.
      // One non-empty variable is enough to keep the built-in pair out.
      configured.emplace_back(url != nullptr ? url : "");
    }
    if (configured[0].empty() && configured[1].empty()) configured.clear();
  }
#endif
  if (configured.empty()) {
    configured = {QUILLMAR_VERSION_ENDPOINT_PRIMARY, QUILLMAR_VERSION_ENDPOINT_SECONDARY};
  }
  // Runs after the source is chosen, so an empty setting is not replaced from another source. The
  // result may be empty.
  std::erase_if(configured, [](const std::string& url) { return url.empty(); });
  return configured;
}

#ifdef QUILLMAR_TEST_HOOKS
void set_version_endpoints_for_testing(std::vector<std::string> endpoints) {
  std::lock_guard lock(g_version_endpoints_mutex);
  g_version_endpoints_override = std::move(endpoints);
}

void clear_version_endpoints_for_testing() {
  std::lock_guard lock(g_version_endpoints_mutex);
  g_version_endpoints_override.reset();
}
#endif

// Keeps only the latest failure, so when both endpoints fail the second one's text is returned.
Result<QuillmarVersionInfo> check_quillmar_version() {
  std::optional<Result<QuillmarVersionInfo>> last;
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kVersionCheckLimit;
  for (const std::string& endpoint : version_endpoints()) {
    // If the first endpoint fails after 4 s, the second gets about 11 s. The cast rounds down, so
    // less than a whole millisecond left counts as none; the loop then ends and the earlier
    // failure stands.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    last.emplace(ask_version_endpoint(endpoint, left));
    if (*last) return std::move(*last);
  }
  // No endpoint was asked, so the text carries no detail after the code.
  if (!last) return fail("version_server_unreachable");
  return std::move(*last);
}

}  // namespace quillmar
