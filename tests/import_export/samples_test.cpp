// Exports that real programs wrote (../shared/data/import-samples, read where
// it lies): each reads with its source into records with their logins, and
// each imports into an empty vault whole, with the dry run saying so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
#include "import_support.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

// The tests below skip themselves when their samples are absent from here, so a checkout without
// the shared data does not fail.
const std::filesystem::path kSamples =
    std::filesystem::path(QUILLMAR_SHARED_DATA_DIR) / "import-samples";

// Every sample file with the source it was exported for.
std::vector<std::pair<ImportSourceFormat, std::filesystem::path>> sample_files() {
  // Sources are listed by hand, so a new format is covered only once it is added here and has a
  // sample directory.
  const std::vector<ImportSourceFormat> sources = {
      ImportSourceFormat::chrome_csv,    ImportSourceFormat::firefox_csv,
      ImportSourceFormat::safari_csv,    ImportSourceFormat::bitwarden_json,
      ImportSourceFormat::bitwarden_csv, ImportSourceFormat::one_password_csv,
      ImportSourceFormat::lastpass_csv,  ImportSourceFormat::keepass_csv,
      ImportSourceFormat::keepass_xml};
  std::vector<std::pair<ImportSourceFormat, std::filesystem::path>> out;
  for (ImportSourceFormat source : sources) {
    // The directory must be named exactly after the source's wire name, as `bitwarden_json` is for
    // the Bitwarden JSON export.
    const auto dir = kSamples / std::string(source.wire_name());
    // A source without samples is passed over silently; EveryExportReads fails only if no source
    // has any.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // Everything but Markdown is taken for an export, so any other kind of file put in these
      // directories would be parsed and fail the tests. The iteration order is unspecified, and no
      // test may depend on it.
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
    // Binary mode hands the parser the exact bytes, line endings included.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_import_source(source, text.str());
    ASSERT_TRUE(parsed) << path << ": " << parsed.error();
    ASSERT_FALSE(parsed->records.empty()) << path;
    std::size_t with_password = 0;
    for (const auto& record : parsed->records) {
      EXPECT_EQ(record.source_label, source.display_name());
      // The comparison adds 0 or 1. Single rows may lack a password, but a file where none has one
      // means that the password column was not recognised.
      with_password += !record.password.empty();
    }
    EXPECT_GT(with_password, 0u) << path;
    ++files;
  }
  // Without this, a sample directory that exists but holds no exports would pass without testing
  // anything.
  EXPECT_GT(files, 0u);
}

using testing::empty_vault;

