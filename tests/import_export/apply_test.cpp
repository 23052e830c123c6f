// Applying an import plan to a copy of the document: where records go, how
// their field map is filled, the actions on duplicates, provenance, the
// tallies, the field-key form and the whole-document check.
#include "import_export/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "import_export/keepass_xml.h"
#include "import_export/lookups.h"
#include "vault/command_support.h"
#include "vault/record_views.h"

namespace quillmar::testing {
namespace {

// Builds small import sessions against a vault document and checks what apply_import_plan returns:
// the changed copy of the document with its plan, or an error code. In the ApplyImport fixture
// add_existing fills the vault, add_row fills the session, request makes the plan request, and
// apply_ok or apply_error runs it. Results are read from the returned copy while data() stays as
// it was, so one test can apply several requests to the same start. Some tests also call
// plan_import, to hold the dry run to what the import does. The last tests check the
// whole-document rules in their object and text forms.
const std::string kApplyFileHash(64, 'c');

// GoogleTest makes a new fixture for each test, so vault records, templates and rows do not leak
// from one test to the next. Within a test they add up, which is why the loops over cases clear
// session_.records or take back what they added.
class ApplyImport : public VaultCommandTest {
 protected:
  // The base set-up has to run first: the helpers below take templates and categories from the
  // vault it prepares.
  void SetUp() override {
    VaultCommandTest::SetUp();
    // request() copies this id, because a request that names another session is refused.
    session_.session_id = "session-1";
    session_.file_hash = kApplyFileHash;
    session_.source = ImportSourceFormat::chrome_csv;
  }

  // One imported login, numbered like the preview does.
  NormalizedImportRecord& add_row(std::string title, std::string username = "",
                                  std::string password = "", std::string url = "") {
    NormalizedImportRecord r;
    r.source_label = "Chrome CSV";
    // Numbers count from 1, so the first row is "row:1". Clearing session_.records starts them
    // again, which the tests that expect "row:1" in every case rely on.
    r.source_id = "row:" + std::to_string(session_.records.size() + 1);
    r.title = std::move(title);
    r.username = std::move(username);
    r.password = std::move(password);
    r.url = std::move(url);
    session_.records.push_back(std::move(r));
    // The reference points into a vector and may dangle after the next add_row, so finish changing
    // a row before adding another.
    return session_.records.back();
  }

  // Targets, mappings and per-row decisions stay at their defaults; tests that need them set them
  // on the returned request. The default action is the one that applies to rows without a
  // decision.
  ImportPlanRequest request(DuplicateAction action = DuplicateAction::skip) const {
    ImportPlanRequest r;
    r.session_id = session_.session_id;
    r.default_duplicate_action = action;
    return r;
  }

  // On failure this records the error and returns an empty result instead of stopping, since
  // GoogleTest's fatal assertions cannot be used in a function that returns a value. Callers
  // therefore assert the record count before they index into it.
  AppliedImport apply_ok(const ImportPlanRequest& r) {
    auto applied = apply_import_plan(session_, data(), r);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error());
    return applied ? std::move(*applied) : AppliedImport{};
  }
  // An unexpected success is reported and gives an empty string, which then also fails the
  // caller's comparison with an error code.
  std::string apply_error(const ImportPlanRequest& r) {
    auto applied = apply_import_plan(session_, data(), r);
    EXPECT_FALSE(applied);
    return applied ? std::string() : applied.error();
  }

  // A record already in the vault.
  Record& add_existing(std::string id, std::string title, RecordFields fields,
                       std::string_view template_type = "website") {
    Record r;
    r.id = std::move(id);
    r.title = std::move(title);
    // The fields are stored as given. The title is not copied into them, so a record made without
    // a "title" field has a gap there that a merge can fill.
    r.fields = std::move(fields);
    // The template is looked up by type in the vault, so it has to be there still: call this
    // before a test removes templates.
    r.template_id = template_of_type(template_type).id;
    r.category_id = data().categories.front().id;
    // A fixed old time, so that a kept creation time can be told from one the import sets.
    r.created_at = "2020-01-01T00:00:00Z";
    r.updated_at = r.created_at;
    data().records.push_back(std::move(r));
    // As with add_row, the reference holds only until the next record is added.
    return data().records.back();
  }

  const Category& category_named(std::string_view name) {
    auto& list = data().categories;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Category& c) { return c.name == name; });
    // The name must exist in the vault, because the result is dereferenced below whether or not
    // this check passes.
    EXPECT_NE(found, list.end()) << name;
    return *found;
  }

  // Gives the first record with this title, or null. The pointer belongs to the document passed
  // in, so that document must outlive it. Being static, it takes the copy to search as an argument
  // and does not look in data().
  static const Record* titled(const VaultData& d, std::string_view title) {
    auto found = std::find_if(d.records.begin(), d.records.end(),
                              [&](const Record& r) { return r.title == title; });
    return found != d.records.end() ? &*found : nullptr;
  }

  ImportSession session_;
};

TEST_F(ApplyImport, ChoosesTemplateAndCategoryByGuessedTypeOrTargets) {
  struct Case {
    std::string source_type;
    std::string template_type;
    std::string category_name;
  };
  // An empty source type is treated as a website login. Notes and licences have no category of
  // their own here and end in 其他 (other).
  const std::vector<Case> cases = {
      {"", "website", "网站"},
      {"note", "free_text", "其他"},
      {"server", "server", "服务器"},
      // No category starts with the card template: the one a user keeps cards in.
      {"card", "bank_card", "个人资料"},
      {"license", "software_license", "其他"},
  };
  // The type is part of the title, so one import can carry all five rows and the loop below can
  // find the record each row became.
  for (const auto& c : cases) add_row("Row [" + c.source_type + "]").source_type = c.source_type;
  const AppliedImport applied = apply_ok(request());
  for (const auto& c : cases) {
    const Record* r = titled(applied.data, "Row [" + c.source_type + "]");
    ASSERT_NE(r, nullptr) << c.source_type;
    EXPECT_EQ(r->template_id, template_of_type(c.template_type).id) << c.source_type;
    EXPECT_EQ(r->category_id, category_named(c.category_name).id) << c.source_type;
    // Without a target project a record belongs to none; no project is guessed.
    EXPECT_EQ(r->project_id, "");
  }

  // Explicit targets beat the guess for every row: the note, the card and the rest all go to the
  // api_key template, the chosen category and the chosen project.
  ImportPlanRequest targeted = request();
  targeted.target_template_id = template_of_type("api_key").id;
  targeted.target_category_id = category_named("钱包").id;
  targeted.target_project_id = "project-1";
  const AppliedImport to_targets = apply_ok(targeted);
  for (const auto& c : cases) {
    const Record* r = titled(to_targets.data, "Row [" + c.source_type + "]");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->template_id, targeted.target_template_id);
    EXPECT_EQ(r->category_id, targeted.target_category_id);
    EXPECT_EQ(r->project_id, "project-1");
  }
}

TEST_F(ApplyImport, MissingTemplateOrCategoryFailsEvenForSkippedRows) {
  // The row is an exact duplicate, skipped by default, yet needs both.
  add_existing("existing-1", "Only", {});
  add_row("Only");
  // Kept so that the second half can start again with the templates back and only the categories
  // missing.
  const VaultData original = data();
  // Both go, so that neither the login's own template nor the free text one is left to take the
  // row.
  std::erase_if(data().templates,
                [](const Template& t) { return t.type == "website" || t.type == "free_text"; });
  EXPECT_EQ(apply_error(request()), "import_template_missing");

  data() = original;
  // Read before the categories are erased, from the restored templates; the filter below compares
  // against it.
  const std::string website = template_of_type("website").id;
  // Other categories, such as 服务器, stay in the vault. The error therefore shows that the import
  // does not put a record into just any category that is left.
  std::erase_if(data().categories, [&](const Category& c) {
    return c.name == "其他" || c.default_template_id == website;
  });
  EXPECT_EQ(apply_error(request()), "import_category_missing");
}

