// The vault's own plaintext export imported again: through its own source
// every record comes back with its template, category, fields and their
// sensitive flags; mapped as the page maps by default, the export's
// custom-fields column is read as the fields it holds, never kept whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "document/catalog.h"
#include "import_export/apply.h"
#include "import_export/plaintext_export.h"
#include "import_export/preview.h"
#include "import_support.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

VaultData fresh_vault() { return testing::empty_vault(); }

template <class T>
const T& named(const std::vector<T>& list, std::string_view name) {
  auto found = std::find_if(list.begin(), list.end(), [&](const T& t) { return t.name == name; });
  EXPECT_NE(found, list.end()) << name;
  return *found;
}

template <class T>
std::string name_of(const std::vector<T>& list, std::string_view id) {
  for (const T& t : list) {
    if (t.id == id) return t.name;
  }
  return {};
}

struct Secrets {
  static constexpr std::string_view kSshKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n";
  static constexpr std::string_view kServerPassword = "Srv-Pass-7#q";
  static constexpr std::string_view kServerKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n";
  static constexpr std::string_view kWebPassword = "=Web-Pass-1$z";
};

VaultData source_vault() {
  VaultData data = fresh_vault();
  const auto add = [&](std::string title, std::string_view tpl, std::string_view category,
                       RecordFields fields) {
    Record r = Record::make_default();
    r.id = "src-" + std::to_string(data.records.size());
    r.title = title;
    r.template_id = named(data.templates, tpl).id;
    r.category_id = named(data.categories, category).id;
    r.fields = std::move(fields);
    r.fields["title"] = title;
    data.records.push_back(std::move(r));
  };
  add("Deploy key", "SSH Key", "个人资料",
      {{"username", "deploy"},
       {"public_key", "ssh-ed25519 AAAAC3Nza deploy@host"},
       {"private_key", std::string(Secrets::kSshKey)},
       {"passphrase", "Key-Pass-9!"},
       {"host", "git.example.com"},
       {"notes", "rotated yearly"}});
  add("Build server", "服务器", "服务器",
      {{"host", "10.0.0.5"},
       {"port", "22"},
       {"protocol", "SSH"},
       {"username", "root"},
       {"password", std::string(Secrets::kServerPassword)},
       {"ssh_private_key", std::string(Secrets::kServerKey)},
       {"panel_url", "https://panel.example.com"}});
  add("Meeting notes", "自由文本 / TXT", "公司资料",
      {{"content", "Line one,\nline \"two\""}, {"notes", "-keep"}});
  add("Mail", "网站登录", "网站",
      {{"url", "https://mail.example.com"},
       {"username", "me@example.com"},
       {"password", std::string(Secrets::kWebPassword)},
       {"recovery_codes", "rc-111 rc-222"}});
  data.records.back().tags = {"a", "b"};
  return data;
}

class ExportRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmar-round-trip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    SecretString csv;
    write_plaintext_export_csv(source_, csv);
    file_ = dir_ / "export.csv";
    std::ofstream(file_, std::ios::binary) << csv.view();
    (*session_.lock())->emplace();
    (**session_.lock())->data = fresh_vault();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file previewed as "通用 CSV" and imported with the page's default
  // mapping (every field to its suggested target) and `targets`.
  VaultData import(const std::string& template_id = "", const std::string& category_id = "",
                   std::size_t expected = 0) {
    if (expected == 0) expected = source_.records.size();
    ImportSessionSlot pending;
    auto answer =
        prepare_import_preview(session_, pending, ImportSourceFormat::generic_csv, file_.string());
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    const auto preview = nlohmann::json::parse(*answer);
    ImportPlanRequest request;
    request.session_id = preview["session_id"];
    for (const auto& field : preview["fields"]) {
      request.mappings.push_back({field["source_field"], field["suggested_target"]});
    }
    request.target_template_id = template_id;
    request.target_category_id = category_id;
    auto applied = apply_import_plan(***pending.lock(), (**session_.lock())->data, request);
    EXPECT_TRUE(applied) << applied.error();
    if (!applied) return {};
    EXPECT_EQ(applied->plan.create_count + applied->plan.keep_both_count, expected);
    EXPECT_EQ(applied->data.records.size(), expected);
    return VaultData(applied->data);
  }

  // No field holds the custom-fields column whole, a search for any secret
  // of the vault finds nothing, and the page's masked copy shows none.
  void expect_no_secret_in_the_open(const VaultData& imported) {
    for (const Record& r : imported.records) {
      EXPECT_EQ(r.fields.count("import_custom_fields_json"), 0u) << r.title;
      for (const auto& [key, value] : r.fields) {
        if (key == kImportFieldLabelsKey) continue;
        EXPECT_EQ(value.find("{\""), std::string::npos) << r.title << " " << key;
      }
    }
    for (std::string_view secret : {Secrets::kServerPassword, Secrets::kWebPassword,
                                    std::string_view("b3BlbnNzaA"), std::string_view("MIIEow")}) {
      EXPECT_TRUE(search_records(imported, secret).empty()) << secret;
    }
    for (const Record& r : imported.records) {
      const Record shown = mask_record_secrets(imported.templates, r);
      for (const auto& [key, value] : shown.fields) {
        for (std::string_view secret :
             {Secrets::kServerPassword, Secrets::kWebPassword, Secrets::kSshKey,
              Secrets::kServerKey, std::string_view("Key-Pass-9!")}) {
          EXPECT_EQ(value.find(secret), std::string::npos) << r.title << " shows " << key;
        }
      }
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  const VaultData source_ = source_vault();
  Guarded<SessionSlot> session_;
};

TEST_F(ExportRoundTrip, OwnSourceGivesBackTemplatesCategoriesFieldsAndFlags) {
  const VaultData imported = import();
  ASSERT_EQ(imported.records.size(), source_.records.size());
  for (const Record& before : source_.records) {
    SCOPED_TRACE(before.title);
    auto found = std::find_if(imported.records.begin(), imported.records.end(),
                              [&](const Record& r) { return r.title == before.title; });
    ASSERT_NE(found, imported.records.end());
    const Record& after = *found;
    EXPECT_EQ(name_of(imported.templates, after.template_id),
              name_of(source_.templates, before.template_id));
    EXPECT_EQ(name_of(imported.categories, after.category_id),
              name_of(source_.categories, before.category_id));
    EXPECT_EQ(after.tags, before.tags);
    RecordFields own = after.fields;
    for (const char* key : {"import_source", "import_source_id", "import_file_hash"}) {
      own.erase(key);
    }
    EXPECT_EQ(own, before.fields);
    for (const auto& [key, value] : before.fields) {
      EXPECT_EQ(is_sensitive_field(imported.templates, after.template_id, key),
                is_sensitive_field(source_.templates, before.template_id, key))
          << key;
    }
  }
  expect_no_secret_in_the_open(imported);
}

TEST_F(ExportRoundTrip, OneChosenTemplateStillReadsTheCustomFieldsAsFields) {
  const VaultData target = (**session_.lock())->data;
  const VaultData imported =
      import(named(target.templates, "网站登录").id, named(target.categories, "网站").id);
  ASSERT_EQ(imported.records.size(), source_.records.size());
  for (const Record& before : source_.records) {
    SCOPED_TRACE(before.title);
    auto found = std::find_if(imported.records.begin(), imported.records.end(),
                              [&](const Record& r) { return r.title == before.title; });
    ASSERT_NE(found, imported.records.end());
    for (const auto& [key, value] : before.fields) {
      // A secret the chosen template would show in clear (the SSH key's
      // passphrase) moves to a key that keeps it secret; the rest keep theirs.
      const bool moves = is_sensitive_field(source_.templates, before.template_id, key) &&
                         !is_sensitive_field(imported.templates, found->template_id, key);
      const std::string kept = moves ? "import_secret_" + key : key;
      const auto it = found->fields.find(kept);
      ASSERT_NE(it, found->fields.end()) << kept;
      EXPECT_EQ(it->second, value) << kept;
      EXPECT_EQ(found->fields.count(key), moves ? 0u : 1u) << key;
      if (is_sensitive_field(source_.templates, before.template_id, key)) {
        EXPECT_TRUE(is_sensitive_field(imported.templates, found->template_id, kept)) << kept;
      }
    }
  }
  expect_no_secret_in_the_open(imported);
}

// The export of a vault read back into an empty one gives every record: two
// hosts of one company with one user name are two logins, and the fields of a
// template the new vault lacks stay secret unless plainly not.
TEST_F(ExportRoundTrip, EveryRecordComesBackAndUnknownTemplatesKeepTheirSecrets) {
  VaultData vault = source_vault();
  vault.templates.push_back(
      Template::make("工牌", "custom", false,
                     {TemplateField::make("title", "名称", "text", false, false, {}),
                      TemplateField::make("field_1", "工号", "text", false, false, {}),
                      TemplateField::make("field_2", "门禁 PIN", "text", true, false, {})}));
  const auto add = [&](std::string title, std::string_view tpl, std::string_view category,
                       RecordFields fields) {
    Record r = Record::make_default();
    r.id = "more-" + std::to_string(vault.records.size());
    r.title = title;
    r.template_id = named(vault.templates, tpl).id;
    r.category_id = named(vault.categories, category).id;
    r.fields = std::move(fields);
    r.fields["title"] = title;
    vault.records.push_back(std::move(r));
  };
  add("GitLab", "网站登录", "网站",
      {{"url", "https://gitlab.corp.example"}, {"username", "jo"}, {"password", "Gl-Pass-1"}});
  add("Intranet", "网站登录", "网站",
      {{"url", "https://intranet.corp.example"}, {"username", "jo"}, {"password", "In-Pass-1"}});
  add("Badge", "工牌", "公司资料", {{"field_1", "E-1207"}, {"field_2", "Pin-4471"}});
  SecretString csv;
  write_plaintext_export_csv(vault, csv);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << csv.view();

  const VaultData imported = import("", "", vault.records.size());
  for (std::string_view title : {"GitLab", "Intranet", "Badge"}) {
    EXPECT_EQ(std::count_if(imported.records.begin(), imported.records.end(),
                            [&](const Record& r) { return r.title == title; }),
              1)
        << title;
  }
  EXPECT_TRUE(search_records(imported, "Pin-4471").empty());
  EXPECT_TRUE(search_records(imported, "E-1207").empty());
  EXPECT_EQ(search_records(imported, "intranet.corp").size(), 1u);
  for (const Record& r : imported.records) {
    for (const auto& [key, value] : mask_record_secrets(imported.templates, r).fields) {
      EXPECT_EQ(value.find("Pin-4471"), std::string::npos) << r.title << " shows " << key;
    }
  }
}

}  // namespace
}  // namespace quillmar
