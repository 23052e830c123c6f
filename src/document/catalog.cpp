/*
 * Builds the starting categories and system templates, and picks the icons, colours and template
 * ids that belong to them. Constant tables drive the choices: lookup takes the first matching row
 * or a fallback value, and first_matching_id does the same over a list, falling back to its first
 * element. The make functions stamp new categories, projects and templates with an id and times,
 * so a second call to default_categories or system_templates yields different ids. Neither links
 * the two lists; repair_category_default_templates does that once both exist.
 */
#include "document/catalog.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"

namespace quillmar {
namespace {

// One row of the tables below; `value` is an icon, a colour or a template type depending on the
// table. Both views refer to string literals, so what lookup returns stays valid for the whole
// run.
struct NamePair {
  std::string_view key;
  std::string_view value;
};

// Tried in order; the first keyword found anywhere in the name wins.
constexpr std::array<NamePair, 8> kIconKeywords = {{
    {"网站", "globe"},
    {"服务器", "server"},
    {"数据库", "database"},
    {"钱包", "wallet"},
    {"交易所", "exchange"},
    {"证件", "id-card"},
    {"公司", "building"},
    {"个人", "user"},
}};

// Used when no keyword occurs in the name, as for the default category "其他".
constexpr std::string_view kFallbackIcon = "tag";

// Keys are compared with the whole template type. The system types "website" and "custom_template"
// have no row and take kFallbackColor. Digits are in upper case, the form normalize_template_color
// also returns.
constexpr std::array<NamePair, 12> kTypeColors = {{
    {"server", "#3FA7F5"},
    {"database", "#32A6A2"},
    {"api_key", "#7B61D1"},
    {"wallet_private_key", "#C98924"},
    {"mnemonic", "#D16A5B"},
    {"free_text", "#5D7A8C"},
    {"bank_card", "#2F9E6F"},
    {"document", "#D05A75"},
    {"software_license", "#6D70C8"},
    {"wifi", "#258D9E"},
    {"ssh_key", "#8359B8"},
    {"exchange_account", "#C46B32"},
}};

constexpr std::string_view kFallbackColor = "#4F6DF5";

// Whole names only: a name merely containing "网站" is not the website category.
constexpr std::array<NamePair, 9> kCategoryTemplateTypes = {{
    {"网站", "website"},
    {"服务器", "server"},
    {"数据库", "database"},
    {"钱包", "wallet_private_key"},
    {"交易所", "exchange_account"},
    {"证件", "document"},
    {"公司资料", "custom_template"},
    {"个人资料", "custom_template"},
    {"其他", "free_text"},
}};

// Applies to any category whose name is not a key above. system_templates has to keep a template
// of this type, or such categories end up with the first template in the list.
constexpr std::string_view kFallbackCategoryTemplateType = "custom_template";

// Position becomes the sort order. The names are also keys of kCategoryTemplateTypes, and
// website_category_id compares with "网站", so a name changed only here loses its matching template
// type.
constexpr std::array<std::string_view, 9> kDefaultCategoryNames = {
    "网站", "服务器", "数据库", "钱包", "交易所", "证件", "公司资料", "个人资料", "其他",
};

// The value of the first pair whose key `matches`, else `fallback`.
template <std::size_t N, class Match>
std::string_view lookup(const std::array<NamePair, N>& table, std::string_view fallback,
                        Match matches) {
  // Row order matters where several keys can match one name, as with the icon keywords. The tables
  // compared by whole name have distinct keys, so order has no effect there.
  for (const NamePair& pair : table) {
    if (matches(pair.key)) return pair.value;
  }
  return fallback;
}

// Plain range checks accept any char value, including the negative ones UTF-8 bytes have where
// char is signed; isxdigit is undefined for those.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The id of the first element `matches` accepts, else of the first element;
// empty for an empty list.
template <class T, class Match>
std::string first_matching_id(const std::vector<T>& elements, Match matches) {
  // Has to come first, since front() on an empty vector is undefined. Callers cannot tell a match
  // from the fallback by the result alone.
  if (elements.empty()) return {};
  const auto found = std::find_if(elements.begin(), elements.end(), matches);
  return found != elements.end() ? found->id : elements.front().id;
}

// Aggregate whose defaults let a plain row stop after its type. `options` is the fifth member, so
// a "select" row must spell out `false` for `sensitive` before its list.
struct FieldRow {
  std::string_view key;
  std::string_view label;
  std::string_view field_type;
  bool sensitive = false;
  std::vector<std::string> options{};
};

// Gives the bare `true` in a row's fourth place a readable name; a row without it yields a field
// that is not sensitive.
constexpr bool kSecret = true;

// Only the first field (the title) is required; sort order is the position.
Template system_template(std::string_view name, std::string_view type,
                         std::initializer_list<FieldRow> rows) {
  std::vector<TemplateField> fields;
  fields.reserve(rows.size());
  for (const FieldRow& row : rows) {
    // True only until the first push below, so exactly one field of a template is required.
    const bool first = fields.empty();
    // Elements of an initializer_list are const, so the options are copied here and cannot be
    // moved out.
    TemplateField field =
        TemplateField::make(std::string(row.key), std::string(row.label),
                            std::string(row.field_type), row.sensitive, first, row.options);
    // Set before the push, when the size still equals this field's index: 0 for the first, 1 for
    // the second.
    field.sort_order = static_cast<std::int32_t>(fields.size());
    fields.push_back(std::move(field));
  }
  return Template::make(std::string(name), std::string(type), true, std::move(fields));
}

}  // namespace

Category Category::make(std::string name, std::int32_t sort_order) {
  Category category;
  category.id = new_uuid_v4();
  // Has to read `name` before the next line moves it away; in the other order the icon would be
  // chosen from a moved-from string.
  category.icon = category_icon(name);
  category.name = std::move(name);
  category.sort_order = sort_order;
  category.created_at = now_rfc3339();
  // Copies the one clock reading, so a new category has equal times. A second reading could fall
  // into the next second.
  category.updated_at = category.created_at;
  return category;
}

Project Project::make(std::string name, std::string description, std::int32_t sort_order) {
  Project project;
  project.id = new_uuid_v4();
  project.name = std::move(name);
  project.description = std::move(description);
  project.sort_order = sort_order;
  project.created_at = now_rfc3339();
  project.updated_at = project.created_at;
  return project;
}

Template Template::make(std::string name, std::string type, bool is_system,
                        std::vector<TemplateField> fields) {
  Template result;
  result.id = new_uuid_v4();
  result.name = std::move(name);
  // The colour is derived from `type` before `type` is moved into the result; keep this order.
  result.color = template_color(type);
  result.type = std::move(type);
  result.is_system = is_system;
  result.fields = std::move(fields);
  result.created_at = now_rfc3339();
  result.updated_at = result.created_at;
  return result;
}

// The two neighbouring bools are `sensitive`, then `required`; swapping them at a call still
// compiles. The sort order is left for the caller to set, as system_template does.
TemplateField TemplateField::make(std::string key, std::string label, std::string field_type,
                                  bool sensitive, bool required, std::vector<std::string> options) {
  TemplateField field;
  field.key = std::move(key);
  field.label = std::move(label);
  field.field_type = std::move(field_type);
  field.sensitive = sensitive;
  field.required = required;
  field.options = std::move(options);
  return field;
}

// Goes by the exact name, so once that category is renamed the first category's id comes back
// instead. An empty list gives an empty id.
std::string website_category_id(const std::vector<Category>& categories) {
  return first_matching_id(categories,
                           [](const Category& category) { return category.name == "网站"; });
}

// Goes by type, so renaming the template does not matter. With several of this type the first one
// wins.
std::string website_template_id(const std::vector<Template>& templates) {
  return first_matching_id(templates,
                           [](const Template& element) { return element.type == "website"; });
}

std::vector<Category> default_categories() {
  std::vector<Category> categories;
  categories.reserve(kDefaultCategoryNames.size());
  for (const std::string_view name : kDefaultCategoryNames) {
    // size() is read before the new element is added, so the sort orders run from 0 for "网站" to 8
    // for "其他".
    categories.push_back(
        Category::make(std::string(name), static_cast<std::int32_t>(categories.size())));
  }
  return categories;
}

// The type strings tie this list to kTypeColors and kCategoryTemplateTypes, so change them
// together. The order counts as well: the first template is what first_matching_id falls back to.
// Within a template, a row placed above "title" would become the required field in its place.
std::vector<Template> system_templates() {
  // Shared by the two wallet templates below; each gets its own copy.
  const std::vector<std::string> chains = {"ETH", "TRON", "BTC", "SOL",
                                           "BSC", "SUI",  "DOT", "其他"};
  std::vector<Template> templates;
  // Matches the number of templates pushed below. It only sets the capacity, so one more would
  // cost a reallocation and nothing else.
  templates.reserve(14);
  templates.push_back(system_template("网站登录", "website",
                                      {
                                          {"title", "标题", "text"},
                                          {"url", "网址", "url"},
                                          {"username", "用户名", "text"},
                                          {"password", "密码", "password", kSecret},
                                          {"otp_note", "二次验证备注", "textarea"},
                                          {"recovery_codes", "恢复码", "textarea", kSecret},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template("服务器", "server",
                                      {
                                          {"title", "服务器名称", "text"},
                                          {"provider", "服务商", "text"},
                                          {"host", "IP / 域名", "text"},
                                          {"port", "端口", "number"},
                                          {"protocol",
                                           "协议",
                                           "select",
                                           false,
                                           {"SSH", "RDP", "FTP", "SFTP", "HTTP", "HTTPS", "其他"}},
                                          {"username", "用户名", "text"},
                                          {"password", "密码", "password", kSecret},
                                          {"ssh_private_key", "SSH 私钥", "textarea", kSecret},
                                          {"panel_url", "管理后台地址", "url"},
                                          {"expire_at", "到期时间", "date"},
                                          {"notes", "备注", "textarea"},
                                      }));
  // The connection string is flagged like the password, since such a string can contain the
  // password itself.
  templates.push_back(system_template(
      "数据库", "database",
      {
          {"title", "数据库名称", "text"},
          {"db_type",
           "数据库类型",
           "select",
           false,
           {"MySQL", "PostgreSQL", "MongoDB", "Redis", "SQLite", "SQL Server", "Oracle", "其他"}},
          {"host", "地址", "text"},
          {"port", "端口", "number"},
          {"database_name", "数据库名", "text"},
          {"username", "用户名", "text"},
          {"password", "密码", "password", kSecret},
          {"connection_string", "连接字符串", "textarea", kSecret},
          {"notes", "备注", "textarea"},
      }));
  // Sensitivity comes from the flag and not from the field type: "api_key" is a "text" field and
  // still sensitive.
  templates.push_back(system_template("API Key", "api_key",
                                      {
                                          {"title", "名称", "text"},
                                          {"provider", "服务商", "text"},
                                          {"api_key", "API Key", "text", kSecret},
                                          {"api_secret", "API Secret", "password", kSecret},
                                          {"passphrase", "Passphrase", "password", kSecret},
                                          {"permissions", "权限说明", "textarea"},
                                          {"expire_at", "到期时间", "date"},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template("钱包私钥", "wallet_private_key",
                                      {
                                          {"title", "钱包名称", "text"},
                                          {"chain", "链", "select", false, chains},
                                          {"address", "地址", "text"},
                                          {"private_key", "私钥", "textarea", kSecret},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template("助记词", "mnemonic",
                                      {
                                          {"title", "钱包名称", "text"},
                                          {"chain", "链", "select", false, chains},
                                          {"address", "地址", "text"},
                                          {"mnemonic", "助记词", "textarea", kSecret},
                                          {"derivation_path", "派生路径", "text"},
                                          {"passphrase", "钱包 Passphrase", "password", kSecret},
                                          {"notes", "备注", "textarea"},
                                      }));
  // "sensitive_content" is an ordinary boolean field. It has no effect here on the flag of
  // "content", which stays false.
  templates.push_back(system_template("自由文本 / TXT", "free_text",
                                      {
                                          {"title", "标题", "text"},
                                          {"content", "内容", "textarea"},
                                          {"sensitive_content", "是否敏感内容", "boolean"},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template("银行卡 / 支付", "bank_card",
                                      {
                                          {"title", "名称", "text"},
                                          {"bank_name", "银行名称", "text"},
                                          {"cardholder", "持卡人", "text"},
                                          {"card_number", "卡号", "text", kSecret},
                                          {"expiry", "有效期", "text"},
                                          {"cvv", "CVV", "password", kSecret},
                                          {"billing_address", "账单地址", "textarea"},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(
      system_template("证件资料", "document",
                      {
                          {"title", "证件名称", "text"},
                          {"document_type",
                           "证件类型",
                           "select",
                           false,
                           {"护照", "身份证", "驾照", "签证", "居留卡", "公司证件", "其他"}},
                          {"document_number", "证件号码", "text", kSecret},
                          {"holder_name", "姓名", "text"},
                          {"issue_date", "签发日期", "date"},
                          {"expiry_date", "到期日期", "date"},
                          {"notes", "备注", "textarea"},
                      }));
  templates.push_back(system_template("软件许可证", "software_license",
                                      {
                                          {"title", "软件名称", "text"},
                                          {"vendor", "厂商", "text"},
                                          {"license_key", "许可证 Key", "textarea", kSecret},
                                          {"account_email", "账号邮箱", "text"},
                                          {"purchase_date", "购买日期", "date"},
                                          {"expire_at", "到期时间", "date"},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template(
      "WiFi 密码", "wifi",
      {
          {"title", "WiFi 名称", "text"},
          {"ssid", "SSID", "text"},
          {"password", "WiFi 密码", "password", kSecret},
          {"security_type", "加密类型", "select", false, {"WPA2", "WPA3", "WEP", "无", "其他"}},
          {"location", "位置", "text"},
          {"notes", "备注", "textarea"},
      }));
  // Only the private half of the key pair and its passphrase are flagged; the public key is not.
  templates.push_back(system_template("SSH Key", "ssh_key",
                                      {
                                          {"title", "密钥名称", "text"},
                                          {"username", "用户名", "text"},
                                          {"public_key", "公钥", "textarea"},
                                          {"private_key", "私钥", "textarea", kSecret},
                                          {"passphrase", "密钥密码", "password", kSecret},
                                          {"host", "绑定主机", "text"},
                                          {"notes", "备注", "textarea"},
                                      }));
  templates.push_back(system_template(
      "交易所账号", "exchange_account",
      {
          {"title", "交易所名称", "text"},
          {"exchange",
           "交易所",
           "select",
           false,
           {"Binance", "OKX", "Bybit", "Coinbase", "Kraken", "Gate", "Bitget", "其他"}},
          {"account_email", "账号邮箱", "text"},
          {"login_password", "登录密码", "password", kSecret},
          {"api_key", "API Key", "text", kSecret},
          {"api_secret", "API Secret", "password", kSecret},
          {"passphrase", "API Passphrase", "password", kSecret},
          {"permissions", "API 权限说明", "textarea"},
          {"withdraw_enabled", "是否开启提现权限", "boolean"},
          {"expire_at", "API 到期时间", "date"},
          {"notes", "备注", "textarea"},
      }));
  // Its type is the fallback for categories with unlisted names. Without this template they would
  // get the first one, the website login.
  templates.push_back(system_template("自定义模板", "custom_template",
                                      {
                                          {"title", "标题", "text"},
                                          {"content", "内容", "textarea"},
                                          {"notes", "备注", "textarea"},
                                      }));
  return templates;
}

// Table order decides, not the position in the name: "公司网站" gives "globe", because "网站" is tried
// before "公司". The search compares bytes, which is enough for whole UTF-8 characters since no
// character's encoding starts inside another's.
std::string category_icon(std::string_view category_name) {
  return std::string(lookup(kIconKeywords, kFallbackIcon, [category_name](std::string_view word) {
    return category_name.find(word) != std::string_view::npos;
  }));
}

// A blank icon is replaced by one derived from the category name; any other must equal an entry of
// kCategoryIcons exactly, letter case included. The derived icon skips that check, so the values
// in kIconKeywords and kFallbackIcon need to be in that list too, or an icon chosen here would be
// refused when passed back in.
Result<std::string> normalize_category_icon(std::string_view icon, std::string_view category_name) {
  const std::string_view trimmed = trim_white_space(icon);
  if (trimmed.empty()) return category_icon(category_name);
  if (std::find(kCategoryIcons.begin(), kCategoryIcons.end(), trimmed) == kCategoryIcons.end()) {
    return fail("类目图标无效");
  }
  return std::string(trimmed);
}

// Trims the type but keeps its case: " wifi " gives "#258D9E", while "WiFi" gets the fallback
// colour.
std::string template_color(std::string_view template_type) {
  const std::string_view type = trim_white_space(template_type);
  return std::string(
      lookup(kTypeColors, kFallbackColor, [type](std::string_view key) { return key == type; }));
}

Result<std::string> normalize_template_color(std::string_view color,
                                             std::string_view template_type) {
  const std::string_view trimmed = trim_white_space(color);
  // A blank colour is not an error; the template type then decides.
  if (trimmed.empty()) return template_color(template_type);
  // The length is counted in bytes and tested first, so "#FFF" fails at once with 4. Having 7
  // bytes also guarantees that begin() + 1 is within the text.
  if (trimmed.size() != 7 || trimmed.front() != '#' ||
      !std::all_of(trimmed.begin() + 1, trimmed.end(), is_hex_digit)) {
    return fail("模板颜色必须使用 #RRGGBB 格式");
  }
  // After the check only a-f can still be in lower case, so "#3fa7f5" becomes "#3FA7F5" and equal
  // colours compare equal as text.
  std::string upper(trimmed);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Afterwards each category names a template from the list, or has an empty id if there are no
// templates. Running it again with the same templates changes nothing.
void repair_category_default_templates(std::vector<Category>& categories,
                                       const std::vector<Template>& templates) {
  for (Category& category : categories) {
    const bool names_template =
        std::any_of(templates.begin(), templates.end(), [&category](const Template& element) {
          return element.id == category.default_template_id;
        });
    // A link to an existing template is kept even if its type does not suit the category's name,
    // so a deliberate choice survives.
    if (names_template) continue;
    // Compares the whole name: "钱包" maps to "wallet_private_key", but "我的钱包" maps to
    // "custom_template", although category_icon gives both the wallet icon.
    const std::string_view type =
        lookup(kCategoryTemplateTypes, kFallbackCategoryTemplateType,
               [&category](std::string_view name) { return name == category.name; });
    // With no template of that type left, the first template is taken, whatever its type.
    category.default_template_id = first_matching_id(
        templates, [type](const Template& element) { return element.type == type; });
  }
}

// An id that no template has, such as that of a deleted one, resolves to the first template
// without any error. A caller that needs to know must compare the result with `requested_id`.
// Without templates the result is empty.
std::string resolve_default_template_id(const std::vector<Template>& templates,
                                        std::string_view requested_id) {
  return first_matching_id(
      templates, [requested_id](const Template& element) { return element.id == requested_id; });
}

}  // namespace quillmar
