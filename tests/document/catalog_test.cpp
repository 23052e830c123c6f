/*
 * Checks the built-in catalogue of templates and categories, the constructors behind it, and the
 * functions that look up, normalise and repair its values. The expected catalogue is spelled out
 * as a table here and again in golden files, so a deliberate change to it has to reach both. Time
 * comes through a ScopedClock, which must be in place before the elements are built because they
 * take their stamps on construction. Identifiers stay random, so tests check their form or
 * overwrite them with fixed names. Small builders make templates and categories with chosen ids,
 * which lets the repair and lookup tests state results directly.
 */
#include "document/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "common/time.h"

namespace quillmar {
namespace {

// Meant for literals written in the tests: the parse result is unwrapped at once, with no message
// of its own for malformed text.
TimePoint instant(std::string_view text) { return parse_rfc3339(text).value(); }

// Moves one second forward on every reading, so two readings never agree.
class TickingClock final : public Clock {
 public:
  // The first reading is start itself, because the step is taken after the value has been saved.
  explicit TickingClock(TimePoint start) : next_(start) {}
  // The clock interface makes readings const, so the moving state has to be mutable. There is no
  // lock, so one clock belongs to one thread.
  TimePoint now() const override {
    const TimePoint reading = next_;
    next_ += std::chrono::seconds(1);
    return reading;
  }

