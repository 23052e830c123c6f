/*
 * Pins the JSON form of the password health state and its parts: the exact text written, the
 * values and errors that reading gives, and what normalising changes. Most tests are tables whose
 * rows hold an input and an expected text, run over the forms in kForms: text, bytes, an owned
 * tree and a borrowed one. The helpers turn a read value back into compact text, so one string
 * comparison covers all its fields and their order. Expected states are mostly built by replacing
 * one piece of a golden default. Reading and normalising are kept apart: reading keeps
 * out-of-range numbers, and only normalize() corrects them.
 */
#include "document/health_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "json_forms.h"

namespace quillmar {
namespace {

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::positioned;
using testing::read_as;

// Written out by hand rather than produced by the code under test, so a changed default, key name
// or key order shows up as a failure. The same members appear again inside kDefaultState, so the
// two texts have to change together.
constexpr std::string_view kDefaultAccountBreach =
    R"({"enabled":false,"provider":"quillmar_proxy","hibp_api_key":"",)"
    R"("hibp_api_key_configured":false,"remind_after_unlock":true,"remind_every_days":30,)"
    R"("check_changed_only":true})";
// Keys stand in write order, which is also the order in which the array form fills the fields.
// This object is nested in kDefaultState as well and has to match it there.
constexpr std::string_view kDefaultStealerLog =
    R"({"enabled":false,"provider":"","verified_domain":"","explicit_consent":false,)"
    R"("subscription_confirmed":false,"full_email_authorized":false})";
// Besides being compared directly, this text is the base that default_with edits. The pieces
// passed to that helper must therefore match it byte for byte, without added spaces.
constexpr std::string_view kDefaultState =
    R"({"last_local_scan_at":"","last_breach_scan_at":"","stale_password_days":365,)"
    R"("breach_results":[],"ignored_issues":[],"scoring_version":"quillmar-health-v1",)"
    R"("last_account_breach_scan_at":"","account_breach":{"enabled":false,)"
    R"("provider":"quillmar_proxy","hibp_api_key":"","hibp_api_key_configured":false,)"
    R"("remind_after_unlock":true,"remind_every_days":30,"check_changed_only":true},)"
    R"("account_breach_results":[],"breach_event_metadata":[],"stealer_log":{"enabled":false,)"
    R"("provider":"","verified_domain":"","explicit_consent":false,)"
    R"("subscription_confirmed":false,"full_email_authorized":false},"stealer_log_results":[]})";

// Goes through write_json, the direct text writer, and not through a tree. That matters for order:
// a tree sorts its members, while this text keeps the order in which the fields are written.
template <class T>
std::string compact(const T& value) {
  std::string out;
  value.write_json(out);
  return out;
}

// Lists have no write_json of their own, so the vector codec writes the brackets and commas around
// the elements. An empty list comes out as [].
template <class T>
std::string compact_list(const std::vector<T>& list) {
  std::string out;
  json::Codec<std::vector<T>>::write(out, list);
  return out;
}

// The golden default with one piece of it replaced.
std::string default_with(std::string_view from, std::string_view to) {
  std::string text(kDefaultState);
  // Only the first match is replaced. The text "enabled":false occurs in both account_breach and
  // stealer_log, so that piece alone would change account_breach; to reach the second one, a
  // caller has to pass a longer piece that starts at "stealer_log".
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE records a failure but lets the function go on, and std::string::replace throws when
  // given npos as its position. The guard turns a mistyped piece into an ordinary test failure
  // that returns the unedited default.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Whole-input read of a list through the element type's named list readers;
// the borrowed form goes through the element hooks.
template <class T>
Result<std::vector<T>> read_list(Form form, std::string_view text) {
  // Positioned forms read straight from the characters through a Reader. The remaining forms need
  // a parsed tree first, so a syntax error there comes from json::parse and not from the list
  // reader.
  if (positioned(form)) {
    json::Reader reader(text);
    auto list =
        form == Form::kText ? T::list_from_json_text(reader) : T::list_from_json_bytes(reader);
    if (!list) return list;
    // The list readers stop right after the closing bracket and ignore what follows. This call is
    // what makes the read cover the whole input, so that text left after the list becomes an
    // error.
    if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
    return list;
  }
  auto tree = json::parse(text);
  if (!tree) return Err{"tree parse: " + tree.error()};
  // The tree is given up to the reader here, which is why this return has to come before the
  // borrowed path and why nothing below it may share that tree.
  if (form == Form::kOwned) return T::list_from_json_value(std::move(*tree));
  // A full copy taken before the read, since a comparison afterwards needs something the reader
  // could not have touched.
  const json::Value before = *tree;
  std::vector<T> list;
  // The cast to a const reference selects reading from a borrowed tree. The list is passed in and
  // filled in place, with the returned status telling whether it may be used.
  auto s = json::Codec<std::vector<T>>::read(static_cast<const json::Value&>(*tree), list);
  // Checked ahead of the status, so a read that fails half-way is also held to leaving the tree
  // unchanged.
  EXPECT_EQ(*tree, before) << "a borrowed tree must be left as it was";
  if (!s) return Err{std::move(s).error()};
  return list;
}

using Read = std::function<Result<std::string>(Form, std::string_view)>;

// Hides the type T behind the common Read signature, so that rows for different types can sit in
// one table. The result is the value written back as compact text, and a failed read passes its
// error on unchanged.
template <class T>
Read one() {
  return [](Form form, std::string_view text) -> Result<std::string> {
    auto v = read_as<T>(form, text);
    if (!v) return Err{std::move(v).error()};
    return compact(*v);
  };
}
// The counterpart of one() for types that are read as list elements. Inputs given to it must be
// whole lists, and the text it returns has the surrounding brackets too.
template <class T>
Read list() {
  return [](Form form, std::string_view text) -> Result<std::string> {
    auto v = read_list<T>(form, text);
    if (!v) return Err{std::move(v).error()};
    return compact_list(*v);
  };
}

TEST(HealthState, DefaultIsTheGoldenTextAndEmptyInputsReadAsIt) {
  const PasswordHealthState fresh;
  // Ties the member initialisers of a freshly constructed state to the golden text. The later
  // checks for equality with fresh rest on this one.
  EXPECT_EQ(compact(fresh), kDefaultState);
  EXPECT_EQ(compact(AccountBreachSettings{}), kDefaultAccountBreach);
  EXPECT_EQ(compact(StealerLogSettings{}), kDefaultStealerLog);

  // The tree has the same members, sorted, and the day count as unsigned.
  const json::Value tree = fresh.to_json_value();
  EXPECT_EQ(tree, *json::parse(kDefaultState));
  // The text {"account_breach":{ is 19 characters long, and account_breach is the first key
  // alphabetically. The direct writer would start with last_local_scan_at instead, so this tells
  // the two orders apart.
  EXPECT_EQ(json::to_text(tree).substr(0, 19), R"({"account_breach":{)");
  EXPECT_TRUE(tree["stale_password_days"].is_number_unsigned());

  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // An empty array is the positional form with no values given, so it must leave the same
    // defaults as an empty object. The spaced variant checks that blanks around and inside the
    // brackets make no difference.
    for (const char* empty : {"{}", "[]", " [ ] "}) {
      auto state = read_as<PasswordHealthState>(form, empty);
      // ASSERT is needed before the value is used: the next line dereferences the result, which is
      // only valid after a successful read.
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(*state, fresh);
      auto account = read_as<AccountBreachSettings>(form, empty);
      ASSERT_TRUE(account) << account.error();
      EXPECT_EQ(compact(*account), kDefaultAccountBreach);
      auto stealer = read_as<StealerLogSettings>(form, empty);
      ASSERT_TRUE(stealer) << stealer.error();
      EXPECT_EQ(compact(*stealer), kDefaultStealerLog);
    }
    // Closes the circle for the default: it was written as this text above, and here the text
    // reads back to an equal state in each form.
    auto back = read_as<PasswordHealthState>(form, kDefaultState);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, fresh);
  }
}

// Covers the types that appear inside lists. The expected texts fix two things at once: the key
// order, and that nothing is left out for being empty. The unset breached and breach_count are
// written as null, not dropped.
TEST(HealthState, ElementsReadFromEmptyInputsWriteEveryKeyInOrder) {
  struct Case {
    const char* type;
    Read read;
    const char* written;
  };
  const Case cases[] = {
      {"BreachCheckCache", list<BreachCheckCache>(),
       R"({"record_id":"","field_key":"","checked_at":"","breached":null,"breach_count":null,)"
       R"("provider_version":"","error":"","status":"","provider":"","password_updated_at":""})"},
      {"AccountBreachCheckCache", list<AccountBreachCheckCache>(),
       R"({"record_id":"","field_key":"","checked_at":"","status":"","breaches":[],)"
       R"("provider_version":"","error":""})"},
      {"AccountBreachMatch", list<AccountBreachMatch>(),
       R"({"breach_name":"","breach_title":"","breach_domain":"","breach_date":"","added_date":"",)"
       R"("data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,)"
       R"("is_malware":false,"is_stealer_log":false})"},
      {"BreachEventMetadata", list<BreachEventMetadata>(),
       R"({"name":"","title":"","domain":"","breach_date":"","added_date":"","data_classes":[],)"
       R"("is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,)"
       R"("is_stealer_log":false,"provider_version":""})"},
      {"HealthIgnoreRule", list<HealthIgnoreRule>(),
       R"({"record_id":"","field_key":"","issue_type":"","issue_version":0,"ignored_at":"",)"
       R"("ignored_until":"","reason":""})"},
      {"StealerLogResult", list<StealerLogResult>(),
       R"({"record_id":"","field_key":"","email_record_id":"","website_domain":"",)"
       R"("checked_at":"","provider":"","risk":""})"},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.type) + " " + form_name(form));
      auto empty = c.read(form, "[]");
      ASSERT_TRUE(empty) << empty.error();
      EXPECT_EQ(*empty, "[]");
      // One list holds an element from an empty object and one from an empty array. Both must give
      // the same defaults, so the expected text is simply the written element twice, joined by a
      // comma inside brackets.
      auto defaults = c.read(form, "[{}, []]");
      ASSERT_TRUE(defaults) << defaults.error();
      EXPECT_EQ(*defaults, "[" + std::string(c.written) + "," + c.written + "]");
      // What is written reads back to the same text.
      auto again = c.read(form, *defaults);
      // Reading the written text matters beyond reading {}: here each key is present, including
      // the explicit nulls for breached and breach_count, which must be accepted and come back as
      // null.
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *defaults);
    }
  }
}

