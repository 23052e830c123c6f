// A large import's rows are read ahead on threads, a block at a time, and
// their records built and applied in order: the outcome (records, plan,
// error) is that of the one-at-a-time application, over rows that duplicate
// vault records and each other near and far, merge, skip, fail, and carry
// Chinese text, custom fields and other templates.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "import_export/apply.h"
#include "import_export/packed_rows.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

constexpr std::size_t kVaultRecords = 40;
constexpr std::size_t kRows = 1500;

constexpr RowBuilding kOneAtATime{std::numeric_limits<std::size_t>::max(), 2048};
// Blocks of a few rows, of dozens, of the whole file: every row meets the rows
// before it in its own block and in earlier ones.
constexpr RowBuilding kReadAhead[] = {{1, 5}, {1, 64}, {1, 2048}};

// Equal, or where the two texts part, with a little of each around it.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at > 80 ? at - 80 : 0;
  return ::testing::AssertionFailure()
         << "texts part at byte " << at << ":\n  got  " << got.substr(from, 200) << "\n  want "
         << want.substr(from, 200);
}

std::string site(std::size_t k) { return "https://site" + std::to_string(k) + ".example/"; }

class ApplyRowsReadAhead : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    data().records.clear();
    for (std::size_t k = 0; k < kVaultRecords; ++k) {
      Record r;
      r.id = "existing-" + std::to_string(k);
      r.title = "Site " + std::to_string(k);
      r.fields = {{"title", r.title},
                  {"username", "user" + std::to_string(k)},
                  {"password", k % 4 == 0 ? "" : "pw" + std::to_string(k)},
                  {"url", site(k)}};
      // Some come from an earlier import of this file's rows.
      if (k % 5 == 0) {
        r.fields["import_source_id"] = "row:" + std::to_string(k + 1);
        r.fields["import_source"] = "Chrome CSV";
      }
      r.template_id = template_of_type("website").id;
      r.category_id = data().categories.front().id;
      r.created_at = "2020-01-01T00:00:00Z";
      r.updated_at = r.created_at;
      data().records.push_back(std::move(r));
    }
    session_.session_id = "session-1";
    session_.file_hash = std::string(64, 'c');
    session_.source = ImportSourceFormat::chrome_csv;
    for (std::size_t i = 0; i < kRows; ++i) session_.records.push_back(row(i));
    // Rows the preview found unusable are passed over.
    for (std::size_t i = 5; i < kRows; i += 97) {
      session_.issues.push_back({"missing_title", "记录缺少标题", i + 1, true});
    }
    session_.issues.push_back({"odd_value", "字段值可能有误", 12, false});
  }

  // Row i: one of a dozen kinds of row, in turn.
  NormalizedImportRecord row(std::size_t i) const {
    const std::string n = std::to_string(i);
    const std::size_t k = (i / 12) % kVaultRecords;
    const std::string vault_k = std::to_string(k);
    NormalizedImportRecord r;
    r.source_label = "Chrome CSV";
    r.source_id = "row:" + std::to_string(i + 1);
    r.title = "Login " + n;
    r.username = "me" + n;
    r.password = "secret" + n;
    r.url = "https://login" + n + ".example/";
    switch (i % 12) {
      case 0:  // a vault record as it is
        r.title = "Site " + vault_k;
        r.username = "user" + vault_k;
        r.password = k % 4 == 0 ? "" : "pw" + vault_k;
        r.url = site(k);
        break;
      case 1:  // the same login with another password
        r.username = "user" + vault_k;
        r.url = site(k);
        break;
      case 2:  // the row before, again
        return with_id(row(i - 1), i);
      case 3:  // a row far before, with another password
        if (i >= 700) {
          NormalizedImportRecord earlier = with_id(row(i - 700), i);
          earlier.password = "changed" + n;
          return earlier;
        }
        break;
      case 4:
        r.title = "网站 " + n + " 测试";
        r.username = "用户" + n;
        r.url = "https://例子" + n + ".cn/登录";
        r.notes = "备注：第" + n + "行";
        r.tags = {"工作", "t" + std::to_string(i % 5)};
        r.folder = "文件夹/子";
        r.favorite = i % 8 == 4;
        break;
      case 5:
        r.remaining_fields = {{"pin", "12" + n}, {"工号", "7" + n}, {"Security Answer", "猫"}};
        r.secret_fields = {"pin"};
        r.raw_fields = {{"extra", "额外 " + n}, {"name", r.title}};
        break;
      case 6:
        r.source_type = "card";
        r.title = "卡 " + n;
        break;
      case 7:
        r.source_type = "ssh_key";
        r.title = "服务器密钥 " + n;
        break;
      case 8:  // an earlier row's id and login, other values
        if (i >= 8) {
          NormalizedImportRecord earlier = row(i - 8);
          earlier.title = "Again " + n;
          earlier.password = "again" + n;
          return earlier;
        }
        break;
      case 9:
        r.source_type = "note";
        r.title = "笔记 " + n;
        r.notes = std::string(300, 'x') + "长文本";
        break;
      case 10:
        r.created_at = "2023-05-06T07:08:09+08:00";
        r.updated_at = "2024-01-02T03:04:05Z";
        break;
      default:  // a vault record's title and user at another site
        r.title = "Site " + vault_k;
        r.username = "user" + vault_k;
        break;
    }
    return r;
  }

  static NormalizedImportRecord with_id(NormalizedImportRecord r, std::size_t i) {
    r.source_id = "row:" + std::to_string(i + 1);
    return r;
  }

  ImportPlanRequest request(DuplicateAction action) const {
    ImportPlanRequest r;
    r.session_id = session_.session_id;
    r.default_duplicate_action = action;
    return r;
  }

  // What an application answered, comparable as text: the error, or the
  // plan and the document, with the ids the run drew for new records
  // blanked (each drawn at random), after checking them unique.
  std::string outcome(const Result<AppliedImport>& applied) {
    if (!applied) return "error: " + applied.error();
    std::string out;
    write_import_plan(out, applied->plan);
    std::set<std::string> vault_ids;
    for (const Record& r : data().records) vault_ids.insert(r.id);
    std::set<std::string> drawn;
    VaultData document = applied->data;
    for (Record& r : document.records) {
      if (vault_ids.contains(r.id)) continue;
      EXPECT_EQ(r.id.size(), 36u);
      EXPECT_TRUE(drawn.insert(r.id).second) << r.id;
      r.id.clear();
    }
    out += '\n';
    document.write_json(out);
    return out;
  }

  // Run through every way of reading the rows, against the one-at-a-time run.
  void expect_same_outcome(const ImportPlanRequest& r) {
    const std::string expected = outcome(run_import_plan(session_, data(), r, kOneAtATime));
    ASSERT_FALSE(expected.starts_with("error")) << expected;
    std::vector<NormalizedImportRecord> rows = session_.records;
    const PackedImportRows packed(rows);
    const std::string packed_expected =
        outcome(apply_import_plan(session_, packed, data(), r, kOneAtATime));
    for (const RowBuilding& building : kReadAhead) {
      SCOPED_TRACE(building.block_rows);
      EXPECT_TRUE(same_text(outcome(run_import_plan(session_, data(), r, building)), expected));
      EXPECT_TRUE(same_text(outcome(apply_import_plan(session_, packed, data(), r, building)),
                            packed_expected));
    }
  }

  ImportSession session_;
};

