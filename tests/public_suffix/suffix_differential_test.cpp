// The generated matchers against two independent readings of the list file the
// build compiled: a plain reference implementation of the rule semantics written here
// (ASCII forms by ICU), and libpsl for well-formed lower-case hosts.
#include <gtest/gtest.h>
#include <libpsl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "public_suffix/public_suffix.h"

namespace quillmar {
namespace {

constexpr const char* kListPath = QUILLMAR_PUBLIC_SUFFIX_LIST;

enum class Form { plain, wildcard, exception };

struct ListRule {
  std::string text;  // without "*." or "!"
  Form form;
  SuffixKind kind;
};

std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (std::size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1) {
    labels.emplace_back(text.substr(start, dot - start));
  }
  labels.emplace_back(text.substr(start));
  return labels;
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

bool is_international(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) != 0; });
}

// "xn--" form of one label through ICU's UTS #46 conversion; the list's labels
// are already mapped, so this is their plain Punycode form.
std::string ascii_label(const std::string& label) {
  if (!is_international(label)) return label;
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  char out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t n = uidna_labelToASCII_UTF8(idna, label.data(), static_cast<int32_t>(label.size()),
                                            out, sizeof out, &info, &status);
  EXPECT_TRUE(U_SUCCESS(status) && info.errors == 0) << label;
  return std::string(out, static_cast<std::size_t>(std::max(n, 0)));
}

std::string ascii_form(const std::string& text) {
  std::vector<std::string> labels = split_labels(text);
  for (std::string& label : labels) label = ascii_label(label);
  return join_labels(labels);
}

// Every rule of the file, with the ASCII form of international ones added.
std::vector<ListRule> read_rules() {
  std::ifstream in(kListPath);
  EXPECT_TRUE(in.good()) << kListPath;
  std::vector<ListRule> rules;
  SuffixKind section = SuffixKind::Unlisted;  // outside both sections
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("//", 0) == 0) {
      if (line.find("===BEGIN ICANN DOMAINS===") != std::string::npos) section = SuffixKind::Icann;
      if (line.find("===BEGIN PRIVATE DOMAINS===") != std::string::npos) {
        section = SuffixKind::Private;
      }
      if (line.find("===END ") != std::string::npos) section = SuffixKind::Unlisted;
      continue;
    }
    const std::size_t end = line.find_first_of(" \t\r");
    std::string rule = line.substr(0, end);
    if (rule.empty()) continue;
    EXPECT_NE(section, SuffixKind::Unlisted) << rule;
    Form form = Form::plain;
    if (rule.rfind("*.", 0) == 0) {
      form = Form::wildcard;
      rule.erase(0, 2);
    } else if (rule.rfind('!', 0) == 0) {
      form = Form::exception;
      rule.erase(0, 1);
    }
    if (is_international(rule)) rules.push_back({ascii_form(rule), form, section});
    rules.push_back({std::move(rule), form, section});
  }
  return rules;
}

// The rule semantics, spelled out: every suffix of the host is looked up; an
// exception wins, else the rule with most labels, a plain rule before a
// wildcard of the same length; without any, the last label alone.
class ReferenceList {
 public:
  explicit ReferenceList(const std::vector<ListRule>& rules) {
    for (const ListRule& r : rules) {
      auto& map = r.form == Form::plain      ? plain_
                  : r.form == Form::wildcard ? wildcard_
                                             : exception_;
      map.emplace(r.text, r.kind);
    }
  }

  SuffixMatch match(std::string_view host) const {
    // starts[k] is where the last k + 1 labels begin.
    std::vector<std::size_t> starts;
    for (std::size_t i = host.size(); i > 0; --i) {
      if (host[i - 1] == '.') starts.push_back(i);
    }
    starts.push_back(0);
    auto tail = [&](std::size_t k) { return host.substr(starts[k]); };
    std::optional<SuffixMatch> best;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::string key(tail(k));
      if (auto e = exception_.find(key); e != exception_.end() && k > 0) {
        return {tail(k - 1).size(), e->second};
      }
      if (auto p = plain_.find(key); p != plain_.end()) {
        best = SuffixMatch{key.size(), p->second};
      } else if (k > 0) {
        if (auto w = wildcard_.find(std::string(tail(k - 1))); w != wildcard_.end()) {
          best = SuffixMatch{key.size(), w->second};
        }
      }
    }
    if (best) return *best;
    return {tail(0).size(), SuffixKind::Unlisted};
  }

 private:
  std::unordered_map<std::string, SuffixKind> plain_, wildcard_, exception_;
};