// In the array form a value's position decides which field it fills, so reordering the fields
// changes the meaning of stored arrays. The rows use distinct texts where they can, so that two
// swapped fields would show in the written result.
TEST(HealthState, ArrayFormsFillByPositionAndRejectExtraValues) {
  struct Case {
    const char* type;
    Read read;     // reads one value (wrapped in a list for the elements)
    bool element;  // inside a list
    // How many values the array form takes at most. The test adds one more and expects the tree
    // forms to name keys + 1 in their error, so this must be raised when a field is added.
    std::size_t keys;
    const char* full;  // one value per key
    const char* written;
  };
  // Nested values may use the short form too. In the PasswordHealthState row, [true] in the eighth
  // place sets account_breach.enabled and leaves the other settings at their defaults, while
  // [["r"]] in the fourth place is a list of one cache whose record_id is "r".
  const Case cases[] = {
      {"BreachCheckCache", list<BreachCheckCache>(), true, 10,
       R"(["r","f","c",true,7,"pv","e","s","p","u"])",
       R"({"record_id":"r","field_key":"f","checked_at":"c","breached":true,"breach_count":7,)"
       R"("provider_version":"pv","error":"e","status":"s","provider":"p","password_updated_at":"u"})"},
      {"AccountBreachCheckCache", list<AccountBreachCheckCache>(), true, 7,
       R"(["r","f","c","s",[["n"]],"pv","e"])",
       R"({"record_id":"r","field_key":"f","checked_at":"c","status":"s","breaches":[)"
       R"({"breach_name":"n","breach_title":"","breach_domain":"","breach_date":"","added_date":"",)"
       R"("data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,)"
       R"("is_malware":false,"is_stealer_log":false}],"provider_version":"pv","error":"e"})"},
      {"AccountBreachMatch", list<AccountBreachMatch>(), true, 11,
       R"(["n","t","d","bd","ad",["Email"],true,false,true,false,true])",
       R"({"breach_name":"n","breach_title":"t","breach_domain":"d","breach_date":"bd",)"
       R"("added_date":"ad","data_classes":["Email"],"is_verified":true,"is_fabricated":false,)"
       R"("is_spam_list":true,"is_malware":false,"is_stealer_log":true})"},
      {"BreachEventMetadata", list<BreachEventMetadata>(), true, 12,
       R"(["n","t","d","bd","ad",["B","A","B"],false,true,false,true,false,"pv"])",
       R"({"name":"n","title":"t","domain":"d","breach_date":"bd","added_date":"ad",)"
       R"("data_classes":["B","A","B"],"is_verified":false,"is_fabricated":true,)"
       R"("is_spam_list":false,"is_malware":true,"is_stealer_log":false,"provider_version":"pv"})"},
      {"HealthIgnoreRule", list<HealthIgnoreRule>(), true, 7,
       R"(["r","f","weak_password",1,"a","u","why"])",
       R"({"record_id":"r","field_key":"f","issue_type":"weak_password","issue_version":1,)"
       R"("ignored_at":"a","ignored_until":"u","reason":"why"})"},
      {"StealerLogResult", list<StealerLogResult>(), true, 7,
       R"(["r","f","er","w","c","p","high"])",
       R"({"record_id":"r","field_key":"f","email_record_id":"er","website_domain":"w",)"
       R"("checked_at":"c","provider":"p","risk":"high"})"},
      {"AccountBreachSettings", one<AccountBreachSettings>(), false, 7,
       R"([true,"hibp_api_key","k",true,false,0,false])",
       R"({"enabled":true,"provider":"hibp_api_key","hibp_api_key":"k",)"
       R"("hibp_api_key_configured":true,"remind_after_unlock":false,"remind_every_days":0,)"
       R"("check_changed_only":false})"},
      {"StealerLogSettings", one<StealerLogSettings>(), false, 6,
       R"([true,"p","example.com",true,true,true])",
       R"({"enabled":true,"provider":"p","verified_domain":"example.com","explicit_consent":true,)"
       R"("subscription_confirmed":true,"full_email_authorized":true})"},
      {"PasswordHealthState", one<PasswordHealthState>(), false, 12,
       R"(["l","b",30,[["r"]],[["r","f","t",2]],"v","a",[true],[["r2"]],[["n"]],[true],[["r3"]]])",
       R"({"last_local_scan_at":"l","last_breach_scan_at":"b","stale_password_days":30,)"
       R"("breach_results":[{"record_id":"r","field_key":"","checked_at":"","breached":null,)"
       R"("breach_count":null,"provider_version":"","error":"","status":"","provider":"",)"
       R"("password_updated_at":""}],"ignored_issues":[{"record_id":"r","field_key":"f",)"
       R"("issue_type":"t","issue_version":2,"ignored_at":"","ignored_until":"","reason":""}],)"
       R"("scoring_version":"v","last_account_breach_scan_at":"a","account_breach":{"enabled":true,)"
       R"("provider":"quillmar_proxy","hibp_api_key":"","hibp_api_key_configured":false,)"
       R"("remind_after_unlock":true,"remind_every_days":30,"check_changed_only":true},)"
       R"("account_breach_results":[{"record_id":"r2","field_key":"","checked_at":"","status":"",)"
       R"("breaches":[],"provider_version":"","error":""}],"breach_event_metadata":[{"name":"n",)"
       R"("title":"","domain":"","breach_date":"","added_date":"","data_classes":[],)"
       R"("is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,)"
       R"("is_stealer_log":false,"provider_version":""}],"stealer_log":{"enabled":true,)"
       R"("provider":"","verified_domain":"","explicit_consent":false,"subscription_confirmed":false,)"
       R"("full_email_authorized":false},"stealer_log_results":[{"record_id":"r3","field_key":"",)"
       R"("email_record_id":"","website_domain":"","checked_at":"","provider":"","risk":""}]})"},
  };
  // Element types are read through list(), which expects a list around them. The same wrapping is
  // applied to the expected text, because list() also returns the brackets.
  auto wrap = [](bool element, std::string text) { return element ? "[" + text + "]" : text; };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.type) + " " + form_name(form));
      const std::string full = c.full;
      auto read = c.read(form, wrap(c.element, full));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, wrap(c.element, c.written));

      // Drops the final bracket and appends one more value. For StealerLogResult, seven values
      // become ["r","f","er","w","c","p","high",null], which has eight. The extra value is null,
      // yet it is still refused: its presence is the error, whatever it holds.
      const std::string over = full.substr(0, full.size() - 1) + ",null]";
      auto failed = c.read(form, wrap(c.element, over));
      ASSERT_FALSE(failed);
      // The two families of readers notice the surplus differently. A positioned reader fills the
      // last field and then finds more text where the array should close. A tree reader can see
      // the size of the array, so it reports the full count, such as 8 for a type with seven keys.
      EXPECT_EQ(message_of(form, failed.error()),
                positioned(form) ? std::string("trailing characters")
                                 : "invalid length " + std::to_string(c.keys + 1) +
                                       ", expected fewer elements in array");
    }
  }
  // Two values set the first two fields only.
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto account = read_as<AccountBreachSettings>(form, R"([true, "hibp_api_key"])");
    ASSERT_TRUE(account) << account.error();
    // Starts from the defaults and changes two fields, so the comparison also proves that the five
    // fields without a value kept theirs.
    AccountBreachSettings expected;
    expected.enabled = true;
    expected.provider = "hibp_api_key";
    EXPECT_EQ(*account, expected);
    auto state = read_as<PasswordHealthState>(form, R"(["2026-01-01T00:00:00Z"])");
    ASSERT_TRUE(state) << state.error();
    // A single value reaches only the first field. The other eleven, nested settings included,
    // must stay exactly as in the golden default.
    EXPECT_EQ(compact(*state), default_with(R"("last_local_scan_at":"")",
                                            R"("last_local_scan_at":"2026-01-01T00:00:00Z")"));
  }
}

