// Addresses to their canonical form and refusal codes.
#include "browser_integration/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

struct Accepted {
  std::string input;
  std::string host;
  std::string origin;
  std::string url;
  std::optional<std::string> base_domain;
  bool is_ip, is_localhost, is_idn, has_punycode, non_default_port;
};

TEST(NormalizeOrigin, AcceptedAddressesAndTheirFlags) {
  const Accepted cases[] = {
      {"https://Example.COM./Login?x=1#top", "example.com", "https://example.com",
       "https://example.com/Login", "example.com", false, false, false, false, false},
      {"  https://example.com/  ", "example.com", "https://example.com", "https://example.com/",
       "example.com", false, false, false, false, false},
      {"http://example.com:80/", "example.com", "http://example.com", "http://example.com/",
       "example.com", false, false, false, false, false},
      {"https://example.com:443/", "example.com", "https://example.com", "https://example.com/",
       "example.com", false, false, false, false, false},
      {"https://example.com:8443", "example.com", "https://example.com:8443",
       "https://example.com:8443/", "example.com", false, false, false, false, true},
      {"http://[::1]:8080/a", "::1", "http://[::1]:8080", "http://[::1]:8080/a", std::nullopt, true,
       false, false, false, true},
      {"http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1", "http://127.0.0.1/", std::nullopt,
       true, false, false, false, false},
      // The URL Standard reads a bare number as an IPv4 address.
      {"http://2130706433/", "127.0.0.1", "http://127.0.0.1", "http://127.0.0.1/", std::nullopt,
       true, false, false, false, false},
      {"http://localhost:3000/", "localhost", "http://localhost:3000", "http://localhost:3000/",
       std::nullopt, false, true, false, false, true},
      {"http://app.localhost/", "app.localhost", "http://app.localhost", "http://app.localhost/",
       std::nullopt, false, true, false, false, false},
      // A single label is its own suffix: no registrable domain.
      {"http://notlocalhost/", "notlocalhost", "http://notlocalhost", "http://notlocalhost/",
       std::nullopt, false, false, false, false, false},
      {"https://bücher.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example", false, false, true, true, false},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example", false, false, true, true, false},
      {"https://shop.example.co.uk/a/../b/./c", "shop.example.co.uk", "https://shop.example.co.uk",
       "https://shop.example.co.uk/b/c", "example.co.uk", false, false, false, false, false},
      {"https://intranet.zz", "intranet.zz", "https://intranet.zz", "https://intranet.zz/",
       "intranet.zz", false, false, false, false, false},
      {"http://@example.com/", "example.com", "http://example.com", "http://example.com/",
       "example.com", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto n = normalize_origin(c.input);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->host, c.host);
    EXPECT_EQ(n->origin, c.origin);
    EXPECT_EQ(n->url, c.url);
    EXPECT_EQ(n->base_domain, c.base_domain);
    EXPECT_EQ(n->is_ip, c.is_ip);
    EXPECT_EQ(n->is_localhost, c.is_localhost);
    EXPECT_EQ(n->is_idn, c.is_idn);
    EXPECT_EQ(n->has_punycode, c.has_punycode);
    EXPECT_EQ(n->non_default_port, c.non_default_port);
    EXPECT_EQ(n->port.has_value(), c.non_default_port);
  }
  auto unicode = normalize_origin("https://bücher.example/");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->host_unicode, "bücher.example");
  EXPECT_EQ(unicode->scheme, "https");
}

TEST(NormalizeOrigin, RefusalCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/\n", "url_invalid"},
      {"https://example.com/\t", "url_invalid"},
      {"https://exa\xC2\x85mple.com/", "url_invalid"},
      {"", "url_invalid"},
      {"example.com", "url_invalid"},
      {"www.example.com/login", "url_invalid"},
      {"http://", "url_invalid"},
      {"https://example.com:99999/", "url_invalid"},
      {"https://exa mple.com/", "url_invalid"},
      {"https://[::1/", "url_invalid"},
      {"http://1.2.3.256/", "url_invalid"},
      {"localhost:3000", "url_scheme_not_allowed"},
      {"ftp://example.com/", "url_scheme_not_allowed"},
      {"about:blank", "url_scheme_not_allowed"},
      {"http://user@example.com/", "url_scheme_not_allowed"},
      {"http://user:secret@example.com/", "url_scheme_not_allowed"},
      {"http://:secret@example.com/", "url_scheme_not_allowed"},
      {"https://.../", "url_host_missing"},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input);
    auto n = normalize_origin(input);
    ASSERT_FALSE(n) << n->url;
    EXPECT_EQ(n.error(), code);
  }
}

TEST(NormalizeOrigin, LengthCapCountsBytes) {
  const std::string head = "https://example.com/";
  const std::string at_cap = head + std::string(4096 - head.size(), 'a');
  EXPECT_TRUE(normalize_origin(at_cap));
  auto over = normalize_origin(at_cap + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "url_invalid");
}

}  // namespace
}  // namespace quillmar