TEST_F(ApplyImport, PasswordAndUrlKeysFollowTheTemplate) {
  struct Case {
    std::vector<std::string> template_keys;
    std::string password_key;
    std::string url_key;
  };
  // A key named exactly "password" or "url" wins wherever it stands: "login_password" before it
  // and "host" before "url" are both passed by. Without one, the template's other key takes the
  // value, as with "api_secret" and "panel_url". A template with neither, like the last, still
  // gets the plain keys "password" and "url".
  const std::vector<Case> cases = {
      {{"login_password", "password"}, "password", "url"},
      {{"api_secret", "panel_url"}, "api_secret", "panel_url"},
      {{"license_key", "host", "url"}, "license_key", "url"},
      {{"notes"}, "password", "url"},
  };
  add_row("Login", "me", "pw-1", "https://a.example");
  for (const auto& c : cases) {
    // The password's field is secret, as a template's password field is.
    std::vector<TemplateField> fields;
    for (const auto& key : c.template_keys)
      fields.push_back(TemplateField::make(key, key, "text", key == c.password_key, false, {}));
    data().templates.push_back(Template::make("Custom", "custom_template", false, fields));
    ImportPlanRequest r = request();
    // The custom template is the last one pushed. Naming it as the target keeps the guess by
    // source type from choosing another.
    r.target_template_id = data().templates.back().id;
    const AppliedImport applied = apply_ok(r);
    const Record* rec = titled(applied.data, "Login");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->fields.at(c.password_key), "pw-1") << c.password_key;
    EXPECT_EQ(rec->fields.at(c.url_key), "https://a.example") << c.url_key;
    // Takes the case's template out again, so each case sees the vault's own templates and just
    // one custom one.
    data().templates.pop_back();
  }
}

TEST_F(ApplyImport, FillsTheFieldMapInOrder) {
  NormalizedImportRecord& row =
      add_row("  Padded title  ", "me@example.com", "pw", "https://x.example");
  row.notes = "a note";
  row.totp = "otpauth://totp/x";
  row.folder = "Work";
  // A sorted map, so "A B" comes before "a_b" by byte order and gets the plain key. The empty
  // "blank" must leave neither a field nor a label.
  row.remaining_fields = {{"A B", "first"}, {"E-Mail 2", "mail"}, {"a_b", "second"}, {"blank", ""}};
  row.tags = {"t1", "t2"};
  row.favorite = true;
  // The fraction of a second is dropped and the zero offset written as "Z". The unreadable update
  // time below is not an error: the time of the command takes its place.
  row.created_at = "2024-05-06T07:08:09.5+00:00";
  row.updated_at = "not a time";

  const AppliedImport applied = apply_ok(request());
  ASSERT_EQ(applied.data.records.size(), 1u);
  const Record& r = applied.data.records[0];
  // The whole map is compared, so a surplus key fails the test just as a missing one does. The
  // title is trimmed here, and the label text remembers each custom field's original spelling.
  const RecordFields expected = {
      {"title", "Padded title"},
      {"username", "me@example.com"},
      {"password", "pw"},
      {"url", "https://x.example"},
      {"notes", "a note"},
      {"totp", "otpauth://totp/x"},
      {"import_folder", "Work"},
      // "A B" and "a_b" meet in one key form: the later in key order takes a suffix.
      {"import_a_b", "first"},
      {"import_a_b_2", "second"},
      {"import_e_mail_2", "mail"},
      {"import_field_labels",
       R"({"import_a_b":"A B","import_a_b_2":"a_b","import_e_mail_2":"E-Mail 2"})"},
      {"import_source", "Chrome CSV"},
      {"import_source_id", "row:1"},
      {"import_file_hash", kApplyFileHash},
  };
  EXPECT_EQ(r.fields, expected);
  EXPECT_EQ(r.title, "Padded title");
  EXPECT_TRUE(r.favorite);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(r.created_at, "2024-05-06T07:08:09Z");
  EXPECT_EQ(r.updated_at, std::string(kCommandNow));
  // A new id is drawn for each created record, so only its length can be checked: 36 characters,
  // as in the text form of a UUID.
  EXPECT_EQ(r.id.size(), 36u);
}

TEST_F(ApplyImport, Mappings) {
  struct Case {
    std::string source_field;
    std::string target_field;
    std::string key;  // empty: nothing stored
    std::string value;
  };
  // Source names are found whatever their case: "E-Mail" reads the raw "e-mail" and "NAME" reads
  // "name". An ignored field, a field the row lacks and an empty value all write nothing, and none
  // of them is an error. Mapped text is stored as it came, with its outer spaces.
  const std::vector<Case> cases = {
      {"E-Mail", "custom_field", "import_e_mail", "raw mail"},
      {"E-Mail", "ignore", "", ""},
      {"Missing", "notes", "", ""},
      {"Name", "title", "title", "  Raw Name  "},
      {"NAME", "folder", "folder", "  Raw Name  "},
      {"Empty", "notes", "", ""},
  };
  for (const auto& c : cases) {
    // Starting from no rows keeps the source id at "row:1" for each case.
    session_.records.clear();
    NormalizedImportRecord& row = add_row("  Raw Name  ");
    row.raw_fields = {{"e-mail", "raw mail"}, {"name", "  Raw Name  "}, {"empty", ""}};
    ImportPlanRequest r = request();
    r.mappings = {{c.source_field, c.target_field}};
    const AppliedImport applied = apply_ok(r);
    ASSERT_EQ(applied.data.records.size(), 1u);
    const Record& rec = applied.data.records[0];
    // Steps 1 and 10-12 only, unless the mapping wrote something.
    RecordFields expected = {{"title", "Raw Name"},
                             {"import_source", "Chrome CSV"},
                             {"import_source_id", "row:1"},
                             {"import_file_hash", kApplyFileHash}};
    if (!c.key.empty()) expected[c.key] = c.value;
    if (c.target_field == "custom_field") {
      // The label takes the name as the mapping spelled it, here "E-Mail", not the row's own
      // "e-mail".
      expected["import_field_labels"] = R"({")" + c.key + R"(":")" + c.source_field + R"("})";
    }
    EXPECT_EQ(rec.fields, expected) << c.source_field << " -> " << c.target_field;
    // A mapping to "title" changes only the field; the record's own title stays the trimmed one.
    EXPECT_EQ(rec.title, "Raw Name");
  }
}

