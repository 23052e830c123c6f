// The password range provider against a loopback stand-in of the range
// service: the request it sends, the answer rules, the retry course and its
// waits, and cancellation.
#include "password_health/breach/range_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "broken_answer.h"
#include "file_support.h"
#include "http_stand_in.h"
#include "password_health/breach_endpoints.h"

namespace quillmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::BodyFault;
using test_support::HttpStandIn;
using test_support::RawHttpListener;
using Kind = BreachProviderErrorKind;

// SHA-1("password") = 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kPasswordSuffix = "1EC41E8670B0E3FBB137F773CF1EC821A1D";

// Adds the colon and the CRLF itself and checks neither argument, so a caller can build filler
// lines and zero counts as easily as real ones.
std::string range_text_line(std::string_view suffix, std::string_view count) {
  return std::string(suffix) + ":" + std::string(count) + "\r\n";
}

class RangeProvider : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests may dereference
  // provider_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    auto made = PwnedPasswordsProvider::make(service_.base_url() + "/range");
    ASSERT_TRUE(made);
    provider_.emplace(std::move(*made));
  }

  // Records each slice with the number of requests the service had seen.
  BreachSleeper recording_sleeper() {
    // Returns at once instead of sleeping, so a long wait costs no test time. The lambda holds
    // this and must not outlive the fixture.
    return [this](nanoseconds slice) { slices_.push_back({service_.requests().size(), slice}); };
  }
  // Slices recorded between the first and the second request carry the tag 1. The count runs on
  // through all queries of one test, so the first wait of a later query can be filed under 7.
  nanoseconds slept_after(std::size_t requests) const {
    nanoseconds total{0};
    for (const auto& [seen, slice] : slices_) {
      if (seen == requests) total += slice;
    }
    return total;
  }

  HttpStandIn service_;
  std::optional<PwnedPasswordsProvider> provider_;
  std::atomic<bool> cancel_{false};
  std::vector<std::pair<std::size_t, nanoseconds>> slices_;
};

TEST_F(RangeProvider, SendsOnlyThePrefixWithItsHeaders) {
  // The 40 hex digits of the hash split into 5 that go into the URL and 35 that are compared
  // locally with the answer.
  const RangeHashParts parts = hash_parts("password");
  EXPECT_EQ(parts.prefix, "5BAA6");
  EXPECT_EQ(parts.suffix, kPasswordSuffix);

  // The second line, with a count of 0, has the form of the filler entries the service adds when
  // Add-Padding is sent; it must not disturb the match.
  const std::string body =
      range_text_line(kPasswordSuffix, "9545824") + range_text_line(std::string(35, 'A'), "0");
  service_.answer({.status = 200, .body = body, .content_type = "text/plain"});
  auto answer = provider_->query_range(parts.prefix, cancel_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(match_count(*answer, parts.suffix), 9545824u);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/range/5BAA6");
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "Quillmar/1 password-health");
  EXPECT_EQ(requests[0].headers.find("Add-Padding")->second, "true");
  // Together with the exact target above, this search shows that the other 35 digits leave neither
  // in the path nor in a header value.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_EQ(value.find(kPasswordSuffix), std::string::npos) << name;
  }
  EXPECT_EQ(provider_->provider_version(), "pwned-passwords-range-v1");
}

TEST_F(RangeProvider, PrefixesAreCheckedBeforeAnythingIsSent) {
  // One prefix is too short, one too long, one holds G, which is no hex digit, and one is empty.
  // The check of the request list after the loop covers all four.
  for (const char* prefix : {"5BAA", "5BAA61", "5BAG6", ""}) {
    auto answer = provider_->query_range(prefix, cancel_);
    ASSERT_FALSE(answer) << prefix;
    EXPECT_EQ(answer.error().kind, Kind::kInvalidResponse) << prefix;
  }
  EXPECT_TRUE(service_.requests().empty());

  service_.answer({.status = 200, .body = range_text_line(kPasswordSuffix, "1")});
  ASSERT_TRUE(provider_->query_range("5baa6", cancel_));
  EXPECT_EQ(service_.requests().back().target, "/range/5baa6") << "sent as given";
}

