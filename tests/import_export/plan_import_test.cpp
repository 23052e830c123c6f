// plan_import: the request checks in order, the counts, `ready` and
// `warning_count`, the duplicates' actions and the answer's form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import_export/plan.h"

namespace quillmar {
namespace {

// One category, one template and one project, so each kind of target id has exactly one valid
// value, and no records. A test that needs duplicates adds its own records to the result.
VaultData plan_vault() {
  VaultData vault;
  Category category;
  category.id = "cat";
  category.default_template_id = "tpl";
  vault.categories.push_back(category);
  Template tpl;
  tpl.id = "tpl";
  tpl.type = "free_text";
  vault.templates.push_back(tpl);
  Project project;
  project.id = "proj";
  vault.projects.push_back(project);
  return vault;
}

// Leaves source_id empty, to be filled in by plan_session(). The url and the one-time code are
// also left empty; tests that match by site set them on the returned row.
NormalizedImportRecord plan_row(std::string title, std::string username, std::string password) {
  NormalizedImportRecord r;
  r.source_label = "Chrome CSV";
  r.title = std::move(title);
  r.username = std::move(username);
  r.password = std::move(password);
  return r;
}

// The session id matches the one in plan_request(), so a plan is refused for its session only
// where a test changes one of them.
ImportSession plan_session(std::vector<NormalizedImportRecord> records,
                           std::vector<ImportIssue> issues = {}) {
  ImportSession session;
  session.session_id = "sess";
  session.file_hash = std::string(64, 'a');
  session.source = ImportSourceFormat::chrome_csv;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Rows without an id get "row:1", "row:2" and so on, counted from 1 like the row numbers of
    // the issues. This has to happen before the records are moved into the session.
    if (records[i].source_id.empty()) records[i].source_id = "row:" + std::to_string(i + 1);
  }
  session.records = std::move(records);
  session.issues = std::move(issues);
  return session;
}

// Builds a vault record whose user name and password sit in the field map under these keys, which
// is where the planner's comparison with a row's members finds them. Tests add "url" and "totp" to
// the same map.
Record plan_stored(std::string id, std::string title, std::string username, std::string password) {
  Record r;
  r.id = std::move(id);
  r.category_id = "cat";
  r.template_id = "tpl";
  r.title = std::move(title);
  r.fields["username"] = std::move(username);
  r.fields["password"] = std::move(password);
  return r;
}

// Empty target ids mean that no target was asked for, which is accepted. The duplicate action
// keeps its type's default; the test with several rows for one login relies on that default acting
// like skip.
ImportPlanRequest plan_request() {
  ImportPlanRequest request;
  request.session_id = "sess";
  return request;
}

TEST(PlanImport, ChecksInOrder) {
  const ImportSession session = plan_session({plan_row("A", "", "")});
  struct Case {
    std::string name;
    std::string session_id, category, tpl, project;
    bool drop_projects = false;
    std::string error;  // empty: planned
  };
  // Several ids are wrong at the same time so that the error shows which check comes first. With
  // "old", x, x, x it is the session; with the session right it is the category, then the
  // template, then the project. The trailing space in "sess " is not trimmed away.
  const std::vector<Case> cases = {
      {"all empty targets", "sess", "", "", "", false, ""},
      {"known targets", "sess", "cat", "tpl", "proj", false, ""},
      {"another session before bad targets", "old", "x", "x", "x", false,
       "import_session_mismatch"},
      {"session id compared as bytes", "sess ", "", "", "", false, "import_session_mismatch"},
      {"category before template", "sess", "x", "x", "x", false, "import_category_invalid"},
      {"template before project", "sess", "cat", "x", "x", false, "import_template_invalid"},
      {"project", "sess", "cat", "tpl", "x", false, "import_project_invalid"},
      {"no projects at all", "sess", "", "", "proj", true, "import_project_invalid"},
      {"no projects, none asked", "sess", "", "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData vault = plan_vault();
    // Without any project in the vault a named project is still refused, and an empty project id
    // is still accepted.
    if (c.drop_projects) vault.projects.clear();
    ImportPlanRequest request = plan_request();
    request.session_id = c.session_id;
    request.target_category_id = c.category;
    request.target_template_id = c.tpl;
    request.target_project_id = c.project;
    auto plan = plan_import(session, vault, request);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << plan.error();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
    }
  }
}

TEST(PlanImport, CountsWithAnInvalidRecord) {
  // Row 3 is invalid; the issues naming no record or none in range count as
  // warnings only.
  const ImportSession session =
      plan_session({plan_row("A", "", ""), plan_row("B", "", ""), plan_row("", "", ""),
                    plan_row("D", "", ""), plan_row("E", "", "")},
                   {{"missing_title", "m", 3, true},
                    {"x", "m", 0, true},
                    {"y", "m", 9, true},
                    {"z", "m", 2, false}});
  auto plan = plan_import(session, plan_vault(), plan_request());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->session_id, "sess");
  EXPECT_EQ(plan->source_label, "Chrome CSV");
  // 5 rows less 1 invalid one leave 4 candidates. The vault has no records to match, so all 4 are
  // to be created.
  EXPECT_EQ(plan->original_count, 5u);
  EXPECT_EQ(plan->candidate_count, 4u);
  EXPECT_EQ(plan->invalid_count, 1u);
  EXPECT_EQ(plan->duplicate_count, 0u);
  EXPECT_EQ(plan->create_count, 4u);
  EXPECT_EQ(plan->skip_count + plan->merge_count + plan->overwrite_count + plan->keep_both_count,
            0u);
  EXPECT_TRUE(plan->duplicates.empty());
  // An invalid row is left out and does not hold up the plan.
  EXPECT_TRUE(plan->ready);
  // All 4 issues count here, with or without the mark and whether or not their row exists.
  EXPECT_EQ(plan->warning_count, 4u);
}