// Labels and lookups depend on this key form, so the table pins it for several scripts. Letters
// with a lower case form are lowered, and a run of other characters becomes a single "_".
TEST_F(ApplyImport, ImportFieldKey) {
  struct Case {
    std::string name;
    std::string key;
  };
  // Length is counted in characters, not bytes: 79 "x" and one "é" are 80 characters in 81 bytes,
  // and the "é" stays whole while "yz" is cut. An emoji of four bytes and a stray byte FF each
  // give one "_". Those literals are split before "b" because a hex escape would otherwise take
  // the "b" as one more digit.
  const std::vector<Case> cases = {
      {"E-Mail 2", "e_mail_2"},
      {"PIN", "pin"},
      {"", ""},
      // Letters and digits of every script stay as written.
      {"工号", "工号"},
      {"部门", "部门"},
      {"密码 2", "密码_2"},
      {"Straße", "straße"},
      {"नाम", "नाम"},
      {"٣", "٣"},
      {"a\xF0\x9F\x94\x91"
       "b",
       "a_b"},
      {"a\xFF"
       "b",
       "a_b"},
      {std::string(100, 'X'), std::string(80, 'x')},
      {std::string(79, 'x') + "é" + "yz", std::string(79, 'x') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_field_key(c.name), c.key) << c.name;
}

TEST_F(ApplyImport, DistinctCustomFieldNamesKeepDistinctKeys) {
  NormalizedImportRecord& row = add_row("Staff", "me", "pw", "https://x.example");
  row.folder = "Work";
  // Each name collides in its own way. The row's folder has already taken "import_folder", so the
  // custom "folder" becomes "import_folder_2". "Name" sorts before "name" and gets the plain key.
  // "na me" looks close to them but has its own key form, so it needs no suffix.
  row.remaining_fields = {{"工号", "A10086"}, {"部门", "研发"},  {"folder", "custom folder"},
                          {"Name", "upper"},  {"name", "lower"}, {"na me", "spaced"}};
  // A mapping of a field the record already holds as a custom field reuses its key.
  row.raw_fields = {{"name", "upper"}, {"工号", "A10086"}, {"extra", "mapped"}};
  ImportPlanRequest r = request();
  // "Name" already has a key from the custom fields, so mapping it must not add an
  // "import_name_3". "Extra" is new to the record and gets a key of its own.
  r.mappings = {{"Name", "custom_field"}, {"Extra", "custom_field"}};
  const AppliedImport applied = apply_ok(r);
  ASSERT_EQ(applied.data.records.size(), 1u);
  const auto& fields = applied.data.records[0].fields;
  const RecordFields custom = {
      {"import_工号", "A10086"},  {"import_部门", "研发"},
      {"import_folder", "Work"},  {"import_folder_2", "custom folder"},
      {"import_name", "upper"},   {"import_name_2", "lower"},
      {"import_na_me", "spaced"}, {"import_extra", "mapped"},
  };
  for (const auto& [key, value] : custom) {
    ASSERT_TRUE(fields.contains(key)) << key;
    EXPECT_EQ(fields.at(key), value) << key;
  }
  // The row's folder has no label, since it is not a custom field; "import_folder_2" has one. Keys
  // are in byte order, which puts the Chinese ones last.
  EXPECT_EQ(fields.at("import_field_labels"),
            R"({"import_extra":"Extra","import_folder_2":"folder","import_na_me":"na me",)"
            R"("import_name":"Name","import_name_2":"name","import_工号":"工号",)"
            R"("import_部门":"部门"})");
}

// Every imported value its source holds as secret (its template's flag in the
// vault's own export, a column of secrets, a mapping of one) lands in a field
// the record keeps secret, whatever template the record goes to: the page
// receives it masked. Values that were not secret keep their own keys.
TEST_F(ApplyImport, ImportedSecretsStayInSensitiveFields) {
  using Fields = ImportFieldMap;
  // source_template is a display name, as an export writes it, while target_type is a template
  // type. Everything in secrets must be found once and masked; everything in plain must be found
  // under the key given there.
  struct Case {
    std::string name;
    std::string source_template;  // the own export's template, by name
    Fields vault_fields;
    Fields remaining_fields;
    Fields raw_fields;
    std::vector<FieldMapping> mappings;
    std::string totp;
    std::string target_type;           // the template chosen for the import
    std::vector<std::string> secrets;  // values that must stay secret
    Fields plain;                      // values that keep their keys
  };
  // A custom source template whose secret is secret by its flag alone.
  Template router =
      Template::make("Router", "custom_router", false,
                     {TemplateField::make("admin_pin", "管理 PIN", "text", true, false, {}),
                      TemplateField::make("model", "型号", "text", false, false, {})});
  // The vault has to hold this template: the import learns that "admin_pin" is secret by finding
  // the source template by its name.
  data().templates.push_back(router);
  // Most of the rows go to a template other than their own, where a secret's key may not be marked
  // secret. The SSH key that goes to its own template is the counter-check: there the secrets must
  // keep their plain keys and not be moved without need. The last two cases have no source
  // template, so only the column names tell that a value is secret.
  const std::vector<Case> cases = {
      {"SSH key into a website login",
       "SSH Key",
       {{"private_key", "PK-1"}, {"passphrase", "Phrase-1"}, {"public_key", "ssh-ed25519 AAA"}},
       {},
       {},
       {},
       "",
       "website",
       {"PK-1", "Phrase-1"},
       {{"public_key", "ssh-ed25519 AAA"}}},
      {"API key into a website login",
       "API Key",
       {{"api_key", "AK-2"}, {"passphrase", "Phrase-2"}, {"provider", "Acme"}},
       {},
       {},
       {},
       "",
       "website",
       {"AK-2", "Phrase-2"},
       {{"provider", "Acme"}}},
      {"database into free text",
       "数据库",
       {{"connection_string", "postgres://u:Conn-3@db"}, {"password", "Db-Pass-3"}},
       {},
       {},
       {},
       "",
       "free_text",
       {"postgres://u:Conn-3@db", "Db-Pass-3"},
       {}},
      {"custom template's flag into a server",
       "Router",
       {{"admin_pin", "PIN-4"}, {"model", "RT-AX"}},
       {},
       {},
       {},
       "",
       "server",
       {"PIN-4"},
       {{"model", "RT-AX"}}},
      {"its own template keeps its keys",
       "SSH Key",
       {{"private_key", "PK-5"}, {"passphrase", "Phrase-5"}},
       {},
       {},
       {},
       "",
       "ssh_key",
       {"PK-5", "Phrase-5"},
       {{"private_key", "PK-5"}, {"passphrase", "Phrase-5"}}},
      {"TOTP secret beside a login", "", {}, {}, {}, {}, "JBSWY3DP6", "website", {"JBSWY3DP6"}, {}},
      {"secret columns kept as custom fields",
       "",
       {},
       {{"OTP", "OTP-7"}, {"Pass code", "Code-7"}, {"Desk", "1207"}},
       {},
       {},
       "",
       "website",
       {"OTP-7", "Code-7"},
       {{"import_desk", "1207"}}},
      {"secret column mapped to the notes and a custom field",
       "",
       {},
       {},
       {{"pass", "Mapped-8"}, {"otp", "Mapped-OTP-8"}},
       {{"Pass", "notes"}, {"OTP", "custom_field"}},
       "",
       "website",
       {"Mapped-8", "Mapped-OTP-8"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.records.clear();
    // The address difference is the case's position in the table, which gives the titles "Item 0",
    // "Item 1" and so on.
    NormalizedImportRecord& row = add_row("Item " + std::to_string(&c - cases.data()));
    row.template_name = c.source_template;
    row.vault_fields = c.vault_fields;
    row.remaining_fields = c.remaining_fields;
    row.raw_fields = c.raw_fields;
    row.totp = c.totp;
    ImportPlanRequest r = request();
    r.mappings = c.mappings;
    // The target is set in each case, so the source type does not decide where the secrets land.
    r.target_template_id = template_of_type(c.target_type).id;
    const AppliedImport applied = apply_ok(r);
    ASSERT_EQ(applied.data.records.size(), 1u);
    const Record& rec = applied.data.records[0];
    for (const std::string& secret : c.secrets) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : rec.fields) {
        // Looks for the secret inside the value, not for an equal value, so a secret joined into a
        // longer text such as the notes is caught as well.
        if (value.find(secret) != std::string::npos) keys.push_back(key);
      }
      // Exactly one key: none would mean that the value was lost, two that a copy stayed behind
      // under its old key.
      ASSERT_EQ(keys.size(), 1u) << secret << " is kept once";
      // Asked with the template the record ended up with, since the same key can be secret in one
      // template and plain in another.
      EXPECT_TRUE(is_sensitive_field(applied.data.templates, rec.template_id, keys[0]))
          << secret << " under " << keys[0];
    }
    // What the page receives: every secret masked.
    for (const auto& [key, value] : mask_record_secrets(applied.data.templates, rec).fields) {
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(value.find(secret), std::string::npos) << key << " shows " << secret;
      }
    }
    for (const auto& [key, value] : c.plain) {
      ASSERT_TRUE(rec.fields.contains(key)) << key;
      EXPECT_EQ(rec.fields.at(key), value) << key;
    }
    // Moving secrets about must not pull the record's title and its title field apart.
    EXPECT_EQ(rec.title, rec.fields.at("title"));
  }
}

