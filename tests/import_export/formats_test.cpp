// What lands where, source by source, through the preview and the import as
// the page runs them: secrets a source cannot mark, folders and groups, the
// templates and categories of Bitwarden's item kinds, and what the preview
// says will happen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_support.h"
#include "vault/record_views.h"

namespace quillmar::testing {
namespace {

// Whether the value is hidden everywhere the page looks: never found by
// search, never shown by the record's masked copy.
bool hidden_everywhere(const VaultData& data, std::string_view value) {
  if (!search_records(data, value).empty()) return false;
  for (const Record& r : data.records) {
    for (const auto& [key, shown] : mask_record_secrets(data.templates, r).fields) {
      if (shown.find(value) != std::string::npos) return false;
    }
  }
  return true;
}

bool contains_value(const Record& r, std::string_view value) {
  for (const auto& [key, stored] : r.fields) {
    if (stored.find(value) != std::string::npos) return true;
  }
  return false;
}

constexpr std::string_view kBitwardenCsvHeader =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
    "login_totp\n";

TEST(ImportFormats, CustomFieldsOfASourceThatCannotMarkThemStaySecret) {
  struct Case {
    std::string row;
    std::string title;
    std::vector<std::string> secrets;
    std::vector<std::string> plain;
  };
  const std::vector<Case> cases = {
      {"Bank,,login,aib,,\"pin: 462916\noldpin: 489019\",,https://a.example,dpbx,pw-1,\n",
       "aib",
       {"462916", "489019"},
       {"dpbx"}},
      {",,login,Router,,Region: eu-west-7,,,admin,pw-2,\n", "Router", {"eu-west-7"}, {"admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto got = preview_and_import(ImportSourceFormat::bitwarden_csv,
                                        std::string(kBitwardenCsvHeader) + c.row);
    ASSERT_EQ(got.error, "");
    const Record* r = got.titled(c.title);
    ASSERT_NE(r, nullptr);
    for (const std::string& secret : c.secrets) {
      EXPECT_TRUE(contains_value(*r, secret)) << secret << " kept";
      EXPECT_TRUE(hidden_everywhere(got.data, secret)) << secret;
    }
    for (const std::string& plain : c.plain) EXPECT_FALSE(search_records(got.data, plain).empty());
    // The preview masks the column and maps it only once.
    const auto field = got.field("fields");
    ASSERT_FALSE(field.is_null());
    EXPECT_TRUE(field["sensitive"].get<bool>());
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(field["sample_masked"].get<std::string>().find(secret), std::string::npos);
    }
    EXPECT_EQ(field["suggested_target"], "ignore");
  }
}

constexpr std::string_view kKeePassXml = R"(<?xml version="1.0" encoding="utf-8"?>
<KeePassFile><Meta><DatabaseName>Mine</DatabaseName></Meta><Root>
<Group><Name>Mine</Name>
  <Entry><String><Key>Title</Key><Value>At root</Value></String></Entry>
  <Group><Name>Windows</Name>
    <Group><Name>Sub &amp; sub</Name>
      <Entry>
        <String><Key>Title</Key><Value>Deep</Value></String>
        <String><Key>CustomString</Key><Value>plain-custom</Value></String>
        <String><Key>Protected String</Key><Value ProtectInMemory="True">hidden-custom</Value></String>
        <History><Entry><String><Key>Title</Key><Value>Older</Value></String></Entry></History>
      </Entry>
    </Group>
    <Entry><String><Key>Title</Key><Value>Mid</Value></String></Entry>
  </Group>
  <Group><Name></Name>
    <Entry><String><Key>Title</Key><Value>Unnamed group</Value></String></Entry>
  </Group>
</Group>
</Root></KeePassFile>
)";

TEST(ImportFormats, FoldersAndGroupsLandAsTheRecordsFolderPath) {
  struct Case {
    ImportSourceFormat source;
    std::string text;
    std::string title;
    std::string folder;  // empty: the record has no folder
  };
  const std::string bitwarden = std::string(kBitwardenCsvHeader) +
                                "Emails/WS,,login,Mail,,,,,u,p,\n,,login,Loose,,,,,u2,p,\n";
  const std::vector<Case> cases = {
      {ImportSourceFormat::bitwarden_csv, bitwarden, "Mail", "Emails/WS"},
      {ImportSourceFormat::bitwarden_csv, bitwarden, "Loose", ""},
      {ImportSourceFormat::keepass_csv, "group,title,username,password\nRoot/Web,Shop,u,p\n",
       "Shop", "Root/Web"},
      {ImportSourceFormat::keepass_xml, std::string(kKeePassXml), "Deep", "Windows/Sub & sub"},
      {ImportSourceFormat::keepass_xml, std::string(kKeePassXml), "Mid", "Windows"},
      // The top group is the database itself, not a folder.
      {ImportSourceFormat::keepass_xml, std::string(kKeePassXml), "At root", ""},
      {ImportSourceFormat::keepass_xml, std::string(kKeePassXml), "Unnamed group", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source.wire_name()) + " " + c.title);
    const auto got = preview_and_import(c.source, c.text);
    ASSERT_EQ(got.error, "");
    const Record* r = got.titled(c.title);
    ASSERT_NE(r, nullptr);
    const auto folder = r->fields.find("import_folder");
    EXPECT_EQ(folder == r->fields.end() ? "" : folder->second, c.folder);
  }
  // The older copy in the entry's history is not a record of its own.
  EXPECT_EQ(preview_and_import(ImportSourceFormat::keepass_xml, kKeePassXml).titled("Older"),
            nullptr);
}