TEST(PlanImport, ActionsReadyAndWarnings) {
  VaultData vault = plan_vault();
  // Each record shares its title and user name with one row. Only "A" differs in its password,
  // "old" in the vault against "new" in the file, so index 0 is the one conflict in the cases
  // below.
  vault.records = {plan_stored("r-a", "A", "ann", "old"), plan_stored("r-b", "B", "bob", "pw"),
                   plan_stored("r-c", "C", "cy", "pw")};
  // 0: A, password conflict; 1: B, no conflict; 2: new; 3: C but invalid.
  const std::vector<ImportIssue> issues = {
      {"w1", "m", 1, false}, {"w2", "m", 2, false}, {"w3", "m", 0, false}};
  // None of these issues carries the mark, so all four rows are candidates here: three duplicates
  // and one new record.
  const ImportSession session =
      plan_session({plan_row("A", "ann", "new"), plan_row("B", "bob", "pw"),
                    plan_row("N", "nina", "pw"), plan_row("C", "cy", "pw")},
                   issues);
  // The same rows, but with a marked issue on row 4. Issue rows count from 1 and import indexes
  // from 0, so this takes out index 3, the row for "C".
  ImportSession with_invalid =
      plan_session({plan_row("A", "ann", "new"), plan_row("B", "bob", "pw"),
                    plan_row("N", "nina", "pw"), plan_row("C", "cy", "pw")},
                   {{"w1", "m", 1, false}, {"w2", "m", 2, false}, {"bad", "m", 4, true}});

  struct Case {
    std::string name;
    DuplicateAction default_action;
    std::vector<DuplicateDecision> decisions;
    bool ready;
    std::size_t warnings;
    std::size_t skip, merge, overwrite, keep_both;
    // Kept last with a default, so that cases with nothing undecided can leave it out. In each
    // case the four action counts and this one add up to the 3 duplicates.
    std::size_t undecided = 0;
  };
  // The three issues give 3 warnings, and an unresolved conflict adds a fourth. Under merge the
  // conflicting row is counted among the 3 merges and still keeps the plan from being ready. Under
  // a default of skip it leaves the skip count, 2 in place of 3, and is counted as undecided.
  // Indexes 2 and 7 name a new record and no record at all, and decisions for them are ignored
  // without an error.
  const std::vector<Case> cases = {
      {"merge with a conflict", DuplicateAction::merge, {}, false, 4, 0, 3, 0, 0},
      {"the conflicting one kept both",
       DuplicateAction::merge,
       {{0, DuplicateAction::keep_both}},
       true,
       3,
       0,
       2,
       0,
       1},
      {"conflict overwritten", DuplicateAction::overwrite, {}, true, 3, 0, 0, 3, 0},
      // The same login with another password waits for the user's choice,
      // counted as such and not as skipped.
      {"conflict not skipped by default", DuplicateAction::skip, {}, false, 4, 2, 0, 0, 0, 1},
      {"conflict skipped when chosen",
       DuplicateAction::skip,
       {{0, DuplicateAction::skip}},
       true,
       3,
       3,
       0,
       0,
       0},
      {"first decision for an index wins",
       DuplicateAction::merge,
       {{0, DuplicateAction::skip}, {0, DuplicateAction::overwrite}},
       true,
       3,
       1,
       2,
       0,
       0},
      {"decision for a new record changes nothing",
       DuplicateAction::skip,
       {{0, DuplicateAction::skip}, {2, DuplicateAction::merge}, {7, DuplicateAction::merge}},
       true,
       3,
       3,
       0,
       0,
       0},
      {"merge of a record without a conflict",
       DuplicateAction::skip,
       {{0, DuplicateAction::skip}, {1, DuplicateAction::merge}},
       true,
       3,
       2,
       1,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportPlanRequest request = plan_request();
    request.default_duplicate_action = c.default_action;
    request.duplicate_decisions = c.decisions;
    auto plan = plan_import(session, vault, request);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->ready, c.ready);
    EXPECT_EQ(plan->warning_count, c.warnings);
    EXPECT_EQ(plan->create_count, 1u);
    EXPECT_EQ(plan->duplicate_count, 3u);
    EXPECT_EQ(plan->candidate_count, 4u);
    EXPECT_EQ(plan->skip_count, c.skip);
    EXPECT_EQ(plan->merge_count, c.merge);
    EXPECT_EQ(plan->overwrite_count, c.overwrite);
    EXPECT_EQ(plan->keep_both_count, c.keep_both);
    EXPECT_EQ(plan->undecided_count, c.undecided);
    ASSERT_EQ(plan->duplicates.size(), 3u);
    EXPECT_EQ(plan->duplicates[0].import_index, 0u);
    EXPECT_EQ(plan->duplicates[0].existing_record_id, "r-a");
    EXPECT_TRUE(plan->duplicates[0].password_conflict);
    EXPECT_EQ(plan->duplicates[1].import_index, 1u);
    EXPECT_EQ(plan->duplicates[2].import_index, 3u);
    // The suggestion stays at skip whatever the request's default or decisions were, so it must
    // not be read as the action that the plan will take.
    for (const auto& d : plan->duplicates) EXPECT_EQ(d.suggested_action, DuplicateAction::skip);
  }

  // An invalid record is neither new nor a duplicate.
  ImportPlanRequest request = plan_request();
  // Deciding index 0 settles its conflict, so the 3 warnings expected below are the three issues
  // alone. Of the 4 rows 1 is invalid, which leaves 3 candidates: 2 duplicates and 1 new record.
  request.duplicate_decisions = {{0, DuplicateAction::skip}};
  auto plan = plan_import(with_invalid, vault, request);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->invalid_count, 1u);
  EXPECT_EQ(plan->candidate_count, 3u);
  EXPECT_EQ(plan->duplicate_count, 2u);
  EXPECT_EQ(plan->create_count, 1u);
  EXPECT_EQ(plan->warning_count, 3u);
}

