/*
 * Keeps the user's ignore rules and the stale-password age in the open vault. The three public
 * functions run their change through in_visible_session, which holds the session lock until the
 * change is made and saved. A rule is found by record id, field key and issue type, and storing
 * one first removes its predecessor, so repeated requests do not pile up. The scan applies the
 * rules later, in mark_ignored.
 */
#include "password_health/ignore_rules.h"

#include <algorithm>

#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "storage/save.h"

namespace quillmar {
namespace {

// The first two limits count bytes, the third code points: a reason of 300 Chinese characters fits
// although it takes 900 bytes in UTF-8.
constexpr std::size_t kMaxIssueType = 80;
constexpr std::size_t kMaxFieldKey = 120;
constexpr std::size_t kMaxReasonChars = 300;

// body runs while slot still holds the lock, so the vault reference it gets must not be kept after
// it returns. When the session is refused, body is not run and nothing changes.
template <class F>
Status in_visible_session(VaultState& state, F&& body) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  return body(**vault);
}

// The rule's version is not compared, so a rule stored for another version of the same finding
// goes too. No match is not an error.
void remove_rules(std::vector<HealthIgnoreRule>& rules, std::string_view record_id,
                  std::string_view field_key, std::string_view issue_type) {
  std::erase_if(rules, [&](const HealthIgnoreRule& rule) {
    return rule.record_id == record_id && rule.field_key == field_key &&
           rule.issue_type == issue_type;
  });
}

}  // namespace

Status ignore_password_health_issue(VaultState& state, const IgnoreRequest& request) {
  return in_visible_session(state, [&](UnlockedVault& vault) -> Status {
    const auto& records = vault.data.records;
    if (std::none_of(records.begin(), records.end(),
                     [&](const Record& r) { return r.id == request.record_id; })) {
      return fail("health_record_missing");
    }
    // An empty field key or reason is accepted; an empty issue type is not.
    const bool valid = !request.issue_type.empty() && request.issue_type.size() <= kMaxIssueType &&
                       request.field_key.size() <= kMaxFieldKey &&
                       code_point_count(request.reason) <= kMaxReasonChars &&
                       !has_control_character(request.issue_type) &&
                       !has_control_character(request.field_key) &&
                       !has_control_character(request.reason);
    if (!valid) return fail("health_ignore_invalid");
    // Only the form of the time is checked. A time already past is stored as well, and
    // mark_ignored then treats the rule as expired.
    if (!request.ignored_until.empty() && !parse_rfc3339(request.ignored_until)) {
      return fail("health_ignore_date_invalid");
    }
    auto& rules = vault.data.password_health.ignored_issues;
    // The old rule must go before the new one is appended: mark_ignored takes the first match, so
    // an older rule would hide the new end time.
    remove_rules(rules, request.record_id, request.field_key, request.issue_type);
    HealthIgnoreRule rule;
    rule.record_id = request.record_id;
    rule.field_key = request.field_key;
    rule.issue_type = request.issue_type;
    rule.issue_version = 1;
    rule.ignored_at = now_rfc3339();
    rule.ignored_until = request.ignored_until;
    rule.reason = request.reason;
    rules.push_back(std::move(rule));
    return save_session(vault);
  });
}

// The record is not looked up, so a rule can be taken back even after its record is gone.
Status restore_password_health_issue(VaultState& state, std::string_view record_id,
                                     std::string_view field_key, std::string_view issue_type) {
  return in_visible_session(state, [&](UnlockedVault& vault) -> Status {
    remove_rules(vault.data.password_health.ignored_issues, record_id, field_key, issue_type);
    return save_session(vault);
  });
}

Status save_password_health_settings(VaultState& state, std::uint32_t stale_password_days) {
  if (stale_password_days < 30 || stale_password_days > 3650) {
    return fail("health_stale_days_invalid");
  }
  return in_visible_session(state, [&](UnlockedVault& vault) -> Status {
    vault.data.password_health.stale_password_days = stale_password_days;
    return save_session(vault);
  });
}

}  // namespace quillmar
