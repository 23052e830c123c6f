/*
 * Splits the SHA-1 of a secret into a prefix to send and a suffix to keep, fetches the answer for
 * the prefix and looks the suffix up in it. A check runs hash_parts, then query_with_retry, then
 * match_count. The retry calls the provider's query_range, which validates a body before handing
 * it over, so a returned body is well formed at least in the lines examined. Validation and
 * matching share one line walker and one line parser, and so agree on what a line is. Failures
 * travel as a BreachProviderError, whose kind decides whether another attempt is made.
 */
#include "password_health/breach/range_provider.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "common/secret.h"
#include "common/text.h"
#include "platform/http_client.h"

namespace quillmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kSleepSlice = milliseconds{50};
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

// Digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  // The sign goes before the emptiness test, so a lone "+" is refused just like empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the bound before multiplying, as unsigned arithmetic would wrap silently. The largest
    // value is 18446744073709551615: after 1844674407370955161 a digit 5 still fits, while for a
    // digit 6 the limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The suffix is a view into the answer body, so it must not be used once that body is wiped or
// destroyed.
struct RangeLine {
  std::string_view suffix;
  std::uint64_t count = 0;
};

std::optional<RangeLine> read_range_line(std::string_view line) {
  line = trim_white_space(line);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = line.substr(0, colon);
  // A SHA-1 digest has 40 hexadecimal digits and the prefix takes 5, so exactly 35 must remain
  // before the colon.
  if (suffix.size() != 35 || !all_hex(suffix)) return std::nullopt;
  auto count = read_u64(trim_white_space(line.substr(colon + 1)));
  if (!count) return std::nullopt;
  return RangeLine{suffix, *count};
}

// Calls `each` per line (LF split, a CR before the LF dropped, no line after
// a final LF) until it returns false.
template <class F>
void for_each_range_line(std::string_view body, F&& each) {
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // Only a CR that an LF follows belongs to the line ending. An empty line between two others is
    // still passed on, and read_range_line refuses it for want of a colon.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line)) return;
    // For an unterminated last line this puts start one past the body, which ends the loop. After
    // a final LF, start equals the size, so no empty extra line is reported.
    start = end + 1;
  }
}

// Folds only a to z, independent of the locale. hash_parts writes uppercase digits, while the
// parser also accepts lowercase ones.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view breach_error_code(BreachProviderErrorKind kind) {
  switch (kind) {
    case BreachProviderErrorKind::kCancelled:
      return "cancelled";
    case BreachProviderErrorKind::kRateLimited:
      return "rate_limited";
    case BreachProviderErrorKind::kNetworkUnavailable:
      return "network_unavailable";
    case BreachProviderErrorKind::kInvalidResponse:
      return "invalid_response";
  }
  // Reached only for a value outside the enumerators; it gets the same code as an unusable answer.
  return "invalid_response";
}

void sleep_for_real(nanoseconds slice) { std::this_thread::sleep_for(slice); }

Status cancellable_sleep(nanoseconds duration, const std::atomic<bool>& cancel,
                         const BreachSleeper& sleep) {
  nanoseconds remaining = duration;
  while (remaining > nanoseconds::zero()) {
    // The flag is read before each slice, so a set flag is noticed within about one slice. A wait
    // of 120 ms becomes 50, 50 and 20 ms. A cancel during the last slice is not reported here, so
    // callers look at the flag again themselves.
    if (cancel.load()) return fail("breach_scan_cancelled");
    const nanoseconds slice = remaining > kSleepSlice ? kSleepSlice : remaining;
    sleep(slice);
    remaining -= slice;
  }
  return {};
}

seconds retry_after_wait(const std::optional<std::string>& header) {
  if (!header) return seconds{1};
  for (char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return seconds{1};
  }
  // The date form of the header does not parse as a number and so means 1 s, as does a number too
  // large for 64 bits. "7" gives 7 s and "120" gives 30 s.
  auto n = read_u64(*header);
  if (!n || *n == 0) return seconds{1};
  return seconds{std::min<std::uint64_t>(*n, 30)};
}

Result<PwnedPasswordsProvider> PwnedPasswordsProvider::make(std::string base_url) {
  if (!platform::http_client_available()) return fail("breach_provider_unavailable");
  return PwnedPasswordsProvider(std::move(base_url));
}

