// The account exposure provider against a loopback stand-in of the breach
// API: keys and their header, status rules, the range answer's checks and
// the breach descriptions.
#include "password_health/exposure/account_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "broken_answer.h"
#include "http_stand_in.h"
#include "password_health/breach_endpoints.h"

namespace quillmar {
namespace {

using test_support::BodyFault;
using test_support::HttpStandIn;
using test_support::RawHttpListener;
using Kind = AccountBreachErrorKind;

// Builds one entry of a range answer; range_entry("XYZ", {}) gives
// {"hashSuffix":"XYZ","websites":[]}. Nothing is escaped, so the suffix and the names must not
// contain quotes or backslashes.
std::string range_entry(std::string_view suffix, std::vector<std::string> websites) {
  std::string out = R"({"hashSuffix":")" + std::string(suffix) + R"(","websites":[)";
  for (std::size_t i = 0; i < websites.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + websites[i] + '"';
  }
  return out + "]}";
}

// The extra text goes in just before the closing brace, so it has to start with its own comma. The
// domain is in mixed case to make the lowercasing in the parser visible.
std::string breach_description(std::string_view name, std::string_view extra = "") {
  return R"({"Name":")" + std::string(name) +
         R"(","Title":"Alpha Corp","Domain":"Alpha.Example","BreachDate":"2020-01-02",)"
         R"("AddedDate":"2020-02-03T00:00:00Z","DataClasses":["Email addresses","Passwords"],)"
         R"("IsVerified":true,"IsFabricated":false,"IsSpamList":false,"IsMalware":false,)"
         R"("IsStealerLog":true,"PwnCount":12)" +
         std::string(extra) + "}";
}

class AccountProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    set_breach_endpoint_override_for_testing(BreachEndpoint::kBreachApi,
                                             service_.base_url() + "/api/v3");
  }
  void TearDown() override { clear_breach_endpoint_overrides_for_testing(); }

  HttpStandIn service_;
  std::atomic<bool> cancel_{false};
};

// Only the outer spaces of the key go; the one inside "key-123 -abc" stays. The second provider
// has an empty key, so it needs none and must send no key header at all.
TEST_F(AccountProvider, KeyModeSendsTheTrimmedKeyAsItsOwnHeader) {
  auto direct = HibpAccountBreachProvider::direct("  key-123 -abc  ");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->key_required());
  service_.answer({.body = "[]"});
  auto answer = direct->query_range("ABCDEF", cancel_);
  ASSERT_TRUE(answer);
  // An empty array is a usable answer without a match, so the result is an empty list and not
  // nullopt.
  EXPECT_EQ(match_account_range(*answer, std::string(34, 'A')), std::vector<std::string>{});

  // Both trailing slashes have to go before the path is added, or the second target below would
  // contain a run of slashes.
  auto proxy = HibpAccountBreachProvider::make(service_.base_url() + "/api/v1/exposure//", "");
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->key_required());
  // The lowercase prefix is valid too and is sent as given, without a change of case.
  ASSERT_TRUE(proxy->query_range("abcdef", cancel_));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v3/breachedaccount/range/ABCDEF");
  EXPECT_EQ(requests[0].headers.find("hibp-api-key")->second, "key-123 -abc");
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "Quillmar/1 credential-exposure");
  EXPECT_EQ(requests[1].target, "/api/v1/exposure/breachedaccount/range/abcdef");
  EXPECT_EQ(requests[1].headers.count("hibp-api-key"), 0u);
  EXPECT_EQ(requests[1].headers.find("User-Agent")->second, "Quillmar/1 credential-exposure");
}