TEST_F(RangeProvider, BodySizes) {
  const std::string valid_line = range_text_line(kPasswordSuffix, "3");
  // 10,000 valid lines, then one long line the validation never reaches.
  std::string exact;
  // A line takes 35 + 1 + 1 + 2 = 39 bytes, so 10,000 of them take 390,000 and the filler is the
  // remaining 7,998,608 bytes, with no line break in it.
  for (std::size_t i = 0; i < kMaxValidatedRangeLines; ++i) exact += valid_line;
  exact += std::string(kMaxRangeBodyBytes - exact.size(), 'x');
  // Pins the limit to 8 MiB as a literal; otherwise a changed constant would only shift the test
  // along with it.
  ASSERT_EQ(exact.size(), 8'388'608u);
  EXPECT_FALSE(validate_range_body(""));
  EXPECT_TRUE(validate_range_body(exact));
  // The limit is inclusive. One byte more is refused although it lies in the part that line
  // validation does not read.
  EXPECT_FALSE(validate_range_body(exact + "x"));

  // The same sizes through a real request: a body at the limit comes back whole, while a longer or
  // an empty one is an error in spite of its status 200.
  service_.answer({.status = 200, .body = exact});
  auto kept = provider_->query_range("5BAA6", cancel_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 8'388'608u);
  service_.answer({.status = 200, .body = exact + "x"});
  auto refused = provider_->query_range("5BAA6", cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kInvalidResponse);
  service_.answer({.status = 200, .body = ""});
  refused = provider_->query_range("5BAA6", cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kInvalidResponse);
}