constexpr std::string_view kBitwardenJson = R"({"folders":[],"items":[
 {"id":"i1","type":4,"name":"Chinese name","identity":{"firstName":"雷","lastName":"李"}},
 {"id":"i2","type":4,"name":"Western name",
  "identity":{"firstName":"Jane","middleName":"A","lastName":"Doe"}},
 {"id":"i3","type":3,"name":"Visa","card":{"cardholderName":"Li Lei","number":"4111111111111111"}},
 {"id":"i4","type":5,"name":"Deploy key",
  "sshKey":{"privateKey":"-----BEGIN KEY-----x","publicKey":"ssh-ed25519 AAAA"}},
 {"id":"i5","type":2,"name":"Safe note","notes":"note-text-secret","secureNote":{"type":0}},
 {"id":"i6","type":1,"name":"Login","notes":"login-note","login":{"username":"u","password":"p"}}
]})";

TEST(ImportFormats, BitwardenItemsLandInTheirTemplatesCategoriesAndFields) {
  struct Case {
    ImportSourceFormat source;
    std::string text;
    std::string title;
    std::string template_type;
    std::string category;
    std::string key;    // a field the item fills
    std::string value;  // and its value
  };
  const std::string csv =
      std::string(kBitwardenCsvHeader) + "Notes,,note,Csv note,\"line one\nline two\",,,,,,\n";
  const std::vector<Case> cases = {
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Chinese name", "document",
       "证件", "holder_name", "李雷"},
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Western name", "document",
       "证件", "holder_name", "Jane A Doe"},
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Visa", "bank_card",
       "个人资料", "cardholder", "Li Lei"},
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Deploy key", "ssh_key",
       "服务器", "public_key", "ssh-ed25519 AAAA"},
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Safe note", "free_text",
       "其他", "content", "note-text-secret"},
      {ImportSourceFormat::bitwarden_json, std::string(kBitwardenJson), "Login", "website", "网站",
       "notes", "login-note"},
      {ImportSourceFormat::bitwarden_csv, csv, "Csv note", "free_text", "其他", "content",
       "line one\nline two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source.wire_name()) + " " + c.title);
    const auto got = preview_and_import(c.source, c.text);
    ASSERT_EQ(got.error, "");
    const Record* r = got.titled(c.title);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(got.template_type(*r), c.template_type);
    EXPECT_EQ(got.category_name(*r), c.category);
    const auto field = r->fields.find(c.key);
    ASSERT_NE(field, r->fields.end()) << c.key;
    EXPECT_EQ(field->second, c.value);
    if (c.key == "content") {
      // A secure note's text is the note itself, kept as secret as the note
      // template starts.
      EXPECT_FALSE(r->fields.contains("notes"));
      EXPECT_EQ(r->fields.at("sensitive_content"), "true");
      EXPECT_TRUE(hidden_everywhere(got.data, c.value));
    }
  }
}