 private:
  mutable TimePoint next_;
};

// Looks at the shape: 36 characters, a 4 at index 14, and dashes at 8, 13, 18 and 23. The other
// characters are not examined.
bool is_uuid_v4(const std::string& id) {
  // The length is tested first, so the index 14 is known to exist when it is read.
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions catches both directions: a dash missing from its place and a
    // dash standing anywhere else.
    if (dash != (id[i] == '-')) return false;
  }
  return true;
}

// Holds just what differs from field to field. Required, placeholder and sort order follow one
// rule for the whole catalogue and are checked by that rule in the test.
struct ExpectedField {
  std::string key;
  std::string label;
  std::string field_type;
  // The defaults here and on options let a plain field be written with three values; a select
  // field has to spell out false to reach its options.
  bool sensitive = false;
  std::vector<std::string> options{};
};

struct ExpectedTemplate {
  std::string name;
  std::string type;
  std::string color;
  std::vector<ExpectedField> fields;
};

// Shared by the wallet and mnemonic templates, whose chain lists must agree in content and order.
const std::vector<std::string> kChains = {"ETH", "TRON", "BTC", "SOL", "BSC", "SUI", "DOT", "其他"};

// The catalogue as written down for users, in order.
const std::vector<ExpectedTemplate>& expected_templates() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Row order matters, since the test pairs rows with templates by index.
  static const std::vector<ExpectedTemplate> table = {
      {"网站登录",
       "website",
       "#4F6DF5",
       {{"title", "标题", "text"},
        {"url", "网址", "url"},
        {"username", "用户名", "text"},
        {"password", "密码", "password", true},
        {"otp_note", "二次验证备注", "textarea"},
        {"recovery_codes", "恢复码", "textarea", true},
        {"notes", "备注", "textarea"}}},
      {"服务器",
       "server",
       "#3FA7F5",
       {{"title", "服务器名称", "text"},
        {"provider", "服务商", "text"},
        {"host", "IP / 域名", "text"},
        {"port", "端口", "number"},
        {"protocol",
         "协议",
         "select",
         false,
         {"SSH", "RDP", "FTP", "SFTP", "HTTP", "HTTPS", "其他"}},
        {"username", "用户名", "text"},
        {"password", "密码", "password", true},
        {"ssh_private_key", "SSH 私钥", "textarea", true},
        {"panel_url", "管理后台地址", "url"},
        {"expire_at", "到期时间", "date"},
        {"notes", "备注", "textarea"}}},
      {"数据库",
       "database",
       "#32A6A2",
       {{"title", "数据库名称", "text"},
        {"db_type",
         "数据库类型",
         "select",
         false,
         {"MySQL", "PostgreSQL", "MongoDB", "Redis", "SQLite", "SQL Server", "Oracle", "其他"}},
        {"host", "地址", "text"},
        {"port", "端口", "number"},
        {"database_name", "数据库名", "text"},
        {"username", "用户名", "text"},
        {"password", "密码", "password", true},
        {"connection_string", "连接字符串", "textarea", true},
        {"notes", "备注", "textarea"}}},
      {"API Key",
       "api_key",
       "#7B61D1",
       {{"title", "名称", "text"},
        {"provider", "服务商", "text"},
        {"api_key", "API Key", "text", true},
        {"api_secret", "API Secret", "password", true},
        {"passphrase", "Passphrase", "password", true},
        {"permissions", "权限说明", "textarea"},
        {"expire_at", "到期时间", "date"},
        {"notes", "备注", "textarea"}}},
      {"钱包私钥",
       "wallet_private_key",
       "#C98924",
       {{"title", "钱包名称", "text"},
        {"chain", "链", "select", false, kChains},
        {"address", "地址", "text"},
        {"private_key", "私钥", "textarea", true},
        {"notes", "备注", "textarea"}}},
      {"助记词",
       "mnemonic",
       "#D16A5B",
       {{"title", "钱包名称", "text"},
        {"chain", "链", "select", false, kChains},
        {"address", "地址", "text"},
        {"mnemonic", "助记词", "textarea", true},
        {"derivation_path", "派生路径", "text"},
        {"passphrase", "钱包 Passphrase", "password", true},
        {"notes", "备注", "textarea"}}},
      {"自由文本 / TXT",
       "free_text",
       "#5D7A8C",
       {{"title", "标题", "text"},
        {"content", "内容", "textarea"},
        {"sensitive_content", "是否敏感内容", "boolean"},
        {"notes", "备注", "textarea"}}},
      {"银行卡 / 支付",
       "bank_card",
       "#2F9E6F",
       {{"title", "名称", "text"},
        {"bank_name", "银行名称", "text"},
        {"cardholder", "持卡人", "text"},
        {"card_number", "卡号", "text", true},
        {"expiry", "有效期", "text"},
        {"cvv", "CVV", "password", true},
        {"billing_address", "账单地址", "textarea"},
        {"notes", "备注", "textarea"}}},
      {"证件资料",
       "document",
       "#D05A75",
       {{"title", "证件名称", "text"},
        {"document_type",
         "证件类型",
         "select",
         false,
         {"护照", "身份证", "驾照", "签证", "居留卡", "公司证件", "其他"}},
        {"document_number", "证件号码", "text", true},
        {"holder_name", "姓名", "text"},
        {"issue_date", "签发日期", "date"},
        {"expiry_date", "到期日期", "date"},
        {"notes", "备注", "textarea"}}},
      {"软件许可证",
       "software_license",
       "#6D70C8",
       {{"title", "软件名称", "text"},
        {"vendor", "厂商", "text"},
        {"license_key", "许可证 Key", "textarea", true},
        {"account_email", "账号邮箱", "text"},
        {"purchase_date", "购买日期", "date"},
        {"expire_at", "到期时间", "date"},
        {"notes", "备注", "textarea"}}},
      {"WiFi 密码",
       "wifi",
       "#258D9E",
       {{"title", "WiFi 名称", "text"},
        {"ssid", "SSID", "text"},
        {"password", "WiFi 密码", "password", true},
        {"security_type", "加密类型", "select", false, {"WPA2", "WPA3", "WEP", "无", "其他"}},
        {"location", "位置", "text"},
        {"notes", "备注", "textarea"}}},
      {"SSH Key",
       "ssh_key",
       "#8359B8",
       {{"title", "密钥名称", "text"},
        {"username", "用户名", "text"},
        {"public_key", "公钥", "textarea"},
        {"private_key", "私钥", "textarea", true},
        {"passphrase", "密钥密码", "password", true},
        {"host", "绑定主机", "text"},
        {"notes", "备注", "textarea"}}},
      {"交易所账号",
       "exchange_account",
       "#C46B32",
       {{"title", "交易所名称", "text"},
        {"exchange",
         "交易所",
         "select",
         false,
         {"Binance", "OKX", "Bybit", "Coinbase", "Kraken", "Gate", "Bitget", "其他"}},
        {"account_email", "账号邮箱", "text"},
        {"login_password", "登录密码", "password", true},
        {"api_key", "API Key", "text", true},
        {"api_secret", "API Secret", "password", true},
        {"passphrase", "API Passphrase", "password", true},
        {"permissions", "API 权限说明", "textarea"},
        {"withdraw_enabled", "是否开启提现权限", "boolean"},
        {"expire_at", "API 到期时间", "date"},
        {"notes", "备注", "textarea"}}},
      {"自定义模板",
       "custom_template",
       "#4F6DF5",
       {{"title", "标题", "text"}, {"content", "内容", "textarea"}, {"notes", "备注", "textarea"}}},
  };
  return table;
}