// Each file into an empty vault with each default action, mapped as the page
// maps by default: the dry run's counts are the import's, and a row whose
// site and user name no other row of its file shares becomes its own record.
TEST(ImportSamples, EveryDefaultActionImportsEveryDistinctLogin) {
  if (!std::filesystem::is_directory(kSamples)) {
    GTEST_SKIP() << "no export samples under " << kSamples;
  }
  for (const auto& [source, path] : sample_files()) {
    // Each file gets a fresh vault session and a fresh import session, so no file can meet
    // another's records as duplicates. The slot must be filled before its data can be assigned.
    Guarded<SessionSlot> session;
    (*session.lock())->emplace();
    (**session.lock())->data = empty_vault();
    ImportSessionSlot import_session;
    // The preview comes first because it leaves the parsed records in `import_session`, and both
    // the dry run and the import work from those.
    auto answer = prepare_import_preview(session, import_session, source, path.string());
    ASSERT_TRUE(answer) << path << ": " << answer.error();
    const auto preview = nlohmann::json::parse(*answer);
    // This reference outlasts the lock it was taken through, so it is good only while
    // `import_session` keeps this same preview.
    const ImportSession& pending = ***import_session.lock();

    std::map<std::pair<std::string, std::string>, int> logins;
    // Counts the rows per site and user name. A count of 1 marks a login that no other row can be
    // a duplicate of, whatever the default action.
    for (const auto& r : pending.records) ++logins[{domain_key(r.url), r.username}];

    // All four actions run against the same preview and vault. The import's result is read from
    // `applied->data` and not stored back into the session, so each action starts without the
    // previous one's records.
    for (DuplicateAction action : {DuplicateAction::skip, DuplicateAction::overwrite,
                                   DuplicateAction::merge, DuplicateAction::keep_both}) {
      SCOPED_TRACE(path.string() + " " + std::string(action.name()));
      ImportPlanRequest request;
      // The request names the preview it was made for by its id.
      request.session_id = pending.session_id;
      request.default_duplicate_action = action;
      // Takes every suggested target unchanged, which is the mapping of a user who edits nothing.
      for (const auto& field : preview["fields"]) {
        request.mappings.push_back({field["source_field"].get<std::string>(),
                                    field["suggested_target"].get<std::string>()});
      }
      // The dry run and the import get the same request and the same vault, so any difference in
      // the counts below is a disagreement between the two paths.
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
      // Only these two outcomes add a record; skipped, merged and overwritten rows do not. As the
      // vault began empty, a create count of 5 and a keep-both count of 2 must leave exactly 7
      // records.
      const std::size_t kept_new = done.create_count + done.keep_both_count;
      EXPECT_EQ(applied->data.records.size(), kept_new);

      for (const auto& r : pending.records) {
        // Rows that share a login may rightly be folded together, so they are left out. Blank
        // titles are left out too, because the title is part of the match below.
        if (logins[{domain_key(r.url), r.username}] != 1 || is_blank(r.title)) continue;
        // Some exporters repeat one id on every row: the title and the
        // password tell the row's record.
        std::size_t found = 0;
        for (const Record& stored : applied->data.records) {
          const auto id = stored.fields.find("import_source_id");
          // The lookup result is tested before it is used, and the whole condition adds 0 or 1.
          // The title is compared trimmed, but the password exactly as exported, so the import
          // must not alter a password's white space.
          found += id != stored.fields.end() && id->second == r.source_id &&
                   stored.title == trim_white_space(r.title) &&
                   record_password_value(stored) == r.password;
        }
        // Zero would mean that the row was lost or folded into another, two that it was stored
        // twice.
        EXPECT_EQ(found, 1u) << "row " << r.source_id << " " << r.title;
      }
    }
  }
}