TEST(RangeBody, LineForms) {
  const std::string suffix(kPasswordSuffix);
  struct Case {
    std::string body;
    bool valid;
    // Nullopt means a malformed line came before any match; 0 means a clean walk without a match,
    // or a match whose own count is 0.
    std::optional<std::uint64_t> count;  // of kPasswordSuffix
  };
  // White space around the line and the count is trimmed, but a space between suffix and colon is
  // refused. A plus sign is accepted, a minus is not. 18446744073709551615 is the largest 64-bit
  // value, and one more is an error instead of wrapping to 0. With an empty line after the match,
  // match_count has already returned 1, yet the body is invalid; with the empty line first, the
  // walk stops there and gives nullopt.
  const Case cases[] = {
      {suffix + ":+7", true, 7},
      {"  " + suffix + ":  12  \n", true, 12},
      {suffix + " :7", false, std::nullopt},
      {suffix + ":-7", false, std::nullopt},
      {suffix + ":", false, std::nullopt},
      {suffix + ":18446744073709551615", true, 18446744073709551615u},
      {suffix + ":18446744073709551616", false, std::nullopt},
      {suffix + "7", false, std::nullopt},
      {suffix.substr(1) + ":7", false, std::nullopt},
      {std::string(35, 'G') + ":7", false, std::nullopt},
      {"1e4c9b93f3f0682250b6cf8331b7ee68fd8:5", true, 5},
      {suffix + ":0\r\n", true, 0},
      {std::string(35, 'B') + ":4\n", true, 0},
      {suffix + ":1\n\n", false, 1},
      {"\n" + suffix + ":1", false, std::nullopt},
      // Unicode white space (U+3000, U+00A0, U+2003) around the line and the count.
      {"\u3000" + suffix + ":\u00A0" + "6\u2003\r\n", true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(validate_range_body(c.body), c.valid);
    EXPECT_EQ(match_count(c.body, suffix), c.count);
  }
  EXPECT_EQ(match_count(suffix + ":9", "1e4c9b93f3f0682250b6cf8331b7ee68fd8"), 9u)
      << "a lowercase suffix matches";
  // The line contains these 34 digits, but that is no match. The result is 0 and not nullopt
  // because the line itself is well formed.
  EXPECT_EQ(match_count(suffix + ":9", suffix.substr(1)), 0u) << "only whole suffixes match";
}

TEST(RangeBody, OnlyTheFirstTenThousandLinesAreValidated) {
  std::string body;
  for (std::size_t i = 0; i < kMaxValidatedRangeLines; ++i) {
    body += range_text_line(
        i == 0 ? kPasswordSuffix : std::string_view("0123456789ABCDEF0123456789ABCDEF012"), "2");
  }
  body += "not a line\r\n";
  EXPECT_TRUE(validate_range_body(body));
  EXPECT_EQ(match_count(body, kPasswordSuffix), 2u) << "found before the broken line";
  // match_count has no such line limit: an absent suffix carries it through all the valid lines to
  // the broken one, so the answer is unknown instead of 0.
  EXPECT_EQ(match_count(body, std::string(35, 'F')), std::nullopt) << "walks on to it";
}

TEST_F(RangeProvider, RetryAfter) {
  struct Case {
    std::optional<std::string> header;
    seconds wait;
  };
  // Whole seconds are clamped to 1 through 30, so 0 becomes 1 and 120 becomes 30. A missing
  // header, a date, a negative number or one too large for 64 bits gives 1 second; the overflowing
  // value is treated as unreadable and not clamped to 30.
  const Case cases[] = {
      {"0", seconds{1}},          {"120", seconds{30}},
      {"7", seconds{7}},          {"Wed, 21 Oct 2026 07:28:00 GMT", seconds{1}},
      {std::nullopt, seconds{1}}, {"30", seconds{30}},
      {"-3", seconds{1}},         {"99999999999999999999", seconds{1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(retry_after_wait(c.header), c.wait);
    HttpStandIn::Answer limited{.status = 429, .body = "slow down"};
    // The header is added only when the case has one, so the nullopt row really tests an answer
    // without it.
    if (c.header) limited.headers.emplace("Retry-After", *c.header);
    service_.answer(limited);
    auto answer = provider_->query_range("5BAA6", cancel_);
    ASSERT_FALSE(answer);
    // Compares kind and wait together: a single query does not wait itself but hands the clamped
    // time to its caller.
    EXPECT_EQ(answer.error(), (BreachProviderError{Kind::kRateLimited, c.wait}));
  }
}

TEST_F(RangeProvider, RetriesWithTheirWaits) {
  const std::string body = range_text_line(kPasswordSuffix, "5");
  // The index counts from 0, so the first two requests fail and the third succeeds.
  service_.respond_with([&](const HttpStandIn::Recorded&, std::size_t index) {
    return index < 2 ? HttpStandIn::Answer{.status = 503} : HttpStandIn::Answer{.body = body};
  });
  auto answer = query_with_retry(*provider_, "5BAA6", cancel_, recording_sleeper());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, body);
  EXPECT_EQ(service_.requests().size(), 3u);
  // The wait doubles from 500 ms after the first failure to 1000 ms after the second. The slices
  // stay at or below 50 ms so that a cancel flag is noticed soon during either wait.
  EXPECT_EQ(slept_after(1), milliseconds{500});
  EXPECT_EQ(slept_after(2), milliseconds{1000});
  for (const auto& [seen, slice] : slices_) EXPECT_LE(slice, milliseconds{50});

  // Drops the slices of the first query; the request count is not reset, so the next three
  // attempts bring it from 3 to 6.
  slices_.clear();
  service_.respond_with(
      [](const HttpStandIn::Recorded&, std::size_t) { return HttpStandIn::Answer{.status = 503}; });
  answer = query_with_retry(*provider_, "5BAA6", cancel_, recording_sleeper());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kNetworkUnavailable);
  EXPECT_EQ(service_.requests().size(), 6u) << "three attempts, no more";

  // Rate limits wait what the service asks; a bad answer is never retried.
  slices_.clear();
  // The index keeps counting across handlers: 6 is the seventh request of the test and the first
  // of this query. Its 2 s wait is therefore tagged 7, and the eighth request gets the unusable
  // body that ends the query with one attempt left.
  service_.respond_with([&](const HttpStandIn::Recorded&, std::size_t index) {
    if (index == 6) return HttpStandIn::Answer{.status = 429, .headers = {{"Retry-After", "2"}}};
    return HttpStandIn::Answer{.status = 200, .body = "garbage"};
  });
  answer = query_with_retry(*provider_, "5BAA6", cancel_, recording_sleeper());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kInvalidResponse);
  EXPECT_EQ(service_.requests().size(), 8u);
  EXPECT_EQ(slept_after(7), seconds{2});
}