Result<std::string, BreachProviderError> PwnedPasswordsProvider::query_range(
    std::string_view prefix, const std::atomic<bool>& cancel) {
  using Kind = BreachProviderErrorKind;
  if (cancel.load()) return Err{BreachProviderError{Kind::kCancelled}};
  // The prefix becomes part of the URL, so anything but five hexadecimal digits is refused before
  // a request is built. This also catches the empty prefix that hash_parts returns when hashing
  // failed.
  if (prefix.size() != 5 || !all_hex(prefix))
    return Err{BreachProviderError{Kind::kInvalidResponse}};
  platform::HttpRequest request;
  request.url = base_url_ + "/" + std::string(prefix);
  request.headers = {{"User-Agent", "Quillmar/1 password-health"}, {"Add-Padding", "true"}};
  request.connect_timeout = seconds{8};
  request.timeout = seconds{20};
  request.max_answer_bytes = kMaxRangeBodyBytes;
  long head_status = 0;
  std::optional<std::string> head_retry_after;
  // The head is written to these locals so that a transfer failing after the head still reveals
  // the status and the wait. Both must outlive http_send.
  request.head_status = &head_status;
  request.head_retry_after = &head_retry_after;
  request.cancel = &cancel;
  auto response = platform::http_send(request);
  if (!response) {
    const auto failure = response.error();
    if (failure == platform::HttpFailure::kCancelled) {
      return Err{BreachProviderError{Kind::kCancelled}};
    }
    // Only an oversized or broken body means that a head has arrived. Any other failure has no
    // status to judge and counts as a network failure, which query_with_retry tries again.
    if (failure != platform::HttpFailure::kAnswerTooLarge &&
        failure != platform::HttpFailure::kBodyBroken) {
      return Err{BreachProviderError{Kind::kNetworkUnavailable}};
    }
    // The status decides before the body: only a successful answer's broken
    // body is an unusable answer.
    if (head_status == 429) {
      return Err{BreachProviderError{Kind::kRateLimited, retry_after_wait(head_retry_after)}};
    }
    if (head_status < 200 || head_status > 299) {
      return Err{BreachProviderError{Kind::kNetworkUnavailable}};
    }
    return Err{BreachProviderError{Kind::kInvalidResponse}};
  }
  if (response->status == 429) {
    wipe(response->body);
    return Err{BreachProviderError{Kind::kRateLimited, retry_after_wait(response->retry_after)}};
  }
  // Other statuses are treated like a lost connection, so they are retried after the fixed waits
  // instead of being reported at once as an invalid answer.
  if (response->status < 200 || response->status > 299) {
    wipe(response->body);
    return Err{BreachProviderError{Kind::kNetworkUnavailable}};
  }
  if (!validate_range_body(response->body)) {
    wipe(response->body);
    return Err{BreachProviderError{Kind::kInvalidResponse}};
  }
  // Moving hands the body to the caller, who has to wipe it after matching; the refused bodies
  // above are wiped here.
  return std::move(response->body);
}

RangeHashParts hash_parts(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  RangeHashParts parts;
  // On failure both parts stay empty. The empty prefix is then refused by query_range, so the
  // field ends as undecided and not as "not_found".
  if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
      length != 20) {
    secure_zero(digest, sizeof digest);
    return parts;
  }
  // Reserving the final sizes keeps push_back from reallocating, which would leave digits behind
  // in freed memory that a later wipe cannot reach.
  parts.prefix.reserve(5);
  parts.suffix.reserve(35);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives its high digit first: 0x5B becomes "5" and "B". The third byte is split, its
    // high digit closing the prefix and its low digit opening the suffix.
    const char high = kUpperHex[digest[i] >> 4];
    const char low = kUpperHex[digest[i] & 0x0F];
    for (char c : {high, low}) {
      (parts.prefix.size() < 5 ? parts.prefix : parts.suffix).push_back(c);
    }
  }
  secure_zero(digest, sizeof digest);
  return parts;
}

Result<std::string, BreachProviderError> query_with_retry(BreachProvider& provider,
                                                          std::string_view prefix,
                                                          const std::atomic<bool>& cancel,
                                                          const BreachSleeper& sleep) {
  using Kind = BreachProviderErrorKind;
  // Indexed by the attempt that failed, not by the number of network failures: a rate limit
  // followed by a lost connection waits 1 s before the last call.
  const nanoseconds network_waits[2] = {milliseconds{500}, milliseconds{1000}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto body = provider.query_range(prefix, cancel);
    if (body) return body;
    const BreachProviderError error = body.error();
    if (error.kind == Kind::kCancelled || error.kind == Kind::kInvalidResponse) return body;
    const nanoseconds wait =
        error.kind == Kind::kRateLimited ? nanoseconds(error.wait) : network_waits[attempt];
    // A cancel during the wait replaces the earlier error, so the caller sees a cancelled query
    // and not a rate limit.
    if (!cancellable_sleep(wait, cancel, sleep)) return Err{BreachProviderError{Kind::kCancelled}};
  }
  // The third call's result is returned as it is, whether a body or an error.
  return provider.query_range(prefix, cancel);
}

bool validate_range_body(std::string_view body) {
  if (body.empty() || body.size() > kMaxRangeBodyBytes) return false;
  bool valid = true;
  std::size_t examined = 0;
  for_each_range_line(body, [&](std::string_view line) {
    // Reaching the limit ends the walk with valid still true. Lines beyond it have not been
    // checked, which is why match_count parses each line again as it goes.
    if (examined == kMaxValidatedRangeLines) return false;
    ++examined;
    if (!read_range_line(line)) valid = false;
    return valid;
  });
  return valid;
}

std::optional<std::uint64_t> match_count(std::string_view body, std::string_view suffix) {
  // Starting at 0 makes "absent" the result when the walk ends without a match. A malformed line
  // before the match clears it, so callers can tell "not listed" from "cannot say". Lines after
  // the match are not looked at.
  std::optional<std::uint64_t> count = 0;
  for_each_range_line(body, [&](std::string_view line) {
    auto read = read_range_line(line);
    if (!read) {
      count.reset();
      return false;
    }
    if (suffix.size() == 35 && iequal_ascii(read->suffix, suffix)) {
      count = read->count;
      return false;
    }
    return true;
  });
  return count;
}

void zeroize_match_suffixes(std::vector<std::pair<std::size_t, std::string>>&& suffixes) {
  std::vector<std::pair<std::size_t, std::string>> owned = std::move(suffixes);
  for (auto& entry : owned) wipe(entry.second);
}

}  // namespace quillmar