// Walks the catalogue and the table in step. The nested traces name the template type and field
// key, so a failure deep in the loops says where it happened.
TEST(Catalog, SystemTemplatesMatchTheCatalogueFieldByField) {
  // The three quarters of a second show that stamps are cut to whole seconds, not rounded:
  // 07:08:09.75 must come out as 07:08:09Z.
  TestClock clock(instant("2024-05-06T07:08:09.75Z"));
  ScopedClock scoped(clock);
  const std::vector<Template> templates = system_templates();
  const auto& expected = expected_templates();
  // Must stop the test on a mismatch, because the loop uses the index of one list to read the
  // other.
  ASSERT_EQ(templates.size(), expected.size());

  std::vector<std::size_t> field_counts;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const Template& actual = templates[t];
    const ExpectedTemplate& want = expected[t];
    SCOPED_TRACE(want.type);
    EXPECT_EQ(actual.name, want.name);
    EXPECT_EQ(actual.type, want.type);
    EXPECT_EQ(actual.color, want.color);
    EXPECT_TRUE(actual.is_system);
    EXPECT_TRUE(is_uuid_v4(actual.id)) << actual.id;
    EXPECT_EQ(actual.created_at, "2024-05-06T07:08:09Z");
    EXPECT_EQ(actual.updated_at, "2024-05-06T07:08:09Z");
    field_counts.push_back(actual.fields.size());
    ASSERT_EQ(actual.fields.size(), want.fields.size());
    for (std::size_t f = 0; f < actual.fields.size(); ++f) {
      const TemplateField& field = actual.fields[f];
      const ExpectedField& want_field = want.fields[f];
      SCOPED_TRACE(want_field.key);
      EXPECT_EQ(field.key, want_field.key);
      EXPECT_EQ(field.label, want_field.label);
      EXPECT_EQ(field.field_type, want_field.field_type);
      EXPECT_EQ(field.sensitive, want_field.sensitive);
      // The first field, which is the title in every row of the table, is the required one; the
      // fields after it are optional.
      EXPECT_EQ(field.required, f == 0);
      EXPECT_EQ(field.placeholder, "");
      EXPECT_EQ(field.options, want_field.options);
      // Sort orders count up from zero in the order of the fields, so a field inserted in the
      // middle shifts those behind it.
      EXPECT_EQ(field.sort_order, static_cast<std::int32_t>(f));
    }
  }
  // A second statement of the sizes, independent of the table: dropping a field from both the
  // catalogue and the table still fails here. The server template, for example, must keep its 11
  // fields.
  EXPECT_EQ(field_counts, (std::vector<std::size_t>{7, 11, 9, 8, 5, 7, 4, 8, 7, 7, 6, 7, 11, 3}));
}

// Binary mode keeps line ends as stored, so the comparison is byte for byte on each platform. A
// file that cannot be opened gives empty text, which then fails against the expected array.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUILLMAR_TEST_DATA_DIR) + "/document/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON array with one compact element per line, so a diff shows the element.
template <class T>
std::string json_lines(const std::vector<T>& elements) {
  // The first and last brackets get lines of their own and the text ends with a newline, so the
  // golden files must end with one too. An empty list gives a blank line between the brackets.
  std::string out = "[\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ",\n";
    elements[i].write_json(out);
  }
  return out + "\n]\n";
}

