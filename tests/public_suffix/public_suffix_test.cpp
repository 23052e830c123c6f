// Worked cases of the lookup: the root, the generated node matchers and the
// registrable-domain helper.
#include "public_suffix/public_suffix.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Runs match_public_suffix and registrable_domain over tables of hosts with worked results. Hosts
// pass through match, which sets a LabelCursor at the right end, and the SuffixMatch that comes
// back holds the suffix's length in bytes, inner dots included, and its kind: "co.bb" is 5, "香港"
// is 6. PrintTo shows a mismatch as "(3, Icann)"; it stays outside the unnamed namespace so that
// GoogleTest finds it by argument-dependent lookup, and its names must keep the order of
// SuffixKind's values. The later tables check how a suffix grows by one label into a registrable
// domain.
void PrintTo(const SuffixMatch& m, std::ostream* os) {
  static constexpr const char* kNames[] = {"Icann", "Private", "Unlisted"};
  *os << "(" << m.length << ", " << kNames[static_cast<int>(m.kind)] << ")";
}

namespace {

constexpr SuffixKind I = SuffixKind::Icann;
constexpr SuffixKind P = SuffixKind::Private;
constexpr SuffixKind U = SuffixKind::Unlisted;

SuffixMatch match(std::string_view host) {
  // An exactly sized heap copy, so that a read past either end shows under ASan.
  const std::unique_ptr<char[]> copy(new char[host.size() + 1]);
  host.copy(copy.get() + 1, host.size());
  // All bytes are still to be read and done is false, so even an empty host has one label to give,
  // the empty one.
  LabelCursor cursor{std::string_view(copy.get() + 1, host.size()), host.size(), false};
  return match_public_suffix(cursor);
}

struct MatchCase {
  std::string host;
  SuffixMatch expected;
};

void expect_matches(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    EXPECT_EQ(match(c.host), c.expected) << "host \"" << c.host << "\"";
  }
}

// Longer than the 63 bytes DNS allows a label: the matcher measures labels and does not reject
// them.
const std::string kLabel70(70, 'q');
const std::string kLabel40(40, 'q');

TEST(TakeLabel, TakesLabelsFromTheRightAndSetsDoneAtTheLast) {
  struct Case {
    std::string_view host;
    std::vector<std::string_view> labels;
  };
  // A host with n dots gives n + 1 labels, so "a..b" gives three and "" gives one. done is set
  // together with the last label, which lets the loop below stop without an extra call.
  const std::vector<Case> cases = {
      {"a.bc.def", {"def", "bc", "a"}},
      {"abc", {"abc"}},
      {"", {""}},
      {"a.", {"", "a"}},
      {".a", {"a", ""}},
      {"a..b", {"b", "", "a"}},
      {".", {"", ""}},
  };
  for (const Case& c : cases) {
    LabelCursor cursor{c.host, c.host.size(), false};
    std::vector<std::string_view> taken;
    while (!cursor.done) taken.push_back(take_label(cursor));
    EXPECT_EQ(taken, c.labels) << "host \"" << c.host << "\"";
  }
}

TEST(MatchPublicSuffix, DoneCursorReadsNothing) {
  // A null view with a position of 5 makes any read a likely crash, so done has to be tested
  // before the bytes are touched.
  LabelCursor cursor{std::string_view(nullptr, 0), 5, true};
  EXPECT_EQ(match_public_suffix(cursor), (SuffixMatch{0, U}));
}

TEST(MatchPublicSuffix, ReadsOnlyTheRemainingPrefix) {
  const std::string bytes = "x.co.bbXYZ";
  // The position bounds the host, not the view: 7 leaves "x.co.bb", and XYZ must not count as part
  // of the last label.
  LabelCursor cursor{bytes, 7, false};
  EXPECT_EQ(match_public_suffix(cursor), (SuffixMatch{5, I}));
  LabelCursor shorter{bytes, 4, false};  // "x.co"
  EXPECT_EQ(match_public_suffix(shorter), (SuffixMatch{2, I}));
}