// A row that is the same login as a vault record (same user name at the same
// site) but holds another secret is never skipped by the default action: the
// plan is not ready until the user decides that row (keep both, overwrite or
// skip). A weaker likeness, the same secret, or an explicit default other than
// skip decides it as before.
TEST(PlanImport, ASameLoginWithAnotherSecretWaitsForTheUsersChoice) {
  Record stored = plan_stored("r-mail", "Mail", "alice", "old-secret");
  stored.fields["url"] = "https://mail.example.com/login";
  stored.fields["totp"] = "OLDTOTP";
  // The title differs from the stored "Mail", so the match has to come from the user name and the
  // url rather than from the title.
  NormalizedImportRecord same = plan_row("Mail (new)", "alice", "old-secret");
  same.url = "https://mail.example.com/login";
  struct Case {
    std::string name;
    std::string password, totp, url;
    DuplicateAction default_action;
    std::vector<DuplicateDecision> decisions;
    bool ready;
    std::size_t skip, overwrite, keep_both;
    std::size_t undecided = 0;  // waiting for the user's choice: not counted as skipped
  };
  const std::string site = same.url;
  const std::string other_site = "https://shop.example.net/";
  // A value that the file leaves empty is not another secret: the stored one-time code meets an
  // empty one in all cases but the second, and a row without a password is simply skipped. The
  // last case is still listed as a duplicate, but a match on the user name alone counts as
  // keep-both even though the default is skip.
  const std::vector<Case> cases = {
      {"another password, default skip",
       "new-secret",
       "",
       site,
       DuplicateAction::skip,
       {},
       false,
       0,
       0,
       0,
       1},
      {"another one-time code, default skip",
       "old-secret",
       "NEWTOTP",
       site,
       DuplicateAction::skip,
       {},
       false,
       0,
       0,
       0,
       1},
      {"another password, overwrite chosen",
       "new-secret",
       "",
       site,
       DuplicateAction::skip,
       {{0, DuplicateAction::overwrite}},
       true,
       0,
       1,
       0},
      {"another password, keep both chosen",
       "new-secret",
       "",
       site,
       DuplicateAction::skip,
       {{0, DuplicateAction::keep_both}},
       true,
       0,
       0,
       1},
      {"another password, skip chosen",
       "new-secret",
       "",
       site,
       DuplicateAction::skip,
       {{0, DuplicateAction::skip}},
       true,
       1,
       0,
       0},
      {"another password, default overwrite",
       "new-secret",
       "",
       site,
       DuplicateAction::overwrite,
       {},
       true,
       0,
       1,
       0},
      {"another password, default keep both",
       "new-secret",
       "",
       site,
       DuplicateAction::keep_both,
       {},
       true,
       0,
       0,
       1},
      {"the same password, default skip",
       "old-secret",
       "",
       site,
       DuplicateAction::skip,
       {},
       true,
       1,
       0,
       0},
      {"no password in the file, default skip",
       "",
       "",
       site,
       DuplicateAction::skip,
       {},
       true,
       1,
       0,
       0},
      // The same user name at another site: kept as new unless chosen, as before.
      {"another site", "new-secret", "", other_site, DuplicateAction::skip, {}, true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vault and the row are built anew for each case, so only the three values set below
    // differ from the shared row.
    VaultData vault = plan_vault();
    vault.records = {stored};
    NormalizedImportRecord row = same;
    row.password = c.password;
    row.totp = c.totp;
    row.url = c.url;
    const ImportSession session = plan_session({row});
    ImportPlanRequest request = plan_request();
    request.default_duplicate_action = c.default_action;
    request.duplicate_decisions = c.decisions;
    auto plan = plan_import(session, vault, request);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->duplicates.size(), 1u);
    EXPECT_EQ(plan->ready, c.ready);
    // The session has no issues, so the only possible warning is the one for the conflict that
    // waits for a decision.
    EXPECT_EQ(plan->warning_count, c.ready ? 0u : 1u);
    EXPECT_EQ(plan->skip_count, c.skip);
    EXPECT_EQ(plan->overwrite_count, c.overwrite);
    EXPECT_EQ(plan->keep_both_count, c.keep_both);
    EXPECT_EQ(plan->merge_count, 0u);
    EXPECT_EQ(plan->undecided_count, c.undecided);
    // A duplicate is counted in exactly one place. An undecided row that was also counted as
    // skipped would make the sum 2 where there is 1 duplicate.
    EXPECT_EQ(plan->skip_count + plan->overwrite_count + plan->keep_both_count + plan->merge_count +
                  plan->undecided_count,
              plan->duplicate_count);
  }
}