// Ids are random, so they are replaced by names before writing; the categories
// are repaired against those names to show which template each one gets.
TEST(Catalog, WrittenCatalogueMatchesGoldenFiles) {
  TestClock clock(instant("2024-01-02T03:04:05Z"));
  ScopedClock scoped(clock);
  std::vector<Template> templates = system_templates();
  // Renaming has to come before the repair, which copies template ids into the categories. Done
  // afterwards, the categories would still hold the random ids. A website template becomes
  // "template-website".
  for (Template& element : templates) element.id = "template-" + element.type;
  std::vector<Category> categories = default_categories();
  for (Category& category : categories) {
    // The sort order is the position in the default list, so the names run from "category-0"
    // upwards and stay the same between runs.
    category.id = "category-" + std::to_string(category.sort_order);
  }
  repair_category_default_templates(categories, templates);
  EXPECT_EQ(json_lines(templates), golden("system_templates.json"));
  EXPECT_EQ(json_lines(categories), golden("default_categories.json"));
}

// Guards against identifiers being made once and kept. A set drops repeats, so one id shared
// between calls, or between a template and a category, would lower the final count.
TEST(Catalog, EveryCallBuildsNewIdentifiers) {
  std::set<std::string> ids;
  for (int call = 0; call < 2; ++call) {
    for (const Template& element : system_templates()) ids.insert(element.id);
    for (const Category& category : default_categories()) ids.insert(category.id);
  }
  // 14 templates and 9 categories make 23 ids in a call, so two calls must leave 46 different
  // ones.
  EXPECT_EQ(ids.size(), 2u * (14 + 9));
}

TEST(Catalog, DefaultCategoriesInOrderWithIconsAndNoDefaultTemplate) {
  TestClock clock(instant("2023-12-31T23:59:59Z"));
  ScopedClock scoped(clock);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"网站", "globe"},        {"服务器", "server"},   {"数据库", "database"},
      {"钱包", "wallet"},       {"交易所", "exchange"}, {"证件", "id-card"},
      {"公司资料", "building"}, {"个人资料", "user"},   {"其他", "tag"},
  };
  const std::vector<Category> categories = default_categories();
  ASSERT_EQ(categories.size(), expected.size());
  for (std::size_t i = 0; i < categories.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(categories[i].name, expected[i].first);
    EXPECT_EQ(categories[i].icon, expected[i].second);
    EXPECT_EQ(categories[i].sort_order, static_cast<std::int32_t>(i));
    // New default categories point at no template yet; repair_category_default_templates fills
    // this in once the templates are known.
    EXPECT_EQ(categories[i].default_template_id, "");
    EXPECT_TRUE(is_uuid_v4(categories[i].id));
    EXPECT_EQ(categories[i].created_at, "2023-12-31T23:59:59Z");
    EXPECT_EQ(categories[i].updated_at, "2023-12-31T23:59:59Z");
  }
}

TEST(Catalog, DefaultCategoriesRepairToTheirTemplateTypes) {
  std::vector<Category> categories = default_categories();
  const std::vector<Template> templates = system_templates();
  repair_category_default_templates(categories, templates);
  // One type for each default category, in list order. The company and personal categories share
  // custom_template, while the last one goes to free_text.
  const std::vector<std::string> expected_types = {
      "website",  "server",          "database",        "wallet_private_key", "exchange_account",
      "document", "custom_template", "custom_template", "free_text",
  };
  ASSERT_EQ(categories.size(), expected_types.size());
  for (std::size_t i = 0; i < categories.size(); ++i) {
    SCOPED_TRACE(categories[i].name);
    // The ids are random, so the link is followed back to its template and the type is compared
    // instead.
    const auto found = std::find_if(templates.begin(), templates.end(), [&](const Template& t) {
      return t.id == categories[i].default_template_id;
    });
    // The iterator is dereferenced on the next line, so a dangling id has to end the test here.
    ASSERT_NE(found, templates.end());
    EXPECT_EQ(found->type, expected_types[i]);
  }
}

// Each constructor reads the clock once: with a clock that moves on every
// reading, a second reading would show as differing time stamps.
TEST(Catalog, ConstructorsTakeOneClockReadingForBothTimeStamps) {
  // The clock moves by whole seconds because the stamps drop fractions; a smaller step could hide
  // a second reading.
  TickingClock clock(instant("2025-01-02T03:04:05Z"));
  ScopedClock scoped(clock);
  const Category category = Category::make("  我的网站 ", 4);
  EXPECT_EQ(category.created_at, category.updated_at);
  const Project project = Project::make("p", "d", 2);
  EXPECT_EQ(project.created_at, project.updated_at);
  const Template element = Template::make("t", "custom", false, {});
  EXPECT_EQ(element.created_at, element.updated_at);
  // Proves that the clock really moved between constructors. With a clock standing still, the
  // equalities above would hold whatever the constructors did.
  EXPECT_NE(category.created_at, project.created_at);
}