// Values the source marks secret land in sensitive fields: masked for the
// page and never found by a search, whatever key they arrive under.
TEST_F(ApplyImport, ValuesTheSourceMarksSecretStaySecret) {
  using Fields = ImportFieldMap;
  // The user name is marked protected here just like the token, yet it is expected as plain below:
  // the mark makes the custom string secret but not the user name. "Region" has no mark and shows
  // that unmarked strings stay readable.
  auto keepass = read_keepass_xml(R"(<KeePassFile><Root><Group><Entry>
      <String><Key>Title</Key><Value>Deploy API</Value></String>
      <String><Key>UserName</Key><Value ProtectInMemory="True">deployer</Value></String>
      <String><Key>API Token</Key><Value ProtectInMemory="True">Tok-KP-1</Value></String>
      <String><Key>Region</Key><Value>eu-west</Value></String>
    </Entry></Group></Root></KeePassFile>)");
  ASSERT_TRUE(keepass) << keepass.error();
  struct Case {
    std::string name;
    ImportSourceFormat source;
    NormalizedImportRecord row;
    std::vector<std::string> secrets;
    Fields plain;  // key -> value, found by a search too
  };
  // Makes a row as the vault's own export gives it: the source template by name, with the values
  // under that template's keys in vault_fields. Each case gets its source id in the loop below.
  const auto own_export = [](std::string template_name, Fields fields) {
    NormalizedImportRecord r;
    r.source_label = "通用 CSV";
    r.title = "Badge";
    r.template_name = std::move(template_name);
    r.vault_fields = std::move(fields);
    return r;
  };
  // No template is named and the value sits in an ordinary column, so only the column's name can
  // mark it as secret. "seats" is the plain column beside it.
  NormalizedImportRecord license_column;
  license_column.source_label = "通用 CSV";
  license_column.title = "Editor";
  license_column.remaining_fields = {{"license_key", "LK-COL-1"}, {"seats", "5"}};
  std::vector<Case> cases;
  cases.push_back({"KeePass protected string",
                   ImportSourceFormat::keepass_xml,
                   keepass->records.at(0),
                   {"Tok-KP-1"},
                   {{"username", "deployer"}, {"import_region", "eu-west"}}});
  // With the template unknown there is no flag to ask. "username" and "url" are keys the import
  // knows and stay plain; "field_1" and "field_2" tell nothing about themselves, so they must be
  // treated as secret.
  cases.push_back({"own export of a template this vault lacks",
                   ImportSourceFormat::generic_csv,
                   own_export("工牌", {{"title", "Badge"},
                                       {"username", "amy"},
                                       {"url", "https://door.example"},
                                       {"field_1", "Door-Pin-9"},
                                       {"field_2", "Badge-Serial-4"}}),
                   {"Door-Pin-9", "Badge-Serial-4"},
                   {{"username", "amy"}, {"url", "https://door.example"}}});
  // This template is in the vault, but it does not describe the passphrase or the licence key. A
  // key beyond the template must not pass as plain just because the template was found.
  cases.push_back(
      {"own export: passphrase and licence key beyond a known template",
       ImportSourceFormat::generic_csv,
       own_export("网站登录",
                  {{"username", "bo"}, {"passphrase", "PP-Own-2"}, {"license_key", "LK-Own-2"}}),
       {"PP-Own-2", "LK-Own-2"},
       {{"username", "bo"}}});
  cases.push_back({"another program's licence key column",
                   ImportSourceFormat::generic_csv,
                   license_column,
                   {"LK-COL-1"},
                   {{"import_seats", "5"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.records.clear();
    // The session's source changes with the case, so that the KeePass row is applied under its own
    // format.
    session_.source = c.source;
    c.row.source_id = "row:1";
    session_.records.push_back(c.row);
    const AppliedImport applied = apply_ok(request());
    ASSERT_EQ(applied.data.records.size(), 1u);
    const Record& rec = applied.data.records[0];
    for (const std::string& secret : c.secrets) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : rec.fields) {
        // Equality is enough here, as no case joins a value into a longer text.
        if (value == secret) keys.push_back(key);
      }
      ASSERT_EQ(keys.size(), 1u) << secret << " is kept once";
      EXPECT_TRUE(is_sensitive_field(applied.data.templates, rec.template_id, keys[0]))
          << secret << " under " << keys[0];
      // A search hit would reveal the value even though the page shows it masked.
      EXPECT_TRUE(search_records(applied.data, secret).empty()) << secret;
    }
    for (const auto& [key, value] : mask_record_secrets(applied.data.templates, rec).fields) {
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(value.find(secret), std::string::npos) << key << " shows " << secret;
      }
    }
    for (const auto& [key, value] : c.plain) {
      ASSERT_TRUE(rec.fields.contains(key)) << key;
      EXPECT_EQ(rec.fields.at(key), value) << key;
      // The same search does find the plain values, which gives the empty results for the secrets
      // their meaning.
      EXPECT_EQ(search_records(applied.data, value).size(), 1u) << value;
    }
  }
}

// The default action skips only the same login: the same user name at the
// same host, or the same record. A weaker likeness is created and marked, so
// the user may still choose; the dry run says what the import does.
TEST_F(ApplyImport, TheDefaultSkipsOnlyTheSameLogin) {
  // Each of these logins is met by rows below: GitHub by its address or host, GitLab by its domain
  // or its title, and "Notes box", which has no address, by title and user name.
  add_existing(
      "gh", "GitHub",
      {{"url", "https://github.com/login"}, {"username", "me@example.com"}, {"password", "Gh-1"}});
  add_existing("gl", "GitLab",
               {{"url", "https://gitlab.corp.example"}, {"username", "jo"}, {"password", "Gl-1"}});
  add_existing("nt", "Notes box", {{"username", "kim"}, {"password", "Nb-1"}});
  // kind is the likeness the plan must name, created whether the row is stored all the same. One
  // kind can go either way: "GitHub web" is at GitHub's own host and is skipped, while "Intranet"
  // shares only the domain corp.example with GitLab and is created, though both are
  // "domain_username".
  struct Case {
    std::string title, username, password, url;
    std::string kind;
    bool created;
  };
  // The same logins hold the same passwords here: another password waits for
  // the user's choice (plan_import_test).
  const std::vector<Case> cases = {
      {"GitHub", "me@example.com", "Gh-1", "https://github.com/login", "exact", false},
      {"GitHub 2", "me@example.com", "Gh-1", "https://github.com/login", "url_username", false},
      {"GitHub web", "me@example.com", "Gh-1", "https://GitHub.com/settings", "domain_username",
       false},
      {"Intranet", "jo", "In-1", "https://intranet.corp.example", "domain_username", true},
      {"Netflix", "me@example.com", "Nf-1", "https://www.netflix.com", "username_other_site", true},
      {"GitLab", "jo", "Gl-2", "https://gitlab.other.example", "title_username", true},
      {"Notes box", "kim", "Nb-1", "", "title_username", false},
      {"GitHub team", "them@example.com", "Gh-4", "https://github.com/login", "url_other_username",
       true},
  };
  for (const auto& c : cases) {
    NormalizedImportRecord& row = add_row(c.title, c.username, c.password, c.url);
    // Not every value equal: not "exact".
    if (c.title == "Notes box") row.notes = "another note";
  }
  auto dry = plan_import(session_, data(), request());
  ASSERT_TRUE(dry) << dry.error();
  const AppliedImport applied = apply_ok(request());
  // The dry run and the import go through the same checks, so a difference between the two fails
  // here.
  for (const ImportPlan* plan : std::initializer_list<const ImportPlan*>{&*dry, &applied.plan}) {
    ASSERT_EQ(plan->duplicates.size(), cases.size());
    // Every row matches something in the vault, so the duplicates line up with the rows by index.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].title);
      EXPECT_EQ(plan->duplicates[i].kind, cases[i].kind);
      EXPECT_EQ(plan->duplicates[i].suggested_action,
                cases[i].created ? DuplicateAction::keep_both : DuplicateAction::skip);
    }
    // Skipped are the three GitHub rows of the same user and "Notes box"; the other four rows are
    // kept beside the record they resemble.
    EXPECT_EQ(plan->skip_count, 4u);
    EXPECT_EQ(plan->keep_both_count, 4u);
  }
  for (const auto& c : cases) {
    // "GitHub" and "Notes box" exist in the vault with the same title and password, so those two
    // alone would count the old records too. Only the provenance tells what this import made.
    const std::size_t stored = std::count_if(
        applied.data.records.begin(), applied.data.records.end(), [&](const Record& r) {
          // Made by this import: it carries provenance.
          return r.title == c.title && record_password_value(r) == c.password &&
                 r.fields.contains("import_source");
        });
    EXPECT_EQ(stored, c.created ? 1u : 0u) << c.title;
  }
  // The user's choice still wins, and so does a default other than skip for
  // the same login.
  ImportPlanRequest chosen = request(DuplicateAction::keep_both);
  // Decisions name rows by an index from 0, so 4 is "Netflix", a row the default would have
  // created. The other seven follow the request's keep_both, the same logins among them.
  chosen.duplicate_decisions = {{4, DuplicateAction::skip}};
  const AppliedImport decided = apply_ok(chosen);
  EXPECT_EQ(decided.plan.skip_count, 1u);
  EXPECT_EQ(decided.plan.keep_both_count, 7u);
}

