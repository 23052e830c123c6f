// What the breach checks take from a snapshot: the secret fields, the
// account addresses, and the scopes of the password check.
#include "password_health/breach_candidates.h"

#include <gtest/gtest.h>

#include "health_support.h"

namespace quillmar::testing {
namespace {

// Joins record id and field key with a slash, so that one vector comparison checks both which
// candidates came out and in what order.
std::vector<std::string> keys_of(const std::vector<BreachCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.record_id + "/" + c.field_key);
  return out;
}

// Extends the shared document with an "api" template. Its keys are declared out of alphabetical
// order, zeta_password before api_secret, so a list in template order would fail the sorting test.
// It also mixes the flags: api_secret is not marked sensitive yet is expected as a candidate,
// while otp_secret and pin_note are sensitive and are expected to be left out.
VaultData candidates_document() {
  VaultData data = health_document();
  data.templates.push_back(
      template_of("api", "api",
                  {field("zeta_password", "Password", "password", true),
                   field("api_secret", "API Secret"), field("otp_secret", "OTP", "text", true),
                   field("pin_note", "Pin", "text", true), field("account", "Account")}));
  return data;
}

TEST(BreachCandidates, SecretFieldsSortedByRecordThenKey) {
  VaultData data = candidates_document();
  // Three records must give nothing, each for its own reason: r1 has an empty password, r0 names a
  // template that does not exist, and r3 has no field values. The ids are stored unsorted, and r10
  // is expected ahead of r2 because ids are ordered as text, not as numbers.
  data.records = {
      record_of("r2", "api",
                {{"zeta_password", "z"},
                 {"api_secret", " "},
                 {"otp_secret", "JBSW"},
                 {"pin_note", "1234"}}),
      login("r1", "https://a.example", ""),
      record_of("r0", "missing-template", {{"password", "x"}}),
      record_of("r3", "api", {}),
      login("r10", "https://b.example", "pw"),
  };
  // Index 0 is r2, since the list is still in stored order. Only zeta_password gets a stamp, so
  // api_secret must report an empty secret_updated_at even though both belong to one record.
  data.records[0].field_security_metadata["zeta_password"].secret_updated_at =
      "2025-01-01T00:00:00Z";
  BreachCheckCache other;
  other.record_id = "r2";
  other.field_key = "api_secret";
  other.checked_at = "2025-02-01T00:00:00Z";
  // Two results for the same record and field, told apart by marker texts that are not times,
  // which shows that checked_at is handed on as stored. The statuses differ as well: "unknown"
  // from the first one must make the candidate undecided, so taking the second would fail two
  // expectations.
  BreachCheckCache first = other;
  first.field_key = "zeta_password";
  first.checked_at = "first";
  first.status = "unknown";
  BreachCheckCache second = first;
  second.checked_at = "second";
  second.status = "not_found";
  data.password_health.breach_results = {other, first, second};

  const auto list = breach_candidates(data);
  EXPECT_EQ(keys_of(list),
            (std::vector<std::string>{"r10/password", "r2/api_secret", "r2/zeta_password"}));
  EXPECT_EQ(list[0].password.view(), "pw");
  EXPECT_EQ(list[1].password.view(), " ") << "spaces count as a value";
  EXPECT_EQ(list[1].last_checked_at, "2025-02-01T00:00:00Z");
  EXPECT_EQ(list[1].secret_updated_at, "");
  EXPECT_EQ(list[2].last_checked_at, "first") << "the first stored result wins";
  EXPECT_TRUE(list[2].last_check_undecided);
  EXPECT_FALSE(list[1].last_check_undecided);
  EXPECT_EQ(list[2].secret_updated_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(list[0].last_checked_at, "") << "another record's result is not this one's";
}

TEST(BreachCandidates, Scopes) {
  const TimePoint now = *parse_rfc3339("2025-03-31T12:00:00Z");
  // The candidate is r1 in each row, so the record id in a table row is the one the request asks
  // for, not the candidate's own.
  auto candidate = [](std::string record, std::string checked) {
    BreachCandidate c;
    c.record_id = std::move(record);
    c.field_key = "password";
    c.last_checked_at = std::move(checked);
    return c;
  };
  struct Case {
    std::string scope;
    std::string record_id;
    std::uint32_t stale_days;
    std::string checked;
    bool kept;
  };
  // With now at 2025-03-31T12:00:00Z, 30 days reach back to 2025-03-01T12:00:00Z, and a check of
  // exactly that age is expired. Zero stale days act as one day, and 5000 act as 3650: 2015-04-03
  // is 3650 days back and kept, 2015-04-04 is 3649 and not. An unreadable time counts as expired
  // but not as unchecked, and a time in the future is not expired. "selected" with an empty id
  // keeps nothing. Scope names are case-sensitive, and an unknown one such as "Expired" behaves
  // like "all".
  const Case cases[] = {
      {"expired", "", 30, "2025-03-01T12:00:01Z", false},  // 29 days 23:59:59
      {"expired", "", 30, "2025-03-01T12:00:00Z", true},
      {"expired", "", 30, "", true},
      {"expired", "", 30, "yesterday", true},
      {"expired", "", 30, "2025-04-30T00:00:00Z", false},
      {"expired", "", 0, "2025-03-30T12:00:00Z", true},
      {"expired", "", 0, "2025-03-30T12:00:01Z", false},
      {"expired", "", 5000, "2015-04-03T12:00:00Z", true},
      {"expired", "", 5000, "2015-04-04T12:00:00Z", false},
      {"unchecked", "", 30, "", true},
      {"unchecked", "", 30, "yesterday", false},
      {"selected", "r1", 30, "2025-03-30T12:00:00Z", true},
      {"selected", "r2", 30, "", false},
      {"selected", "", 30, "", false},
      {"all", "", 30, "2025-03-30T12:00:00Z", true},
      {"", "", 30, "2025-03-30T12:00:00Z", true},
      {"Expired", "", 30, "2025-03-30T12:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " " + std::to_string(c.stale_days) + " " + c.checked);
    EXPECT_EQ(breach_candidate_in_scope(candidate("r1", c.checked), c.scope, c.record_id,
                                        c.stale_days, now),
              c.kept);
  }
}

// A failed check stays "unchecked"; a later page of a series keeps what the
// series itself checked, so its selection does not shrink under it.
TEST(BreachCandidates, FailedChecksAndSeries) {
  const TimePoint now = *parse_rfc3339("2025-03-31T12:00:00Z");
  // One minute before now, kept as an optional because it goes straight into the started column,
  // where nullopt stands for a check outside a series.
  const auto series = parse_rfc3339("2025-03-31T11:59:00Z");
  struct Case {
    std::string scope;
    std::string checked;
    bool undecided;
    std::optional<TimePoint> started;
    bool kept;
  };
  // The series starts at 11:59:00, and that bound is inclusive: a check at 11:59:00 stays in
  // scope, one at 11:58:59 does not. The "expired" row at 11:59:30 is kept although the check is
  // only 30 seconds old, purely because the series made it. An undecided check matters to
  // "unchecked" but does not make a recent one expired.
  const Case cases[] = {
      {"unchecked", "2025-03-01T00:00:00Z", true, std::nullopt, true},
      {"unchecked", "2025-03-01T00:00:00Z", false, std::nullopt, false},
      {"unchecked", "2025-03-31T11:59:00Z", false, series, true},
      {"unchecked", "2025-03-31T11:58:59Z", false, series, false},
      {"unchecked", "yesterday", false, series, false},
      {"expired", "2025-03-31T11:59:30Z", false, series, true},
      {"expired", "2025-03-31T11:58:00Z", false, series, false},
      {"expired", "2025-03-31T11:59:30Z", false, std::nullopt, false},
      {"expired", "2025-03-31T11:59:30Z", true, std::nullopt, false},
      {"selected", "2025-03-31T11:59:30Z", false, series, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.checked + (c.undecided ? " failed" : "") +
                 (c.started ? " in a series" : ""));
    BreachCandidate candidate;
    candidate.record_id = "r1";
    candidate.field_key = "password";
    candidate.last_checked_at = c.checked;
    candidate.last_check_undecided = c.undecided;
    // The request asks for r2 while the candidate is r1, so the "selected" row shows that a
    // running series does not override the choice of record.
    EXPECT_EQ(breach_candidate_in_scope(candidate, c.scope, "r2", 30, now, c.started), c.kept);
  }
}

TEST(AccountCandidates, PlainAddressesOnePerRecord) {
  VaultData data = candidates_document();
  // The longest accepted address: 64 + 1 + 251 + 4 = 320 bytes. One more letter at the end, or a
  // 65th in the local part, turns it away. The 251-letter label passes, so no separate limit on
  // label length applies here.
  const std::string long_local(64, 'l');
  const std::string at_320 = long_local + "@" + std::string(251, 'd') + ".com";
  ASSERT_EQ(at_320.size(), 320u);
  struct Case {
    std::string value;
    std::string email;  // empty: no candidate
  };
  // Surrounding spaces are trimmed and letters lowered, also outside ASCII in the local part (Ä
  // becomes ä). The domain is stricter: it needs a dot, has no empty label, and takes neither a
  // leading hyphen, an underscore nor a non-ASCII letter.
  const Case cases[] = {
      {"  Alice@Example.COM ", "alice@example.com"},
      {"ÄRGER@example.com", "ärger@example.com"},
      {at_320, at_320},
      {at_320 + "m", ""},
      {long_local + "l@example.com", ""},
      {"a@b@example.com", ""},
      {"a b@example.com", ""},
      {"a@example", ""},
      {"a@example.com.", ""},
      {"a@.example.com", ""},
      {"a@example..com", ""},
      {"a@-example.com", ""},
      {"a@ex_ample.com", ""},
      {"a@exämple.com", ""},
      {"@example.com", ""},
      {"plain-name", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    data.records = {login("r1", "https://a.example", "pw", c.value)};
    const auto list = account_breach_candidates(data);
    if (c.email.empty()) {
      EXPECT_TRUE(list.empty());
    } else {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].record_id, "r1");
      EXPECT_EQ(list[0].field_key, "username");
      EXPECT_EQ(list[0].email, c.email);
    }
  }

  // Sorted by record id; a record without a template gives nothing.
  data.records = {login("r2", "https://a.example", "pw", "b@example.com"),
                  record_of("r0", "missing", {{"username", "c@example.com"}}),
                  record_of("r1", "api", {{"account", "a@example.com"}})};
  // The "api" record shows that a field keyed "account" serves as well as "username". r0 would
  // sort first, so r1 at index 0 also proves that it was skipped.
  const auto list = account_breach_candidates(data);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].record_id, "r1");
  EXPECT_EQ(list[0].field_key, "account");
  EXPECT_EQ(list[1].record_id, "r2");
}

}  // namespace
}  // namespace quillmar::testing