constexpr std::string_view kOwnExport =
    "formula_escape_version,title,url,username,password,notes,tags,category,template,project,"
    "custom_fields_json\n"
    "apostrophe_v1,Box,,root,pw-9,,,服务器,服务器,,\"{\"\"host\"\":\"\"10.0.0.1\"\"}\"\n"
    "apostrophe_v1,Shop,https://shop.example,me,pw-8,,,网站,网站登录,,{}\n";

TEST(ImportFormats, ThePreviewSaysWhatWillHappen) {
  struct Case {
    std::string what;
    ImportSourceFormat source;
    std::string text;
    std::string field;                 // a listed source field
    std::string sample;                // its sample ("" to skip)
    bool sensitive;                    // and whether it is masked
    std::vector<std::string> unknown;  // the fields that become custom fields unmapped
  };
  const std::vector<Case> cases = {
      {"chrome note",
       ImportSourceFormat::chrome_csv,
       "name,url,username,password,note\nSite,https://a.example,u,p,chrome-note\n",
       "note",
       "chrome-note",
       false,
       {}},
      {"chrome extra column",
       ImportSourceFormat::chrome_csv,
       "name,url,username,password,note,seat\nSite,https://a.example,u,p,,12A\n",
       "seat",
       "12A",
       false,
       {"seat"}},
      {"lastpass grouping",
       ImportSourceFormat::lastpass_csv,
       "url,username,password,extra,name,grouping,fav\nhttps://a.example,u,p,,Site,Work,0\n",
       "grouping",
       "Work",
       false,
       {}},
      {"keepass custom string",
       ImportSourceFormat::keepass_xml,
       std::string(kKeePassXml),
       "CustomString",
       "plain-custom",
       false,
       {}},
      {"keepass protected string",
       ImportSourceFormat::keepass_xml,
       std::string(kKeePassXml),
       "Protected String",
       "",
       true,
       {}},
      {"own export",
       ImportSourceFormat::generic_csv,
       std::string(kOwnExport),
       "template",
       "服务器",
       false,
       // Every column of the own export is placed; the project is named, not imported.
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = preview_and_import(c.source, c.text);
    ASSERT_EQ(got.error, "");
    const auto field = got.field(c.field);
    ASSERT_FALSE(field.is_null()) << got.preview["fields"].dump();
    if (!c.sample.empty()) {
      EXPECT_EQ(field["sample_masked"], c.sample);
    }
    EXPECT_EQ(field["sensitive"].get<bool>(), c.sensitive);
    if (c.sensitive) {
      EXPECT_NE(field["sample_masked"].get<std::string>().find("•"), std::string::npos);
    }
    EXPECT_EQ(got.preview["unknown_fields"], nlohmann::json(c.unknown));
  }

  // A user name shows readable in the field list as in the record samples: one
  // rule for both, and the name is no secret (no 敏感 mark).
  const auto users = preview_and_import(
      ImportSourceFormat::chrome_csv,
      "name,url,username,password,note\nSite,https://a.example,alice@example.com,p,\n");
  ASSERT_EQ(users.error, "");
  const auto user_field = users.field("username");
  ASSERT_FALSE(user_field.is_null());
  EXPECT_EQ(user_field["sample_masked"], users.preview["records"][0]["username_masked"]);
  EXPECT_EQ(user_field["sample_masked"], "alice@example.com");
  EXPECT_FALSE(user_field["sensitive"].get<bool>());

  // The own export's rows go to the templates they name, and the preview
  // names them.
  const auto own = preview_and_import(ImportSourceFormat::generic_csv, kOwnExport);
  ASSERT_EQ(own.error, "");
  const auto& samples = own.preview["records"];
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0]["target_template_name"], "服务器");
  EXPECT_EQ(samples[1]["target_template_name"], "网站登录");
  EXPECT_EQ(own.template_type(*own.titled("Box")), "server");
  // KeePass custom strings are placed by the reader, and the protected one
  // stays secret after the import.
  const auto keepass = preview_and_import(ImportSourceFormat::keepass_xml, kKeePassXml);
  EXPECT_NE(keepass.field("CustomString")["placed_as"], "");
  EXPECT_TRUE(hidden_everywhere(keepass.data, "hidden-custom"));
  EXPECT_FALSE(search_records(keepass.data, "plain-custom").empty());
}

}  // namespace
}  // namespace quillmar::testing
