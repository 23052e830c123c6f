// The breach checks' merges into the health state, and the request readers'
// messages when the request comes as text.
#include "password_health/breach_scan.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "health_support.h"

namespace quillmar::testing {
namespace {

// Builds a stored or a fresh result. The third argument is the stamp of the secret that was
// checked, which the merge compares with the record's current stamp. Stored results below are
// given "breached" so that a survivor can be told from a fresh "not_found".
BreachCheckCache result_of(std::string record, std::string field, std::string updated,
                           std::string status = "not_found") {
  BreachCheckCache r;
  r.record_id = std::move(record);
  r.field_key = std::move(field);
  r.password_updated_at = std::move(updated);
  r.status = std::move(status);
  r.checked_at = "2025-03-04T05:06:07Z";
  return r;
}

TEST(BreachMerge, OnlyResultsForTheCurrentSecretsAreStored) {
  VaultData data = health_document();
  data.records = {login("r1"), login("r2"), login("r3"), login("r4")};
  // Sets up the ways a result can relate to the document: r1 has a matching stamp, r2 has none, r3
  // loses its password field, and r4 has a stamp later than the one its result carries.
  data.records[0].field_security_metadata["password"].secret_updated_at = "2025-01-01T00:00:00Z";
  data.records[2].fields.erase("password");
  data.records[3].field_security_metadata["password"].secret_updated_at = "2025-03-01T00:00:00Z";
  // The list starts with two results for r1/password and one for r9, a record the document does
  // not hold. r9 must survive, as the merge drops stored entries only when a fresh result replaces
  // them.
  data.password_health.breach_results = {result_of("r1", "password", "old", "breached"),
                                         result_of("r9", "password", ""),
                                         result_of("r1", "password", "older", "breached")};

  BreachScanOutcome outcome;
  outcome.checked_at = "2025-03-04T05:06:07Z";
  // A next offset means that more pages follow, so this merge must store results without setting
  // the time of the last scan.
  outcome.next_offset = 4;
  outcome.results = {
      result_of("r1", "password", "2025-01-01T00:00:00Z"),  // current: replaces both
      result_of("r2", "password", ""),                      // no stamp on either side: current
      result_of("r3", "password", ""),                      // the field is gone
      result_of("r4", "password", "2025-01-01T00:00:00Z"),  // changed since the snapshot
      result_of("gone", "password", ""),                    // the record is gone
      result_of("r2", "url", ""),                           // any field with a value counts
  };
  merge_password_breach_results(data, outcome);
  std::vector<std::string> stored;
  for (const auto& r : data.password_health.breach_results) {
    stored.push_back(r.record_id + "/" + r.field_key + "=" + r.status);
  }
  // Both old r1 entries go and the untouched r9 moves to the front. The accepted results are then
  // appended in the order of the outcome: r1, r2/password, r2/url.
  EXPECT_EQ(stored, (std::vector<std::string>{"r9/password=not_found", "r1/password=not_found",
                                              "r2/password=not_found", "r2/url=not_found"}));
  EXPECT_EQ(data.password_health.last_breach_scan_at, "") << "not the last page";
  // Without a next offset this is the last page. It sets the scan time even though it brings no
  // results.
  outcome.next_offset.reset();
  outcome.results.clear();
  merge_password_breach_results(data, outcome);
  EXPECT_EQ(data.password_health.last_breach_scan_at, "2025-03-04T05:06:07Z");
}

TEST(BreachMerge, AccountResultsAndOneDescriptionPerName) {
  VaultData data = health_document();
  // A reference into data, so the expectations after the merge see the changed lists and not an
  // earlier copy.
  auto& health = data.password_health;
  AccountBreachCheckCache old_result;
  old_result.record_id = "r1";
  old_result.field_key = "username";
  old_result.status = "not_found";
  AccountBreachCheckCache other = old_result;
  other.record_id = "r2";
  // The r1 result is stored twice around r2's, and Alpha twice around Beta, so a merge that
  // removed only the first match would leave a stale entry behind.
  health.account_breach_results = {old_result, other, old_result};
  BreachEventMetadata alpha;
  alpha.name = "Alpha";
  alpha.title = "old";
  BreachEventMetadata beta;
  beta.name = "Beta";
  health.breach_event_metadata = {alpha, beta, alpha};

  AccountBreachScanOutcome outcome;
  outcome.checked_at = "2025-03-04T05:06:07Z";
  AccountBreachCheckCache fresh = old_result;
  fresh.status = "breached";
  outcome.results = {fresh};
  // The stored list already holds its own copies titled "old", so only the incoming descriptions
  // get the new title. The copy for the lower-case name is taken after this line and therefore
  // carries "new" too.
  alpha.title = "new";
  BreachEventMetadata lower = alpha;
  lower.name = "alpha";
  outcome.breach_descriptions = {alpha, lower};
  merge_account_breach_results(data, outcome);

  // Three stored results become two: both r1 entries are removed, r2 moves to index 0, and the
  // fresh r1 result is appended.
  ASSERT_EQ(health.account_breach_results.size(), 2u);
  EXPECT_EQ(health.account_breach_results[0].record_id, "r2");
  EXPECT_EQ(health.account_breach_results[1].status, "breached");
  std::vector<std::string> names;
  for (const auto& d : health.breach_event_metadata) names.push_back(d.name + ":" + d.title);
  // Beta stays and the new entries follow it. "Alpha" and "alpha" are both kept, because names are
  // compared case-sensitively.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta:", "Alpha:new", "alpha:new"}));
  EXPECT_EQ(health.last_account_breach_scan_at, "2025-03-04T05:06:07Z");
}

TEST(BreachRequests, ReadFromText) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message; empty: read
  };
  // A request can be an object or an array of values by position. In an object, unknown keys are
  // skipped, but a repeated key or a missing offset is an error. The array takes five values plus
  // an optional sixth, a time; a seventh is refused even when the sixth is empty.
  const Case cases[] = {
      {R"({"offset":1,"limit":2,"extra":[1]})", ""},
      {R"({"offset":1,"limit":2,"offset":3})", "duplicate field `offset`"},
      {R"({"limit":2})", "missing field `offset`"},
      {R"([1,2,"expired","r",3])", ""},
      {R"([1,2,"expired","r",3,"2025-03-04T05:06:07Z"])", ""},
      {R"([1,2,"expired","r",3,"",4])", "trailing characters"},
      {R"({"offset":1,"limit":2,"staleDays":-1})", "expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader reader(c.text);
    auto read = BreachScanRequest::from_json_text(reader);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      // ASSERT leaves the test at once, so error() is not asked of a read that succeeded.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // Five different values, so that two swapped positions would show. The order is offset, limit,
  // scope, record id, stale days.
  json::Reader reader(R"([4,5,"selected","r1",9])");
  auto read = BreachScanRequest::from_json_text(reader);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 4u);
  EXPECT_EQ(read->limit, 5u);
  EXPECT_EQ(read->scope, "selected");
  EXPECT_EQ(read->record_id, "r1");
  EXPECT_EQ(read->stale_days, 9u);
  // Only offset and limit are given, which leaves scope and stale days at their defaults. Reading
  // accepts a limit of 0 as it stands.
  json::Reader defaults(R"({"offset":0,"limit":0})");
  auto plain = BreachScanRequest::from_json_text(defaults);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scope, "all");
  EXPECT_EQ(plain->stale_days, 30u);
}

TEST(BreachProgress, PayloadKeysSorted) {
  // The text is compared exactly, so the payload must have no spaces and must keep its keys in
  // alphabetical order, unlike the order of the arguments.
  EXPECT_EQ(breach_progress_payload("breach", 1, 3),
            R"({"completed":1,"kind":"breach","total":3})");
  EXPECT_EQ(breach_progress_payload("account_breach", 200, 200),
            R"({"completed":200,"kind":"account_breach","total":200})");
}

}  // namespace
}  // namespace quillmar::testing