// Names, descriptions and types are kept with their blanks. What gets derived, such as the icon or
// colour, is worked out without changing the stored text.
TEST(Catalog, ConstructorsCopyTheirArguments) {
  const Category category = Category::make("  我的网站 ", -3);
  EXPECT_TRUE(is_uuid_v4(category.id));
  EXPECT_EQ(category.name, "  我的网站 ");
  // The icon comes from a keyword inside the name, so the blanks and the leading words do not
  // prevent the match.
  EXPECT_EQ(category.icon, "globe");
  EXPECT_EQ(category.default_template_id, "");
  // Sort orders may be negative and are stored as given.
  EXPECT_EQ(category.sort_order, -3);
  EXPECT_EQ(Category::make("", 0).icon, "tag");

  const Project project = Project::make(" 名 ", " 描述 ", 7);
  EXPECT_TRUE(is_uuid_v4(project.id));
  EXPECT_EQ(project.name, " 名 ");
  EXPECT_EQ(project.description, " 描述 ");
  EXPECT_EQ(project.sort_order, 7);

  TemplateField field = TemplateField::make("k", "标签", "select", true, true, {"a", "b"});
  EXPECT_EQ(field.key, "k");
  EXPECT_EQ(field.label, "标签");
  EXPECT_EQ(field.field_type, "select");
  EXPECT_TRUE(field.sensitive);
  EXPECT_TRUE(field.required);
  EXPECT_EQ(field.placeholder, "");
  EXPECT_EQ(field.options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(field.sort_order, 0);

  // Set to something other than the position 0 the field will have, so the equality below shows
  // that Template::make does not renumber its fields.
  field.sort_order = 5;
  const Template element = Template::make("名字", " wifi ", false, {field});
  EXPECT_TRUE(is_uuid_v4(element.id));
  EXPECT_EQ(element.name, "名字");
  EXPECT_EQ(element.type, " wifi ");  // stored untrimmed; only the colour lookup trims
  EXPECT_EQ(element.color, "#258D9E");
  EXPECT_FALSE(element.is_system);
  ASSERT_EQ(element.fields.size(), 1u);
  EXPECT_EQ(element.fields[0], field);
  // A type without a colour of its own gets the default colour.
  EXPECT_EQ(Template::make("", "custom", false, {}).color, "#4F6DF5");
}

// Keywords match anywhere in a name and the first one in the table wins, whatever its place in the
// name. Nothing is trimmed or joined: a blank inside a keyword breaks it, and no match gives
// "tag".
TEST(Catalog, CategoryIconTriesKeywordsInTableOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"网站", "globe"},
      {"我的网站们", "globe"},
      {"服务器", "server"},
      {"数据库服务器", "server"},  // 服务器 is tried before 数据库
      {"数据库", "database"},
      {"冷钱包", "wallet"},
      {"交易所", "exchange"},
      {"证件照", "id-card"},
      {"个人与公司", "building"},  // 公司 is tried before 个人
      {"个人", "user"},
      {"个人资料", "user"},
      {"其他", "tag"},
      {"", "tag"},
      {"Website", "tag"},
      {" 网 站 ", "tag"},
  };
  for (const auto& [name, icon] : cases) {
    EXPECT_EQ(category_icon(name), icon) << name;
  }
}

// One input (icon or colour) checked against a name or type.
struct NormalizeCase {
  std::string value;
  // Supplies the result when the value is blank. Several refused rows carry a usable one to show
  // that it does not rescue a bad value.
  std::string context;
  std::string stored;  // empty: refused
};

