// The in-house URL parser against rows that Node.js's WHATWG URL produced
// (tests/data/browser_integration/whatwg_url_rows.mjs), and its failure kinds.
#include "browser_integration/url_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "browser_integration/url_rows.h"
#include "common/json/value.h"

namespace quillmar {
namespace {

// What the WHATWG URL object shows: the host with IPv6 brackets, the port
// as text ("" for none or the default), the origin of a special URL.
std::string url_port_text(const ParsedUrl& url) {
  return url.port ? std::to_string(*url.port) : std::string();
}

std::string url_origin_text(const ParsedUrl& url) {
  return url.scheme + "://" + url.host + (url.port ? ":" + url_port_text(url) : std::string());
}

TEST(UrlParse, AgreesWithTheWhatwgRows) {
  auto rows = json::parse(read_whatwg_url_rows());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(rows->is_array());
  ASSERT_GT(rows->size(), 400u);
  std::size_t failures = 0;
  for (const auto& row : *rows) {
    const std::string input = row.at("input").get<std::string>();
    SCOPED_TRACE(input);
    auto parsed = parse_url(input);
    if (row.contains("fails")) {
      ++failures;
      EXPECT_FALSE(parsed) << parsed->host << " " << parsed->path;
      continue;
    }
    if (row.contains("differs")) {
      // Node's own IDNA code is laxer than UTS #46 here; ICU refuses.
      ++failures;
      ASSERT_FALSE(parsed) << parsed->host;
      EXPECT_EQ(parsed.error(), UrlParseFailure::kIdna);
      continue;
    }
    EXPECT_TRUE(parsed);
    if (!parsed) continue;
    EXPECT_EQ(parsed->username, row.at("username").get<std::string>());
    EXPECT_EQ(parsed->password, row.at("password").get<std::string>());
    EXPECT_EQ(parsed->host, row.at("host").get<std::string>());
    EXPECT_EQ(url_port_text(*parsed), row.at("port").get<std::string>());
    EXPECT_EQ(parsed->path, row.at("pathname").get<std::string>());
    EXPECT_EQ(url_origin_text(*parsed), row.at("origin").get<std::string>());
  }
  EXPECT_GT(failures, 100u);
}

TEST(UrlParse, HostKindsAndFailureKinds) {
  const std::pair<std::string, UrlHostKind> hosts[] = {
      {"http://example.com/", UrlHostKind::kDomain},
      {"http://0x7f.1/", UrlHostKind::kIpv4},
      {"http://[::1]/", UrlHostKind::kIpv6},
      {"foo://h%41/", UrlHostKind::kOpaque},
      {"foo:///x", UrlHostKind::kEmpty},
  };
  for (const auto& [input, kind] : hosts) {
    SCOPED_TRACE(input);
    auto parsed = parse_url(input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host_kind, kind);
  }
  // Only the host's UTS #46 conversion fails as kIdna.
  const std::pair<std::string, UrlParseFailure> failures[] = {
      {"http://a\u200Db.com/", UrlParseFailure::kIdna},
      {"http://xn--a/", UrlParseFailure::kIdna},
      {"http://%FF.com/", UrlParseFailure::kIdna},
      {"ftp://a\u200Db/", UrlParseFailure::kIdna},
      {"http://a%25b/", UrlParseFailure::kInvalid},
      {"http://1.2.3.256/", UrlParseFailure::kInvalid},
      {"http://[::1/", UrlParseFailure::kInvalid},
      {"foo://a b/", UrlParseFailure::kInvalid},
      {"file://a b/", UrlParseFailure::kInvalid},
      {"example.com", UrlParseFailure::kInvalid},
  };
  for (const auto& [input, failure] : failures) {
    SCOPED_TRACE(input);
    auto parsed = parse_url(input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), failure);
  }
  // Other schemes parse without a special path.
  for (const char* input : {"about:blank", "localhost:3000", "file:///C:/x", "mailto:a@b"}) {
    SCOPED_TRACE(input);
    auto parsed = parse_url(input);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->path.empty());
  }
}

}  // namespace
}  // namespace quillmar