// A secret that moves keeps the name it is shown by: its source template's
// label or its column's name.
TEST_F(ApplyImport, AMovedSecretIsLabelledByItsSource) {
  NormalizedImportRecord& row = add_row("Deploy key");
  row.template_name = "SSH Key";
  // The website template has no place for the passphrase, so that value has to move. The private
  // key is expected under its own key below, which shows that only what needs moving is moved.
  row.vault_fields = {{"passphrase", "Phrase-1"}, {"private_key", "PK-1"}};
  row.remaining_fields = {{"OTP", "OTP-1"}};
  ImportPlanRequest r = request();
  r.target_template_id = template_of_type("website").id;
  const AppliedImport applied = apply_ok(r);
  const auto& fields = applied.data.records.at(0).fields;
  EXPECT_EQ(fields.at("import_secret_passphrase"), "Phrase-1");
  EXPECT_EQ(fields.at("import_secret_otp"), "OTP-1");
  EXPECT_EQ(fields.at("private_key"), "PK-1");
  EXPECT_FALSE(fields.contains("passphrase"));
  // Only the moved values are labelled: the OTP by its column's name, the passphrase by the label
  // its source template gives it. "private_key" kept its key and has no entry.
  EXPECT_EQ(fields.at("import_field_labels"),
            R"({"import_secret_otp":"OTP","import_secret_passphrase":"密钥密码"})");
}