TEST(MatchPublicSuffix, RootAndTopLevelLabels) {
  // Comparison is by exact bytes, so "COM" is unlisted. An unlisted host falls back to its last
  // label, which is empty after a trailing dot and gives length 0. "za" is unlisted although
  // "co.za" is a rule: a path to a rule is not itself one.
  expect_matches({
      {"", {0, U}},
      {"example.com.", {0, U}},
      {"com", {3, I}},
      {"example.com", {3, I}},
      {"example.zz", {2, U}},
      {"example.z", {1, U}},
      {"example." + std::string(34, 'a'), {34, U}},
      {"EXAMPLE.COM", {3, U}},
      {"example.co.UK", {2, U}},
      {"x.web", {3, U}},
      {"ac", {2, I}},
      {"com.ac", {6, I}},
      {"x.ac", {2, I}},
      {"academy", {7, I}},
      {"x.academy", {7, I}},
      {"example.рф", {4, I}},
      {"example.xn--p1ai", {8, I}},
      {"香港", {6, I}},
      {"xn--j6w193g", {11, I}},
      {"za", {2, U}},
      {"co.za", {5, I}},
      {"example.za", {2, U}},
  });
}

TEST(MatchPublicSuffix, PlainNodes) {
  // "mit" and "mitox" are one byte away from the rule label "mito" and must both fall back to
  // "ibaraki.jp", 10 bytes. "CO.bb" still has its "bb" matched, while "CO.BB" already fails at the
  // last label.
  expect_matches({
      {"bb", {2, I}},
      {"co.bb", {5, I}},
      {"x.co.bb", {5, I}},
      {".co.bb", {5, I}},
      {"x.bb", {2, I}},
      {kLabel40 + ".bb", {2, I}},
      {"CO.bb", {2, I}},
      {"CO.BB", {2, U}},
      {"ibaraki.jp", {10, I}},
      {"mito.ibaraki.jp", {15, I}},
      {"a.mito.ibaraki.jp", {15, I}},
      {"x.ibaraki.jp", {10, I}},
      {"mit.ibaraki.jp", {10, I}},
      {"mitox.ibaraki.jp", {10, I}},
      {".ibaraki.jp", {10, I}},
      {"MITO.ibaraki.jp", {10, I}},
      {"x.su.it", {2, I}},
      {"x.aquila.it", {9, I}},
      {"x.valdaosta.it", {12, I}},
  });
}

TEST(MatchPublicSuffix, OneByteLabelsDecideByExactByte) {
  // "\xff" is negative where char is signed, so it guards the byte test against sign mistakes.
  expect_matches({
      {"a.bg", {4, I}},
      {"z.bg", {4, I}},
      {"0.bg", {4, I}},
      {"9.bg", {4, I}},
      {"A.bg", {2, I}},
      {"-.bg", {2, I}},
      {"\xff.bg", {2, I}},
      {"x.a.bg", {4, I}},
  });
}

TEST(MatchPublicSuffix, SharedMatchersKeepTheirOwnLengths) {
  // The same child label must be measured from its own parent. "city" is an exception under both
  // cities, so the suffix is the parent alone: 7 bytes for "kobe.jp", 11 for "yokohama.jp".
  expect_matches({
      {"com.af", {6, I}},
      {"com.kh", {6, I}},
      {"com.mo", {6, I}},
      {"gov.tl", {6, I}},
      {"x.tl", {2, I}},
      {"city.kobe.jp", {7, I}},
      {"x.kobe.jp", {9, I}},
      {"x.city.kobe.jp", {7, I}},
      {"city.yokohama.jp", {11, I}},
      {"x.yokohama.jp", {13, I}},
      {"yokohama.jp", {2, I}},
  });
}