// Each row states one rule for one field and must hold in the same way in each form. Rejected
// values give an error and not a silent default, so a wrong type anywhere, however deep, fails the
// read of the whole document.
TEST(HealthState, FieldRules) {
  struct Case {
    Read read;
    const char* input;
    // Holds the text written after a good read or the message after a failed one; the ok flag says
    // which of the two is meant.
    std::string result;  // compact text, or the error message
    bool ok;
  };
  // Readers named once for the table below. The first three take a single value; the others take a
  // list, so their inputs need outer brackets, and a bare object fails with "expected a sequence".
  const Read state = one<PasswordHealthState>();
  const Read account = one<AccountBreachSettings>();
  const Read stealer = one<StealerLogSettings>();
  const Read caches = list<BreachCheckCache>();
  const Read account_caches = list<AccountBreachCheckCache>();
  const Read matches = list<AccountBreachMatch>();
  const Read events = list<BreachEventMetadata>();
  const Read rules = list<HealthIgnoreRule>();
  const Read stealer_results = list<StealerLogResult>();
  // The last five keys of a cache at their defaults, plus the brackets that close the element and
  // the list. Rows that only touch the first five fields append it to their own beginning.
  const std::string cache_tail =
      R"("provider_version":"","error":"","status":"","provider":"","password_updated_at":""}])";
  // Numbers fail in two ways. An integer outside the range is an invalid value: 4294967295 is the
  // largest u32 and is accepted, 4294967296 is one too many. Anything not written as an integer is
  // an invalid type, even when whole, so 1.0 and 1e3 are refused and the latter is reported as
  // 1000.0. The breach_count limit is that of u64, 18446744073709551615. Null is accepted for
  // breached and breach_count, while the other fields tried with it reject it. Values such as 7 or
  // 5000 days are kept as read.
  const Case cases[] = {
      // The state itself.
      {state, "null", "invalid type: null, expected struct PasswordHealthState", false},
      {state, R"("x")", "invalid type: string \"x\", expected struct PasswordHealthState", false},
      {state, "5", "invalid type: integer `5`, expected struct PasswordHealthState", false},
      {state, "true", "invalid type: boolean `true`, expected struct PasswordHealthState", false},
      {state, R"({"stale_password_days": 7})",
       default_with(R"("stale_password_days":365)", R"("stale_password_days":7)"), true},
      {state, R"({"stale_password_days": 4294967295})",
       default_with(R"("stale_password_days":365)", R"("stale_password_days":4294967295)"), true},
      {state, R"({"stale_password_days": -1})", "invalid value: integer `-1`, expected u32", false},
      {state, R"({"stale_password_days": 4294967296})",
       "invalid value: integer `4294967296`, expected u32", false},
      {state, R"({"stale_password_days": 1.5})", "invalid type: floating point `1.5`, expected u32",
       false},
      {state, R"({"stale_password_days": 1e3})",
       "invalid type: floating point `1000.0`, expected u32", false},
      {state, R"({"stale_password_days": "7"})", "invalid type: string \"7\", expected u32", false},
      {state, R"({"stale_password_days": null})", "invalid type: null, expected u32", false},
      {state, R"({"scoring_version": ""})",
       default_with(R"("scoring_version":"quillmar-health-v1")", R"("scoring_version":"")"), true},
      {state, R"({"scoring_version": "tag-v9"})",
       default_with(R"("scoring_version":"quillmar-health-v1")", R"("scoring_version":"tag-v9")"),
       true},
      {state, R"({"last_breach_scan_at": null})", "invalid type: null, expected a string", false},
      {state, R"({"breach_results": null})", "invalid type: null, expected a sequence", false},
      {state, R"({"breach_results": {}})", "invalid type: map, expected a sequence", false},
      {state, R"({"breach_results": [], "ignored_issues": []})", std::string(kDefaultState), true},
      {state, R"({"breach_results": [null]})",
       "invalid type: null, expected struct BreachCheckCache", false},
      {state, R"({"ignored_issues": [{}, "x"]})",
       "invalid type: string \"x\", expected struct HealthIgnoreRule", false},
      {state, R"({"account_breach_results": [1]})",
       "invalid type: integer `1`, expected struct AccountBreachCheckCache", false},
      {state, R"({"breach_event_metadata": [false]})",
       "invalid type: boolean `false`, expected struct BreachEventMetadata", false},
      {state, R"({"stealer_log_results": [null]})",
       "invalid type: null, expected struct StealerLogResult", false},
      {state, R"({"account_breach": null})",
       "invalid type: null, expected struct AccountBreachSettings", false},
      {state, R"({"stealer_log": null})", "invalid type: null, expected struct StealerLogSettings",
       false},
      {state, R"({"stealer_log": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean",
       false},
      // Keys that only resemble known ones are skipped, whatever they hold.
      {state,
       R"({"Stale_password_days": 1, "stale_password_days ": [], "breach_results\u0000": null,)"
       R"( "extra": {"deep": [[{"x": null}]]}})",
       std::string(kDefaultState), true},
      {state, R"({"account_breach": {"Enabled": true, "provider": "other", "hibp_api_key": "k"}})",
       default_with(R"("provider":"quillmar_proxy","hibp_api_key":"")",
                    R"("provider":"other","hibp_api_key":"k")"),
       true},

      // Exposure-check settings.
      {account, R"({"hibp_api_key_configured": true})",
       R"({"enabled":false,"provider":"quillmar_proxy","hibp_api_key":"","hibp_api_key_configured":true,"remind_after_unlock":true,"remind_every_days":30,"check_changed_only":true})",
       true},
      {account, R"({"remind_every_days": 5000, "provider": ""})",
       R"({"enabled":false,"provider":"","hibp_api_key":"","hibp_api_key_configured":false,"remind_after_unlock":true,"remind_every_days":5000,"check_changed_only":true})",
       true},
      {account, R"({"remind_every_days": -1})", "invalid value: integer `-1`, expected u32", false},
      {account, R"({"remind_every_days": 1.5})", "invalid type: floating point `1.5`, expected u32",
       false},
      {account, R"({"hibp_api_key": null})", "invalid type: null, expected a string", false},
      {account, R"({"hibp_api_key": 12})", "invalid type: integer `12`, expected a string", false},
      {account, R"({"enabled": "true"})", "invalid type: string \"true\", expected a boolean",
       false},
      {stealer, R"({"verified_domain": "Example.COM ", "provider": " p"})",
       R"({"enabled":false,"provider":" p","verified_domain":"Example.COM ","explicit_consent":false,"subscription_confirmed":false,"full_email_authorized":false})",
       true},
      {stealer, R"({"full_email_authorized": null})", "invalid type: null, expected a boolean",
       false},
      {stealer, R"({"provider": []})", "invalid type: sequence, expected a string", false},

      // Range-check caches.
      {caches, "null", "invalid type: null, expected a sequence", false},
      {caches, R"([{"breached": null, "breach_count": 0}])",
       R"([{"record_id":"","field_key":"","checked_at":"","breached":null,"breach_count":0,)" +
           cache_tail,
       true},
      {caches, R"([{"breached": false, "breach_count": 18446744073709551615}])",
       R"([{"record_id":"","field_key":"","checked_at":"","breached":false,"breach_count":18446744073709551615,)" +
           cache_tail,
       true},
      {caches, R"([{"breach_count": -1}])", "invalid value: integer `-1`, expected u64", false},
      {caches, R"([{"breach_count": 1.5}])", "invalid type: floating point `1.5`, expected u64",
       false},
      {caches, R"([{"breach_count": "3"}])", "invalid type: string \"3\", expected u64", false},
      {caches, R"([{"breached": "true"}])", "invalid type: string \"true\", expected a boolean",
       false},
      {caches, R"([{"breached": 0}])", "invalid type: integer `0`, expected a boolean", false},
      {caches, R"([{"error": null}])", "invalid type: null, expected a string", false},
      {caches, R"([{"record_id": "r"}, {"status": 1}])",
       "invalid type: integer `1`, expected a string", false},
      {caches, R"([["r", "f"]])",
       R"([{"record_id":"r","field_key":"f","checked_at":"","breached":null,"breach_count":null,)" +
           cache_tail,
       true},
      {caches, R"([{"Status": "x", "status": "weird-status"}])",
       R"([{"record_id":"","field_key":"","checked_at":"","breached":null,"breach_count":null,"provider_version":"","error":"","status":"weird-status","provider":"","password_updated_at":""}])",
       true},
      {account_caches, R"([{"breaches": null}])", "invalid type: null, expected a sequence", false},
      {account_caches, R"([{"breaches": {}}])", "invalid type: map, expected a sequence", false},
      {account_caches, R"([{"breaches": [null]}])",
       "invalid type: null, expected struct AccountBreachMatch", false},
      {account_caches, R"([{"breaches": [], "breached": true, "provider": "x"}])",
       R"([{"record_id":"","field_key":"","checked_at":"","status":"","breaches":[],"provider_version":"","error":""}])",
       true},

      // Breach descriptions and matches.
      {events, R"({})", "invalid type: map, expected a sequence", false},
      {events,
       R"([{"Name": "N", "Title": "T", "BreachDate": "2020", "breach_name": "b", "name": "n"}])",
       R"([{"name":"n","title":"","domain":"","breach_date":"","added_date":"","data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":false,"provider_version":""}])",
       true},
      {events, R"([{"name": "a", "title": "1"}, {"name": "a", "title": "2"}])",
       R"([{"name":"a","title":"1","domain":"","breach_date":"","added_date":"","data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":false,"provider_version":""},)"
       R"({"name":"a","title":"2","domain":"","breach_date":"","added_date":"","data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":false,"provider_version":""}])",
       true},
      {events, R"([{"title": null}])", "invalid type: null, expected a string", false},
      {events, R"([{"is_verified": "true"}])", "invalid type: string \"true\", expected a boolean",
       false},
      {events, R"([{"is_malware": 1}])", "invalid type: integer `1`, expected a boolean", false},
      {events, R"([{"data_classes": "Email"}])",
       "invalid type: string \"Email\", expected a sequence", false},
      {events, R"([{"data_classes": null}])", "invalid type: null, expected a sequence", false},
      {events, R"([{"data_classes": ["a", 1]}])", "invalid type: integer `1`, expected a string",
       false},
      {matches, R"([{"provider_version": "v", "breach_title": "t"}])",
       R"([{"breach_name":"","breach_title":"t","breach_domain":"","breach_date":"","added_date":"","data_classes":[],"is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":false}])",
       true},
      {matches, R"([{"is_stealer_log": null}])", "invalid type: null, expected a boolean", false},
      {matches, R"(["n"])", "invalid type: string \"n\", expected struct AccountBreachMatch",
       false},

      // Ignore rules and stealer-log results.
      {rules, R"([{"issue_version": 4294967295}])",
       R"([{"record_id":"","field_key":"","issue_type":"","issue_version":4294967295,"ignored_at":"","ignored_until":"","reason":""}])",
       true},
      {rules, R"([{"issue_version": 4294967296}])",
       "invalid value: integer `4294967296`, expected u32", false},
      {rules, R"([{"issue_version": -1}])", "invalid value: integer `-1`, expected u32", false},
      {rules, R"([{"issue_version": 1.5}])", "invalid type: floating point `1.5`, expected u32",
       false},
      {rules, R"([{"issue_version": 1.0}])", "invalid type: floating point `1.0`, expected u32",
       false},
      {rules, R"([{"issue_version": "1"}])", "invalid type: string \"1\", expected u32", false},
      {rules, R"([{"reason": null}])", "invalid type: null, expected a string", false},
      {rules, R"([{"ignored_until": 5}])", "invalid type: integer `5`, expected a string", false},
      {rules, R"([["r", "f", "weak_password", 3]])",
       R"([{"record_id":"r","field_key":"f","issue_type":"weak_password","issue_version":3,"ignored_at":"","ignored_until":"","reason":""}])",
       true},
      {rules, R"([{"Issue_type": "weak_password", "record_id": "r"}])",
       R"([{"record_id":"r","field_key":"","issue_type":"","issue_version":0,"ignored_at":"","ignored_until":"","reason":""}])",
       true},
      {stealer_results, R"([{"risk": null}])", "invalid type: null, expected a string", false},
      {stealer_results, R"([{"website_domain": 1}])",
       "invalid type: integer `1`, expected a string", false},
      {stealer_results, R"({"record_id": "r"})", "invalid type: map, expected a sequence", false},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      // Has to stop this case on a mismatch, because the comparison below picks the value or the
      // error by c.ok and not by r. The streamed text shows whichever of the two the read really
      // produced.
      ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? *r : r.error());
      if (c.result.empty()) continue;
      // Errors go through message_of because the raw ones differ between forms, for instance by
      // carrying a line and column. One expected message can then serve each form.
      EXPECT_EQ(c.ok ? *r : message_of(form, r.error()), c.result);
    }
  }
}