TEST_F(ApplyImport, ProvenanceOfCreatedRecords) {
  NormalizedImportRecord& row = add_row("Site", "me", "secret-pw");
  // A label of spaces tells the two uses apart: the import_source field keeps it as it is, while
  // the password's stamp below has an empty source.
  row.source_label = "  ";
  row.updated_at = "2024-01-02T03:04:05Z";
  const AppliedImport applied = apply_ok(request());
  const Record& r = applied.data.records.at(0);
  // Written even when empty.
  EXPECT_EQ(r.fields.at("import_source"), "  ");
  EXPECT_EQ(r.fields.at("import_source_id"), "row:1");
  EXPECT_EQ(r.fields.at("import_file_hash"), kApplyFileHash);
  // Only the password gets a stamp; the title and the user name have none.
  ASSERT_EQ(r.field_security_metadata.size(), 1u);
  const FieldSecurityMetadata& stamp = r.field_security_metadata.at("password");
  // The row has an update time but no creation time, and the password's stamp uses the update time
  // for both. The time of the import itself is kept apart, in imported_at.
  EXPECT_EQ(stamp.created_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(stamp.secret_updated_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(stamp.imported_at, std::string(kCommandNow));
  EXPECT_EQ(stamp.source, "");
}

TEST_F(ApplyImport, IdenticalRowsInOneFileAreCountedAsApplied) {
  for (int i = 0; i < 2; ++i) add_row("Same", "me", "pw", "https://same.example");
  // The rows are counted as they are applied: the first creates a record, the second then matches
  // it and is skipped, so each tally is 1.
  const AppliedImport skipped = apply_ok(request());
  EXPECT_EQ(skipped.data.records.size(), 1u);
  EXPECT_EQ(skipped.plan.create_count, 1u);
  EXPECT_EQ(skipped.plan.skip_count, 1u);
  ASSERT_EQ(skipped.plan.duplicates.size(), 1u);
  EXPECT_EQ(skipped.plan.duplicates[0].kind, "exact");
  // The match is an earlier row, not a vault record, so the plan names it by its index and leaves
  // the record id empty. Index 0 is a real value here, hence the comparison with a filled
  // optional.
  EXPECT_EQ(skipped.plan.duplicates[0].existing_import_index, std::optional<std::size_t>(0));
  EXPECT_EQ(skipped.plan.duplicates[0].existing_record_id, "");

  // The second row matched the first one's record: a decision for it applies.
  ImportPlanRequest keep = request();
  keep.duplicate_decisions = {{1, DuplicateAction::keep_both}};
  const AppliedImport kept = apply_ok(keep);
  EXPECT_EQ(kept.data.records.size(), 2u);
  // A row kept beside its duplicate is counted under keep_both, not create, so two new records
  // give a create count of 1.
  EXPECT_EQ(kept.plan.create_count, 1u);
  EXPECT_EQ(kept.plan.keep_both_count, 1u);
  EXPECT_EQ(kept.plan.skip_count, 0u);
  EXPECT_EQ(kept.data.records[0].title, kept.data.records[1].title);
}

// Two rows of one file are one login only by provenance, id, exact content,
// or the same site and user name; the looser kinds ask about vault records.
// The dry run finds what the import finds, the earlier row named.
TEST_F(ApplyImport, RowsOfOneFileMatchOnlyAsTheSameLogin) {
  // An empty source_id means that the row keeps the number add_row gave it, so the two rows differ
  // in id and cannot match by it.
  struct Row {
    std::string title, username, password, url, source_id;
  };
  struct Case {
    std::string name;
    Row first, second;
    std::string kind;  // of the second row against the first; empty: none
  };
  const std::vector<Case> cases = {
      {"same source id",
       {"A", "me", "1", "https://a.example/x", "id-1"},
       {"B", "me", "2", "https://a.example/y", "id-1"},
       "same_file"},
      // An exporter that repeats one id on every row.
      {"same source id, another login",
       {"A", "me", "1", "https://a.example", "id-1"},
       {"B", "you", "2", "https://b.example", "id-1"},
       ""},
      {"identical",
       {"A", "me", "1", "https://a.example", ""},
       {"A", "me", "1", "https://a.example", ""},
       "exact"},
      {"same url and user",
       {"A", "me", "1", "https://a.example/", ""},
       {"B", "me", "2", "HTTPS://A.example", ""},
       "url_username"},
      {"same host and user, another path",
       {"A", "me", "1", "https://a.example/x", ""},
       {"B", "me", "2", "https://A.example/y", ""},
       "domain_username"},
      // Another host of one domain: likely another account, kept unless chosen.
      {"same domain and user, another host",
       {"A", "me", "1", "https://www.a.example/x", ""},
       {"B", "me", "2", "https://a.example/y", ""},
       "domain_username"},
      // The same user name and password there: that login again, a duplicate by default.
      {"same domain, user and password, another host",
       {"A", "me", "1", "https://www.a.example/x", ""},
       {"B", "me", "1", "https://a.example/y", ""},
       "domain_username"},
      {"same user elsewhere",
       {"A", "me", "1", "https://a.example", ""},
       {"B", "me", "2", "https://b.example", ""},
       ""},
      {"same title and user elsewhere",
       {"A", "me", "1", "https://a.example", ""},
       {"A", "me", "2", "https://b.example", ""},
       ""},
      {"same title, other password", {"A", "", "1", "", ""}, {"A", "you", "2", "", ""}, ""},
      {"same url, other user",
       {"A", "me", "1", "https://a.example", ""},
       {"B", "you", "2", "https://a.example", ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.records.clear();
    for (const Row* row : {&c.first, &c.second}) {
      NormalizedImportRecord& r = add_row(row->title, row->username, row->password, row->url);
      if (!row->source_id.empty()) r.source_id = row->source_id;
    }
    // Each pair of rows goes through all four default actions, as the kind and the suggestion must
    // not depend on the action asked for.
    for (DuplicateAction action : {DuplicateAction::skip, DuplicateAction::overwrite,
                                   DuplicateAction::merge, DuplicateAction::keep_both}) {
      SCOPED_TRACE(std::string(action.name()));
      auto planned = plan_import(session_, data(), request(action));
      ASSERT_TRUE(planned) << planned.error();
      auto applied = apply_import_plan(session_, data(), request(action));
      // Without a match there is nothing for the action to act on, so each of the four actions
      // creates both records.
      if (c.kind.empty()) {
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_TRUE(planned->duplicates.empty());
        EXPECT_EQ(planned->create_count, 2u);
        EXPECT_EQ(applied->data.records.size(), 2u);
        continue;
      }
      ASSERT_EQ(planned->duplicates.size(), 1u);
      const DuplicateCandidate& d = planned->duplicates[0];
      EXPECT_EQ(d.import_index, 1u);
      EXPECT_EQ(d.kind, c.kind);
      EXPECT_EQ(d.existing_import_index, std::optional<std::size_t>(0));
      EXPECT_EQ(d.existing_title, c.first.title);
      // The default applies to the same login; another host keeps both unless
      // chosen, unless the user name and password are the same too.
      const bool same_host =
          (ascii_lowercase(url_display_host(c.first.url)) ==
           ascii_lowercase(url_display_host(c.second.url))) ||
          (c.first.username == c.second.username && c.first.password == c.second.password);
      EXPECT_EQ(d.suggested_action, same_host ? DuplicateAction::skip : DuplicateAction::keep_both);
      // The request's action reaches only a row whose suggestion is to skip. A row with the weaker
      // likeness is kept beside the first whatever the default says.
      const DuplicateAction effective =
          same_host ? action : DuplicateAction(DuplicateAction::keep_both);
      // Take "same url and user" with the passwords 1 and 2: a merge would have to drop one of
      // them, so the plan is not ready. Under overwrite and keep_both the same rows go through,
      // since the first takes the new value and the second keeps both.
      const bool conflict = effective == DuplicateAction::merge && d.password_conflict;
      // The same login with another password is not skipped by default: it
      // waits for the user's choice.
      const bool waits = effective == DuplicateAction::skip && d.password_conflict;
      EXPECT_EQ(planned->ready, !conflict && !waits);
      if (conflict || waits) {
        // A plan that is not ready must also stop the import, not only be marked in the dry run.
        EXPECT_FALSE(applied);
        continue;
      }
      ASSERT_TRUE(applied) << applied.error();
      // The dry run's tallies are the promise shown before the import, so each count must agree
      // with what was applied.
      EXPECT_EQ(applied->plan.create_count, planned->create_count);
      EXPECT_EQ(applied->plan.skip_count, planned->skip_count);
      EXPECT_EQ(applied->plan.merge_count, planned->merge_count);
      EXPECT_EQ(applied->plan.overwrite_count, planned->overwrite_count);
      EXPECT_EQ(applied->plan.keep_both_count, planned->keep_both_count);
      // Skip, overwrite and merge leave one record for the two rows; only keeping both gives two.
      EXPECT_EQ(applied->data.records.size(), effective == DuplicateAction::keep_both ? 2u : 1u);
    }
  }

  // Against a vault record the looser kinds still ask.
  session_.records.clear();
  // The user name is the same and the site differs. Between two rows that was no match above;
  // against a vault record it is one.
  add_existing("existing-1", "A", {{"username", "me"}, {"url", "https://a.example"}});
  add_row("B", "me", "2", "https://b.example");
  auto planned = plan_import(session_, data(), request());
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->duplicates.size(), 1u);
  EXPECT_EQ(planned->duplicates[0].kind, "username_other_site");
  EXPECT_EQ(planned->duplicates[0].existing_record_id, "existing-1");
  // No index is set when the match is in the vault, which keeps it apart from a match with row 0.
  EXPECT_EQ(planned->duplicates[0].existing_import_index, std::nullopt);
}

// A mapping names a source field as the preview listed it; KeePass XML keeps
// its fields' own case ("URL"), the page may send either.
TEST_F(ApplyImport, MappingsFindKeePassFieldsWhateverTheCase) {
  session_.source = ImportSourceFormat::keepass_xml;
  NormalizedImportRecord& row = add_row("Entry", "me", "pw", "https://k.example");
  row.source_label = "KeePass XML";
  row.raw_fields = {{"URL", "https://k.example"}, {"Title", "Entry"}, {"Room", "12"}};
  ImportPlanRequest r = request();
  // The three mappings spell their source fields as the row does, in lower case and in upper case.
  // All three must find their value.
  r.mappings = {{"URL", "custom_field"}, {"title", "notes"}, {"ROOM", "custom_field"}};
  const AppliedImport applied = apply_ok(r);
  ASSERT_EQ(applied.data.records.size(), 1u);
  const auto& fields = applied.data.records[0].fields;
  EXPECT_EQ(fields.at("import_url"), "https://k.example");
  EXPECT_EQ(fields.at("notes"), "Entry");
  EXPECT_EQ(fields.at("import_room"), "12");
}

TEST_F(ApplyImport, MergeFillsGapsKeepsValuesAndJoinsTags) {
  // Each part of a merge has something to meet: an empty password as a gap, a note that differs,
  // no "totp" and no "title" field. The count and the project are there to show that they survive.
  Record& e = add_existing("existing-1", "Site",
                           {{"username", "me"},
                            {"url", "https://site.example"},
                            {"password", ""},
                            {"notes", "kept note"}});
  e.tags = {"b", "c"};
  e.view_count = 7;
  e.project_id = "project-1";
  // The titles differ, so the two are matched by address and user name.
  NormalizedImportRecord& row = add_row("Site (new)", "me", "new-pw", "https://site.example");
  row.notes = "other note";
  row.totp = "otp-seed";
  row.tags = {"a", "b"};
  row.favorite = true;

  const AppliedImport applied = apply_ok(request(DuplicateAction::merge));
  ASSERT_EQ(applied.data.records.size(), 1u);
  const Record& r = applied.data.records[0];
  EXPECT_EQ(r.id, "existing-1");
  EXPECT_EQ(r.title, "Site");
  EXPECT_EQ(r.project_id, "project-1");
  EXPECT_EQ(r.created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(r.updated_at, std::string(kCommandNow));
  EXPECT_EQ(r.view_count, 7u);
  // An empty field takes the value, with the new record's stamp for it.
  EXPECT_EQ(r.fields.at("password"), "new-pw");
  ASSERT_EQ(r.field_security_metadata.count("password"), 1u);
  // The source recorded is the row's label: the stamp describes where the password now in the
  // field came from.
  EXPECT_EQ(r.field_security_metadata.at("password").source, "Chrome CSV");
  // A differing field that is not sensitive keeps its value.
  EXPECT_EQ(r.fields.at("notes"), "kept note");
  EXPECT_EQ(r.fields.at("totp"), "otp-seed");
  // The vault record had no "title" field, so the row's title fills that gap, while the record's
  // own title stays "Site".
  EXPECT_EQ(r.fields.at("title"), "Site (new)");
  EXPECT_EQ(r.fields.at("import_source_id"), "row:1");
  // The record's own tags come first in their order, then the row's new ones; "b" is in both and
  // is not repeated.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"b", "c", "a"}));
  // The vault record was not a favourite and the row is, so a merge can set the flag.
  EXPECT_TRUE(r.favorite);
  EXPECT_EQ(applied.plan.merge_count, 1u);
}

TEST_F(ApplyImport, MergeRefusesToChangeASensitiveValue) {
  // The row's api_secret column is stored under "import_api_secret", the key this record already
  // holds, so that is where the merge meets the old value.
  add_existing("existing-1", "Site",
               {{"username", "me"}, {"url", "https://site.example"}, {"import_api_secret", "old"}});
  NormalizedImportRecord& row = add_row("Site", "me", "", "https://site.example");
  // The custom-field flag compares "api_secret", which the record lacks; the
  // dry run still says what the import will do: not ready.
  row.remaining_fields = {{"api_secret", "new"}};
  auto plan = plan_import(session_, data(), request(DuplicateAction::merge));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->duplicates.at(0).custom_field_conflict);
  EXPECT_FALSE(plan->ready);
  EXPECT_EQ(apply_error(request(DuplicateAction::merge)),
            "import_sensitive_conflict_requires_explicit_action");

  // Equal sensitive values, or a differing one under overwrite, are fine.
  session_.records[0].remaining_fields = {{"api_secret", "old"}};
  EXPECT_EQ(apply_ok(request(DuplicateAction::merge)).plan.merge_count, 1u);
}

TEST_F(ApplyImport, APlanThatIsNotReadyIsRefused) {
  add_existing("existing-1", "Site",
               {{"username", "me"}, {"url", "https://site.example"}, {"password", "old"}});
  // The same login as the vault's with another password, which a merge cannot settle by itself.
  add_row("Site", "me", "new", "https://site.example");
  EXPECT_EQ(apply_error(request(DuplicateAction::merge)),
            "import_sensitive_conflict_requires_explicit_action");
  ImportPlanRequest overwrite = request(DuplicateAction::merge);
  // The default stays merge. A decision for this one row lifts the refusal, because overwriting
  // states which password is to win.
  overwrite.duplicate_decisions = {{0, DuplicateAction::overwrite}};
  EXPECT_TRUE(apply_import_plan(session_, data(), overwrite));
}

TEST_F(ApplyImport, OverwriteKeepsOnlyIdAndCreationTime) {
  // Neighbours on both sides show that the overwritten record stays at its place in the list: it
  // is read back at index 1 of 3.
  add_existing("before", "Before", {{"title", "Before"}});
  Record& e = add_existing("existing-1", "Site",
                           {{"username", "me"}, {"url", "https://site.example"}, {"extra", "x"}});
  e.tags = {"old"};
  e.favorite = true;
  e.view_count = 3;
  // Reminders, the view count and the favourite flag are set so that the checks below can see them
  // go back to their empty state.
  e.reminder_ids = {"rem-1"};
  // This push may move the records, so the reference e is not used after it.
  add_existing("after", "After", {{"title", "After"}});
  add_row("Site", "me", "pw", "https://site.example").tags = {"new"};

  const AppliedImport applied = apply_ok(request(DuplicateAction::overwrite));
  ASSERT_EQ(applied.data.records.size(), 3u);
  const Record& r = applied.data.records[1];
  EXPECT_EQ(r.id, "existing-1");
  EXPECT_EQ(r.created_at, "2020-01-01T00:00:00Z");
  // A field the row does not bring is gone: overwriting replaces the field map, where a merge
  // would have kept "extra".
  EXPECT_EQ(r.fields.count("extra"), 0u);
  EXPECT_EQ(r.fields.at("password"), "pw");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"new"}));
  EXPECT_FALSE(r.favorite);
  EXPECT_EQ(r.view_count, 0u);
  EXPECT_TRUE(r.reminder_ids.empty());
  EXPECT_EQ(r.template_id, template_of_type("website").id);
  EXPECT_EQ(applied.plan.overwrite_count, 1u);
}

