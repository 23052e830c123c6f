/*
 * Runs the whole local health scan over a vault snapshot and adds the findings that need more than
 * one record to see. analyze_local_cancellable first sends each record through analyze_record,
 * which is handed the shared lists of findings and password candidates. Three passes then compare
 * the candidates with each other for reused passwords, shared user names and look-alike domains.
 * Ignore rules are applied after that, because those passes still append findings, and the summary
 * comes last.
 */
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/hash.h"
#include "common/ids.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "password_health/analysis.h"
#include "storage/crypto.h"

namespace quillmar {
namespace {

using Digest = std::array<unsigned char, 32>;

#ifdef QUILLMAR_TEST_HOOKS
// A function-local static shared by set_health_record_hook and the scan. No lock guards it, so a
// test has to set it before the scan starts.
std::function<void(std::size_t)>& record_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}
#endif

// Positions in a list of digests, hashed and compared by the digests they
// point at: the table itself holds no digest.
struct DigestAt {
  // The vector must keep its size and contents while a table uses this object, since both hashing
  // and comparing read through the pointer.
  const std::vector<Digest>* digests;
  std::size_t operator()(std::size_t i) const noexcept {
    std::size_t hash;
    // The first bytes of a keyed BLAKE3 digest are already evenly spread, so they serve as the
    // hash without further mixing. Equality still compares all 32 bytes.
    std::memcpy(&hash, (*digests)[i].data(), sizeof hash);
    return hash;
  }
  bool operator()(std::size_t a, std::size_t b) const noexcept {
    return std::memcmp((*digests)[a].data(), (*digests)[b].data(), sizeof(Digest)) == 0;
  }
};

// Groups of candidates holding the same secret, each in candidate order,
// the groups in the order of their first member. The secrets are compared
// through keyed digests under a key drawn for this pass only; key and
// digests are zeroed before they are released. Grouped by hashing, so the
// pass stays linear in the vault.
std::vector<std::vector<std::size_t>> same_secret_groups(
    const std::vector<PasswordCandidate>& candidates, const std::vector<std::size_t>& members) {
  Digest key;
  random_bytes(key);
  std::vector<Digest> digests(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view secret = candidates[members[i]].password.view();
    digests[i] =
        blake3_keyed(key, {reinterpret_cast<const unsigned char*>(secret.data()), secret.size()});
  }
  // The key is not needed once the digests exist; from here on only they are compared.
  secure_zero(key.data(), key.size());

  // Positions in each group ascend, as they are met in order.
  std::vector<std::vector<std::size_t>> groups;
  {
    // The inner block ends the table before the digests are zeroed. A lookup after that would find
    // all of them equal.
    const DigestAt at{&digests};
    std::unordered_map<std::size_t, std::size_t, DigestAt, DigestAt> group_of(members.size(), at,
                                                                              at);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // i is a position in members, not a candidate index. With members {4, 7, 9} holding secrets
      // A, B, A, positions 0 and 1 open groups 0 and 1, and position 2 is found equal to position
      // 0 and joins group 0. The result is {4, 9}; the lone 7 is dropped below.
      const auto [found, inserted] = group_of.try_emplace(i, groups.size());
      if (inserted) groups.emplace_back();
      groups[found->second].push_back(i);
    }
  }
  secure_zero(digests.data(), digests.size() * sizeof(Digest));

  std::vector<std::vector<std::size_t>> out;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    std::vector<std::size_t> indices;
    indices.reserve(group.size());
    for (std::size_t g : group) indices.push_back(members[g]);
    out.push_back(std::move(indices));
  }
  return out;
}

// Two passes over the same grouping: all candidates, then those with a confirmed breach count. If
// three fields share a password and two of them have such a count, the first pass gives three
// findings that say 3 and the second gives two that say 2, so one field can get both. Fields of
// the same record count separately.
void reused_passwords(const std::vector<PasswordCandidate>& candidates,
                      std::vector<HealthIssue>& issues) {
  std::vector<std::size_t> all(candidates.size());
  std::iota(all.begin(), all.end(), 0);
  for (const auto& group : same_secret_groups(candidates, all)) {
    for (std::size_t i : group) {
      issues.push_back(issue_from_candidate(
          candidates[i], "reused_password", "high",
          {fmt::format("同一密码用于 {} 个账号或字段", group.size())}, "为每个账号生成不同密码"));
    }
  }

  std::vector<std::size_t> breached;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].confirmed_breach_count) breached.push_back(i);
  }
  // A group needs two members, so with fewer there is nothing to hash.
  if (breached.size() < 2) return;
  for (const auto& group : same_secret_groups(candidates, breached)) {
    for (std::size_t i : group) {
      HealthIssue issue = issue_from_candidate(
          candidates[i], "reused_breached_password", "critical",
          {fmt::format("已确认泄露的同一密码正在 {} 条记录中重复使用", group.size())},
          "立即为每个账号生成不同密码，并检查账号登录活动");
      HealthExposure exposure;
      exposure.finding_type = "reused_breached_password";
      exposure.target_type = "password";
      exposure.status = "breached";
      exposure.exact_match = true;
      exposure.occurrence_count = candidates[i].confirmed_breach_count;
      exposure.provider = "pwned_passwords";
      exposure.signals = {"password_value_breached", "reused_breached_password"};
      issue.exposure = std::move(exposure);
      issues.push_back(std::move(issue));
    }
  }
}