// Runs on the text and byte forms alone, since these readers meet the keys one after another as
// they stand in the input. The tree forms see an object that json::parse has already built.
TEST(HealthState, RepeatedKeysFailInTextAndBytes) {
  struct Case {
    Read read;
    const char* input;
    const char* error;
  };
  // Equal values do not excuse a repetition, as the row with 40 given twice shows. The rule also
  // applies inside nested objects and list elements, and a skipped unknown key between the two
  // occurrences does not hide it.
  const Case cases[] = {
      {one<PasswordHealthState>(), R"({"ignored_issues": [], "ignored_issues": []})",
       "duplicate field `ignored_issues`"},
      {one<PasswordHealthState>(), R"({"stale_password_days": 40, "stale_password_days": 40})",
       "duplicate field `stale_password_days`"},
      {one<PasswordHealthState>(), R"({"account_breach": {"enabled": true, "enabled": true}})",
       "duplicate field `enabled`"},
      {one<StealerLogSettings>(), R"({"provider": "a", "provider": "a"})",
       "duplicate field `provider`"},
      {list<BreachCheckCache>(), R"([{"status": "a", "status": "b"}])", "duplicate field `status`"},
      {list<AccountBreachCheckCache>(),
       R"([{"breaches": [{"breach_name": "a", "breach_name": "a"}]}])",
       "duplicate field `breach_name`"},
      {list<BreachEventMetadata>(), R"([{"name": "a", "name": "b"}])", "duplicate field `name`"},
      {list<HealthIgnoreRule>(), R"([{"reason": "", "reason": ""}])", "duplicate field `reason`"},
      {list<StealerLogResult>(), R"([{"risk": "", "x": 1, "risk": ""}])", "duplicate field `risk`"},
  };
  for (const auto& c : cases) {
    for (Form form : {Form::kText, Form::kBytes}) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(form, r.error()), c.error);
    }
  }
  // The same key in two elements is no repetition.
  for (Form form : kForms) {
    // Tracking of seen keys starts afresh with each element, so a second rule with its own reason
    // is fine. This holds for the tree forms as well, hence the wider loop here.
    auto r = read_as<PasswordHealthState>(
        form, R"({"ignored_issues": [{"reason": "a"}, {"reason": "b"}]})");
    ASSERT_TRUE(r) << r.error();
    // The size is asserted first because the next line indexes the second element, which would be
    // undefined behaviour on a shorter list.
    ASSERT_EQ(r->ignored_issues.size(), 2u);
    EXPECT_EQ(r->ignored_issues[1].reason, "b");
  }
}