// One login in the vault and four rows of it in the file: three with other
// passwords wait for a choice, one with the same password is skipped; the
// rows after the first are marked as repeating it within the file.
TEST(PlanImport, RowsOfOneFileThatMatchTheSameRecordAreCountedAndMarked) {
  VaultData vault = plan_vault();
  Record stored = plan_stored("r-mail", "Mail", "alice", "old-secret");
  stored.fields["url"] = "https://mail.example.com/login";
  vault.records = {stored};
  std::vector<NormalizedImportRecord> rows;
  // The third password equals the stored one, so that row is the single skip; the other three
  // differ from it and wait. Whether the rows differ from one another plays no part in this.
  for (const char* password : {"new-1", "new-2", "old-secret", "new-3"}) {
    NormalizedImportRecord row = plan_row("Mail", "alice", password);
    row.url = "https://mail.example.com/login";
    rows.push_back(row);
  }
  // Matches nothing in the vault and no other row, and gives the one record to be created.
  rows.push_back(plan_row("Other", "bob", "b"));
  const ImportSession session = plan_session(rows);
  auto plan = plan_import(session, vault, plan_request());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->duplicate_count, 4u);
  EXPECT_EQ(plan->create_count, 1u);
  EXPECT_EQ(plan->skip_count, 1u);
  EXPECT_EQ(plan->undecided_count, 3u);
  EXPECT_FALSE(plan->ready);
  ASSERT_EQ(plan->duplicates.size(), 4u);
  EXPECT_EQ(plan->duplicates[0].repeats_import_index, std::nullopt);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->duplicates[i].existing_record_id, "r-mail");
    // The later rows all point to index 0, the first row that matched the record, and not to the
    // row just before them: index 3 gives 0, not 2.
    EXPECT_EQ(plan->duplicates[i].repeats_import_index, std::optional<std::size_t>(0));
  }

  // Decided, the rows leave the undecided count for their actions.
  ImportPlanRequest request = plan_request();
  // Each of the four rows gets a decision, so the counts below follow from the list alone: 1
  // overwrite, 1 keep-both and 2 skips, and nothing is left undecided.
  request.duplicate_decisions = {{0, DuplicateAction::overwrite},
                                 {1, DuplicateAction::keep_both},
                                 {2, DuplicateAction::skip},
                                 {3, DuplicateAction::skip}};
  auto decided = plan_import(session, vault, request);
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_TRUE(decided->ready);
  EXPECT_EQ(decided->undecided_count, 0u);
  EXPECT_EQ(decided->overwrite_count, 1u);
  EXPECT_EQ(decided->keep_both_count, 1u);
  EXPECT_EQ(decided->skip_count, 2u);
}