SuffixMatch generated(std::string_view host) {
  LabelCursor cursor{host, host.size(), false};
  return match_public_suffix(cursor);
}

std::string upper_first_label(const std::string& host) {
  std::string out = host;
  for (char& ch : out) {
    if (ch == '.') break;
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Hosts around every rule: the rule itself and its shorter tails, with labels
// in front, wildcards filled (empty and long labels too), exceptions, case
// changes and international rules with their forms mixed.
std::vector<std::string> hosts_around(const std::vector<ListRule>& rules) {
  std::set<std::string> hosts;
  const std::string long_label(70, 'q');
  for (const ListRule& r : rules) {
    const std::vector<std::string> labels = split_labels(r.text);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string tail = join_labels(
          std::vector<std::string>(labels.begin() + static_cast<long>(i), labels.end()));
      hosts.insert(tail);
      hosts.insert("x." + tail);
    }
    for (const char* prefix : {"", "x.", "a.b.", ".", "city.", "www."}) {
      hosts.insert(prefix + r.text);
    }
    hosts.insert(long_label + "." + r.text);
    hosts.insert("x." + long_label + "." + r.text);
    hosts.insert(upper_first_label(r.text));
    hosts.insert("x." + upper_first_label(r.text));
    if (is_international(r.text)) {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!is_international(labels[i])) continue;
        std::vector<std::string> mixed = labels;
        mixed[i] = ascii_label(mixed[i]);
        hosts.insert(join_labels(mixed));
        hosts.insert("x." + join_labels(mixed));
      }
    }
  }
  return {hosts.begin(), hosts.end()};
}

// Random hosts made of the list's own labels in any order, with a few odd ones.
std::vector<std::string> random_hosts(const std::vector<ListRule>& rules, std::size_t count) {
  std::set<std::string> pool = {"", "x", "www", "city", "CO", "xn--", "\xc3", "a-b"};
  for (const ListRule& r : rules) {
    for (std::string& label : split_labels(r.text)) pool.insert(std::move(label));
  }
  const std::vector<std::string> labels(pool.begin(), pool.end());
  std::mt19937 rng(20260715);
  std::uniform_int_distribution<std::size_t> pick(0, labels.size() - 1);
  std::uniform_int_distribution<int> length(1, 5);
  std::vector<std::string> hosts;
  hosts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> host(static_cast<std::size_t>(length(rng)));
    for (std::string& label : host) label = labels[pick(rng)];
    hosts.push_back(join_labels(host));
  }
  return hosts;
}

class SuffixListDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rules_ = new std::vector<ListRule>(read_rules());
    reference_ = new ReferenceList(*rules_);
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete rules_;
  }

  static void expect_agreement(const std::vector<std::string>& hosts) {
    std::size_t failures = 0;
    for (const std::string& host : hosts) {
      const SuffixMatch want = reference_->match(host);
      const SuffixMatch got = generated(host);
      if (got == want) continue;
      ADD_FAILURE() << "host \"" << host << "\": generated (" << got.length << ", "
                    << static_cast<int>(got.kind) << "), reference (" << want.length << ", "
                    << static_cast<int>(want.kind) << ")";
      if (++failures == 20) return;
    }
  }

  static std::vector<ListRule>* rules_;
  static ReferenceList* reference_;
};

std::vector<ListRule>* SuffixListDifferential::rules_ = nullptr;
ReferenceList* SuffixListDifferential::reference_ = nullptr;

