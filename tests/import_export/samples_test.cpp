// Exports that real programs wrote (../shared/data/import-samples, read where
// it lies): each reads with its source into records with their logins, and
// each imports into an empty vault whole, with the dry run saying so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "document/catalog.h"
#include "import_export/apply.h"
#include "import_export/lookups.h"
#include "import_export/plan.h"
#include "import_export/preview.h"
#include "import_export/source_parser.h"

namespace quillmar {
namespace {

const std::filesystem::path kSamples =
    std::filesystem::path(QUILLMAR_SHARED_DATA_DIR) / "import-samples";

// Every sample file with the source it was exported for.
std::vector<std::pair<ImportSourceFormat, std::filesystem::path>> sample_files() {
  const std::vector<ImportSourceFormat> sources = {
      ImportSourceFormat::chrome_csv,    ImportSourceFormat::firefox_csv,
      ImportSourceFormat::safari_csv,    ImportSourceFormat::bitwarden_json,
      ImportSourceFormat::bitwarden_csv, ImportSourceFormat::one_password_csv,
      ImportSourceFormat::lastpass_csv,  ImportSourceFormat::keepass_csv,
      ImportSourceFormat::keepass_xml};
  std::vector<std::pair<ImportSourceFormat, std::filesystem::path>> out;
  for (ImportSourceFormat source : sources) {
    const auto dir = kSamples / std::string(source.wire_name());
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".md") out.emplace_back(source, entry.path());
    }
  }
  return out;
}

TEST(ImportSamples, EveryExportReads) {
  if (!std::filesystem::is_directory(kSamples)) {
    GTEST_SKIP() << "no export samples under " << kSamples;
  }
  std::size_t files = 0;
  for (const auto& [source, path] : sample_files()) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_import_source(source, text.str());
    ASSERT_TRUE(parsed) << path << ": " << parsed.error();
    ASSERT_FALSE(parsed->records.empty()) << path;
    std::size_t with_password = 0;
    for (const auto& record : parsed->records) {
      EXPECT_EQ(record.source_label, source.display_name());
      with_password += !record.password.empty();
    }
    EXPECT_GT(with_password, 0u) << path;
    ++files;
  }
  EXPECT_GT(files, 0u);
}

VaultData empty_vault() {
  VaultData data = VaultData::make_default();
  data.records.clear();
  data.categories = default_categories();
  data.templates = system_templates();
  repair_category_default_templates(data.categories, data.templates);
  return data;
}

// Each file into an empty vault with each default action, mapped as the page
// maps by default: the dry run's counts are the import's, and a row whose
// site and user name no other row of its file shares becomes its own record.
TEST(ImportSamples, EveryDefaultActionImportsEveryDistinctLogin) {
  if (!std::filesystem::is_directory(kSamples)) {
    GTEST_SKIP() << "no export samples under " << kSamples;
  }
  for (const auto& [source, path] : sample_files()) {
    Guarded<SessionSlot> session;
    (*session.lock())->emplace();
    (**session.lock())->data = empty_vault();
    ImportSessionSlot import_session;
    auto answer = prepare_import_preview(session, import_session, source, path.string());
    ASSERT_TRUE(answer) << path << ": " << answer.error();
    const auto preview = nlohmann::json::parse(*answer);
    const ImportSession& pending = ***import_session.lock();

    std::map<std::pair<std::string, std::string>, int> logins;
    for (const auto& r : pending.records) ++logins[{domain_key(r.url), r.username}];

    for (DuplicateAction action : {DuplicateAction::skip, DuplicateAction::overwrite,
                                   DuplicateAction::merge, DuplicateAction::keep_both}) {
      SCOPED_TRACE(path.string() + " " + std::string(action.name()));
      ImportPlanRequest request;
      request.session_id = pending.session_id;
      request.default_duplicate_action = action;
      for (const auto& field : preview["fields"]) {
        request.mappings.push_back({field["source_field"].get<std::string>(),
                                    field["suggested_target"].get<std::string>()});
      }
      auto dry = dry_run_import(session, import_session, request);
      ASSERT_TRUE(dry) << dry.error();
      const auto plan = nlohmann::json::parse(*dry);
      auto applied = apply_import_plan(pending, (**session.lock())->data, request);
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_TRUE(plan["ready"].get<bool>());
      const ImportPlan& done = applied->plan;
      EXPECT_EQ(plan["create_count"], done.create_count);
      EXPECT_EQ(plan["skip_count"], done.skip_count);
      EXPECT_EQ(plan["merge_count"], done.merge_count);
      EXPECT_EQ(plan["overwrite_count"], done.overwrite_count);
      EXPECT_EQ(plan["keep_both_count"], done.keep_both_count);
      EXPECT_EQ(plan["duplicate_count"], done.duplicate_count);
      const std::size_t kept_new = done.create_count + done.keep_both_count;
      EXPECT_EQ(applied->data.records.size(), kept_new);

      for (const auto& r : pending.records) {
        if (logins[{domain_key(r.url), r.username}] != 1 || is_blank(r.title)) continue;
        // Some exporters repeat one id on every row: the title and the
        // password tell the row's record.
        std::size_t found = 0;
        for (const Record& stored : applied->data.records) {
          const auto id = stored.fields.find("import_source_id");
          found += id != stored.fields.end() && id->second == r.source_id &&
                   stored.title == trim_white_space(r.title) &&
                   record_password_value(stored) == r.password;
        }
        EXPECT_EQ(found, 1u) << "row " << r.source_id << " " << r.title;
      }
    }
  }
}

}  // namespace
}  // namespace quillmar