template <class Normalize>
void expect_normalized(const std::vector<NormalizeCase>& cases, Normalize normalize,
                       const std::string& refusal) {
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\" / \"" + c.context + "\"");
    const Result<std::string> result = normalize(c.value, c.context);
    if (c.stored.empty()) {
      // An ASSERT here leaves this helper and skips its remaining cases, but the calling test goes
      // on with what follows the call.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), refusal);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.stored);
    }
  }
}

// Blanks around an icon are trimmed before it is looked up by exact, case-sensitive match. A value
// that is blank after trimming takes the icon the category name would give, so "  " with 个人
// becomes "user".
TEST(Catalog, NormalizeCategoryIcon) {
  // The escaped bytes stand in a literal of their own because a hex escape takes in each hex digit
  // after it, and "credit-card" starts with one.
  expect_normalized(
      {
          {"wallet", "x", "wallet"},
          {" \t wallet\n", "x", "wallet"},
          {"\xE3\x80\x80"
           "credit-card"
           "\xC2\xA0",
           "x", "credit-card"},  // Unicode blanks
          {"", "服务器", "server"},
          {"  ", "个人", "user"},
          {"", "", "tag"},
          {"Wallet", "x", ""},
          {"wallets", "x", ""},
          {"wal let", "x", ""},
          {"globe!", "网站", ""},
          {"unknown", "x", ""},
      },
      normalize_category_icon, "类目图标无效");
  for (std::string_view icon : kCategoryIcons) {
    // A refusal turns into empty text, so it shows as a mismatch naming the icon.
    EXPECT_EQ(normalize_category_icon(icon, "x").value_or(""), icon);
  }
}

// The type is trimmed, Unicode blanks included, and then matched with case respected. WIFI is
// therefore unknown and gets the default colour, which website and custom_template share.
TEST(Catalog, TemplateColorOfTrimmedType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"website", "#4F6DF5"},
      {"custom_template", "#4F6DF5"},
      {"custom", "#4F6DF5"},
      {"", "#4F6DF5"},
      {"WIFI", "#4F6DF5"},
      {"wifi", "#258D9E"},
      {" wifi\t", "#258D9E"},
      {"\xE3\x80\x80"
       "ssh_key",
       "#8359B8"},
      {"server", "#3FA7F5"},
      {"exchange_account", "#C46B32"},
  };
  for (const auto& [type, color] : cases) {
    EXPECT_EQ(template_color(type), color) << type;
  }
}

// After trimming, a colour must be a # and six hex digits; letters are raised to upper case, so "
// #a1b2c3 " is stored as "#A1B2C3". A blank value takes the colour of the type.
TEST(Catalog, NormalizeTemplateColor) {
  expect_normalized(
      {
          {"#ABCDEF", "x", "#ABCDEF"},
          {"  #a1b2c3 ", "x", "#A1B2C3"},
          {"#0f0F09", "x", "#0F0F09"},
          {"", " wifi ", "#258D9E"},
          {" \t", "website", "#4F6DF5"},
          {"", "custom", "#4F6DF5"},
          {"ABCDEF", "x", ""},
          {"#ABCDE", "x", ""},
          {"#ABCDEF0", "x", ""},
          {"#ABCDEG", "x", ""},
          {"#ABCDEF x", "x", ""},
          {"##ABCDE", "x", ""},
          {"#ＡBCDEF", "x", ""},  // full-width letter: more than seven bytes
      },
      normalize_template_color, "模板颜色必须使用 #RRGGBB 格式");
}

Template template_with(std::string id, std::string type) {
  Template element = Template::make("t", std::move(type), false, {});
  // Template::make gives a random id, so the chosen one has to be put in afterwards.
  element.id = std::move(id);
  return element;
}

Category category_with(std::string name, std::string default_template_id) {
  Category category = Category::make(std::move(name), 0);
  category.default_template_id = std::move(default_template_id);
  return category;
}