TEST_F(RangeProvider, StatusesOtherThanSuccess) {
  // The body is a valid range answer each time, so only the status can cause the error.
  for (int status : {404, 500, 302, 401}) {
    service_.answer({.status = status, .body = range_text_line(kPasswordSuffix, "1")});
    auto answer = provider_->query_range("5BAA6", cancel_);
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error().kind, Kind::kNetworkUnavailable) << status;
  }
  std::string gone;
  {
    HttpStandIn gone_service;
    gone = gone_service.base_url();
  }
  auto unreachable = PwnedPasswordsProvider::make(gone);
  ASSERT_TRUE(unreachable);
  auto answer = unreachable->query_range("5BAA6", cancel_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kNetworkUnavailable);
}

// The status is judged before the body: a broken or oversized body makes
// only a successful answer unusable.
TEST(RangeProviderBrokenBodies, TheStatusDecidesFirst) {
  struct Case {
    int status;
    BodyFault fault;
    Kind kind;
    // The wait reported by a single query; zero for anything but a rate limit.
    seconds wait;
    std::size_t requests;  // through query_with_retry
  };
  const Case cases[] = {
      {503, BodyFault::kCutShort, Kind::kNetworkUnavailable, seconds{0}, 3},
      {503, BodyFault::kOversized, Kind::kNetworkUnavailable, seconds{0}, 3},
      {429, BodyFault::kOversized, Kind::kRateLimited, seconds{7}, 3},
      {429, BodyFault::kCutShort, Kind::kRateLimited, seconds{7}, 3},
      {404, BodyFault::kCutShort, Kind::kNetworkUnavailable, seconds{0}, 3},
      {200, BodyFault::kCutShort, Kind::kInvalidResponse, seconds{0}, 1},
      {200, BodyFault::kOversized, Kind::kInvalidResponse, seconds{0}, 1},
  };
  std::atomic<bool> cancel{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) +
                 (c.fault == BodyFault::kCutShort ? " cut short" : " oversized"));
    // Retry-After: 7 goes out with each status, so the zero waits expected for 503, 404 and 200
    // show that the header counts only for 429.
    RawHttpListener service(test_support::broken_answer(c.status, c.fault, "Retry-After: 7\r\n"));
    ASSERT_TRUE(service.started());
    auto provider = PwnedPasswordsProvider::make(service.base_url() + "/range");
    ASSERT_TRUE(provider);
    auto answer = provider->query_range("5BAA6", cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().wait, c.wait);
    nanoseconds slept{0};
    auto retried =
        query_with_retry(*provider, "5BAA6", cancel, [&](nanoseconds slice) { slept += slice; });
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, c.kind);
    // The 1 is the direct query above. A 503 thus makes 1 + 3 = 4 requests, a broken 200 only 1 +
    // 1 = 2.
    EXPECT_EQ(service.heads().size(), 1 + c.requests);
    // Three attempts have two gaps of 7 s each; nothing is slept after the last one.
    if (c.kind == Kind::kRateLimited) EXPECT_EQ(slept, seconds{14});
  }
}