TEST_F(ApplyRowsReadAhead, GivesWhatTheRowsGiveOneAtATime) {
  ImportPlanRequest decided = request(DuplicateAction::skip);
  for (std::size_t i = 0; i < kRows; i += 2) {
    const DuplicateAction actions[] = {DuplicateAction::overwrite, DuplicateAction::merge,
                                       DuplicateAction::keep_both, DuplicateAction::skip};
    decided.duplicate_decisions.push_back({i, actions[(i / 2) % 4]});
  }
  ImportPlanRequest targeted = request(DuplicateAction::keep_both);
  targeted.target_template_id = template_of_type("website").id;
  targeted.target_category_id = data().categories.back().id;
  targeted.target_project_id = "project-1";
  targeted.mappings = {{"extra", "custom_field"}, {"name", "notes"}, {"missing", "username"}};

  const struct {
    const char* name;
    ImportPlanRequest request;
  } cases[] = {
      {"default skip", request(DuplicateAction::skip)},
      {"merge", request(DuplicateAction::merge)},
      {"keep both", request(DuplicateAction::keep_both)},
      {"overwrite", request(DuplicateAction::overwrite)},
      {"a decision for every other row", decided},
      {"a target, a project and mappings", targeted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_outcome(c.request);
  }
  // The rows are as varied as meant: each action happens, and the merge's
  // conflicts leave its plan not ready.
  const auto skipped = run_import_plan(session_, data(), request(DuplicateAction::skip));
  ASSERT_TRUE(skipped);
  EXPECT_GT(skipped->plan.skip_count, 100u);
  EXPECT_GT(skipped->plan.undecided_count, 100u);
  EXPECT_GT(skipped->plan.invalid_count, 10u);
  const auto mixed = run_import_plan(session_, data(), decided);
  ASSERT_TRUE(mixed);
  EXPECT_GT(mixed->plan.overwrite_count, 10u);
  EXPECT_GT(mixed->plan.merge_count, 10u);
  EXPECT_GT(mixed->plan.keep_both_count, 10u);
  const auto merged = run_import_plan(session_, data(), request(DuplicateAction::merge));
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->plan.ready);
}

