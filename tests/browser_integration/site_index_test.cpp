/*
 * Checks SiteMatchIndex against the slow answer, which is match_record_site called on each record
 * in order. The first test draws seeded random records and pages, then compares an index built
 * with an OriginMemo and one built without it to that scan. The second uses seven fixed records
 * with the expected positions written out. Both compare position, mode and normalised record
 * address pairwise, so the right records in the wrong order still fail.
 */
#include "browser_integration/site_index.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "document/elements.h"

namespace quillmar {
namespace {

// Every field of an address in one text, so that a difference shows whole.
std::string site_index_url_text(const NormalizedUrl& url) {
  // The tags keep an absent value apart from an empty one: no base domain gives "b-", while a
  // present but empty one would give "b=".
  std::string text = url.scheme + "|" + url.host + "|" + url.host_unicode + "|" + url.origin + "|" +
                     url.url + "|" + (url.base_domain ? "b=" + *url.base_domain : "b-") + "|" +
                     (url.port ? std::to_string(*url.port) : "p-") + "|";
  // The order of the flags is part of the text: an address with only is_ip and non_default_port
  // set ends in 10001.
  for (const bool flag :
       {url.is_ip, url.is_localhost, url.is_idn, url.has_punycode, url.non_default_port}) {
    text += flag ? '1' : '0';
  }
  return text;
}

// What the handlers would answer without an index: every record in order.
std::vector<SiteIndexMatch> site_index_linear(const std::vector<Record>& records,
                                              const NormalizedUrl& page) {
  // Positions come out ascending because records are walked front to back, and the index has to
  // reproduce that order.
  std::vector<SiteIndexMatch> matches;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto match = match_record_site(records[i], page)) {
      matches.push_back(SiteIndexMatch{i, std::move(*match)});
    }
  }
  return matches;
}

// A failed ASSERT_EQ leaves only this helper, which keeps the loop from reading past the shorter
// vector; the calling test carries on. The context is therefore what tells one failing page from
// another.
void expect_same_matches(const std::vector<SiteIndexMatch>& actual,
                         const std::vector<SiteIndexMatch>& expected, const std::string& context) {
  ASSERT_EQ(actual.size(), expected.size()) << context;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].position, expected[i].position) << context;
    EXPECT_EQ(actual[i].match.mode, expected[i].match.mode) << context;
    EXPECT_EQ(site_index_url_text(actual[i].match.record_url),
              site_index_url_text(expected[i].match.record_url))
        << context;
  }
}

// Random records and pages drawn from small pools, so that pages often meet
// records: hosts that share registrable domains, IDN and punycode forms of one
// name, IPs in several spellings, localhost names, ports and paths.
class SiteIndexRandom {
 public:
  explicit SiteIndexRandom(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must not be 0. The slight bias of the remainder does not matter for
  // test data.
  std::size_t below(std::size_t n) { return rng_() % n; }
  // True about once in the given number of calls, and it uses up one draw whether or not it is
  // true.
  bool chance(std::size_t in) { return below(in) == 0; }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& pool) {
    return pool[below(N)];
  }

  std::string host() {
    // Some entries are there to be hard: co.uk is a public suffix without a registrable domain,
    // and 0x7f.0.0.1 is another spelling of 127.0.0.1.
    static constexpr std::array<std::string_view, 24> hosts = {
        "example.com",       "www.example.com",
        "login.example.com", "Example.COM.",
        "example.co.uk",     "a.example.co.uk",
        "example.uk",        "co.uk",
        "bücher.example",    "xn--bcher-kva.example",
        "BÜCHER.example",    "faß.de",
        "localhost",         "app.localhost",
        "127.0.0.1",         "0x7f.0.0.1",
        "10.0.0.1",          "[::1]",
        "example.net",       "login.example.org",
        "a\u200db.example",  "site.test",
        "xn--zz.example",    "example.com..",
    };
    return std::string(pick(hosts));
  }

  std::string address() {
    static constexpr std::array<std::string_view, 7> schemes = {
        "https://", "http://", "https://", "http://", "", "ftp://", "HTTPS://"};
    // No port comes up one time in three. ":80" is the default for http but not for https, and
    // ":443" the reverse, so the same text tests both a default and a non-default port.
    static constexpr std::array<std::string_view, 6> ports = {"",     "",      ":80",
                                                              ":443", ":8080", ":3000"};
    static constexpr std::array<std::string_view, 7> paths = {
        "", "/", "/login", "/login?x=1#f", "/Login", "/a/../b", "/login/"};
    std::string text =
        std::string(pick(schemes)) + host() + std::string(pick(ports)) + std::string(pick(paths));
    // Matching accepts blanks around an address but refuses one that ends in a line feed, so the
    // two endings are drawn separately.
    if (chance(12)) text = "  " + text + " ";
    if (chance(20)) text += "\n";
    return text;
  }

  std::string candidate_value() {
    static constexpr std::array<std::string_view, 4> blanks = {"", " ", "\t\u3000", "\n"};
    return chance(5) ? std::string(pick(blanks)) : address();
  }

