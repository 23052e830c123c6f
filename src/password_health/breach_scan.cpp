/*
 * Runs the password and account breach checks one page at a time and turns each page into stored
 * results and a JSON answer. The two run functions give run_health_scan a check, which does the
 * network work on a snapshot, and a merge, which writes the outcome into the vault data. A
 * cancelled check returns an error instead of a partial outcome. Other lookup failures are
 * recorded per field as "unknown", so one bad answer does not end the page. Callers continue with
 * the next offset until there is none, and only that last page sets the time of the scan.
 */
#include "password_health/breach_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>

#include "common/json/codec.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/time.h"
#include "password_health/breach_candidates.h"
#include "password_health/breach_endpoints.h"
#include "password_health/exposure/account_provider.h"

namespace quillmar::json {

// Only the offset and the limit are marked as required; a request may leave out the rest.
template <>
struct Describe<BreachScanRequest> {
  using T = BreachScanRequest;
  static constexpr std::string_view name = "struct BreachScanRequest";
  static constexpr auto fields = std::make_tuple(
      required("offset", &T::offset), required("limit", &T::limit), field("scope", &T::scope),
      field("recordId", &T::record_id), field("staleDays", &T::stale_days),
      field("seriesStartedAt", &T::series_started_at));
};

template <>
struct Describe<AccountBreachScanRequest> {
  using T = AccountBreachScanRequest;
  static constexpr std::string_view name = "struct AccountBreachScanRequest";
  static constexpr auto fields =
      std::make_tuple(required("offset", &T::offset), required("limit", &T::limit),
                      field("recordId", &T::record_id));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE_STORED_TYPE(BreachScanRequest)
QUILLMAR_JSON_DEFINE_STORED_TYPE(AccountBreachScanRequest)

namespace {

// Applied between the requests for two prefixes, not after the last one.
constexpr std::chrono::milliseconds kPauseBetweenRanges{150};

// A half-open range of positions. An empty next_offset marks the last page.
struct PageBounds {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::uint64_t> next_offset;
};

// With 1200 items, limit 500 and offset 500, the page is 500 to 1000 and the next offset 1000;
// from there it is 1000 to 1200 with no next. An offset past the end gives an empty last page, and
// a limit of 0 counts as 1. Clamping both values before adding them keeps a huge offset or limit
// from overflowing the sum.
PageBounds page_bounds(std::size_t total, std::uint64_t offset, std::uint64_t limit,
                       std::uint64_t cap) {
  PageBounds page;
  page.start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
  const std::uint64_t size = std::clamp<std::uint64_t>(limit, 1, cap);
  page.end = static_cast<std::size_t>(std::min<std::uint64_t>(page.start + size, total));
  if (page.start + size < total) page.next_offset = page.start + size;
  return page;
}

// The suffixes of one range prefix, with the page positions they belong to.
struct PrefixGroup {
  std::string prefix;
  std::vector<std::pair<std::size_t, std::string>> suffixes;
};

// Every prefix and suffix still held is zeroed however the page ends.
struct PrefixGroups {
  std::vector<PrefixGroup> groups;
  // A page that runs through has already wiped its texts in the request loop, so this matters for
  // the early returns on cancel, when later groups still hold theirs.
  ~PrefixGroups() {
    for (auto& group : groups) {
      wipe(group.prefix);
      zeroize_match_suffixes(std::move(group.suffixes));
    }
  }
};

// An empty count means the check failed, and only then is the error read. Its default covers the
// case where an answer arrived but match_count found a malformed line.
struct FieldOutcome {
  std::optional<std::uint64_t> count;
  BreachProviderErrorKind error = BreachProviderErrorKind::kInvalidResponse;
};

void emit_progress(const BreachScanContext& context, std::string_view kind, std::uint64_t completed,
                   std::uint64_t total) {
  if (context.progress) context.progress(breach_progress_payload(kind, completed, total));
}

// One writer serves both outcomes, so their common keys cannot drift apart. A null "nextOffset"
// tells the caller that no page follows.
template <class Outcome>
std::string answer_of(const Outcome& outcome) {
  std::string out = "{";
  json::write_key(out, "checkedAt");
  json::write_string(out, outcome.checked_at);
  out += ',';
  json::write_key(out, "totalFields");
  json::write_uint(out, outcome.total_fields);
  out += ',';
  json::write_key(out, "processedFields");
  json::write_uint(out, outcome.processed_fields);
  out += ',';
  json::write_key(out, "nextOffset");
  if (outcome.next_offset) {
    json::write_uint(out, *outcome.next_offset);
  } else {
    out += "null";
  }
  out += ',';
  json::write_key(out, "breachedFields");
  json::write_uint(out, outcome.breached_fields);
  out += ',';
  json::write_key(out, "failedFields");
  json::write_uint(out, outcome.failed_fields);
  if constexpr (std::is_same_v<Outcome, BreachScanOutcome>) {
    out += ',';
    json::write_key(out, "skippedFields");
    json::write_uint(out, outcome.skipped_fields);
    out += ',';
    json::write_key(out, "lastCheckedAt");
    json::write_string(out, outcome.last_checked_at);
  }
  out += '}';
  return out;
}

AccountBreachMatch match_of(const std::string& name, const BreachEventMetadata* known) {
  AccountBreachMatch match;
  match.breach_name = name;
  // Without a description the name doubles as the title and the other details keep their defaults,
  // so the match is still reported.
  if (known == nullptr) {
    match.breach_title = name;
    return match;
  }
  match.breach_title = known->title;
  match.breach_domain = known->domain;
  match.breach_date = known->breach_date;
  match.added_date = known->added_date;
  match.data_classes = known->data_classes;
  match.is_verified = known->is_verified;
  match.is_fabricated = known->is_fabricated;
  match.is_spam_list = known->is_spam_list;
  match.is_malware = known->is_malware;
  match.is_stealer_log = known->is_stealer_log;
  return match;
}

// Whether the open document still holds the secret a result was made for.
bool result_still_current(const VaultData& data, const BreachCheckCache& result) {
  // Compares the change stamp and not the secret, since a result does not carry the secret. A
  // record or value deleted since the snapshot also makes the result out of date.
  const auto record = std::find_if(data.records.begin(), data.records.end(),
                                   [&](const Record& r) { return r.id == result.record_id; });
  if (record == data.records.end()) return false;
  const auto value = record->fields.find(result.field_key);
  if (value == record->fields.end() || value->second.empty()) return false;
  // Stays empty when the field has no stamp. The candidate's stamp is empty in that case too, so
  // such fields compare equal.
  std::string_view current;
  if (auto stamp = record->field_security_metadata.find(result.field_key);
      stamp != record->field_security_metadata.end()) {
    current = stamp->second.secret_updated_at;
  }
  return current == result.password_updated_at;
}

#ifdef QUILLMAR_TEST_HOOKS
std::mutex g_sleeper_mutex;
BreachSleeper g_test_sleeper;
#endif

}  // namespace

std::string breach_progress_payload(std::string_view kind, std::uint64_t completed,
                                    std::uint64_t total) {
  std::string out = "{";
  json::write_key(out, "completed");
  json::write_uint(out, completed);
  out += ',';
  json::write_key(out, "kind");
  json::write_string(out, kind);
  out += ',';
  json::write_key(out, "total");
  json::write_uint(out, total);
  out += '}';
  return out;
}

// Works in four steps: choose the fields in scope, cut out the page, ask once per distinct prefix,
// then build the results in page order. It changes nothing in the snapshot; storing is left to
// merge_password_breach_results.
Result<BreachScanOutcome> check_password_breaches(const VaultData& snapshot,
                                                  const BreachScanRequest& request,
                                                  const std::atomic<bool>& cancel,
                                                  const BreachScanContext& context) {
  std::vector<BreachCandidate> candidates = breach_candidates(snapshot);
  auto provider = PwnedPasswordsProvider::make(breach_endpoint(BreachEndpoint::kPasswordRange));
  if (!provider) return Err{std::move(provider).error()};

  const TimePoint now = utc_now();
  // A start time that is empty or cannot be read means no series, and the scope is then applied
  // without its paging exception.
  const std::optional<TimePoint> series_started = parse_rfc3339(request.series_started_at);
  std::vector<BreachCandidate> selected;
  BreachScanOutcome outcome;
  std::optional<TimePoint> last_checked;
  for (auto& candidate : candidates) {
    if (breach_candidate_in_scope(candidate, request.scope, request.record_id, request.stale_days,
                                  now, series_started)) {
      selected.push_back(std::move(candidate));
    } else {
      ++outcome.skipped_fields;
      const std::optional<TimePoint> at = parse_rfc3339(candidate.last_checked_at);
      // Reports the newest check among the fields left out. The times are compared after parsing,
      // because their texts need not sort in time order, but the stored text is what is returned.
      if (at && (!last_checked || *at > *last_checked)) {
        last_checked = at;
        outcome.last_checked_at = candidate.last_checked_at;
      }
    }
  }
  // Only the selected entries are needed from here on; the passwords of the skipped ones are not
  // kept through the requests.
  candidates.clear();

  outcome.total_fields = selected.size();
  const PageBounds page = page_bounds(selected.size(), request.offset, request.limit, 500);
  outcome.next_offset = page.next_offset;
  outcome.processed_fields = page.end - page.start;
  outcome.checked_at = format_rfc3339(now);
  const std::size_t page_size = page.end - page.start;

  PrefixGroups grouped;
  for (std::size_t i = 0; i < page_size; ++i) {
    // Fields with the same prefix share one request. A password used in three records gives one
    // group with three suffixes, each tied to its position in the page.
    RangeHashParts parts = hash_parts(selected[page.start + i].password.view());
    auto group = std::find_if(grouped.groups.begin(), grouped.groups.end(),
                              [&](const PrefixGroup& g) { return g.prefix == parts.prefix; });
    if (group == grouped.groups.end()) {
      grouped.groups.push_back({std::move(parts.prefix), {}});
      // push_back may have moved the groups in memory, so the iterator is taken afresh.
      group = grouped.groups.end() - 1;
    } else {
      // The group already holds this prefix; the duplicate is zeroed here because nothing else
      // will reach it.
      wipe(parts.prefix);
    }
    group->suffixes.emplace_back(i, std::move(parts.suffix));
  }

  std::vector<FieldOutcome> outcomes(page_size);
  std::uint64_t handled = 0;
  for (auto& group : grouped.groups) {
    if (cancel.load()) return fail("breach_scan_cancelled");
    auto body = query_with_retry(*provider, group.prefix, cancel, context.sleep);
    // The request was the last use of the prefix, so it goes before the matching starts.
    wipe(group.prefix);
    for (auto& [index, suffix] : group.suffixes) {
      FieldOutcome& field = outcomes[index];
      if (body) {
        // An empty count from a malformed line leaves the outcome's default error in place, and
        // the field becomes "unknown" with "invalid_response".
        field.count = match_count(*body, suffix);
      } else {
        field.error = body.error().kind;
      }
      wipe(suffix);
      ++handled;
      // Counts over the whole selection and not the page: the first field of a page starting at
      // 500 reports 501.
      emit_progress(context, "breach", page.start + handled, outcome.total_fields);
    }
    group.suffixes.clear();
    if (body) wipe(*body);
    // The first test is false once the last group is done, which spares the final pause.
    if (handled < page_size && !cancellable_sleep(kPauseBetweenRanges, cancel, context.sleep)) {
      return fail("breach_scan_cancelled");
    }
  }
  // A cancel that came during the last group's request has no pause after it
  // to notice it: the page is not stored half-answered.
  if (cancel.load()) return fail("breach_scan_cancelled");

  outcome.results.reserve(page_size);
  // Goes by page position, so the results follow the sorted candidates and not the order in which
  // the groups were asked.
  for (std::size_t i = 0; i < page_size; ++i) {
    const BreachCandidate& candidate = selected[page.start + i];
    const FieldOutcome& field = outcomes[i];
    BreachCheckCache result;
    result.record_id = candidate.record_id;
    result.field_key = candidate.field_key;
    result.checked_at = outcome.checked_at;
    result.provider_version = std::string(kPasswordRangeProviderVersion);
    result.provider = "pwned_passwords";
    // Records which state of the secret was checked. The merge compares it with the open document
    // and drops the result if the secret has changed since.
    result.password_updated_at = candidate.secret_updated_at;
    if (field.count) {
      // A line with count 0 is treated like an absent suffix. The "Add-Padding" header asks the
      // service for such filler lines.
      const bool breached = *field.count > 0;
      result.status = breached ? "breached" : "not_found";
      result.breached = breached;
      result.breach_count = *field.count;
      if (breached) ++outcome.breached_fields;
    } else {
      result.status = "unknown";
      result.error = std::string(breach_error_code(field.error));
      if (field.error != BreachProviderErrorKind::kCancelled) ++outcome.failed_fields;
    }
    outcome.results.push_back(std::move(result));
  }
  return outcome;
}

// Asks once per address, one after the other, and then fills in a description for each breach it
// finds. Unlike the password check it neither groups the candidates nor repeats a failed query.
Result<AccountBreachScanOutcome> check_account_breaches(const VaultData& snapshot,
                                                        const AccountBreachScanRequest& request,
                                                        const std::atomic<bool>& cancel,
                                                        const BreachScanContext& context) {
  std::vector<AccountBreachCandidate> candidates = account_breach_candidates(snapshot);
  const AccountBreachSettings& settings = snapshot.password_health.account_breach;
  // The stored settings decide whether the user's own key is used directly or the request goes to
  // the exposure service.
  auto provider =
      settings.provider == kAccountBreachProviderApiKey
          ? HibpAccountBreachProvider::direct(settings.hibp_api_key.view())
          : HibpAccountBreachProvider::make(breach_endpoint(BreachEndpoint::kExposureService), "");
  if (!provider) return Err{std::move(provider).error()};

  // Filtering comes before paging, so the total and the offsets refer to this record alone.
  if (!request.record_id.empty()) {
    std::erase_if(candidates, [&](const AccountBreachCandidate& c) {
      return c.record_id != request.record_id;
    });
  }
  AccountBreachScanOutcome outcome;
  outcome.total_fields = candidates.size();
  const PageBounds page = page_bounds(candidates.size(), request.offset, request.limit, 200);
  outcome.next_offset = page.next_offset;
  outcome.processed_fields = page.end - page.start;
  outcome.checked_at = now_rfc3339();

  // Starts with the stored descriptions and grows as others are fetched, so a description obtained
  // for one address is reused for the next. If a name is stored twice, the later entry wins.
  std::map<std::string, BreachEventMetadata, std::less<>> known;
  for (const auto& stored : snapshot.password_health.breach_event_metadata) {
    known.insert_or_assign(stored.name, stored);
  }
  // Points into the map above. That works because inserting into a std::map does not move its
  // existing entries; another container could leave these pointers dangling.
  std::map<std::string, const BreachEventMetadata*, std::less<>> found;

  for (std::size_t i = page.start; i < page.end; ++i) {
    if (cancel.load()) return fail("account_breach_scan_cancelled");
    const AccountBreachCandidate& candidate = candidates[i];
    AccountHashParts parts = email_hash_parts(candidate.email);
    auto body = provider->query_range(parts.prefix, cancel);
    wipe(parts.prefix);

    AccountBreachCheckCache result;
    result.record_id = candidate.record_id;
    result.field_key = candidate.field_key;
    result.checked_at = outcome.checked_at;
    result.provider_version = std::string(kAccountRangeProviderVersion);
    std::vector<std::string> names;
    if (!body) {
      // A cancel ends the whole page, while any other error marks just this address as "unknown"
      // and the loop goes on.
      if (body.error() == AccountBreachErrorKind::kCancelled) {
        wipe(parts.suffix);
        return fail("account_breach_scan_cancelled");
      }
      result.status = "unknown";
      result.error = std::string(account_breach_error_code(body.error()));
      ++outcome.failed_fields;
    } else {
      auto matched = match_account_range(*body, parts.suffix);
      wipe(*body);
      // No value means the answer could not be read. An empty list is a proper answer saying that
      // the address was not found, so the two must stay apart.
      if (!matched) {
        result.status = "unknown";
        result.error =
            std::string(account_breach_error_code(AccountBreachErrorKind::kInvalidResponse));
        ++outcome.failed_fields;
      } else {
        names = std::move(*matched);
        result.status = names.empty() ? "not_found" : "breached";
      }
    }
    wipe(parts.suffix);

    for (const auto& name : names) {
      auto description = known.find(name);
      // The name comes from the service's answer and is put into a URL path below, so only a plain
      // one is looked up. Any other is still reported as a bare match.
      if (description == known.end() && is_plain_breach_name(name)) {
        // A failed fetch leaves the match bare; a description filed under
        // another name than the one asked for counts as failed.
        auto answer = provider->get(provider->base_url() + "/breach/" + name, cancel);
        if (answer) {
          auto parsed = parse_metadata(*answer, kAccountRangeProviderVersion);
          wipe(*answer);
          if (parsed && parsed->name == name) {
            description = known.insert_or_assign(name, std::move(*parsed)).first;
          }
        }
      }
      const BreachEventMetadata* known_description =
          description == known.end() ? nullptr : &description->second;
      result.breaches.push_back(match_of(name, known_description));
      // Only descriptions that a match on this page used are collected, including those that were
      // already stored.
      if (known_description != nullptr) found.insert_or_assign(name, known_description);
    }
    // Counts addresses and not breaches: one address found in three breaches adds 1.
    if (!result.breaches.empty()) ++outcome.breached_fields;
    outcome.results.push_back(std::move(result));
    emit_progress(context, "account_breach", i + 1, outcome.total_fields);
  }
  // A cancel met only by the last candidate's description fetch, whose
  // failure is otherwise ignored, still ends the page unstored.
  if (cancel.load()) return fail("account_breach_scan_cancelled");
  for (const auto& [name, description] : found) outcome.breach_descriptions.push_back(*description);
  return outcome;
}

// Applies a page to the open document, which may have changed while the requests ran.
void merge_password_breach_results(VaultData& data, const BreachScanOutcome& outcome) {
  auto& stored = data.password_health.breach_results;
  for (const auto& result : outcome.results) {
    if (!result_still_current(data, result)) continue;
    // Removing the old entry first keeps one result per record and field. An "unknown" result also
    // replaces an earlier definite one, which keeps the field in the "unchecked" scope.
    std::erase_if(stored, [&](const BreachCheckCache& entry) {
      return entry.record_id == result.record_id && entry.field_key == result.field_key;
    });
    stored.push_back(result);
  }
  // Only the last page sets this, so a series broken off halfway does not count as a finished
  // scan.
  if (!outcome.next_offset) data.password_health.last_breach_scan_at = outcome.checked_at;
}

// Replaces results by record and field and descriptions by breach name, so repeating a page adds
// no duplicates.
void merge_account_breach_results(VaultData& data, const AccountBreachScanOutcome& outcome) {
  auto& health = data.password_health;
  for (const auto& result : outcome.results) {
    std::erase_if(health.account_breach_results, [&](const AccountBreachCheckCache& entry) {
      return entry.record_id == result.record_id && entry.field_key == result.field_key;
    });
    health.account_breach_results.push_back(result);
  }
  for (const auto& description : outcome.breach_descriptions) {
    std::erase_if(health.breach_event_metadata,
                  [&](const BreachEventMetadata& entry) { return entry.name == description.name; });
    health.breach_event_metadata.push_back(description);
  }
  if (!outcome.next_offset) health.last_account_breach_scan_at = outcome.checked_at;
}

std::string breach_scan_answer(const BreachScanOutcome& outcome) { return answer_of(outcome); }
std::string breach_scan_answer(const AccountBreachScanOutcome& outcome) {
  return answer_of(outcome);
}

Result<std::string> run_password_breach_scan(VaultState& state,
                                             const HealthScanRegistration& runtime,
                                             const BreachScanRequest& request,
                                             const BreachScanContext& context) {
  // Captures by reference are enough here, because the outcome is complete when the call returns.
  // The empty argument stands where the account scan passes its enabled test.
  auto outcome = run_health_scan<BreachScanOutcome>(
      state, runtime, {"breach_scan_failed", "breach_scan_stale"}, {},
      [&](const VaultData& snapshot, const std::atomic<bool>& cancel) {
        return check_password_breaches(snapshot, request, cancel, context);
      },
      &merge_password_breach_results);
  if (!outcome) return Err{std::move(outcome).error()};
  return breach_scan_answer(*outcome);
}

Result<std::string> run_account_breach_scan(VaultState& state,
                                            const HealthScanRegistration& runtime,
                                            const AccountBreachScanRequest& request,
                                            const BreachScanContext& context) {
  auto outcome = run_health_scan<AccountBreachScanOutcome>(
      state, runtime, {"account_breach_scan_failed", "account_breach_scan_stale"},
      [](const UnlockedVault& vault) -> Status {
        // The account check has to be switched on in the vault itself; otherwise the caller gets a
        // code of its own and not a general scan failure.
        if (!vault.data.password_health.account_breach.enabled) {
          return fail("account_breach_disabled");
        }
        return {};
      },
      [&](const VaultData& snapshot, const std::atomic<bool>& cancel) {
        return check_account_breaches(snapshot, request, cancel, context);
      },
      &merge_account_breach_results);
  if (!outcome) return Err{std::move(outcome).error()};
  return breach_scan_answer(*outcome);
}

BreachSleeper breach_sleeper() {
#ifdef QUILLMAR_TEST_HOOKS
  std::lock_guard lock(g_sleeper_mutex);
  // An empty function counts as no test sleeper. The copy is made under the lock, so the scan
  // keeps its sleeper even if a test replaces it meanwhile.
  if (g_test_sleeper) return g_test_sleeper;
#endif
  return sleep_for_real;
}

#ifdef QUILLMAR_TEST_HOOKS
// Passing an empty function brings back the real sleep.
void set_breach_sleeper_for_testing(BreachSleeper sleeper) {
  std::lock_guard lock(g_sleeper_mutex);
  g_test_sleeper = std::move(sleeper);
}
#endif

}  // namespace quillmar
