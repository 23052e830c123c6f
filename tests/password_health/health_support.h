// Small documents for the analysis tests: a category, a few templates and
// records built field by field, analysed at a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/time.h"
#include "document/vault_data.h"
#include "password_health/analysis.h"

namespace quillmar::testing {

// 2025-03-04T05:06:07Z.
inline TimePoint scan_time() { return *parse_rfc3339("2025-03-04T05:06:07Z"); }

// Twelve characters of four classes that no weakness rule flags.
inline constexpr std::string_view kStrong = "Vq8#tLm2!xRz";

// The defaults give a plain optional text field. The two flags are positional, so a required field
// that is not sensitive has to spell out false before true, as "owner" does below.
inline TemplateField field(std::string key, std::string label, std::string type = "text",
                           bool sensitive = false, bool required = false) {
  return TemplateField::make(std::move(key), std::move(label), std::move(type), sensitive, required,
                             {});
}

inline Template template_of(std::string id, std::string type, std::vector<TemplateField> fields) {
  Template t;
  t.id = std::move(id);
  // Copied from t.id and not from the parameter, which the line above has moved from.
  t.name = t.id;
  t.type = std::move(type);
  t.fields = std::move(fields);
  return t;
}

// Holds one category and four templates but no records; each test adds its own. Records refer to a
// template by its id ("db"), which can differ from its type ("database"). "owner" is the only
// required field, and only "web" has a url.
inline VaultData health_document() {
  VaultData data;
  data.categories.push_back(Category{});
  data.categories.back().id = "cat";
  data.categories.back().name = "网站";
  data.templates = {
      template_of("web", "website",
                  {field("title", "标题"), field("url", "网址", "url"), field("username", "用户名"),
                   field("password", "密码", "password", true)}),
      template_of("wifi", "wifi",
                  {field("title", "WiFi 名称"), field("password", "WiFi 密码", "password", true),
                   field("security_type", "加密类型", "select")}),
      template_of("db", "database",
                  {field("title", "数据库名称"), field("db_type", "数据库类型", "select"),
                   field("username", "用户名"), field("password", "密码", "password", true)}),
      template_of(
          "cert", "certificate",
          {field("title", "名称"), field("expiry_date", "到期日", "date"),
           field("pin_code", "PIN", "text", true), field("owner", "负责人", "text", false, true)}),
  };
  return data;
}

// Nothing checks the template id or the field keys against a document, which lets tests build
// records whose template is missing. The category is fixed to the one health_document() creates.
inline Record record_of(std::string id, std::string template_id, RecordFields fields,
                        std::string title = "Mail") {
  Record r;
  r.id = std::move(id);
  r.category_id = "cat";
  r.template_id = std::move(template_id);
  r.title = std::move(title);
  r.fields = std::move(fields);
  return r;
}

// A website login with an address, an account and a strong password.
inline Record login(std::string id, std::string url = "https://mail.example",
                    std::string password = std::string(kStrong), std::string user = "bob.smith") {
  // The keys are those of the "web" template. Its "title" field gets no value here; the record's
  // own title stays "Mail".
  return record_of(
      std::move(id), "web",
      {{"url", std::move(url)}, {"username", std::move(user)}, {"password", std::move(password)}});
}

struct RecordOutcome {
  std::vector<HealthIssue> issues;
  std::vector<PasswordCandidate> candidates;
};

// Runs the analysis of a single record at the fixed scan time, so results that depend on dates do
// not change from day to day. Both output lists start empty.
inline RecordOutcome analyze_one(const VaultData& data, const Record& record) {
  RecordOutcome out;
  analyze_record(data, record, scan_time(), out.issues, out.candidates);
  return out;
}

// "type|fieldKey|siteOrCategory" of each finding, in order.
inline std::vector<std::string> shapes(const std::vector<HealthIssue>& issues) {
  // The order of the findings is kept, so comparing the result with a literal list checks order as
  // well as content.
  std::vector<std::string> out;
  for (const auto& i : issues)
    out.push_back(i.issue_type + "|" + i.field_key + "|" + i.site_or_category);
  return out;
}

}  // namespace quillmar::testing
