/*
 * Pins down which pages a record matches, how its mode and address are reported, which field
 * supplies a credential, and how OriginMemo remembers normalised addresses. Most matching tests
 * are tables handed to run_site_rows, which asks match_record_site directly, again with a memo,
 * and then through a one-record SiteMatchIndex. The direct answer is held against the table, and
 * the other two against the direct answer, so a rule changed in one path only shows up as a
 * disagreement. The remaining tests call the mode, credential and memo functions themselves.
 */
#include "browser_integration/site_match.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "browser_integration/site_index.h"
#include "document/elements.h"

namespace quillmar {
namespace {

using SiteFields = std::vector<std::pair<std::string, std::string>>;

// When a key is given twice, the later value replaces the earlier one.
Record site_test_record(const SiteFields& fields) {
  Record record;
  for (const auto& [key, value] : fields) record.fields[key] = value;
  return record;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a page that does not normalise
// is recorded as a failure and an empty address is returned to let the caller go on.
NormalizedUrl site_test_page(const std::string& text) {
  auto page = normalize_origin(text);
  EXPECT_TRUE(page) << text;
  return page ? *page : NormalizedUrl{};
}

// Compares field by field, so a failure names the field that differs as well as the row.
void expect_same_url(const NormalizedUrl& a, const NormalizedUrl& b, const std::string& name) {
  EXPECT_EQ(a.scheme, b.scheme) << name;
  EXPECT_EQ(a.host, b.host) << name;
  EXPECT_EQ(a.host_unicode, b.host_unicode) << name;
  EXPECT_EQ(a.origin, b.origin) << name;
  EXPECT_EQ(a.url, b.url) << name;
  EXPECT_EQ(a.base_domain, b.base_domain) << name;
  EXPECT_EQ(a.port, b.port) << name;
  EXPECT_EQ(a.is_ip, b.is_ip) << name;
  EXPECT_EQ(a.is_localhost, b.is_localhost) << name;
  EXPECT_EQ(a.is_idn, b.is_idn) << name;
  EXPECT_EQ(a.has_punycode, b.has_punycode) << name;
  EXPECT_EQ(a.non_default_port, b.non_default_port) << name;
}

struct SiteRow {
  std::string name;
  SiteFields fields;
  std::string page;
  bool matches;
};

// Every row is run with and without a memo (a fresh one, and the one shared
// by all rows), and through a site index of the one record: the answers must
// be the same.
void run_site_rows(const std::vector<SiteRow>& rows) {
  // Lives across the whole table, so an answer remembered for one row must not disturb a later row
  // that uses the same address.
  OriginMemo shared;
  for (const SiteRow& row : rows) {
    const Record record = site_test_record(row.fields);
    const NormalizedUrl page = site_test_page(row.page);
    const auto plain = match_record_site(record, page);
    EXPECT_EQ(plain.has_value(), row.matches) << row.name << " on " << row.page;
    // The second round repeats the question after the memo has seen this record's address, so an
    // answer taken from the memo is compared as well.
    for (int round = 0; round < 2; ++round) {
      const auto memoised = match_record_site(record, page, &shared);
      // Stops the whole table on a mismatch, because the lines below dereference both optionals.
      ASSERT_EQ(memoised.has_value(), plain.has_value()) << row.name << " memo " << round;
      if (plain) {
        EXPECT_EQ(memoised->mode, plain->mode) << row.name;
        expect_same_url(memoised->record_url, plain->record_url, row.name);
      }
    }
    const std::vector<Record> records = {record};
    // The index is a temporary that is gone after this statement, while its matches are read
    // below; they must not depend on the index staying alive.
    const auto indexed = SiteMatchIndex(records).match(page);
    // The list holds a single record, so a match means exactly one entry, at position 0. The
    // ASSERT also guards the indexing below.
    ASSERT_EQ(indexed.size(), plain ? 1U : 0U) << row.name << " index";
    if (plain) {
      EXPECT_EQ(indexed[0].position, 0U) << row.name;
      EXPECT_EQ(indexed[0].match.mode, plain->mode) << row.name;
      expect_same_url(indexed[0].match.record_url, plain->record_url, row.name + " index");
    }
  }
}

TEST(SiteMatch, ExactHostByDefaultIgnoresSchemeAndPortOfNames) {
  const SiteFields login = {{"url", "https://example.com/login"}};
  run_site_rows({
      {"same page", login, "https://example.com/", true},
      {"other scheme and path", login, "http://example.com/other", true},
      {"other port", login, "https://example.com:8443/", true},
      {"subdomain", login, "https://www.example.com/", false},
      {"parent", {{"url", "https://www.example.com/"}}, "https://example.com/", false},
      {"upper case and dot", {{"url", "https://EXAMPLE.com./x"}}, "https://example.com/", true},
      {"idn record", {{"url", "https://bücher.example/"}}, "https://xn--bcher-kva.example/", true},
  });
  const auto match =
      match_record_site(site_test_record(login), site_test_page("http://example.com/other"));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->mode, BrowserMatchMode::ExactHost);
  EXPECT_EQ(match->record_url.url, "https://example.com/login");
  EXPECT_EQ(match->record_url.origin, "https://example.com");
}

TEST(SiteMatch, IpAndLocalhostNeedTheSamePortAndScheme) {
  const SiteFields ip = {{"url", "http://127.0.0.1:8080/"}};
  const SiteFields local = {{"url", "http://localhost:8080/"}};
  const SiteFields app = {{"url", "http://app.localhost/"}};
  run_site_rows({
      {"ip same port", ip, "http://127.0.0.1:8080/x", true},
      {"ip other port", ip, "http://127.0.0.1:9090/", false},
      {"ip other scheme", ip, "https://127.0.0.1:8080/", false},
      {"ip no port", ip, "http://127.0.0.1/", false},
      {"localhost same port", local, "http://localhost:8080/x", true},
      {"localhost other port", local, "http://localhost:9090/", false},
      {"localhost other scheme", local, "https://localhost:8080/", false},
      {"localhost subdomain, default port", app, "http://app.localhost:80/", true},
      {"localhost subdomain, https", app, "https://app.localhost/", false},
      {"ipv6", {{"url", "http://[::1]:8080/a"}}, "http://[::1]:8080/b", true},
      {"ipv6 other port", {{"url", "http://[::1]:8080/a"}}, "http://[::1]/", false},
      {"ip hex form", {{"url", "http://0x7f.0.0.1/"}}, "http://127.0.0.1/", true},
  });
}

// A blank value passes the turn to the next key, but the first value that is not blank decides
// alone. With url "example.com" and a valid login_url the record matches nothing, because the
// missing scheme makes url invalid and login_url is not tried. Blank includes the ideographic
// space U+3000, and keys are case-sensitive, so "URL" is no candidate.
TEST(SiteMatch, OnlyTheFirstNonBlankCandidateKeyIsTried) {
  run_site_rows({
      {"host without scheme", {{"host", "example.com"}}, "https://example.com/", false},
      {"host with scheme", {{"host", "https://example.com"}}, "https://example.com/", true},
      {"empty url, login_url",
       {{"url", ""}, {"login_url", "https://example.com/in"}},
       "https://example.com/",
       true},
      {"blank url, website",
       {{"url", " \t\u3000"}, {"website", "https://example.com"}},
       "https://example.com/",
       true},
      {"invalid url not retried",
       {{"url", "example.com"}, {"login_url", "https://example.com/"}},
       "https://example.com/",
       false},
      {"url of another site wins",
       {{"url", "https://other.example/"}, {"website", "https://example.com/"}},
       "https://example.com/",
       false},
      {"login_url before website",
       {{"login_url", "https://example.com/"}, {"website", "https://other.example/"}},
       "https://example.com/",
       true},
      {"line feed after the address",
       {{"url", "https://example.com/\n"}},
       "https://example.com/",
       false},
      {"blanks around the address",
       {{"url", "  https://example.com/  "}},
       "https://example.com/",
       true},
      {"ftp address", {{"url", "ftp://example.com/"}}, "https://example.com/", false},
      {"no candidate key",
       {{"username", "ann"}, {"URL", "https://example.com/"}},
       "https://example.com/",
       false},
      {"no fields", {}, "https://example.com/", false},
  });
}

TEST(SiteMatch, BaseDomainOriginAndUrlModes) {
  // co.uk is a public suffix, so the base domain here is example.co.uk; example.uk is a different
  // registrable name.
  const SiteFields base = {{"url", "https://login.example.co.uk/"},
                           {"browser_match_mode", "base_domain"}};
  // An origin is scheme, host and port together, so the page's path may differ but dropping 8443
  // or changing https to http breaks the match.
  const SiteFields origin = {{"url", "https://example.com:8443/a"},
                             {"browser_match_mode", "exact_origin"}};
  const SiteFields url = {{"url", "https://example.com/login?next=1#top"},
                          {"browser_match_mode", "exact_url"}};
  // The IP, localhost and co.uk rows ask for the record's own address and still expect no match.
  // None of these has a base domain, and two absent base domains must not count as equal.
  run_site_rows({
      {"base www", base, "https://www.example.co.uk/", true},
      {"base bare http", base, "http://example.co.uk/", true},
      {"base other registrable", base, "https://example.uk/", false},
      {"base other site", base, "https://example.com/", false},
      {"base on ip",
       {{"url", "http://10.0.0.1/"}, {"browser_match_mode", "base_domain"}},
       "http://10.0.0.1/",
       false},
      {"base on localhost",
       {{"url", "http://app.localhost/"}, {"browser_match_mode", "base_domain"}},
       "http://app.localhost/",
       false},
      {"base on a public suffix",
       {{"url", "https://co.uk/"}, {"browser_match_mode", "base_domain"}},
       "https://co.uk/",
       false},
      {"origin same", origin, "https://example.com:8443/b", true},
      {"origin other port", origin, "https://example.com/", false},
      {"origin other scheme", origin, "http://example.com:8443/", false},
      {"url same, query and fragment dropped", url, "https://example.com/login?x=2#y", true},
      {"url other path", url, "https://example.com/login/", false},
      {"url path case", url, "https://example.com/Login", false},
  });
}

TEST(SiteMatch, EquivalentDomainsNameWholeHosts) {
  // Covers the forms an entry may take: blanks around a host, a whole address that is reduced to
  // login.example.org, an empty entry between two commas, and a final dot.
  const std::string list = "  example.net , https://Login.Example.org/x,, example.com.";
  const SiteFields equivalent = {{"url", "https://record.example/"},
                                 {"browser_match_mode", "equivalent_domain"},
                                 {"browser_equivalent_domains", list}};
  // An entry stands for one host, not its subdomains or its parent, and its scheme and port are
  // ignored: the https entry for login.example.org matches an http page on port 8080. The record's
  // own host is not included unless listed, yet its address must still normalise, as the last row
  // shows.
  run_site_rows({
      {"first entry", equivalent, "https://example.net/", true},
      {"address entry", equivalent, "http://login.example.org:8080/y", true},
      {"final dot", equivalent, "https://example.com/", true},
      {"subdomain not covered", equivalent, "https://www.example.com/", false},
      {"address entry's parent", equivalent, "https://example.org/", false},
      {"record's own site", equivalent, "https://record.example/", false},
      {"key absent",
       {{"url", "https://record.example/"}, {"browser_match_mode", "equivalent_domain"}},
       "https://record.example/",
       false},
      {"blank list",
       {{"url", "https://record.example/"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", " , "}},
       "https://record.example/",
       false},
      {"idn entry",
       {{"url", "https://record.example/"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", "BÜCHER.example"}},
       "https://xn--bcher-kva.example/",
       true},
      {"invalid entries skipped",
       {{"url", "https://record.example/"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", "ftp://example.com, a\u200db.example, example.com"}},
       "https://example.com/",
       true},
      {"record address must normalise",
       {{"url", "record.example"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", "example.com"}},
       "https://example.com/",
       false},
  });
}

TEST(SiteMatch, NeverMatchAndUnknownModes) {
  // The list names the page's host in every row, so a never_match record that looked at it would
  // wrongly match.
  const auto with_mode = [](std::string mode) {
    return SiteFields{{"url", "https://example.com/"},
                      {"browser_match_mode", std::move(mode)},
                      {"browser_equivalent_domains", "example.com"}};
  };
  run_site_rows({
      {"never", with_mode("never_match"), "https://example.com/", false},
      {"wildcard", with_mode("wildcard"), "http://example.com:81/", true},
      {"upper case", with_mode("EXACT_ORIGIN"), "http://example.com:81/", true},
      {"leading blank", with_mode(" exact_origin"), "http://example.com:81/", true},
      {"empty", with_mode(""), "http://example.com:81/", true},
      {"exact origin itself", with_mode("exact_origin"), "http://example.com:81/", false},
  });
  const Record wildcard = site_test_record(with_mode("wildcard"));
  const auto match = match_record_site(wildcard, site_test_page("https://example.com/"));
  ASSERT_TRUE(match);
  // The mode reported is the one applied after the fallback, not the text stored in the record.
  EXPECT_EQ(match->mode, BrowserMatchMode::ExactHost);
}

TEST(SiteMatch, ModeTextsAndReportedNames) {
  // The reported name drops the underscore, so it cannot be fed back as a mode text: "basedomain"
  // would be unknown and read as exact host.
  const std::vector<std::tuple<std::string, BrowserMatchMode, std::string>> rows = {
      {"exact_host", BrowserMatchMode::ExactHost, "exacthost"},
      {"base_domain", BrowserMatchMode::BaseDomain, "basedomain"},
      {"exact_origin", BrowserMatchMode::ExactOrigin, "exactorigin"},
      {"exact_url", BrowserMatchMode::ExactUrl, "exacturl"},
      {"equivalent_domain", BrowserMatchMode::EquivalentDomain, "equivalentdomain"},
      {"never_match", BrowserMatchMode::NeverMatch, "nevermatch"},
      {"exact_host ", BrowserMatchMode::ExactHost, "exacthost"},
      {"Base_Domain", BrowserMatchMode::ExactHost, "exacthost"},
  };
  for (const auto& [text, mode, name] : rows) {
    EXPECT_EQ(browser_match_mode_from_text(text), mode) << text;
    EXPECT_EQ(browser_match_mode_name(browser_match_mode_from_text(text)), name) << text;
  }
  // The hosts a.example.com and b.example.com differ and share only example.com, so nothing but
  // the base domain rule can give this match.
  const Record record =
      site_test_record({{"url", "https://a.example.com/"}, {"browser_match_mode", "base_domain"}});
  const auto match = match_record_site(record, site_test_page("https://b.example.com/"));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->mode, BrowserMatchMode::BaseDomain);
}

// Only an empty value passes the turn to the next key. Blanks count as content and are returned
// untrimmed, so " ann " stays as it is and wins over email. When no key has a value the result is
// an empty string, and key names are case-sensitive.
TEST(SiteMatch, CredentialFieldValueTakesTheFirstNonEmptyKey) {
  // The third member picks the key list: true reads kUsernameKeys, false reads kPasswordKeys.
  const std::vector<std::tuple<std::string, SiteFields, bool, std::string>> rows = {
      {"empty username, account", {{"username", ""}, {"account", "ops"}}, true, "ops"},
      {"email before account",
       {{"username", ""}, {"email", "a@example.com"}, {"account", "ops"}},
       true,
       "a@example.com"},
      {"username kept unchanged", {{"username", " ann "}, {"email", "x"}}, true, " ann "},
      {"no key", {{"login", "ann"}}, true, ""},
      {"all empty", {{"username", ""}, {"email", ""}, {"account", ""}}, true, ""},
      {"only api_secret", {{"api_secret", "k-1"}}, false, "k-1"},
      {"secret before api_secret", {{"secret", "s"}, {"api_secret", "k"}}, false, "s"},
      {"password first", {{"password", "p"}, {"secret", "s"}}, false, "p"},
      {"empty password, secret", {{"password", ""}, {"secret", "s"}}, false, "s"},
      {"key case", {{"Password", "p"}}, false, ""},
  };
  for (const auto& [name, fields, username, expected] : rows) {
    const Record record = site_test_record(fields);
    EXPECT_EQ(credential_field_value(record, username ? kUsernameKeys : kPasswordKeys), expected)
        << name;
  }
}

TEST(OriginMemoTest, AnswersAsNormalizeOriginDoesAndStartsOverWhenFull) {
  // Three places for six different texts, so the memo must drop entries within the first round.
  OriginMemo memo(3);
  const std::vector<std::string> texts = {
      "https://Example.COM./Login?x=1#top", "example.com",         "ftp://example.com/",
      "https://a\u200db.example/",          "http://[::1]:8080/a", "https://bücher.example/"};
  // After the first round at most three of the six answers can still be held, so the second round
  // has to work some out again and get the same result.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      const auto direct = normalize_origin(text);
      const OriginMemo::Entry entry = memo.normalize(text);
      // An entry points to a result that is itself a value or an error, hence the double
      // dereference below. Refused addresses must give the same error as normalize_origin, not
      // just fail.
      ASSERT_EQ(entry->has_value(), direct.has_value()) << text;
      if (direct) {
        expect_same_url(**entry, *direct, text);
      } else {
        EXPECT_EQ(entry->error(), direct.error()) << text;
      }
      // Checked after each call, so the limit must hold all the time and not only at the end.
      EXPECT_LE(memo.size(), 3U);
    }
  }
  // Keyed by the exact text: no trimming or case folding of the key.
  memo.clear();
  EXPECT_EQ(memo.size(), 0U);
  // This entry is read only after the next call to normalize, so it has to stay valid while the
  // memo takes in another text.
  const auto padded = memo.normalize(" https://example.com/\n");
  const auto plain = memo.normalize("https://example.com/");
  // Tests the result behind the entry, not the entry itself: the line feed makes this text
  // invalid, while the same address without padding is accepted.
  EXPECT_FALSE(*padded);
  EXPECT_TRUE(*plain);
  // The refused text takes up a place too, so failures are remembered and count towards the limit.
  EXPECT_EQ(memo.size(), 2U);
}

}  // namespace
}  // namespace quillmar