TEST_F(ApplyImport, ALaterRowMatchesWhatAnEarlierRowChanged) {
  // Row 0 overwrites the vault record; row 1, the same content, then finds
  // it as "exact" through the refreshed index and merges without conflict.
  add_existing("existing-1", "Site", {{"username", "me"}, {"url", "https://site.example"}});
  add_row("Site", "me", "pw", "https://site.example");
  add_row("Site", "me", "pw", "https://site.example").tags = {"second"};
  ImportPlanRequest r = request(DuplicateAction::overwrite);
  // Row 0 follows the default and overwrites; only row 1 is merged. The two tallies below
  // therefore come from one vault record that was changed twice.
  r.duplicate_decisions = {{1, DuplicateAction::merge}};
  const AppliedImport applied = apply_ok(r);
  ASSERT_EQ(applied.data.records.size(), 1u);
  // Row 0 brought no tags, so "second" can only come from row 1's merge.
  EXPECT_EQ(applied.data.records[0].tags, (std::vector<std::string>{"second"}));
  EXPECT_EQ(applied.plan.overwrite_count, 1u);
  EXPECT_EQ(applied.plan.merge_count, 1u);
}

TEST_F(ApplyImport, InvalidRowsArePassedOver) {
  add_row("Good");
  add_row("");
  // Set by hand, as no parser runs here. Issue rows count from 1, so row 2 is the untitled
  // records[1]. Were that row applied, its blank title would fail the whole import with
  // "import_candidate_invalid".
  session_.issues.push_back({"missing_title", "记录缺少标题", 2, true});
  const AppliedImport applied = apply_ok(request());
  ASSERT_EQ(applied.data.records.size(), 1u);
  EXPECT_EQ(applied.data.records[0].title, "Good");
  EXPECT_EQ(applied.plan.invalid_count, 1u);
}

