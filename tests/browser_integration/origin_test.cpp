// Addresses to their canonical form and refusal codes, and the page check of
// a bridge request.
#include "browser_integration/origin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser_integration/protocol.h"
#include "browser_integration/url_rows.h"
#include "common/json/value.h"
#include "common/text.h"

namespace quillmar {
namespace {

struct AcceptedOrigin {
  std::string input;
  std::string host;
  std::string host_unicode;
  std::string origin;
  std::string url;
  std::optional<std::string> base_domain;
  std::optional<std::uint16_t> port;
  bool is_ip, is_localhost, is_idn, has_punycode;
};

TEST(NormalizeOrigin, AcceptedAddressesAndTheirFlags) {
  const std::optional<std::string> none;
  const std::optional<std::uint16_t> no_port;
  const AcceptedOrigin cases[] = {
      {"https://Example.COM./Login?x=1#top", "example.com", "example.com", "https://example.com",
       "https://example.com/Login", "example.com", no_port, false, false, false, false},
      {"  https://example.com/  ", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      // Unicode White_Space is trimmed too.
      {"\u3000https://example.com/\u00A0", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      {"HTTPS://EXAMPLE.COM", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      // Default ports are dropped; others kept.
      {"http://example.com:80/", "example.com", "example.com", "http://example.com",
       "http://example.com/", "example.com", no_port, false, false, false, false},
      {"https://example.com:443/", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      {"https://example.com:0443/", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      {"https://example.com:8443", "example.com", "example.com", "https://example.com:8443",
       "https://example.com:8443/", "example.com", 8443, false, false, false, false},
      {"http://example.com:443/", "example.com", "example.com", "http://example.com:443",
       "http://example.com:443/", "example.com", 443, false, false, false, false},
      {"https://example.com:/", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      // IPv6.
      {"http://[::1]:8080/a", "::1", "::1", "http://[::1]:8080", "http://[::1]:8080/a", none, 8080,
       true, false, false, false},
      {"http://[0:0:0:0:0:0:0:1]/", "::1", "::1", "http://[::1]", "http://[::1]/", none, no_port,
       true, false, false, false},
      {"https://[2001:DB8:0:0:1:0:0:1]:443/x", "2001:db8::1:0:0:1", "2001:db8::1:0:0:1",
       "https://[2001:db8::1:0:0:1]", "https://[2001:db8::1:0:0:1]/x", none, no_port, true, false,
       false, false},
      {"http://[::ffff:1.2.3.4]/", "::ffff:102:304", "::ffff:102:304", "http://[::ffff:102:304]",
       "http://[::ffff:102:304]/", none, no_port, true, false, false, false},
      // IPv4, in the URL Standard's forms.
      {"http://127.0.0.1/", "127.0.0.1", "127.0.0.1", "http://127.0.0.1", "http://127.0.0.1/", none,
       no_port, true, false, false, false},
      {"http://2130706433/", "127.0.0.1", "127.0.0.1", "http://127.0.0.1", "http://127.0.0.1/",
       none, no_port, true, false, false, false},
      {"http://0x7F.1:8080/", "127.0.0.1", "127.0.0.1", "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/", none, 8080, true, false, false, false},
      {"http://0177.0.0.01/", "127.0.0.1", "127.0.0.1", "http://127.0.0.1", "http://127.0.0.1/",
       none, no_port, true, false, false, false},
      {"http://10.1.2.3./", "10.1.2.3", "10.1.2.3", "http://10.1.2.3", "http://10.1.2.3/", none,
       no_port, true, false, false, false},
      // Localhost names.
      {"http://localhost:3000/", "localhost", "localhost", "http://localhost:3000",
       "http://localhost:3000/", none, 3000, false, true, false, false},
      {"http://LocalHost./", "localhost", "localhost", "http://localhost", "http://localhost/",
       none, no_port, false, true, false, false},
      {"http://app.localhost/", "app.localhost", "app.localhost", "http://app.localhost",
       "http://app.localhost/", none, no_port, false, true, false, false},
      // A single label is its own suffix: no registrable domain.
      {"http://notlocalhost/", "notlocalhost", "notlocalhost", "http://notlocalhost",
       "http://notlocalhost/", none, no_port, false, false, false, false},
      // Internationalised names: UTS #46 non-transitional.
      {"https://bücher.example/", "xn--bcher-kva.example", "bücher.example",
       "https://xn--bcher-kva.example", "https://xn--bcher-kva.example/", "xn--bcher-kva.example",
       no_port, false, false, true, true},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example", "bücher.example",
       "https://xn--bcher-kva.example", "https://xn--bcher-kva.example/", "xn--bcher-kva.example",
       no_port, false, false, true, true},
      {"https://faß.de/", "xn--fa-hia.de", "faß.de", "https://xn--fa-hia.de",
       "https://xn--fa-hia.de/", "xn--fa-hia.de", no_port, false, false, true, true},
      {"https://ＥＸＡＭＰＬＥ。com/", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
      {"https://%62%C3%BCcher.example/", "xn--bcher-kva.example", "bücher.example",
       "https://xn--bcher-kva.example", "https://xn--bcher-kva.example/", "xn--bcher-kva.example",
       no_port, false, false, true, true},
      // Registrable domains.
      {"https://shop.example.co.uk/a/../b/./c", "shop.example.co.uk", "shop.example.co.uk",
       "https://shop.example.co.uk", "https://shop.example.co.uk/b/c", "example.co.uk", no_port,
       false, false, false, false},
      {"https://co.uk/", "co.uk", "co.uk", "https://co.uk", "https://co.uk/", none, no_port, false,
       false, false, false},
      {"https://intranet.zz", "intranet.zz", "intranet.zz", "https://intranet.zz",
       "https://intranet.zz/", "intranet.zz", no_port, false, false, false, false},
      // The path as the parser writes it: case and escapes kept, the rest encoded.
      {"https://example.com/%7e/A%2F/a b/ü\\x", "example.com", "example.com", "https://example.com",
       "https://example.com/%7e/A%2F/a%20b/%C3%BC/x", "example.com", no_port, false, false, false,
       false},
      {"https://example.com/a/%2e%2E/b/.", "example.com", "example.com", "https://example.com",
       "https://example.com/b/", "example.com", no_port, false, false, false, false},
      // Empty user information is no user information.
      {"http://@example.com/", "example.com", "example.com", "http://example.com",
       "http://example.com/", "example.com", no_port, false, false, false, false},
      {"http://:@example.com/", "example.com", "example.com", "http://example.com",
       "http://example.com/", "example.com", no_port, false, false, false, false},
      {"https:example.com", "example.com", "example.com", "https://example.com",
       "https://example.com/", "example.com", no_port, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto n = normalize_origin(c.input);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->scheme, c.origin.substr(0, c.origin.find(':')));
    EXPECT_EQ(n->host, c.host);
    EXPECT_EQ(n->host_unicode, c.host_unicode);
    EXPECT_EQ(n->origin, c.origin);
    EXPECT_EQ(n->url, c.url);
    EXPECT_EQ(n->base_domain, c.base_domain);
    EXPECT_EQ(n->port, c.port);
    EXPECT_EQ(n->non_default_port, c.port.has_value());
    EXPECT_EQ(n->is_ip, c.is_ip);
    EXPECT_EQ(n->is_localhost, c.is_localhost);
    EXPECT_EQ(n->is_idn, c.is_idn);
    EXPECT_EQ(n->has_punycode, c.has_punycode);
  }
}

TEST(NormalizeOrigin, RefusalCodes) {
  const std::pair<std::string, std::string> cases[] = {
      // Control characters count before trimming.
      {"https://example.com/\n", "url_invalid"},
      {"https://example.com/\t", "url_invalid"},
      {"\rhttps://example.com/", "url_invalid"},
      {"https://exa\x7Fmple.com/", "url_invalid"},
      {"https://exa\xC2\x85mple.com/", "url_invalid"},
      {"https://example.com/\xC2\x9F", "url_invalid"},
      // Not an absolute URL, or a malformed one.
      {"", "url_invalid"},
      {"   ", "url_invalid"},
      {"example.com", "url_invalid"},
      {"www.example.com/login", "url_invalid"},
      {"/login", "url_invalid"},
      {"http://", "url_invalid"},
      {"http://:8080/", "url_invalid"},
      {"http://user@/", "url_invalid"},
      {"https://example.com:99999/", "url_invalid"},
      {"https://example.com:65536/", "url_invalid"},
      {"https://example.com:8a/", "url_invalid"},
      {"https://exa mple.com/", "url_invalid"},
      {"https://exa%25mple.com/", "url_invalid"},
      {"https://a<b.com/", "url_invalid"},
      {"https://[::1/", "url_invalid"},
      {"https://[1:::2]/", "url_invalid"},
      {"https://[::1.2.3.04]/", "url_invalid"},
      {"http://1.2.3.256/", "url_invalid"},
      {"http://1.2.3.4.5/", "url_invalid"},
      {"http://0x100000000/", "url_invalid"},
      {"http://0xffffffffffffffffffff/", "url_invalid"},
      {"http://foo.09/", "url_invalid"},
      // A scheme other than http or https, or user information.
      {"localhost:3000", "url_scheme_not_allowed"},
      {"ftp://example.com/", "url_scheme_not_allowed"},
      {"about:blank", "url_scheme_not_allowed"},
      {"javascript:alert(1)", "url_scheme_not_allowed"},
      {"chrome-extension://abcdefghijklmnop/", "url_scheme_not_allowed"},
      {"file:///etc/passwd", "url_scheme_not_allowed"},
      {"http://user@example.com/", "url_scheme_not_allowed"},
      {"http://user:secret@example.com/", "url_scheme_not_allowed"},
      {"http://:secret@example.com/", "url_scheme_not_allowed"},
      {"https://user:@example.com/", "url_scheme_not_allowed"},
      {"https://a@b@example.com/", "url_scheme_not_allowed"},
      // Nothing left of the host once its trailing dots are gone.
      {"https://.../", "url_host_missing"},
      {"http://./", "url_host_missing"},
      // No IDNA ASCII form: joiners without their context, bad punycode.
      {"https://a\u200Db.com/", "url_idn_invalid"},
      {"https://a\u200Cb.com/", "url_idn_invalid"},
      {"https://a%E2%80%8Db.com/", "url_idn_invalid"},
      {"https://xn--a.com/", "url_idn_invalid"},
      {"https://xn--zz-.com/", "url_idn_invalid"},
      {"https://\u00AD/", "url_idn_invalid"},
      {"https://\u2488.com/", "url_idn_invalid"},
      {"https://\u0661.com/", "url_idn_invalid"},
      {"ftp://a\u200Db.com/", "url_idn_invalid"},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input);
    auto n = normalize_origin(input);
    ASSERT_FALSE(n) << n->url;
    EXPECT_EQ(n.error(), code);
  }
}

// The oracle rows through the whole normalisation: what the URL Standard
// refuses is refused, and what it accepts keeps its host, port and path.
TEST(NormalizeOrigin, FollowsTheWhatwgRows) {
  auto rows = json::parse(read_whatwg_url_rows());
  ASSERT_TRUE(rows) << rows.error();
  for (const auto& row : *rows) {
    const std::string input = row.at("input").get<std::string>();
    SCOPED_TRACE(input);
    auto n = normalize_origin(input);
    if (row.contains("fails") || row.contains("differs")) {
      ASSERT_FALSE(n) << n->url;
      EXPECT_TRUE(n.error() == "url_invalid" || n.error() == "url_idn_invalid") << n.error();
      continue;
    }
    if (has_control_character(input)) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), "url_invalid");
      continue;
    }
    if (!row.at("username").get<std::string>().empty() ||
        !row.at("password").get<std::string>().empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), "url_scheme_not_allowed");
      continue;
    }
    std::string host = row.at("host").get<std::string>();
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), "url_host_missing");
      continue;
    }
    ASSERT_TRUE(n) << n.error();
    const std::string origin_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string port = row.at("port").get<std::string>();
    EXPECT_EQ(n->host, host);
    EXPECT_EQ(n->port ? std::to_string(*n->port) : std::string(), port);
    EXPECT_EQ(n->origin, n->scheme + "://" + origin_host + (port.empty() ? "" : ":" + port));
    EXPECT_EQ(n->url, n->origin + row.at("pathname").get<std::string>());
  }
}