TEST(MatchPublicSuffix, WildcardsAndExceptions) {
  expect_matches({
      {"ck", {2, U}},
      {"foo.ck", {6, I}},
      {"x.ck", {4, I}},
      {"www.ck", {2, I}},
      {"a.www.ck", {2, I}},
      {kLabel70 + ".ck", {73, I}},
      {".ck", {3, I}},
      {"a..ck", {3, I}},
      {"nom.br", {2, I}},
      {"x.nom.br", {8, I}},
      {".nom.br", {7, I}},
      {"a..nom.br", {7, I}},
      {"kawasaki.jp", {2, I}},
      {"x.kawasaki.jp", {13, I}},
      {"abcd.kawasaki.jp", {16, I}},
      {".kawasaki.jp", {12, I}},
      {"a.b.kawasaki.jp", {13, I}},
      {"city.kawasaki.jp", {11, I}},
      {"a.city.kawasaki.jp", {11, I}},
      {"CITY.kawasaki.jp", {16, I}},
  });
}

TEST(MatchPublicSuffix, HandsOnToDeeperNodes) {
  // A miss in a deeper node keeps the match already found: "x.k12.ma.us" stays at the 9 bytes of
  // "k12.ma.us".
  expect_matches({
      {"k12.ma.us", {9, I}},
      {"pvt.k12.ma.us", {13, I}},
      {"x.k12.ma.us", {9, I}},
      {"x.ma.us", {5, I}},
      {"k12.wa.us", {9, I}},
      {"x.wa.us", {5, I}},
  });
}

TEST(MatchPublicSuffix, InternationalRulesMatchInEachFormAlone) {
  // A rule matches wholly in UTF-8 or wholly in its xn-- form. "個人.香港" is 6 + 1 + 6 = 13 bytes,
  // but with the top label in xn-- form only those 11 bytes match.
  expect_matches({
      {"aéroport.ci", {12, I}},
      {"xn--aroport-bya.ci", {18, I}},
      {"公司.cn", {9, I}},
      {"xn--55qx5d.cn", {13, I}},
      {"個人.香港", {13, I}},
      {"xn--gmqw5a.xn--j6w193g", {22, I}},
      {"個人.xn--j6w193g", {11, I}},
      {"møre-og-romsdal.no", {2, I}},
      {"herøy.møre-og-romsdal.no", {26, I}},
      {"xn--hery-ira.xn--mre-og-romsdal-qqb.no", {38, I}},
      {"xn--hery-ira.møre-og-romsdal.no", {2, I}},
      {"herøy.xn--mre-og-romsdal-qqb.no", {2, I}},
      {"våler.hedmark.no", {17, I}},
      {"xn--vler-qoa.hedmark.no", {23, I}},
  });
}

TEST(MatchPublicSuffix, PrivateRules) {
  // The kind comes from the rule that matched, not from the top-level label, so one host can be
  // Private and its parent Icann.
  expect_matches({
      // A two-label private rule under an ICANN top-level label.
      {"herokuapp.com", {13, P}},
      {"app.herokuapp.com", {13, P}},
      {"not-listed-here.com", {3, I}},
      // A listed child with a wildcard of its own, below a private wildcard.
      {"customer-oci.com", {3, I}},
      {"oci.customer-oci.com", {20, P}},
      {"x.oci.customer-oci.com", {22, P}},
      {"zz.customer-oci.com", {19, P}},
      {"a.zz.customer-oci.com", {19, P}},
      // A private wildcard below a child label and a path that are no rules.
      {"ortsinfo.at", {2, I}},
      {"ex.ortsinfo.at", {2, I}},
      {"x.ex.ortsinfo.at", {16, P}},
      {".ex.ortsinfo.at", {15, P}},
      {"a.b.ex.ortsinfo.at", {16, P}},
  });
}

// Rules that the pinned snapshot has and older lists (Debian's) do not; the
// differential tests cover whatever list was compiled.
TEST(MatchPublicSuffix, RulesOnlyThePinnedSnapshotHas) {
  if (QUILLMAR_PUBLIC_SUFFIX_LIST_PINNED == 0) {
    GTEST_SKIP() << "these rules are in the pinned snapshot only; the build compiled "
                 << QUILLMAR_PUBLIC_SUFFIX_LIST;
  }
  // A long path that breaks off falls back to the last real rule passed, not to the deepest label
  // reached: "s3.ap-east-9.amazonaws.com" returns to "com", length 3 and Icann.
  expect_matches({
      // A private rule below a deeper ICANN node.
      {"aberdeen.wa.us", {14, P}},
      {"x.aberdeen.wa.us", {14, P}},
      // Four labels whose two middle ones are no rules.
      {"amazonaws.com", {3, I}},
      {"ap-east-1.amazonaws.com", {3, I}},
      {"s3.ap-east-1.amazonaws.com", {26, P}},
      {"x.s3.ap-east-1.amazonaws.com", {26, P}},
      {"s3.ap-east-9.amazonaws.com", {3, I}},
      // Six labels below "eu".
      {"cognito-idp.eusc-de-east-1.on.amazonwebservices.eu", {2, I}},
      {"auth.cognito-idp.eusc-de-east-1.on.amazonwebservices.eu", {55, P}},
  });
}