TEST_F(RangeProvider, Cancellation) {
  // With the flag set beforehand, both the single query and the retrying one must end before a
  // request goes out.
  cancel_ = true;
  auto answer = provider_->query_range("5BAA6", cancel_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kCancelled);
  answer = query_with_retry(*provider_, "5BAA6", cancel_, recording_sleeper());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kCancelled);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(cancellable_sleep(nanoseconds{0}, cancel_, recording_sleeper()))
      << "a zero wait does not look at the flag";

  // Set during a 30 s wait: ends at the next slice.
  cancel_ = false;
  // 30 s would take 600 slices. The sleeper raises the flag in the third, and the count shows that
  // no fourth is started.
  int slices = 0;
  auto status = cancellable_sleep(seconds{30}, cancel_, [&](nanoseconds slice) {
    EXPECT_EQ(slice, milliseconds{50});
    if (++slices == 3) cancel_ = true;
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "breach_scan_cancelled");
  EXPECT_EQ(slices, 3);

  // A retry wait that is cancelled ends the query as cancelled.
  cancel_ = false;
  service_.answer({.status = 429, .headers = {{"Retry-After", "30"}}});
  // The flag is raised in the first slice of the wait, so the rate limit that led to the wait is
  // replaced by kCancelled and no second request follows.
  answer = query_with_retry(*provider_, "5BAA6", cancel_, [&](nanoseconds) { cancel_ = true; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::kCancelled);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST(RangeSleep, TheLastSliceIsTheRemainder) {
  std::atomic<bool> cancel{false};
  std::vector<nanoseconds> slices;
  // 120 ms splits into 50 + 50 + 20, so the slices add up to the exact wait instead of being
  // rounded up to 150.
  ASSERT_TRUE(cancellable_sleep(milliseconds{120}, cancel,
                                [&](nanoseconds slice) { slices.push_back(slice); }));
  EXPECT_EQ(slices,
            (std::vector<nanoseconds>{milliseconds{50}, milliseconds{50}, milliseconds{20}}));
}

TEST(RangeSuffixes, AreZeroedAndDropped) {
  std::vector<std::pair<std::size_t, std::string>> list = {{0, std::string(kPasswordSuffix)},
                                                           {3, std::string(35, 'C')}};
  // std::move is only a cast here, and the same list is inspected afterwards: being left empty is
  // part of what the call promises.
  zeroize_match_suffixes(std::move(list));
  EXPECT_TRUE(list.empty());
}

// The application under an end-to-end test is pointed at its stand-ins
// through the environment; an in-process override comes first.
TEST(BreachEndpoints, EnvironmentAndOverride) {
  // Read before the variables below are set, so it sees the built-in address.
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kPasswordRange).substr(0, 8), "https://");
  testing::ScopedEnv range(kPasswordRangeUrlVariable, "http://127.0.0.1:9/range");
  testing::ScopedEnv api(kBreachApiUrlVariable, "http://127.0.0.1:9/api/v3");
  // An empty variable counts as unset, which is why the exposure service below still has its
  // built-in https address.
  testing::ScopedEnv empty(kExposureServiceUrlVariable, "");
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kPasswordRange), "http://127.0.0.1:9/range");
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kBreachApi), "http://127.0.0.1:9/api/v3");
  EXPECT_TRUE(breach_endpoint(BreachEndpoint::kExposureService).ends_with("/api/v1/exposure"));
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kExposureService).substr(0, 8), "https://");
  set_breach_endpoint_override_for_testing(BreachEndpoint::kPasswordRange, "http://x/range");
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kPasswordRange), "http://x/range");
  // Clearing brings the environment value back, not the built-in one, and keeps the override from
  // reaching later tests.
  clear_breach_endpoint_overrides_for_testing();
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kPasswordRange), "http://127.0.0.1:9/range");
}

}  // namespace
}  // namespace quillmar