TEST_F(SuffixListDifferential, ReadsTheWholeList) {
  if (QUILLMAR_PUBLIC_SUFFIX_LIST_PINNED == 0) {
    GTEST_SKIP() << "the rule count is the pinned snapshot's; the build compiled " << kListPath;
  }
  // 10248 rules, 459 of them also in their ASCII form.
  EXPECT_EQ(rules_->size(), 10248u + 459u);
}

TEST_F(SuffixListDifferential, AgreesWithTheReferenceAroundEveryRule) {
  const std::vector<std::string> hosts = hosts_around(*rules_);
  EXPECT_GT(hosts.size(), 50000u);
  expect_agreement(hosts);
}

TEST_F(SuffixListDifferential, AgreesWithTheReferenceOnRandomHosts) {
  expect_agreement(random_hosts(*rules_, 200000));
}

// libpsl reads the file on its own. It counts the bare path of a wildcard rule
// ("kawasaki.jp", "nom.br") as a public suffix, which the rule semantics here
// do not, and it converts international hosts before matching; so it is asked
// only about lower-case hosts without empty labels, in one form, whose suffix
// is not cut short by such a path.
class LibpslOracle : public SuffixListDifferential {
 protected:
  static void SetUpTestSuite() {
    SuffixListDifferential::SetUpTestSuite();
    psl_ = psl_load_file(kListPath);
    bare_wildcard_paths_ = new std::set<std::string>();
    std::set<std::string> plain;
    for (const ListRule& r : *rules_) {
      if (r.form == Form::plain) plain.insert(r.text);
    }
    for (const ListRule& r : *rules_) {
      if (r.form == Form::wildcard && !plain.count(r.text)) bare_wildcard_paths_->insert(r.text);
    }
  }
  static void TearDownTestSuite() {
    psl_free(psl_);
    delete bare_wildcard_paths_;
    SuffixListDifferential::TearDownTestSuite();
  }

  static bool well_formed(const std::string& host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    if (host.find("..") != std::string::npos) return false;
    if (std::any_of(host.begin(), host.end(), [](char ch) { return std::isupper(ch) != 0; })) {
      return false;
    }
    if (host.find("xn--") != std::string::npos && is_international(host)) return false;
    const std::size_t suffix = generated(host).length;
    for (std::size_t i = 0;;) {
      if (host.size() - i > suffix && bare_wildcard_paths_->count(host.substr(i))) return false;
      const std::size_t dot = host.find('.', i);
      if (dot == std::string::npos) return true;
      i = dot + 1;
    }
  }

  static psl_ctx_t* psl_;
  static std::set<std::string>* bare_wildcard_paths_;
};

psl_ctx_t* LibpslOracle::psl_ = nullptr;
std::set<std::string>* LibpslOracle::bare_wildcard_paths_ = nullptr;

TEST_F(LibpslOracle, AgreesOnSuffixesAndRegistrableDomains) {
  ASSERT_NE(psl_, nullptr);
  std::vector<std::string> hosts = hosts_around(*rules_);
  const std::vector<std::string> more = random_hosts(*rules_, 50000);
  hosts.insert(hosts.end(), more.begin(), more.end());
  std::size_t compared = 0;
  std::size_t failures = 0;
  for (const std::string& host : hosts) {
    if (!well_formed(host)) continue;
    ++compared;
    const SuffixMatch ours = generated(host);
    const char* const suffix = psl_unregistrable_domain(psl_, host.c_str());
    const std::string theirs = suffix ? suffix : "";
    const std::optional<RegistrableDomain> domain = registrable_domain(host);
    const char* const registrable = psl_registrable_domain(psl_, host.c_str());
    const std::string our_name = domain ? std::string(domain->name) : "";
    const std::string their_name = registrable ? registrable : "";
    if (host.substr(host.size() - ours.length) == theirs && our_name == their_name) continue;
    ADD_FAILURE() << "host \"" << host << "\": suffix \"" << host.substr(host.size() - ours.length)
                  << "\" / libpsl \"" << theirs << "\", registrable \"" << our_name
                  << "\" / libpsl \"" << their_name << "\"";
    if (++failures == 20) return;
  }
  EXPECT_GT(compared, 50000u);
}

}  // namespace
}  // namespace quillmar