TEST(NormalizeOrigin, LengthCapCountsBytesBeforeTrimming) {
  const std::string head = "https://example.com/";
  const std::string at_cap = head + std::string(4096 - head.size(), 'a');
  auto fits = normalize_origin(at_cap);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->url, at_cap);
  std::string umlauts = head;
  while (umlauts.size() + 2 <= 4096) umlauts += "\xC3\xBC";
  ASSERT_EQ(umlauts.size(), 4096u);
  EXPECT_TRUE(normalize_origin(umlauts));
  for (const std::string& over : {at_cap + "a", umlauts + "a", " " + at_cap}) {
    auto n = normalize_origin(over);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "url_invalid");
  }
}

BrowserRequest origin_page_request(std::string normalized_url, std::int64_t frame_id = 0,
                                   std::string payload = "null") {
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = "match_summaries";
  request.normalized_url = std::move(normalized_url);
  request.frame_id = frame_id;
  request.payload = std::move(payload);
  return request;
}

TEST(VerifyRequestContext, PageAddressMustBeCanonical) {
  const std::pair<std::string, std::string> accepted[] = {
      {"https://example.com", "https://example.com/"},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com///", "https://example.com///"},
      {"https://example.com/login", "https://example.com/login"},
      {"https://example.com/login/", "https://example.com/login/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
  };
  for (const auto& [input, url] : accepted) {
    SCOPED_TRACE(input);
    auto page = verify_request_context(origin_page_request(input));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->url, url);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"https://example.com/login?x=1", "url_not_normalized"},
      {"https://example.com/#top", "url_not_normalized"},
      {"https://EXAMPLE.com/", "url_not_normalized"},
      {"https://example.com./", "url_not_normalized"},
      {"https://example.com:443/", "url_not_normalized"},
      {" https://example.com/", "url_not_normalized"},
      {"https://example.com/a/../login", "url_not_normalized"},
      {"https://bücher.example/", "url_not_normalized"},
      // Errors of the normalisation pass through.
      {"", "url_invalid"},
      {"https://example.com/\n", "url_invalid"},
      {"about:blank", "url_scheme_not_allowed"},
      {"https://a\u200Db.com/", "url_idn_invalid"},
  };
  for (const auto& [input, code] : refused) {
    SCOPED_TRACE(input);
    auto page = verify_request_context(origin_page_request(input));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), code);
  }
}