// direct() cannot work without a key and reports a blank key and one with control characters alike
// as missing. make() tells them apart: an empty key is allowed, while a control character makes
// the key invalid.
TEST_F(AccountProvider, Keys) {
  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  // A newline at the end is refused, not trimmed away as the spaces are.
  const Case direct_cases[] = {
      {"   ", "account_breach_api_key_missing"},
      {"", "account_breach_api_key_missing"},
      {"key\n", "account_breach_api_key_missing"},
      {"ke\x1Fy", "account_breach_api_key_missing"},
      {" key ", ""},
  };
  for (const auto& c : direct_cases) {
    SCOPED_TRACE(c.key);
    auto made = HibpAccountBreachProvider::direct(c.key);
    EXPECT_EQ(made ? std::string() : made.error(), c.error);
  }
  // A tab is accepted here, unlike the other control characters tried, and so are bytes above
  // 0x7F, as in the UTF-8 letter of the last row.
  const Case new_cases[] = {
      {"ke\ty", ""},
      {"ke\x1Fy", "account_breach_api_key_invalid"},
      {"ke\x7Fy", "account_breach_api_key_invalid"},
      {"ke\ry", "account_breach_api_key_invalid"},
      {"k\xC3\xA9y", ""},
  };
  for (const auto& c : new_cases) {
    SCOPED_TRACE(c.key);
    auto made = HibpAccountBreachProvider::make(service_.base_url(), c.key);
    EXPECT_EQ(made ? std::string() : made.error(), c.error);
    if (!made) {
      // The error may be passed on to a place where the key must not appear.
      EXPECT_EQ(made.error().find(c.key), std::string::npos) << "the key is not echoed";
    }
  }
  // Keys are judged while the provider is built, before anything is sent.
  EXPECT_TRUE(service_.requests().empty());
}

// 401 and 403 blame the key only if one was sent; a provider without a key reports the service as
// unavailable instead. 429 means the same for both.
TEST_F(AccountProvider, Statuses) {
  auto keyed = HibpAccountBreachProvider::make(service_.base_url(), "key");
  auto keyless = HibpAccountBreachProvider::make(service_.base_url(), "");
  ASSERT_TRUE(keyed && keyless);
  struct Case {
    int status;
    Kind with_key;
    Kind without_key;
  };
  const Case cases[] = {
      {401, Kind::kUnauthorized, Kind::kNetworkUnavailable},
      {403, Kind::kUnauthorized, Kind::kNetworkUnavailable},
      {429, Kind::kRateLimited, Kind::kRateLimited},
      {404, Kind::kNetworkUnavailable, Kind::kNetworkUnavailable},
      {503, Kind::kNetworkUnavailable, Kind::kNetworkUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body would be fine for a 200, so the status alone must cause the failure. Retry-After is
    // there to tempt a client into waiting and asking again.
    service_.answer({.status = c.status, .body = "[]", .headers = {{"Retry-After", "3"}}});
    auto with_key = keyed->query_range("ABCDEF", cancel_);
    auto without_key = keyless->query_range("ABCDEF", cancel_);
    ASSERT_FALSE(with_key);
    ASSERT_FALSE(without_key);
    EXPECT_EQ(with_key.error(), c.with_key);
    EXPECT_EQ(without_key.error(), c.without_key);
  }
  // Five statuses for two providers make 10 requests; any retry would raise the number.
  EXPECT_EQ(service_.requests().size(), 10u) << "no retries";

  // An empty body is unusable even with status 200, whereas "[]" is a proper answer without
  // entries.
  service_.answer({.status = 200, .body = ""});
  auto empty = keyless->query_range("ABCDEF", cancel_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Kind::kInvalidResponse);
  // One byte above the limit, the smallest body that has to be refused for its size.
  service_.answer({.status = 200, .body = std::string(kMaxAccountAnswerBytes + 1, ' ')});
  auto oversized = keyless->query_range("ABCDEF", cancel_);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), Kind::kInvalidResponse);
}

// The status is judged before the body: a broken or oversized body makes
// only a successful answer unusable.
TEST(AccountProviderBrokenBodies, TheStatusDecidesFirst) {
  struct Case {
    int status;
    BodyFault fault;
    Kind with_key;
    Kind without_key;
  };
  const Case cases[] = {
      {401, BodyFault::kCutShort, Kind::kUnauthorized, Kind::kNetworkUnavailable},
      {403, BodyFault::kOversized, Kind::kUnauthorized, Kind::kNetworkUnavailable},
      {429, BodyFault::kOversized, Kind::kRateLimited, Kind::kRateLimited},
      {503, BodyFault::kCutShort, Kind::kNetworkUnavailable, Kind::kNetworkUnavailable},
      {200, BodyFault::kCutShort, Kind::kInvalidResponse, Kind::kInvalidResponse},
      {200, BodyFault::kOversized, Kind::kInvalidResponse, Kind::kInvalidResponse},
  };
  std::atomic<bool> cancel{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) +
                 (c.fault == BodyFault::kCutShort ? " cut short" : " oversized"));
    // One listener serves both queries of a case, so each provider meets the same broken answer.
    RawHttpListener service(test_support::broken_answer(c.status, c.fault));
    ASSERT_TRUE(service.started());
    auto keyed = HibpAccountBreachProvider::make(service.base_url(), "key");
    auto keyless = HibpAccountBreachProvider::make(service.base_url(), "");
    ASSERT_TRUE(keyed && keyless);
    auto with_key = keyed->query_range("ABCDEF", cancel);
    auto without_key = keyless->query_range("ABCDEF", cancel);
    ASSERT_FALSE(with_key);
    ASSERT_FALSE(without_key);
    EXPECT_EQ(with_key.error(), c.with_key);
    EXPECT_EQ(without_key.error(), c.without_key);
  }
}