struct DomainCase {
  std::string host;
  // When this is empty, the fields after it are not compared.
  std::optional<std::string> name;  // none: no registrable domain
  std::string suffix;
  SuffixKind kind = I;
  bool fqdn = false;
};

TEST(RegistrableDomain, NamesSuffixesKindsAndNone) {
  // One trailing dot is set aside for matching, then counted into name and suffix again.
  // "example.com.." is thus matched as "example.com.", whose last label is empty: the suffix is
  // "." and the name "com..". A host that is itself a suffix has no label left to add and gives
  // none.
  const std::vector<DomainCase> cases = {
      {"", std::nullopt},
      {"com", std::nullopt},
      {"example.com", "example.com", "com"},
      {"a.b.c.d.example.com", "example.com", "com"},
      {"shop.example.com.", "example.com.", "com.", I, true},
      {"com.", std::nullopt},
      {".", std::nullopt},
      {"example.com..", "com..", ".", U, true},
      {"EXAMPLE.COM", "EXAMPLE.COM", "COM", U},
      {"example.co.UK", "co.UK", "UK", U},
      {"example.zz", "example.zz", "zz", U},
      {"ck", std::nullopt},
      {"x.ck", std::nullopt},
      {"a.x.ck", "a.x.ck", "x.ck"},
      {"www.ck", "www.ck", "ck"},
      {"a.b.www.ck", "www.ck", "ck"},
      {"za", std::nullopt},
      {"example.za", "example.za", "za", U},
      {"x.co.za", "x.co.za", "co.za"},
      {"com.ac", std::nullopt},
      {"x.com.ac", "x.com.ac", "com.ac"},
      {"x.ac", "x.ac", "ac"},
      {"academy", std::nullopt},
      {"x.academy", "x.academy", "academy"},
      {"a.x.academy", "x.academy", "academy"},
      {"example.рф", "example.рф", "рф"},
      {"example.xn--p1ai", "example.xn--p1ai", "xn--p1ai"},
      {"a..com", ".com", "com"},
      {"..com", ".com", "com"},
      {".ck", std::nullopt},
      {"a..ck", "a..ck", ".ck"},
      {"www.example.herokuapp.com", "example.herokuapp.com", "herokuapp.com", P},
      {"x.", std::nullopt},
      {"x..", "x..", ".", U, true},
  };
  for (const DomainCase& c : cases) {
    SCOPED_TRACE("host \"" + c.host + "\"");
    const std::optional<RegistrableDomain> got = registrable_domain(c.host);
    // Presence is settled first because the checks below dereference both sides; a mismatch ends
    // the test with the host in the trace.
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name);
    EXPECT_EQ(got->suffix, c.suffix);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->fqdn, c.fqdn);
  }
}

TEST(RegistrableDomain, ResultsAreViewsIntoTheHost) {
  const std::string host = "mail.example.co.bb.";
  const std::optional<RegistrableDomain> got = registrable_domain(host);
  ASSERT_TRUE(got.has_value());
  // "mail." is 5 bytes and "mail.example." 13. The views point into the host's own bytes, so the
  // host must outlive the result, and the name runs on to include the trailing dot.
  EXPECT_EQ(got->name.data(), host.data() + 5);
  EXPECT_EQ(got->suffix.data(), host.data() + 13);
  EXPECT_EQ(got->name.data() + got->name.size(), host.data() + host.size());
}

}  // namespace
}  // namespace quillmar