TEST(VerifyRequestContext, FrameChecks) {
  struct Row {
    std::int64_t frame_id;
    std::string payload;
    std::string expected;  // "" for success
  };
  const std::string page = "https://shop.example.com/";
  const Row rows[] = {
      // No frame report: the page alone decides.
      {0, "null", ""},
      {3, "null", ""},
      {3, "[\"https://ads.example.net\"]", ""},
      {3, R"({"topOrigin":"https://ads.example.net"})", ""},
      // A frame report that is not a string is ignored.
      {3, R"({"frameOrigin":7})", ""},
      {3, R"({"frameOrigin":null,"topOrigin":"about:blank"})", ""},
      // The top frame reports another origin than the page.
      {0, R"({"frameOrigin":"https://ads.example.net"})", "frame_context_changed"},
      {0, R"({"frameOrigin":"https://shop.example.com/cart?x=1"})", ""},
      {0, R"({"frameOrigin":"https://shop.example.com:8443"})", "frame_context_changed"},
      // A sub-frame of another origin than the top frame.
      {3, R"({"frameOrigin":"https://ads.example.net","topOrigin":"https://shop.example.com"})",
       "cross_origin_frame_blocked"},
      {3, R"({"frameOrigin":"https://ads.example.net"})", "cross_origin_frame_blocked"},
      {-1, R"({"frameOrigin":"https://ads.example.net"})", "cross_origin_frame_blocked"},
      {3, R"({"frameOrigin":"https://shop.example.com"})", ""},
      {3, R"({"frameOrigin":"https://SHOP.example.com/x","topOrigin":"https://shop.example.com"})",
       ""},
      // Frame and top agree but differ from the page.
      {3, R"({"frameOrigin":"https://ads.example.net","topOrigin":"https://ads.example.net"})",
       "frame_context_changed"},
      // A top frame's report of the top origin is not checked against it.
      {0, R"({"frameOrigin":"https://shop.example.com","topOrigin":"https://ads.example.net"})",
       ""},
      // Reports that do not normalise give their own codes.
      {0, R"({"frameOrigin":"about:blank"})", "url_scheme_not_allowed"},
      {3, R"({"frameOrigin":"example.com"})", "url_invalid"},
      {3, R"({"frameOrigin":"https://shop.example.com","topOrigin":"no url"})", "url_invalid"},
      {0, R"({"frameOrigin":"https://shop.example.com","topOrigin":"https://u@x.com"})",
       "url_scheme_not_allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.frame_id) + " " + row.payload);
    auto result = verify_request_context(origin_page_request(page, row.frame_id, row.payload));
    if (row.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->origin, "https://shop.example.com");
      EXPECT_EQ(result->url, page);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.expected);
    }
  }
}

}  // namespace
}  // namespace quillmar