TEST(HealthState, MalformedInputFailsWithAPosition) {
  // An unknown key's value must still be well-formed, and the byte reader
  // checks UTF-8 even in skipped values.
  const char* inputs[] = {
      R"({"unknown": [1,]})",
      R"({"unknown": {"a" 1}})",
      "{\"unknown\": \"\xff\"}",
      "{\"last_local_scan_at\": \"\xc3\"}",
      R"({"stale_password_days": 30,})",
      R"({"breach_results": [)",
  };
  // The rows cover a trailing comma, a missing colon, bad UTF-8 and input that ends inside a list.
  // The byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character but is followed by
  // the closing quote.
  for (const char* input : inputs) {
    for (Form form : {Form::kText, Form::kBytes}) {
      SCOPED_TRACE(std::string(input) + " in " + form_name(form));
      auto r = read_as<PasswordHealthState>(form, input);
      ASSERT_FALSE(r);
      // The inputs contain no newline, so the line is known to be 1. The column is left open, so
      // the test does not depend on exactly where a reader gives up.
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }
  // The object itself is complete here, so this failure can only come from the check for leftover
  // text after the value.
  auto trailing = read_as<PasswordHealthState>(Form::kText, "{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(message_of(Form::kText, trailing.error()), "trailing characters");
}

// An index is the key's place in write order. A key that is not in the table gives the number of
// keys, one past the last index, which the readers can tell from a real field: 12 for
// PasswordHealthState, 7 for HealthIgnoreRule.
TEST(HealthState, KeyTablesMatchWholeKeysExactly) {
  struct Case {
    // A plain function pointer suffices because match_json_key is called on the type without an
    // object.
    std::size_t (*match)(std::string_view);
    const char* key;
    std::size_t index;
  };
  // The misses are near misses on purpose: another letter case, a trailing space or tab, a bare
  // prefix such as "hibp_api", and the empty key. Some are valid keys of a sibling type, such as
  // "provider" for AccountBreachCheckCache. Adding a field in the middle of a type shifts the
  // indexes after it as well as the value for unknown keys.
  const Case cases[] = {
      {PasswordHealthState::match_json_key, "last_local_scan_at", 0},
      {PasswordHealthState::match_json_key, "stale_password_days", 2},
      {PasswordHealthState::match_json_key, "account_breach", 7},
      {PasswordHealthState::match_json_key, "stealer_log_results", 11},
      {PasswordHealthState::match_json_key, "Stealer_log_results", 12},
      {PasswordHealthState::match_json_key, "account_breach ", 12},
      {PasswordHealthState::match_json_key, "", 12},
      {AccountBreachSettings::match_json_key, "enabled", 0},
      {AccountBreachSettings::match_json_key, "hibp_api_key", 2},
      {AccountBreachSettings::match_json_key, "check_changed_only", 6},
      {AccountBreachSettings::match_json_key, "hibp_api", 7},
      {StealerLogSettings::match_json_key, "verified_domain", 2},
      {StealerLogSettings::match_json_key, "full_email_authorized", 5},
      {StealerLogSettings::match_json_key, "ENABLED", 6},
      {BreachCheckCache::match_json_key, "record_id", 0},
      {BreachCheckCache::match_json_key, "password_updated_at", 9},
      {BreachCheckCache::match_json_key, "breach_name", 10},
      {AccountBreachCheckCache::match_json_key, "breaches", 4},
      {AccountBreachCheckCache::match_json_key, "error", 6},
      {AccountBreachCheckCache::match_json_key, "provider", 7},
      {AccountBreachMatch::match_json_key, "breach_name", 0},
      {AccountBreachMatch::match_json_key, "is_stealer_log", 10},
      {AccountBreachMatch::match_json_key, "provider_version", 11},
      {BreachEventMetadata::match_json_key, "name", 0},
      {BreachEventMetadata::match_json_key, "provider_version", 11},
      {BreachEventMetadata::match_json_key, "Name", 12},
      {HealthIgnoreRule::match_json_key, "issue_version", 3},
      {HealthIgnoreRule::match_json_key, "reason", 6},
      {HealthIgnoreRule::match_json_key, "issue_type\t", 7},
      {StealerLogResult::match_json_key, "email_record_id", 2},
      {StealerLogResult::match_json_key, "risk", 6},
      {StealerLogResult::match_json_key, "record", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match(c.key), c.index) << c.key;
}

// Every field away from its default, texts needing escapes included.
PasswordHealthState sample_state() {
  // Mixes what JSON must escape (quote, backslash, newline, the control byte 0x01) with what may
  // stay as it is (slash, accented and Chinese characters, 0x7f). The blank after \x01 is needed:
  // a hex escape takes in each hex digit that follows it.
  const std::string odd = "q\"b\\s\n\x01 é/中 \x7f";
  PasswordHealthState s;
  s.last_local_scan_at = "2026-03-01T10:00:00Z";
  s.last_breach_scan_at = odd;
  // The largest u32. It lies far beyond what normalize() allows, so the round trip would fail if
  // reading or writing corrected the number.
  s.stale_password_days = 4294967295u;
  // The two optional fields vary independently: both set, both set to false and zero, both unset,
  // and a count without a breached value. False and zero must stay distinct from null. The
  // aggregate initialisers depend on the declaration order of the fields.
  s.breach_results = {
      {"r1", "password", "2026-03-01T10:00:00Z", true, 42u, "pwned-passwords-range-v1", "",
       "breached", "pwned_passwords", "2025-01-01T00:00:00Z"},
      {"r1", "password", "t", false, 0u, "v", "", "not_found", "p", ""},
      {"r2", odd, "t", std::nullopt, std::nullopt, "v", "rate_limited", "unknown", "p", ""},
      {"r3", "f", "", std::nullopt, std::numeric_limits<std::uint64_t>::max(), "", "", "", "", ""},
  };
  // Both rules name the same record, field and issue type and differ in version and dates. The
  // list must keep both in this order, as reading does not merge entries.
  s.ignored_issues = {
      {"r1", "password", "weak_password", 1, "2026-03-01T10:00:00Z", "", odd},
      {"r1", "password", "weak_password", 4294967295u, "", "2027-01-01T00:00:00Z", ""}};
  s.scoring_version = "custom";
  s.last_account_breach_scan_at = "t";
  s.account_breach.enabled = true;
  s.account_breach.provider = "hibp_api_key";
  // The quotes in the key make sure that the writer escapes this field like ordinary text,
  // although it is held in a SecretString.
  s.account_breach.hibp_api_key = SecretString("0123456789abcdef0123456789abcdef-\"key\"");
  s.account_breach.hibp_api_key_configured = true;
  s.account_breach.remind_after_unlock = false;
  s.account_breach.remind_every_days = 0;
  s.account_breach.check_changed_only = false;
  // The repeated entry in the data classes shows that they are an ordered list and not a set.
  // Sorting them or removing duplicates would break the byte-for-byte comparison.
  const AccountBreachMatch match{"Adobe",
                                 "Adobe",
                                 "adobe.com",
                                 "2013-10-04",
                                 "2013-12-04T00:00Z",
                                 {"Email addresses", "Passwords", "Email addresses"},
                                 true,
                                 false,
                                 true,
                                 false,
                                 true};
  // Puts a filled match next to a default one in the same result, and follows with a result that
  // has no matches at all, so nested lists are tried both full and empty.
  s.account_breach_results = {
      {"r4", "email", "t", "breached", {match, AccountBreachMatch{}}, "hibp-account-range-v1", ""},
      {"r5", "email", "t", "unknown", {}, "", "not_configured"}};
  // Two entries share one name but differ elsewhere, so a reader that indexed them by name would
  // lose one.
  s.breach_event_metadata = {{"Adobe",
                              "Adobe",
                              "adobe.com",
                              "2013-10-04",
                              "a",
                              {"Passwords"},
                              false,
                              true,
                              false,
                              true,
                              false,
                              "hibp-account-range-v1"},
                             {"Adobe", odd, "", "", "", {}, true, true, true, true, true, ""}};
  // Surrounding blanks and mixed letter case are there to be preserved; trimming or lowering the
  // domain during a read would be seen as a difference.
  s.stealer_log = {true, " Provider ", "example.COM", true, false, true};
  // The empty braces add a result with default fields, which must survive as an element of its own
  // and not be dropped.
  s.stealer_log_results = {{"r6", "email", "r7", "example.com", "t", "p", "high"}, {}};
  return s;
}

TEST(HealthState, EveryValueRoundTripsThroughEveryFormByteForByte) {
  const PasswordHealthState state = sample_state();
  // Taken once before any reading, and used both as the input for each form and as the text that a
  // second write has to reproduce.
  const std::string text = compact(state);
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto back = read_as<PasswordHealthState>(form, text);
    ASSERT_TRUE(back) << back.error();
    // Comparing the objects and then their texts catches different mistakes: equality sees a value
    // that changed on the way, the text sees a change in how an equal value is written.
    EXPECT_TRUE(*back == state);
    EXPECT_EQ(compact(*back), text);
  }
  // The tree carries the same members and values, and reads back too.
  const json::Value tree = state.to_json_value();
  EXPECT_EQ(tree, *json::parse(text));
  // Index 2 is the cache whose breached value is unset. The tree must hold an explicit null for
  // it, just as the text does.
  EXPECT_TRUE(tree["breach_results"][2]["breached"].is_null());
  // Index 1 has a count of 0, a value that would be easy to mistake for unset. It must be present
  // and stored as an unsigned number.
  EXPECT_TRUE(tree["breach_results"][1]["breach_count"].is_number_unsigned());
  // Hands over a copy, since the reader takes a tree of its own and this one is const. No text is
  // involved, so it also shows that the tree alone carries the complete state.
  auto from_tree = PasswordHealthState::from_json_value(json::Value(tree));
  ASSERT_TRUE(from_tree) << from_tree.error();
  EXPECT_TRUE(*from_tree == state);

  // Writing leaves the state alone and gives the same text each time.
  EXPECT_EQ(compact(state), text);
  // Compares with a freshly built sample, because state cannot serve as evidence of its own
  // unchanged contents.
  EXPECT_TRUE(state == sample_state());
}

// Callers can embed these values in a larger text only if the reader ends exactly behind the
// value. No finish() is called here, so the leftover text is no error.
TEST(HealthState, PositionedReadersStopRightAfterTheirValue) {
  const std::string input = R"([{"reason": "x"}] , 7)";
  for (Form form : {Form::kText, Form::kBytes}) {
    json::Reader reader(input);
    auto rules = form == Form::kText ? HealthIgnoreRule::list_from_json_text(reader)
                                     : HealthIgnoreRule::list_from_json_bytes(reader);
    ASSERT_TRUE(rules) << rules.error();
    // The closing bracket is at index 16, so the offset must be 17. The blank and the comma behind
    // it stay unread for whoever continues with the same reader.
    EXPECT_EQ(reader.offset(), input.find(']') + 1);
  }
  // The same rule for a single object with nested lists and objects in it: the reader must stop at
  // the outermost closing brace, which is the last character of the default text.
  const std::string state_then_more = std::string(kDefaultState) + ",1";
  json::Reader reader(state_then_more);
  auto state = PasswordHealthState::from_json_text(reader);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(reader.offset(), kDefaultState.size());
}

// Normalising is a separate step that the caller takes after a read. Each row reads a small
// document, normalises it and names the one piece of the default that may then differ.
TEST(HealthState, NormalizeRestoresTheRanges) {
  struct Case {
    const char* input;
    const char* from;  // piece of the golden default
    const char* to;    // what normalising leaves there
  };
  // Stale days are held to 30 through 3650, so 7 becomes 30 and 5000 becomes 3650, and reminder
  // days to 1 through 3650. An empty scoring version gets the default, but a single blank counts
  // as a value and stays. An unrecognised provider falls back to quillmar_proxy, and HIBP_API_KEY
  // in capitals is unrecognised. Full email authorisation survives only while the stealer log is
  // enabled. The last row replaces the whole stealer_log object, because "enabled":false alone
  // would match account_breach first.
  const Case cases[] = {
      {R"({"stale_password_days": 7})", R"("stale_password_days":365)",
       R"("stale_password_days":30)"},
      {R"({"stale_password_days": 0})", R"("stale_password_days":365)",
       R"("stale_password_days":30)"},
      {R"({"stale_password_days": 30})", R"("stale_password_days":365)",
       R"("stale_password_days":30)"},
      {R"({"stale_password_days": 3650})", R"("stale_password_days":365)",
       R"("stale_password_days":3650)"},
      {R"({"stale_password_days": 5000})", R"("stale_password_days":365)",
       R"("stale_password_days":3650)"},
      {R"({"scoring_version": ""})", R"("scoring_version":"quillmar-health-v1")",
       R"("scoring_version":"quillmar-health-v1")"},
      {R"({"scoring_version": " "})", R"("scoring_version":"quillmar-health-v1")",
       R"("scoring_version":" ")"},
      {R"({"account_breach": {"remind_every_days": 0}})", R"("remind_every_days":30)",
       R"("remind_every_days":1)"},
      {R"({"account_breach": {"remind_every_days": 5000}})", R"("remind_every_days":30)",
       R"("remind_every_days":3650)"},
      {R"({"account_breach": {"provider": "other"}})", R"("provider":"quillmar_proxy")",
       R"("provider":"quillmar_proxy")"},
      {R"({"account_breach": {"provider": "HIBP_API_KEY"}})", R"("provider":"quillmar_proxy")",
       R"("provider":"quillmar_proxy")"},
      {R"({"account_breach": {"provider": "hibp_api_key"}})", R"("provider":"quillmar_proxy")",
       R"("provider":"hibp_api_key")"},
      {R"({"stealer_log": {"full_email_authorized": true}})", R"("full_email_authorized":false)",
       R"("full_email_authorized":false)"},
      {R"({"stealer_log": {"enabled": true, "full_email_authorized": true}})",
       R"("stealer_log":{"enabled":false,"provider":"","verified_domain":"","explicit_consent":false,"subscription_confirmed":false,"full_email_authorized":false})",
       R"("stealer_log":{"enabled":true,"provider":"","verified_domain":"","explicit_consent":false,"subscription_confirmed":false,"full_email_authorized":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto state = read_as<PasswordHealthState>(Form::kText, c.input);
    ASSERT_TRUE(state) << state.error();
    state->normalize();
    // Compares the complete text, so a row also fails if normalising touches any field besides the
    // one it names.
    EXPECT_EQ(compact(*state), default_with(c.from, c.to));
  }
  // The defaults already lie within the ranges, so normalising a new state must change nothing.
  PasswordHealthState fresh;
  fresh.normalize();
  EXPECT_EQ(compact(fresh), kDefaultState);
}

TEST(HealthState, ApiKeyIsKeptAsStoredInEveryForm) {
  // The document is encrypted as a whole, so the key stays in it; a stored
  // flag without a key is kept as read.
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto s = read_as<AccountBreachSettings>(
        form, R"({"hibp_api_key": "  k\u00e9y  ", "hibp_api_key_configured": false})");
    ASSERT_TRUE(s) << s.error();
    // The escape in the input is decoded to its two UTF-8 bytes, and the blanks at both ends stay,
    // so the key is not trimmed on reading.
    EXPECT_EQ(s->hibp_api_key.view(), "  k\xc3\xa9y  ");
    // The flag stays false although a key is present: reading does not derive it from the key.
    EXPECT_FALSE(s->hibp_api_key_configured);
    // The accented letter is written as raw UTF-8, not as an escape again. The expected text is
    // joined from three literals because a raw string cannot contain \x escapes.
    EXPECT_NE(compact(*s).find(R"("hibp_api_key":"  k)"
                               "\xc3\xa9"
                               R"(y  ")"),
              std::string::npos);
    // The tree must carry the same full key as the text, with no shortening or masking in either.
    EXPECT_EQ(s->to_json_value()["hibp_api_key"], "  k\xc3\xa9y  ");
  }
}

}  // namespace
}  // namespace quillmar
