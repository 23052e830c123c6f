/*
 * Selects what the two breach checks will look up, working only on the vault data passed in. Each
 * record is joined with its template to learn which fields matter, and password candidates also
 * take along their last change and stored check. Both lists come out in a fixed order, because
 * callers page through them by offset. The scope filter is a separate step that the password check
 * applies to each candidate before paging. Records whose template is not found contribute nothing.
 */
#include "password_health/breach_candidates.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "common/unicode_text.h"
#include "vault/field_classification.h"

namespace quillmar {
namespace {

// The result points into the snapshot and is valid only as long as that is left unchanged. Null
// means that no template has the record's id.
const Template* template_of(const VaultData& snapshot, const Record& record) {
  for (const auto& element : snapshot.templates) {
    if (element.id == record.template_id) return &element;
  }
  return nullptr;
}

// Returns the first entry for the pair of record and field. Merging password results keeps one
// entry per pair it stores, so the order of the list does not matter for those.
const BreachCheckCache* stored_check(const PasswordHealthState& health,
                                     const std::string& record_id, const std::string& field_key) {
  for (const auto& result : health.breach_results) {
    if (result.record_id == record_id && result.field_key == field_key) return &result;
  }
  return nullptr;
}

// An empty label is refused too, which is how two dots in a row in a domain are caught.
bool plain_domain_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::vector<BreachCandidate> breach_candidates(const VaultData& snapshot) {
  std::vector<BreachCandidate> out;
  for (const auto& record : snapshot.records) {
    const Template* element = template_of(snapshot, record);
    if (element == nullptr || record.fields.empty()) continue;
    for (const auto& field : element->fields) {
      const auto kind = secret_field_kind(field);
      if (kind != SecretFieldKind::password && kind != SecretFieldKind::api_secret) continue;
      auto value = record.fields.find(field.key);
      if (value == record.fields.end() || value->second.empty()) continue;
      BreachCandidate candidate;
      candidate.record_id = record.id;
      candidate.field_key = field.key;
      // Taken byte for byte, since a digest changes with a single added or removed space.
      candidate.password.append(value->second);
      if (auto stamp = record.field_security_metadata.find(field.key);
          stamp != record.field_security_metadata.end()) {
        candidate.secret_updated_at = stamp->second.secret_updated_at;
      }
      if (const auto* check = stored_check(snapshot.password_health, record.id, field.key)) {
        candidate.last_checked_at = check->checked_at;
        // This is the status check_password_breaches stores when it got no count. The entry has a
        // check time all the same, so the time alone would make the field look settled.
        candidate.last_check_undecided = check->status == "unknown";
      }
      out.push_back(std::move(candidate));
    }
  }
  // Page offsets are positions in this order, so it must not depend on how records or template
  // fields happen to be arranged.
  std::stable_sort(out.begin(), out.end(), [](const BreachCandidate& a, const BreachCandidate& b) {
    if (a.record_id != b.record_id) return a.record_id < b.record_id;
    return a.field_key < b.field_key;
  });
  return out;
}

bool is_plain_email_address(std::string_view address) {
  if (address.size() > 320) return false;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses spaces, control characters and DEL. Bytes from 0x80 up pass here, so the part before
    // the "@" may hold them; the domain labels may not.
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  const auto at = address.find('@');
  // Exactly one "@" is accepted, so the split below has only one reading.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty()) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  if (domain.front() == '.' || domain.back() == '.') return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    auto end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    if (!plain_domain_label(domain.substr(start, end - start))) return false;
    // Steps over the dot. After the last label start is one past the end, which stops the loop:
    // "mail.example.com" is tested as "mail", "example" and "com".
    start = end + 1;
  }
  return true;
}

std::vector<AccountBreachCandidate> account_breach_candidates(const VaultData& snapshot) {
  std::vector<AccountBreachCandidate> out;
  for (const auto& record : snapshot.records) {
    const Template* element = template_of(snapshot, record);
    if (element == nullptr) continue;
    AccountField account = primary_account_field(element->fields, record);
    // Trimmed and lowercased before the test, so spellings that differ only in case or outer
    // spaces give the same candidate text.
    std::string email = unicode_lowercase(trim_white_space(account.value));
    if (!is_plain_email_address(email)) continue;
    out.push_back({record.id, std::move(account.key), std::move(email)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AccountBreachCandidate& a, const AccountBreachCandidate& b) {
                     if (a.record_id != b.record_id) return a.record_id < b.record_id;
                     return a.field_key < b.field_key;
                   });
  return out;
}

bool breach_candidate_in_scope(const BreachCandidate& candidate, std::string_view scope,
                               std::string_view record_id, std::uint32_t stale_days, TimePoint now,
                               std::optional<TimePoint> series_started) {
  const auto checked = parse_rfc3339(candidate.last_checked_at);
  // Without this, a finished page would shrink the next one's selection. If page one checks 500 of
  // 800 expired fields, only 300 would still qualify, and offset 500 would find none of them.
  const bool checked_in_series = series_started && checked && *checked >= *series_started;
  if (scope == "expired") {
    // A missing or unreadable check time counts as expired.
    if (!checked || checked_in_series) return true;
    // A setting of 0 is treated as 1 day.
    const std::int64_t threshold = std::clamp<std::uint32_t>(stale_days, 1, 3650);
    const auto elapsed = now - *checked;
    const auto days = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::duration<NanoCount, std::ratio<86400>>>(elapsed)
            .count());
    // Only whole days count: 29 days and 23 hours is 29, not yet expired at a threshold of 30. A
    // check time in the future gives zero or fewer days and stays below any threshold.
    return days >= threshold;
  }
  if (scope == "unchecked") {
    return candidate.last_checked_at.empty() || candidate.last_check_undecided || checked_in_series;
  }
  // An empty record id selects nothing, rather than everything.
  if (scope == "selected") return !record_id.empty() && record_id == candidate.record_id;
  return true;
}

}  // namespace quillmar