// The Bitwarden export's card, identity and hidden fields: the card lands in
// the card template with its number and code masked, every value is kept,
// hidden values stay secret, folders go by name, and the preview lists the
// fields it will create; an item of a kind the reader does not know is listed
// as not imported.
TEST(ImportSamples, BitwardenJsonKeepsCardsIdentitiesAndHiddenFields) {
  const auto path = kSamples / "bitwarden_json" / "bitwarden_export.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no export sample " << path;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto tree = nlohmann::json::parse(text.str());
  // Adds an item whose type the reader does not know, to show that it is reported without spoiling
  // the rest.
  tree["items"].push_back({{"id", "eeee"}, {"type", 9}, {"name", "Passkey of a later kind"}});
  // The process id keeps test runs at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("quillmar-bitwarden-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before the preview opens it.
  std::ofstream(file, std::ios::binary) << tree.dump(2);

  Guarded<SessionSlot> session;
  (*session.lock())->emplace();
  (**session.lock())->data = empty_vault();
  ImportSessionSlot import_session;
  auto answer = prepare_import_preview(session, import_session, ImportSourceFormat::bitwarden_json,
                                       file.string());
  // Removed before the assertion, which would otherwise leave the file behind on failure.
  std::filesystem::remove(file);
  ASSERT_TRUE(answer) << answer.error();
  const auto preview = nlohmann::json::parse(*answer);

  std::map<std::string, nlohmann::json> fields;
  for (const auto& f : preview["fields"]) fields[f["source_field"]] = f;
  // The `items` array is a container, not a value, and must not be offered as a field.
  EXPECT_FALSE(fields.contains("items"));
  for (const char* name : {"name", "login.username", "login.password", "card.number", "card.code",
                           "card.cardholderName", "Hidden Field", "identity.ssn"}) {
    ASSERT_TRUE(fields.contains(name)) << name;
    // "ignore" here does not mean dropped. These fields already have a place, given in
    // `placed_as`, and the card checks further down show their values stored under that very
    // mapping.
    EXPECT_NE(fields[name]["placed_as"], "") << name;
    EXPECT_EQ(fields[name]["suggested_target"], "ignore") << name;
  }
  for (const char* name : {"card.number", "card.code", "Hidden Field", "identity.ssn"}) {
    EXPECT_TRUE(fields[name]["sensitive"].get<bool>()) << name;
    const std::string sample = fields[name]["sample_masked"];
    EXPECT_NE(sample.find("•"), std::string::npos) << name;
  }
  EXPECT_EQ(preview["invalid_count"], 1);
  bool listed = false;
  for (const auto& issue : preview["issues"]) {
    // The added item follows the four that become records, which makes it row 5 counting from one.
    listed = listed || (issue["row"] == 5 && issue["blocking"].get<bool>());
  }
  EXPECT_TRUE(listed) << preview["issues"].dump();

  const ImportSession& pending = ***import_session.lock();
  ImportPlanRequest request;
  request.session_id = pending.session_id;
  for (const auto& f : preview["fields"]) {
    request.mappings.push_back({f["source_field"], f["suggested_target"]});
  }
  auto dry = dry_run_import(session, import_session, request);
  ASSERT_TRUE(dry) << dry.error();
  // The issue blocks its own row only: the dry run still counts it, and the import below still
  // succeeds with the other four.
  EXPECT_EQ(nlohmann::json::parse(*dry)["invalid_count"], 1);
  auto applied = apply_import_plan(pending, (**session.lock())->data, request);
  ASSERT_TRUE(applied) << applied.error();
  const VaultData& data = applied->data;
  ASSERT_EQ(data.records.size(), 4u);
  // Returns a reference into `data.records`, so it stays good as long as `applied` does.
  const auto titled = [&](std::string_view title) -> const Record& {
    auto found = std::find_if(data.records.begin(), data.records.end(),
                              [&](const Record& r) { return r.title == title; });
    EXPECT_NE(found, data.records.end()) << title;
    return *found;
  };
  // Gives an empty string when no template has the record's id, so a wrong link shows up as a
  // failed comparison.
  const auto template_type = [&](const Record& r) {
    for (const Template& t : data.templates) {
      if (t.id == r.template_id) return t.type;
    }
    return std::string();
  };

  const Record& card = titled("Card Name");
  EXPECT_EQ(template_type(card), "bank_card");
  const std::map<std::string, std::string> card_fields = {{"cardholder", "Jane Doe"},
                                                          {"card_number", "1234567891011121"},
                                                          {"expiry", "10/2021"},
                                                          {"cvv", "123"}};
  for (const auto& [key, value] : card_fields) {
    // Checked first because `at` throws on a missing key, which would hide the key's name.
    ASSERT_TRUE(card.fields.contains(key)) << key;
    EXPECT_EQ(card.fields.at(key), value) << key;
  }
  EXPECT_EQ(card.fields.at("import_folder"), "Second Folder");
  // Masking works on a copy. The secret keys stay present with empty values, while `card` keeps
  // the real number and code.
  const Record shown = mask_record_secrets(data.templates, card);
  EXPECT_EQ(shown.fields.at("card_number"), "");
  EXPECT_EQ(shown.fields.at("cvv"), "");
  EXPECT_EQ(shown.fields.at("cardholder"), "Jane Doe");

  const Record& identity = titled("My Identity");
  EXPECT_EQ(template_type(identity), "document");
  EXPECT_EQ(identity.fields.at("holder_name"), "Jane A Doe");
  const Record& login = titled("Login Name");
  EXPECT_EQ(login.fields.at("import_folder"), "My Folder");
  std::size_t later_uris = 0;
  // Looks through all the values because the key given to a further address is not what matters
  // here, only that it is stored exactly once.
  for (const auto& [key, value] : login.fields) later_uris += value == "https://gmail.com";
  EXPECT_EQ(later_uris, 1u);

  // Secrets by the source's word: never found, never shown.
  for (std::string_view secret :
       {"1234567891011121", "hidden-field-value", "123-12-1234", "123456789"}) {
    // A search hit would give a secret away even if its value were masked, so both ways are
    // checked, and on every record.
    EXPECT_TRUE(search_records(data, secret).empty()) << secret;
    for (const Record& r : data.records) {
      for (const auto& [key, value] : mask_record_secrets(data.templates, r).fields) {
        EXPECT_NE(value, secret) << r.title << " shows " << key;
      }
    }
  }
  // Plain values are kept and found.
  for (std::string_view plain : {"text-field-value", "Santa Barbara", "myemail@gmail.com"}) {
    // The counterpart to the secrets: it shows that the empty results above do not come from a
    // search that finds nothing at all.
    EXPECT_FALSE(search_records(data, plain).empty()) << plain;
  }
}

}  // namespace
}  // namespace quillmar