TEST(Catalog, RepairKeepsValidIdsAndRemapsTheRest) {
  // The order is part of the test: c1 stands first and is therefore the last resort, and w1 stands
  // before w2 to show that the first template of a type is taken.
  const std::vector<Template> templates = {
      template_with("c1", "custom_template"), template_with("w1", "website"),
      template_with("w2", "website"),         template_with("s1", "server"),
      template_with("c2", "custom_template"),
  };
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"网站", "s1", "s1"},    // an existing template stays, even of another type
      {"网站", "gone", "w1"},  // first template of the mapped type
      {"网站", "", "w1"},       {"我的网站", "gone", "c1"},  // names map by equality, not substring
      {"服务器", "S1", "s1"},                                // ids compare byte for byte
      {"数据库", "gone", "c1"},  // no template of the type: first template
      {"其他", "gone", "c1"},   {"公司资料", "gone", "c1"}, {" 网站", "gone", "c1"},  // untrimmed
  };
  std::vector<Category> categories;
  for (const Case& c : cases) categories.push_back(category_with(c.name, c.before));
  // Copied before the repair, which changes the categories in place.
  const std::vector<Category> before = categories;
  repair_category_default_templates(categories, templates);
  ASSERT_EQ(categories.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + " / " + cases[i].before);
    EXPECT_EQ(categories[i].default_template_id, cases[i].after);
    // With the old default id put back, comparing whole objects covers the other members without
    // naming them.
    Category unchanged = categories[i];
    unchanged.default_template_id = before[i].default_template_id;
    EXPECT_EQ(unchanged, before[i]);  // nothing else moves, time stamps included
  }
}

TEST(Catalog, RepairWithoutTemplatesClearsEveryDefault) {
  std::vector<Category> categories = {category_with("网站", "gone"), category_with("x", "")};
  // With no template to fall back on, an id that matches nothing is emptied instead of being left
  // dangling.
  repair_category_default_templates(categories, {});
  EXPECT_EQ(categories[0].default_template_id, "");
  EXPECT_EQ(categories[1].default_template_id, "");
}

// The wanted id is used if a template has it, otherwise the id of the first template, and empty
// text if there are no templates.
TEST(Catalog, ResolveDefaultTemplateId) {
  const std::vector<Template> templates = {template_with("a", "x"), template_with("b", "y")};
  EXPECT_EQ(resolve_default_template_id(templates, "b"), "b");
  EXPECT_EQ(resolve_default_template_id(templates, "zzz"), "a");
  EXPECT_EQ(resolve_default_template_id(templates, ""), "a");
  EXPECT_EQ(resolve_default_template_id(templates, " b"), "a");  // not trimmed
  EXPECT_EQ(resolve_default_template_id({}, "b"), "");
  // The fallback takes the first template's id even when it is empty; it does not go on to look
  // for one that is set.
  const std::vector<Template> first_without_id = {template_with("", "x"), template_with("b", "y")};
  EXPECT_EQ(resolve_default_template_id(first_without_id, "zzz"), "");
  EXPECT_EQ(resolve_default_template_id(first_without_id, "b"), "b");
}

// The category is found by its exact name, with the first category as fallback and empty text for
// an empty list. The first match counts even if its id is empty, and a trailing blank in the name
// prevents a match.
TEST(Catalog, WebsiteCategoryId) {
  auto named = [](std::string id, std::string name) {
    Category category = Category::make(std::move(name), 0);
    category.id = std::move(id);
    return category;
  };
  EXPECT_EQ(website_category_id({named("s", "服务器"), named("w", "网站")}), "w");
  EXPECT_EQ(website_category_id({named("s", "服务器")}), "s");
  EXPECT_EQ(website_category_id({}), "");
  EXPECT_EQ(website_category_id({named("", "网站"), named("w", "网站")}), "");
  EXPECT_EQ(website_category_id({named("s", "服务器"), named("w", "网站 ")}), "s");
}

// Unlike the colour lookup, this one does not trim the type: "website " and "Website" both miss,
// and the first template is returned.
TEST(Catalog, WebsiteTemplateIdMatchesTheTypeExactly) {
  EXPECT_EQ(website_template_id({template_with("s", "server"), template_with("w", "website")}),
            "w");
  EXPECT_EQ(website_template_id({template_with("s", "server"), template_with("u", "Website"),
                                 template_with("t", "website ")}),
            "s");
  EXPECT_EQ(website_template_id({}), "");
  const std::vector<Template> catalogue = system_templates();
  // The website template leads the built-in catalogue, so reordering the catalogue would break
  // this line.
  EXPECT_EQ(website_template_id(catalogue), catalogue.front().id);
}

}  // namespace
}  // namespace quillmar