TEST(PlanImport, AnswerForm) {
  VaultData vault = plan_vault();
  vault.records = {plan_stored("r-a", "A", "ann", "old")};
  // The first row matches the stored record with another password, and the second is new. The one
  // issue names no row and only adds to the warnings.
  const ImportSession session =
      plan_session({plan_row("A", "ann", "new"), plan_row("N", "", "")}, {{"w", "m", 0, false}});
  ImportPlanRequest request = plan_request();
  // Merge does not settle the password conflict, so the answer shows 1 merge and is still not
  // ready. The 2 warnings are the issue and that conflict.
  request.default_duplicate_action = DuplicateAction::merge;
  auto plan = plan_import(session, vault, request);
  ASSERT_TRUE(plan);
  std::string out;
  write_import_plan(out, *plan);
  // Compares the whole text, so the names, the order of the members and the spelling of the enum
  // values are all fixed. An index that is not set is written as null and not left out, and the
  // suggestion reads "skip" although the request's default is merge.
  EXPECT_EQ(out, R"({"session_id":"sess","source_label":"Chrome CSV","original_count":2,)"
                 R"("candidate_count":2,"invalid_count":0,"duplicate_count":1,"create_count":1,)"
                 R"("skip_count":0,"merge_count":1,"overwrite_count":0,"keep_both_count":0,)"
                 R"("undecided_count":0,"warning_count":2,"duplicates":[{"import_index":0,)"
                 R"("existing_record_id":"r-a","kind":"title_username","imported_title":"A",)"
                 R"("existing_title":"A","password_conflict":true,"totp_conflict":false,)"
                 R"("custom_field_conflict":false,"suggested_action":"skip",)"
                 R"("existing_import_index":null,"repeats_import_index":null}],"ready":false})");
  // The same request again, the same answer.
  auto again = plan_import(session, vault, request);
  ASSERT_TRUE(again);
  std::string second;
  write_import_plan(second, *again);
  // Anything in the answer that depended on the time, on chance or on the earlier call would make
  // the two texts differ.
  EXPECT_EQ(second, out);
}

}  // namespace
}  // namespace quillmar