// Names are compared trimmed and in lower case, and a record counts once however many password
// fields it has. If r1 has two fields for "Ann" and r2 has one for " ann ", candidates 0 and 2 are
// kept and each finding says 2.
void shared_usernames(const std::vector<PasswordCandidate>& candidates,
                      std::vector<HealthIssue>& issues) {
  // Per user name, in order of first sight: the first candidate of each
  // record, the records held looked up by (name, record id) so that a name
  // many records share costs no more per candidate.
  std::unordered_map<std::string, std::size_t> name_of;
  // Findings are produced from this list rather than from the hash map, so their order follows the
  // candidates and does not change from run to run.
  std::vector<std::vector<std::size_t>> kept;
  std::unordered_set<std::pair<std::size_t, std::string_view>, PairHash> held;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view trimmed = trim_white_space(candidates[i].username);
    if (trimmed.empty()) continue;
    // kept.size() is the index the new name will get, so the list must grow right after a
    // successful insert to keep the two in step.
    const auto [at, inserted] = name_of.try_emplace(unicode_lowercase(trimmed), kept.size());
    if (inserted) kept.emplace_back();
    if (held.emplace(at->second, candidates[i].record_id).second) kept[at->second].push_back(i);
  }
  for (const auto& members : kept) {
    if (members.size() < 2) continue;
    for (std::size_t i : members) {
      issues.push_back(
          issue_from_candidate(candidates[i], "duplicate_username", "informational",
                               {fmt::format("同一用户名出现在 {} 条记录中", members.size())},
                               "确认这些账号是否属于同一身份"));
    }
  }
}

// Byte offsets of the characters of `text`.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    starts.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
  }
  return starts;
}

// Finds sites one character apart without comparing all pairs: each site is tried with each of its
// characters left out. The views in the sets and maps point into the candidates, which must stay
// unchanged meanwhile. Only the first field of a record with a given site gets a finding.
void similar_domains(const std::vector<PasswordCandidate>& candidates,
                     std::vector<HealthIssue>& issues) {
  std::vector<std::size_t> pairs;  // first candidate of each (record, site)
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> seen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].site.empty()) continue;
    if (seen.emplace(candidates[i].record_id, candidates[i].site).second) pairs.push_back(i);
  }
  std::set<std::string_view> sites;
  for (std::size_t i : pairs) sites.insert(candidates[i].site);

  std::set<std::string_view> flagged;
  std::map<std::tuple<std::size_t, std::size_t, std::string>, std::string_view> variants;
  for (std::string_view site : sites) {
    const auto starts = char_starts(site);
    const std::size_t n = starts.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t end = i + 1 < n ? starts[i + 1] : site.size();
      std::string variant(site.substr(0, starts[i]));
      variant.append(site.substr(end));
      // One character more or less: "abbc.com" without its second b is "abc.com", so if both are
      // stored, both are flagged.
      if (auto other = sites.find(variant); other != sites.end()) {
        flagged.insert(site);
        flagged.insert(*other);
      }
      // One character replaced: "abc.com" and "abd.com" have 7 characters and both leave "ab.com"
      // when position 2 is left out, so they meet under the same key. Length and position belong
      // to the key; without them, sites that lost characters in different places would match as
      // well.
      auto [at, inserted] = variants.try_emplace({n, i, std::move(variant)}, site);
      if (!inserted && at->second != site) {
        flagged.insert(site);
        flagged.insert(at->second);
      }
      if (!inserted) at->second = site;
    }
  }
  for (std::size_t i : pairs) {
    if (!flagged.count(candidates[i].site)) continue;
    issues.push_back(issue_from_candidate(candidates[i], "similar_domain", "high",
                                          {"保险箱中存在拼写高度相似的不同域名"},
                                          "逐字确认域名，排除仿冒网站"));
  }
}

// The version must match too, so a rule does not hide a finding whose version has since changed.
void mark_ignored(const PasswordHealthState& health, TimePoint now,
                  std::vector<HealthIssue>& issues) {
  if (health.ignored_issues.empty()) return;
  for (auto& issue : issues) {
    const auto& rules = health.ignored_issues;
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const HealthIgnoreRule& r) {
      return r.record_id == issue.record_id && r.field_key == issue.field_key &&
             r.issue_type == issue.issue_type && r.issue_version == issue.issue_version;
    });
    if (rule == rules.end()) continue;
    if (rule->ignored_until.empty()) {
      issue.ignored = true;
    } else {
      const auto until = parse_rfc3339(rule->ignored_until);
      // An end time equal to the scan time has expired, and one that cannot be parsed ignores
      // nothing.
      issue.ignored = until && *until > now;
    }
    issue.ignored_until = rule->ignored_until;
  }
}

}  // namespace

#ifdef QUILLMAR_TEST_HOOKS
void set_health_record_hook(std::function<void(std::size_t)> hook) {
  record_hook() = std::move(hook);
}
#endif

Result<LocalHealthAnalysis> analyze_local_cancellable(const VaultData& snapshot,
                                                      const std::atomic<bool>& cancel) {
  // Read once, so the scan's time stamp, the password ages and the end of ignore rules refer to
  // the same moment.
  const TimePoint now = utc_now();
  LocalHealthAnalysis analysis;
  analysis.scanned_at = format_rfc3339(now);
  std::vector<PasswordCandidate> candidates;
  for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
#ifdef QUILLMAR_TEST_HOOKS
    if (record_hook()) record_hook()(i);
#endif
    // Polled before each record and not during the passes after the loop. On cancellation the
    // partial findings are dropped with the local analysis. The test hook runs first, so it can
    // set the flag and stop the scan before that same record.
    if (cancel.load()) return fail("health_scan_cancelled");
    analyze_record(snapshot, snapshot.records[i], now, analysis.issues, candidates);
  }
  reused_passwords(candidates, analysis.issues);
  shared_usernames(candidates, analysis.issues);
  similar_domains(candidates, analysis.issues);
  mark_ignored(snapshot.password_health, now, analysis.issues);
  summarize(analysis, candidates.size(), snapshot);
  return analysis;
}

}  // namespace quillmar