  std::string equivalent_list() {
    std::string list;
    const std::size_t count = below(5);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += ',';
      // The comma is already written, so skipping here leaves a gap: three entries with the middle
      // one skipped give "a,,c".
      if (chance(6)) continue;  // an empty entry
      std::string entry = chance(3) ? address() : host();
      // On a bare host this adds the final dot of a full name; on an address with a path it lands
      // in the path instead.
      if (chance(5)) entry += ".";
      if (chance(4)) entry = " " + entry + "  ";
      list += entry;
    }
    return list;
  }

  Record record() {
    static constexpr std::array<std::string_view, 4> keys = {"url", "login_url", "website", "host"};
    // "wildcard", "Base_Domain", " exact_url" and "" are not known mode texts and fall back to
    // exact host. The two modes listed twice come up more often.
    static constexpr std::array<std::string_view, 12> modes = {
        "exact_host",        "base_domain", "exact_origin", "exact_url",  "equivalent_domain",
        "never_match",       "wildcard",    "Base_Domain",  " exact_url", "",
        "equivalent_domain", "base_domain"};
    Record record;
    if (chance(30)) return record;  // no fields at all
    for (const std::string_view key : keys) {
      if (chance(2)) record.fields[std::string(key)] = candidate_value();
    }
    if (!chance(4)) record.fields["browser_match_mode"] = std::string(pick(modes));
    if (chance(2)) record.fields["browser_equivalent_domains"] = equivalent_list();
    if (chance(2)) record.fields["username"] = "user";
    return record;
  }

 private:
  // Every draw advances this one generator, so an added or removed draw changes all later data of
  // a seed and can move the match counts the test requires.
  std::mt19937 rng_;
};

TEST(SiteMatchIndex, AnswersAsEveryRecordMatchedInTurn) {
  // One slot for each mode, indexed by the enum's value. The checks at the end need NeverMatch to
  // be 5, after the five modes that can match.
  std::array<std::size_t, 6> matched_by_mode{};
  std::size_t pairs = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SiteIndexRandom random(seed);
    std::vector<Record> records(250);
    for (Record& record : records) record = random.record();
    const SiteMatchIndex plain(records);
    OriginMemo memo;
    const SiteMatchIndex memoised(records, &memo);
    EXPECT_EQ(plain.record_count(), records.size());

    for (int p = 0; p < 60; ++p) {
      // Half the pages are some record's own address, so exact rules meet too.
      std::string text = random.address();
      // The address is taken as the record spells it, so it may fail to normalise and be skipped
      // below. A record without an address leaves the random text in place.
      if (random.chance(2)) {
        const Record& source = records[random.below(records.size())];
        if (const std::string* address = record_site_address(source)) text = *address;
      }
      const auto page = normalize_origin(text);
      if (!page) continue;
      const std::string context = "seed " + std::to_string(seed) + " page " + text;
      const auto expected = site_index_linear(records, *page);
      expect_same_matches(plain.match(*page), expected, context);
      expect_same_matches(memoised.match(*page), expected, context + " (memo)");
      for (const SiteIndexMatch& match : expected) {
        ++matched_by_mode[static_cast<std::size_t>(match.match.mode)];
      }
      pairs += records.size();
    }
  }
  // At most 12 seeds x 60 pages x 250 records = 180000 pairs are compared. Passing 100000 takes at
  // least 401 of the 720 pages to normalise, so the test cannot pass by skipping most of them.
  EXPECT_GT(pairs, 100000U);
  // The pools are small enough that every mode that can match did.
  for (std::size_t mode = 0; mode < 5; ++mode) {
    EXPECT_GT(matched_by_mode[mode], 10U) << "mode " << mode;
  }
  EXPECT_EQ(matched_by_mode[static_cast<std::size_t>(BrowserMatchMode::NeverMatch)], 0U);
}

TEST(SiteMatchIndex, KeepsRecordOrderAcrossModesAndListsAHostOnce) {
  const auto make = [](std::vector<std::pair<std::string, std::string>> fields) {
    Record record;
    for (auto& [key, value] : fields) record.fields[key] = value;
    return record;
  };
  // Position 0 matches through its list, whose three spellings of one host must yield a single
  // match. Position 1 matches because the page's query is dropped, 2 through the shared base
  // domain, 4 because exact host ignores port 8443, and 5 by origin. Position 3 never matches and
  // 6 has no address.
  const std::vector<Record> records = {
      make({{"url", "https://other.example/"},
            {"browser_match_mode", "equivalent_domain"},
            {"browser_equivalent_domains", "example.com, https://example.com/x, EXAMPLE.com."}}),
      make({{"url", "https://example.com/login"}, {"browser_match_mode", "exact_url"}}),
      make({{"url", "https://www.example.com/"}, {"browser_match_mode", "base_domain"}}),
      make({{"url", "https://example.com/"}, {"browser_match_mode", "never_match"}}),
      make({{"website", "https://example.com:8443/"}}),
      make({{"url", "https://example.com"}, {"browser_match_mode", "exact_origin"}}),
      make({}),
  };
  const SiteMatchIndex index(records);
  EXPECT_EQ(index.record_count(), 7U);
  const auto page = normalize_origin("https://example.com/login?x=1");
  ASSERT_TRUE(page);
  const auto matches = index.match(*page);
  std::vector<std::size_t> positions;
  for (const auto& match : matches) positions.push_back(match.position);
  // Written out by hand, so this check does not depend on the linear scan being right.
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  expect_same_matches(matches, site_index_linear(records, *page), "fixed vault");

  EXPECT_TRUE(SiteMatchIndex().match(*page).empty());
  EXPECT_EQ(SiteMatchIndex().record_count(), 0U);
}

}  // namespace
}  // namespace quillmar