// A redirect is not followed but treated like other failing statuses. Following it would send a
// request made with the user's key to a host the user did not choose.
TEST_F(AccountProvider, TheKeyIsNotCarriedToARedirect) {
  HttpStandIn elsewhere;
  ASSERT_TRUE(elsewhere.started());
  // The target has the path a real query would use, so a client that followed it would show up in
  // the requests of the second server.
  service_.answer(
      {.status = 302,
       .headers = {{"Location", elsewhere.base_url() + "/breachedaccount/range/ABCDEF"}}});
  auto keyed = HibpAccountBreachProvider::make(service_.base_url(), "user-key");
  ASSERT_TRUE(keyed);
  auto answer = keyed->query_range("ABCDEF", cancel_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Kind::kNetworkUnavailable);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AccountProvider, PrefixAndCancel) {
  auto provider = HibpAccountBreachProvider::make(service_.base_url(), "");
  ASSERT_TRUE(provider);
  // Set before the first query to show the order of the checks: five characters fail as a bad
  // prefix although the query is already cancelled, and only a valid prefix gets as far as
  // kCancelled.
  cancel_ = true;
  auto short_prefix = provider->query_range("ABCDE", cancel_);
  ASSERT_FALSE(short_prefix);
  EXPECT_EQ(short_prefix.error(), Kind::kInvalidResponse) << "the prefix is judged first";
  auto cancelled = provider->query_range("ABCDEF", cancel_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), Kind::kCancelled);
  cancel_ = false;
  // Seven digits, a letter outside the hex range and nothing at all: the prefix must be exactly
  // six hex digits.
  for (const char* prefix : {"ABCDEFA", "ABCDEG", ""}) {
    auto answer = provider->query_range(prefix, cancel_);
    ASSERT_FALSE(answer) << prefix;
    EXPECT_EQ(answer.error(), Kind::kInvalidResponse) << prefix;
  }
  // Neither a bad prefix nor a cancelled query may reach the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST(AccountRange, Matching) {
  const std::string suffix = email_hash_parts("alice@example.com").suffix;
  ASSERT_EQ(suffix.size(), 34u);
  const std::string lower = [&] {
    std::string s = suffix;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // Has the shape of a valid suffix but belongs to a different address, so its entries must be
  // passed over.
  const std::string other(34, 'A');
  struct Case {
    std::string name;
    std::string body;
    // nullopt means the answer as a whole is unusable, while an empty list means it was read and
    // holds no names for this suffix. Mixing them up would turn a broken answer into a clean
    // result.
    std::optional<std::vector<std::string>> names;
  };
  // Unfit names, such as one with a space or of 121 characters, are dropped singly, but an entry
  // of the wrong form spoils the whole answer if it comes before the match. Names sort by byte
  // value, so "Alpha" precedes "alpha_2". In the repeated key case, insert(1, ...) puts a second
  // "websites" right after the opening brace.
  const std::vector<Case> cases = {
      {"names filtered, sorted, unique",
       "[" + range_entry(other, {"Zed"}) + "," +
           range_entry(suffix,
                       {"alpha_2", "Alpha", "Alpha", "has space", std::string(121, 'n'), "b-1"}) +
           "]",
       std::vector<std::string>{"Alpha", "alpha_2", "b-1"}},
      {"lowercase entry", " [" + range_entry(lower, {"Alpha"}) + "] ",
       std::vector<std::string>{"Alpha"}},
      {"no match", "[" + range_entry(other, {"Alpha"}) + "]", std::vector<std::string>{}},
      {"empty list", "[]", std::vector<std::string>{}},
      {"33-character suffix first",
       "[" + range_entry(std::string(33, 'A'), {}) + "," + range_entry(suffix, {"Alpha"}) + "]",
       std::nullopt},
      {"bad entry after the match is not looked at",
       "[" + range_entry(suffix, {"Alpha"}) + "," + range_entry("XYZ", {}) + "]",
       std::vector<std::string>{"Alpha"}},
      {"missing websites", R"([{"hashSuffix":")" + suffix + R"("}])", std::nullopt},
      {"repeated key", "[" + range_entry(suffix, {}).insert(1, R"("websites":[],)") + "]",
       std::nullopt},
      {"text after the array", "[] []", std::nullopt},
      {"not an array", "{}", std::nullopt},
      {"null websites", R"([{"hashSuffix":")" + suffix + R"(","websites":null}])", std::nullopt},
      {"entry as an array", R"([[")" + suffix + R"(",["Alpha"]]])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_account_range(c.body, suffix), c.names);
  }
  // Here the suffix asked for is too short, not the one in the answer, so the result is an empty
  // list instead of nullopt. The entry ends with these 33 characters, yet a partial match must not
  // count.
  EXPECT_EQ(match_account_range("[" + range_entry(suffix, {"Alpha"}) + "]", suffix.substr(1)),
            std::vector<std::string>{})
      << "a 33-character suffix matches nothing";
}

// The entry with 5001 names is not the one asked for, so the limit holds for entries that do not
// match as well.
TEST(AccountRange, TooManyEntriesOrNames) {
  std::vector<std::string> many(5001, "N");
  EXPECT_EQ(match_account_range("[" + range_entry(std::string(34, 'A'), many) + "]",
                                std::string(34, 'B')),
            std::nullopt);
  // Exactly 5000 names are still accepted, and as they are all equal they shrink to a single "N".
  many.pop_back();
  EXPECT_EQ(match_account_range("[" + range_entry(std::string(34, 'A'), many) + "]",
                                std::string(34, 'A')),
            std::vector<std::string>{"N"});
}

TEST(AccountDescriptions, Parsing) {
  auto parsed = parse_metadata(breach_description("Alpha"), kAccountRangeProviderVersion);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "Alpha");
  EXPECT_EQ(parsed->title, "Alpha Corp");
  EXPECT_EQ(parsed->domain, "alpha.example");
  EXPECT_EQ(parsed->breach_date, "2020-01-02");
  EXPECT_EQ(parsed->added_date, "2020-02-03T00:00:00Z");
  EXPECT_EQ(parsed->data_classes, (std::vector<std::string>{"Email addresses", "Passwords"}));
  EXPECT_TRUE(parsed->is_verified);
  EXPECT_TRUE(parsed->is_stealer_log);
  EXPECT_FALSE(parsed->is_malware);
  // The JSON contains no version, so this value cannot have been read from the answer.
  EXPECT_EQ(parsed->provider_version, "hibp-account-range-v1");

  // Complete apart from the class list, and with empty texts that are allowed everywhere but in
  // the name, so the 201 classes are the only ground for refusal.
  std::string many_classes = R"({"Name":"A","Title":"","Domain":"","BreachDate":"","AddedDate":"",)"
                             R"("IsVerified":true,"IsFabricated":false,"IsSpamList":false,)"
                             R"("IsMalware":false,"IsStealerLog":false,"DataClasses":[)";
  for (int i = 0; i < 201; ++i) many_classes += std::string(i ? "," : "") + "\"c\"";
  many_classes += "]}";
  std::string no_malware = breach_description("Alpha");
  // The 18 characters are the key, its value and the comma behind it. What remains is still valid
  // JSON, so the refusal is due to the missing key alone.
  no_malware.erase(no_malware.find(R"("IsMalware":false,)"), 18);
  const std::string incomplete[] = {
      no_malware,
      breach_description(std::string(121, 'n')),
      breach_description(""),
      many_classes,
      breach_description("Alpha", R"(,"Name":"Beta")"),
      breach_description("Alpha") + " x",
      std::string(R"({"Name":null})"),
      "",
      // The eleven values in key order, as an array.
      std::string(R"(["Alpha","T","d","2020-01-02","2020-02-03",[],true,false,false,false,false])"),
  };
  // Each text has to be refused as a whole; a partly filled description is not an accepted result.
  // That includes a second "Name", text after the object and an array that holds the right values
  // without their keys.
  for (const auto& body : incomplete) {
    EXPECT_EQ(parse_metadata(body, kAccountRangeProviderVersion), std::nullopt) << body;
  }
  // A name of 120 characters is the longest accepted, next to the refused 121 above.
  EXPECT_TRUE(parse_metadata(breach_description(std::string(120, 'n')), "v"));
}

}  // namespace
}  // namespace quillmar
