/*
 * Checks how the stamps on a record's secret fields are set, carried on and removed, which
 * findings go when a field changes, and which account fields count as changed. The table tests run
 * one function per case and compare its whole result, so an unwanted change fails as well as a
 * missing one. The findings tests start from one prepared state with neighbours around the changed
 * field. Times are passed in as text, so no clock is involved.
 */
#include "vault/field_provenance.h"

#include <gtest/gtest.h>

#include "vault/field_change.h"
#include "vault_support.h"

namespace quillmar {
namespace {

using testing::field;
using Fields = RecordFields;
using Stamps = FieldSecurityMetadata::Map;

// Two different times let a stamp tell creation from a later change: an edit at kT1 of a field
// stamped at kT0 gives {kT0, kT1, ...}.
constexpr const char* kT0 = "2026-01-01T00:00:00Z";
constexpr const char* kT1 = "2026-02-01T00:00:00Z";

// Both templates carry the id "web" on purpose. A lookup has to stop at the first: the second has
// no password field, so using it would leave the password without a stamp.
const std::vector<Template>& templates() {
  static const std::vector<Template> list = {
      testing::template_with("web", "website",
                             {field("url", "网址", "url"), field("username", "用户名"),
                              field("password", "密码", "password", true),
                              field("recovery_codes", "恢复码", "textarea", true),
                              field("notes", "备注", "textarea")}),
      testing::template_with("web", "website", {field("notes", "second template, same id")}),
  };
  return list;
}

Record record(std::string template_id, Fields fields, Stamps stamps = {}) {
  Record r;
  r.id = "r1";
  r.template_id = std::move(template_id);
  r.fields = std::move(fields);
  r.field_security_metadata = std::move(stamps);
  return r;
}

// A field is stamped when the template makes it secret and its value is not empty. In the first
// case url and username are filled too, yet only password gets a stamp. A single space counts as a
// value because nothing is trimmed. Under an unknown template no field is known to be secret, so
// nothing is written.
TEST(InitFieldSecurityMetadata, Table) {
  struct Case {
    const char* name;
    Record in;
    std::optional<std::string_view> imported_at;
    Stamps out;
  };
  // The stamp {"old", "old", "x", "y"} gives way as a whole, import time and origin included,
  // because its password has a value. The recovery codes have none, so their old stamp is passed
  // over, not erased.
  const Case cases[] = {
      {"a password only",
       record("web", {{"url", "u"}, {"username", "a"}, {"password", "pw"}}),
       std::nullopt,
       {{"password", {kT0, kT0, "", "manual"}}}},
      {"empty value: no stamp", record("web", {{"password", ""}}), std::nullopt, {}},
      {"a space is a value",
       record("web", {{"password", " "}}),
       std::nullopt,
       {{"password", {kT0, kT0, "", "manual"}}}},
      {"imported, two secrets",
       record("web", {{"password", "pw"}, {"recovery_codes", "c"}}),
       "2026-03-01T00:00:00Z",
       {{"password", {kT0, kT0, "2026-03-01T00:00:00Z", "manual"}},
        {"recovery_codes", {kT0, kT0, "2026-03-01T00:00:00Z", "manual"}}}},
      {"earlier stamp of a valued field replaced, of an empty one kept",
       record("web", {{"password", "pw"}},
              {{"password", {"old", "old", "x", "y"}}, {"recovery_codes", {"old", "", "", ""}}}),
       std::nullopt,
       {{"password", {kT0, kT0, "", "manual"}}, {"recovery_codes", {"old", "", "", ""}}}},
      {"unknown template", record("missing", {{"password", "pw"}}), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = c.in;
    init_field_security_metadata(templates(), r, kT0, "manual", c.imported_at);
    EXPECT_EQ(r.field_security_metadata, c.out);
  }
}

// A changed secret that has a stamp keeps its creation time, import time and origin and only gets
// a new second time. One without a stamp starts with kT1 twice and "manual". One that ends up
// empty loses its stamp but is still reported as changed.
TEST(UpdateFieldSecurityMetadata, Table) {
  const Stamps imported = {{"password", {kT0, kT0, "2025-12-01T00:00:00Z", "csv"}}};
  struct Case {
    const char* name;
    Record stored;
    Fields edited;
    std::vector<std::string> changed;
    Stamps out;
  };
  // In the order case the edit leaves out the password, which counts as clearing it, and turns the
  // codes from "c" into "d", so both keys are returned. extra_secret is ignored because the
  // template has no such field.
  const Case cases[] = {
      {"edit of an imported password keeps its origin",
       record("web", {{"password", "a"}}, imported),
       {{"password", "b"}},
       {"password"},
       {{"password", {kT0, kT1, "2025-12-01T00:00:00Z", "csv"}}}},
      {"cleared password loses its stamp",
       record("web", {{"password", "a"}}, imported),
       {},
       {"password"},
       {}},
      {"restored password starts afresh",
       record("web", {}),
       {{"password", "a"}},
       {"password"},
       {{"password", {kT1, kT1, "", "manual"}}}},
      {"trailing space is a change",
       record("web", {{"password", "a"}}, imported),
       {{"password", "a "}},
       {"password"},
       {{"password", {kT0, kT1, "2025-12-01T00:00:00Z", "csv"}}}},
      {"other fields change nothing",
       record("web", {{"password", "a"}, {"username", "u"}}, imported),
       {{"password", "a"}, {"username", "v"}, {"notes", "n"}, {"extra_secret", "s"}},
       {},
       imported},
      {"template order",
       record("web", {{"password", "a"}, {"recovery_codes", "c"}}),
       {{"recovery_codes", "d"}},
       {"password", "recovery_codes"},
       {{"recovery_codes", {kT1, kT1, "", "manual"}}}},
      {"unknown template", record("missing", {{"password", "a"}}, imported), {}, {}, imported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record stored = c.stored;
    // Changes are found against the stored values, so the call has to come before the edited ones
    // are applied; afterwards both sides would be equal and nothing would be reported.
    const Fields before = stored.fields;
    EXPECT_EQ(update_field_security_metadata(templates(), stored, c.edited, kT1), c.changed);
    EXPECT_EQ(stored.field_security_metadata, c.out);
    EXPECT_EQ(stored.fields, before) << "the caller applies the values";
  }
}

HealthIgnoreRule rule(std::string record_id, std::string field_key, std::string issue_type) {
  HealthIgnoreRule r;
  r.record_id = std::move(record_id);
  r.field_key = std::move(field_key);
  r.issue_type = std::move(issue_type);
  return r;
}

// Rules of the four account issue types fall with a change of exactly this record and field. A
// weak_password rule stays, since it judges a password and not an account. Other letter case or a
// trailing space makes a different rule, which survives.
TEST(IgnoreRuleSurvivesFieldChange, Table) {
  struct Case {
    HealthIgnoreRule rule;
    bool survives;
  };
  const Case cases[] = {
      {rule("R", "F", "account_in_breach"), false},
      {rule("R", "F", "stealer_log_domain_match"), false},
      {rule("R", "F", "account_in_password_breach"), false},
      {rule("R", "F", "account_and_domain_correlated"), false},
      {rule("R", "F", "Account_In_Breach"), true},
      {rule("R", "F", "weak_password"), true},
      {rule("R", "G", "account_in_breach"), true},
      {rule("S", "F", "account_in_breach"), true},
      {rule("R", "F ", "account_in_breach"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ignore_rule_survives_field_change("R", "F", c.rule), c.survives)
        << c.rule.record_id << "/" << c.rule.field_key << "/" << c.rule.issue_type;
  }
}

// One state with results and rules on field F of record R and around it.
PasswordHealthState findings() {
  PasswordHealthState state;
  // The changed field, a sibling in the same record, and the same key in another record: matching
  // on only one of the two ids would also remove a neighbour.
  for (const auto& [record_id, field_key] :
       std::vector<std::pair<std::string, std::string>>{{"R", "F"}, {"R", "G"}, {"S", "F"}}) {
    BreachCheckCache range;
    range.record_id = record_id;
    range.field_key = field_key;
    state.breach_results.push_back(range);
    AccountBreachCheckCache account;
    account.record_id = record_id;
    account.field_key = field_key;
    state.account_breach_results.push_back(account);
    StealerLogResult stealer;
    stealer.record_id = record_id;
    stealer.field_key = field_key;
    // Result S/F points at R only through this member, so a test can show that it plays no part in
    // the match.
    stealer.email_record_id = "R";
    state.stealer_log_results.push_back(stealer);
    // The upper-case entry checks that types are compared exactly. Five types on three fields make
    // 15 rules.
    for (const char* type : {"account_in_breach", "weak_password", "reused_password",
                             "breached_password", "WEAK_PASSWORD"}) {
      state.ignored_issues.push_back(rule(record_id, field_key, type));
    }
  }
  return state;
}

std::vector<std::string> rule_names(const PasswordHealthState& state) {
  std::vector<std::string> names;
  for (const HealthIgnoreRule& r : state.ignored_issues) {
    names.push_back(r.record_id + "/" + r.field_key + "/" + r.issue_type);
  }
  return names;
}

template <class T>
std::vector<std::string> owners(const std::vector<T>& list) {
  std::vector<std::string> names;
  for (const T& entry : list) names.push_back(entry.record_id + "/" + entry.field_key);
  return names;
}

// Three of the 15 rules go. The account_in_breach rule on R/F stays, because a new password does
// not change what is known about the account.
TEST(FindingsClearedOnFieldChange, SecretFieldChange) {
  PasswordHealthState state = findings();
  const PasswordHealthState before = state;
  clear_password_findings_for_field(state, "R", "F");

  EXPECT_EQ(owners(state.breach_results), (std::vector<std::string>{"R/G", "S/F"}));
  EXPECT_EQ(state.account_breach_results, before.account_breach_results);
  EXPECT_EQ(state.stealer_log_results, before.stealer_log_results);
  auto expected = rule_names(before);
  std::erase_if(expected, [](const std::string& n) {
    return n == "R/F/weak_password" || n == "R/F/reused_password" || n == "R/F/breached_password";
  });
  EXPECT_EQ(rule_names(state), expected);
}

// The mirror image of the secret change: password results stay, and of the rules just one goes,
// which leaves 14.
TEST(FindingsClearedOnFieldChange, AccountFieldChange) {
  PasswordHealthState state = findings();
  const PasswordHealthState before = state;
  clear_account_findings_for_field(state, "R", "F");

  EXPECT_EQ(state.breach_results, before.breach_results);
  EXPECT_EQ(owners(state.account_breach_results), (std::vector<std::string>{"R/G", "S/F"}));
  EXPECT_EQ(owners(state.stealer_log_results), (std::vector<std::string>{"R/G", "S/F"}))
      << "a result of another record stays even with this record as its e-mail record";
  auto expected = rule_names(before);
  std::erase(expected, "R/F/account_in_breach");
  EXPECT_EQ(rule_names(state), expected);
}

// The username and the field of type email count as account fields. In the first case the username
// is dropped and the mail changes, giving username before mail, which is template order and not
// alphabetical order. A missing key equals an empty value.
TEST(ChangedAccountFieldKeys, Table) {
  const std::vector<Template> list = {
      testing::template_with("t", "custom",
                             {field("username", "用户名"), field("mail", "Email", "email"),
                              field("url", "网址", "url"), field("password", "密码", "password")})};
  struct Case {
    const char* name;
    std::string template_id;
    Fields stored, edited;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"template order",
       "t",
       {{"username", "a"}, {"mail", "m"}},
       {{"mail", "n"}},
       {"username", "mail"}},
      {"absent counts as empty", "t", {{"username", ""}}, {}, {}},
      {"secret and address changes are not account changes",
       "t",
       {{"password", "a"}, {"url", "u"}},
       {{"password", "b"}, {"url", "v"}},
       {}},
      {"unknown template", "x", {{"username", "a"}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_account_field_keys(list, record(c.template_id, c.stored), c.edited), c.out);
  }
}

}  // namespace
}  // namespace quillmar