TEST_F(ApplyImport, ValidateImportRecords) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(VaultData&);
    std::string error;  // empty: valid
  };
  // Two rules share the id error, as an empty id counts as a repeated one. An empty project is
  // allowed, but a project id that is set must exist, and the category and the template must exist
  // too.
  const std::vector<Case> cases = {
      {"as made", [](VaultData&) {}, ""},
      {"empty project", [](VaultData& d) { d.records[1].project_id.clear(); }, ""},
      {"repeated id", [](VaultData& d) { d.records[1].id = d.records[0].id; },
       "import_record_id_duplicate"},
      {"empty id", [](VaultData& d) { d.records[1].id.clear(); }, "import_record_id_duplicate"},
      {"blank title", [](VaultData& d) { d.records[1].title = " \t"; }, "import_candidate_invalid"},
      {"unknown category", [](VaultData& d) { d.records[1].category_id = "nope"; },
       "import_candidate_invalid"},
      {"unknown template", [](VaultData& d) { d.records[1].template_id = "nope"; },
       "import_candidate_invalid"},
      {"unknown project", [](VaultData& d) { d.records[1].project_id = "nope"; },
       "import_candidate_invalid"},
      // The first failure in record order decides.
      {"blank title before a repeated id",
       [](VaultData& d) {
         d.records[0].title.clear();
         d.records[1].id = d.records[0].id;
       },
       "import_candidate_invalid"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the damage done by one is not there for the next.
    VaultData d = data();
    for (int i = 0; i < 2; ++i) {
      Record r;
      r.id = "id-" + std::to_string(i);
      r.title = "T";
      r.category_id = d.categories[0].id;
      r.template_id = d.templates[0].id;
      // The base vault has this project, so the record is valid until a case changes it.
      r.project_id = "project-1";
      d.records.push_back(r);
    }
    c.change(d);
    auto status = validate_import_records(d);
    // The same rules over the document's text, as the import checks what it wrote.
    std::string text;
    d.write_json(text);
    // On success the text form gives the number of records it read, so the import can compare it
    // with what it meant to write.
    auto counted = validate_import_records_text(text);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.what;
      ASSERT_TRUE(counted) << c.what << ": " << counted.error();
      EXPECT_EQ(*counted, d.records.size()) << c.what;
    } else {
      EXPECT_EQ(status ? std::string() : status.error(), c.error) << c.what;
      EXPECT_EQ(counted ? std::string() : counted.error(), c.error) << c.what;
    }
  }
}

// A large document's records are read in pieces on threads: its count and
// its first failure in record order are those of the document's own rules,
// with escaped texts, Chinese text, one record and none.
TEST_F(ApplyImport, ValidateImportRecordsTextOfALargeDocument) {
  // No error is listed here: the expected outcome comes from running validate_import_records on
  // the same document.
  struct Case {
    const char* what;
    void (*change)(std::vector<Record>&);
  };
  const std::vector<Case> cases = {
      {"as made", [](std::vector<Record>&) {}},
      {"an id repeated far apart", [](std::vector<Record>& r) { r.back().id = r.front().id; }},
      {"an unknown category near the end",
       [](std::vector<Record>& r) { r[r.size() - 2].category_id = "nope"; }},
      {"an unknown project in the middle",
       [](std::vector<Record>& r) { r[r.size() / 2].project_id = "nope"; }},
      {"a blank title written with an escape",
       [](std::vector<Record>& r) { r[r.size() / 2].title = " \t"; }},
      {"an escaped id repeated",
       [](std::vector<Record>& r) { r[r.size() / 3].id = r[2 * r.size() / 3].id = "a\"b"; }},
      {"an escaped id once", [](std::vector<Record>& r) { r[r.size() / 3].id = "a\\b"; }},
      {"the first failure decides",
       [](std::vector<Record>& r) {
         // With 3000 records the blank title is at 750 and the repeated id at 2250. When pieces
         // are read at the same time the later failure may be found first, yet the earlier record
         // has to decide.
         r[r.size() / 4].title.clear();
         r[3 * r.size() / 4].id = r[0].id;
       }},
      {"one record", [](std::vector<Record>& r) { r.resize(1); }},
      {"no records", [](std::vector<Record>& r) { r.clear(); }},
  };
  VaultData base = data();
  // Past a megabyte of text, so that the list is read in pieces.
  for (int i = 0; i < 3000; ++i) {
    Record r;
    r.id = "record-" + std::to_string(i);
    // The quotes in the title and the backslash in the notes are written as escapes, so the reader
    // cannot simply take the bytes between two quotes.
    r.title = "记录 \"" + std::to_string(i) + "\"";
    r.category_id = base.categories[0].id;
    r.template_id = base.templates[0].id;
    // Half the records have no project, so the empty reference is met throughout the list as well
    // as the set one.
    r.project_id = i % 2 ? "project-1" : "";
    // 3000 records with 400 bytes of filler each give 1,200,000 bytes from the notes alone.
    r.fields["notes"] = "备注\\ " + std::string(400, 'n');
    // Inside a string this looks like the end of one record and the start of the next. A list
    // divided at such bytes, without regard to strings, would break here.
    r.tags = {"},{\"id\":"};
    base.records.push_back(r);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultData d = base;
    c.change(d.records);
    // The expected result is taken before the text is written, from the same changed document, so
    // both forms judge the same records.
    const Status rules = validate_import_records(d);
    std::string text;
    d.write_json(text);
    auto counted = validate_import_records_text(text);
    if (rules) {
      ASSERT_TRUE(counted) << counted.error();
      EXPECT_EQ(*counted, d.records.size());
    } else {
      EXPECT_EQ(counted ? std::string() : counted.error(), rules.error());
    }
    // Cut short within the records: unreadable, whatever the rules say.
    if (d.records.size() > 1) {
      // The records make up nearly all of the text, so its middle falls among them. With one
      // record or none that would not hold, hence the condition.
      auto cut = validate_import_records_text(std::string_view(text).substr(0, text.size() / 2));
      EXPECT_EQ(cut ? std::string() : cut.error(), "import_post_write_data_invalid");
    }
  }
}

// The text form reads only the members the rules need, in whatever order the
// document's members come, as the document reader would read them.
TEST_F(ApplyImport, ValidateImportRecordsText) {
  // One valid id in each list. The other members, "name" and the empty "fields", are there to be
  // passed over.
  const std::string lists =
      R"("categories":[{"id":"c","name":"x"}],"templates":[{"id":"t","fields":[]}],)"
      R"("projects":[{"id":"p"}])";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: valid
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"lists after the records",
       R"({"records":[{"id":"a","title":"A","category_id":"c","template_id":"t"},)"
       R"({"fields":{"id":"x"},"id":"b","title":"B","category_id":"c","template_id":"t",)"
       R"("project_id":"p","tags":["id"]}],)" +
           lists + "}",
       "", 2},
      {"escaped texts",
       "{" + lists +
           R"(,"records":[{"id":"\u0061","title":"\u0041","category_id":"\u0063",)"
           R"("template_id":"t"},{"id":"a\"","title":"A","category_id":"c","template_id":"t"}]})",
       "", 2},
      {"an escaped blank title",
       "{" + lists +
           R"(,"records":[{"id":"a","title":"\u0020\t","category_id":"c","template_id":"t"}]})",
       "import_candidate_invalid"},
      {"an escaped repeated id",
       "{" + lists +
           R"(,"records":[{"id":"a","title":"A","category_id":"c","template_id":"t"},)"
           R"({"id":"\u0061","title":"B","category_id":"c","template_id":"t"}]})",
       "import_record_id_duplicate"},
      {"the last of a repeated member",
       "{" + lists +
           R"(,"records":[{"id":"x","id":"a","title":"","title":"A","category_id":"z",)"
           R"("category_id":"c","template_id":"t"}]})",
       "", 1},
      {"no id", "{" + lists + R"(,"records":[{"title":"A","category_id":"c","template_id":"t"}]})",
       "import_record_id_duplicate"},
      {"a reference not a string",
       "{" + lists + R"(,"records":[{"id":"a","title":"A","category_id":1,"template_id":"t"}]})",
       "import_post_write_data_invalid"},
      {"a record not an object", "{" + lists + R"(,"records":["a"]})",
       "import_post_write_data_invalid"},
      {"cut short", "{" + lists + R"(,"records":[{"id":"a")", "import_post_write_data_invalid"},
      {"no records", "{" + lists + "}", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto counted = validate_import_records_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(counted) << counted.error();
      // The count shows that each record was read, which success alone would not tell.
      EXPECT_EQ(*counted, c.count);
    } else {
      // Unreadable text has an error of its own, so a broken document is not taken for one that
      // merely breaks a rule.
      EXPECT_EQ(counted ? std::string() : counted.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillmar::testing