// A row that cannot be placed, or a document that breaks the rules, fails
// the run with the error the one-at-a-time run gives, rows after it or not.
TEST_F(ApplyRowsReadAhead, FailsAsTheRowsFailOneAtATime) {
  // No template takes a server's row; the other rows keep theirs.
  const auto no_server_template = [](VaultData& vault, ImportSession& import, std::size_t at) {
    std::erase_if(vault.templates,
                  [](const Template& e) { return e.type == "free_text" || e.type == "server"; });
    for (NormalizedImportRecord& r : import.records) {
      if (r.source_type == "note") r.source_type = "login";
    }
    import.records[at].source_type = "server";
  };
  const struct {
    const char* name;
    std::function<void(VaultData&, ImportSession&)> spoil;
    const char* error;
  } cases[] = {
      {"a row no template takes, late in the file",
       [&](VaultData& v, ImportSession& s) { no_server_template(v, s, kRows - 3); },
       "import_template_missing"},
      {"the first row so", [&](VaultData& v, ImportSession& s) { no_server_template(v, s, 0); },
       "import_template_missing"},
      {"a row without a title", [](VaultData&, ImportSession& s) { s.records[900].title = " "; },
       "import_candidate_invalid"},
      // The document is checked once every row is applied.
      {"a row without a title before a row no template takes",
       [&](VaultData& v, ImportSession& s) {
         s.records[300].title = " ";
         no_server_template(v, s, 1200);
       },
       "import_template_missing"},
      {"another session's request",
       [](VaultData&, ImportSession& s) { s.session_id = "session-2"; }, "import_session_mismatch"},
  };
  const VaultData kept = data();
  const std::vector<NormalizedImportRecord> rows = session_.records;
  const std::string session_id = session_.session_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data() = kept;
    session_.records = rows;
    session_.session_id = session_id;
    const ImportPlanRequest r = request(DuplicateAction::keep_both);
    c.spoil(data(), session_);
    EXPECT_EQ(outcome(run_import_plan(session_, data(), r, kOneAtATime)),
              std::string("error: ") + c.error);
    std::vector<NormalizedImportRecord> packing = session_.records;
    const PackedImportRows packed(packing);
    for (const RowBuilding& building : kReadAhead) {
      SCOPED_TRACE(building.block_rows);
      const std::string error = std::string("error: ") + c.error;
      EXPECT_TRUE(same_text(outcome(run_import_plan(session_, data(), r, building)), error));
      EXPECT_TRUE(
          same_text(outcome(apply_import_plan(session_, packed, data(), r, building)), error));
    }
  }
}

}  // namespace
}  // namespace quillmar::testing
