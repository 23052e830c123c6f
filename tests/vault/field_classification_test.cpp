/*
 * Tables of inputs and expected results for the functions that judge template fields, records,
 * templates and passwords from their text. Field checks look at key, label and type, and the
 * record look-ups build on them to pick the account value to show. Each loop prints its input on a
 * mismatch, so a failing row can be found without a debugger. The functions share no state, so
 * rows can be added freely, but several rows exist to fix which rule wins when two apply.
 */
#include "vault/field_classification.h"

#include <gtest/gtest.h>

#include "vault_support.h"

namespace quillmar {
namespace {

using testing::field;
using K = SecretFieldKind;

TEST(SecretFieldKind, Table) {
  struct Case {
    std::string key, label, type;
    bool sensitive;
    SecretFieldKind kind;
  };
  // Words in the key or label decide before the type does: "动态口令密钥" is an OTP secret even with
  // type password. The type counts only as exactly "password", so "Password" does not match. The
  // sensitive flag is the last resort: api_key with "API Key" becomes other_sensitive when it is
  // set and not_secret when it is not. Keys match in any case, as CVV and ACCESS_TOKEN show.
  const Case cases[] = {
      {"otp_secret", "anything", "text", false, K::otp_secret},
      {"totp_status", "", "text", false, K::otp_secret},
      {"api_key", "API Key", "text", true, K::other_sensitive},
      {"api_key", "API Key", "text", false, K::not_secret},
      {"pin", "动态口令", "text", false, K::password},
      {"pin", "动态口令密钥", "password", false, K::otp_secret},
      {"x", "y", "Password", true, K::other_sensitive},
      {"x", "y", "Password", false, K::not_secret},
      {"x", "y", "password", false, K::password},
      {"ssh_private_key", "SSH 私钥", "textarea", true, K::private_key},
      // Key and label are joined by a space, so two words can meet across it.
      {"private", "key", "text", false, K::private_key},
      {"wallet", "Seed Phrase", "text", false, K::mnemonic},
      {"words", "助记词", "text", false, K::mnemonic},
      {"recovery_codes", "恢复码", "textarea", true, K::recovery_code},
      {"backup_codes", "", "text", false, K::recovery_code},
      {"CVV", "", "text", false, K::card},
      {"card_number", "卡号", "text", false, K::card},
      {"id", "身份证号码", "text", false, K::identity_document},
      {"client_secret", "", "text", false, K::api_secret},
      {"ACCESS_TOKEN", "", "text", false, K::api_secret},
      {"login_password", "密码", "password", true, K::password},
      // A network's name is no secret; its password is.
      {"network", "WiFi", "text", false, K::not_secret},
      {"title", "WiFi 名称", "text", false, K::not_secret},
      {"ssid", "SSID", "text", false, K::not_secret},
      {"password", "WiFi 密码", "password", true, K::password},
      {"wifi_key", "WiFi 密钥", "text", true, K::other_sensitive},
      {"PASSPHRASE", "", "text", false, K::password},
      {"username", "用户名", "text", false, K::not_secret},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_field_kind(field(c.key, c.label, c.type, c.sensitive)), c.kind)
        << c.key << " / " << c.label << " / " << c.type;
  }
}

TEST(UsernameAndUrlFields, Table) {
  struct Case {
    std::string key, label, type;
    bool username, url;
  };
  // A known key is trimmed and lower-cased, and then suffices whatever the type: "email " passes
  // even as a password field. A match by label also needs a fitting type, so "E-Mail" passes as
  // text and fails as textarea. The type ignores case but is not trimmed: "URL" matches, " url"
  // does not. A field that looks like both counts as a username and not as a URL, and a host key
  // is not a URL even with type url.
  const Case cases[] = {
      {"email ", "", "password", true, false},
      {" Login_ID", "", "select", true, false},
      {"e_mail", "E-Mail", "text", true, false},
      {"e_mail", "E-Mail", "textarea", false, false},
      {"contact", "账号邮箱", "email", true, false},
      {"contact", "Email", " text", false, false},
      {"url", "Email", "url", true, false},
      {"url", "网址", "url", false, true},
      {"Website", "", "textarea", false, true},
      {"homepage", "", "URL", false, true},
      {"homepage", "", " url", false, false},
      {"homepage", "", "urls", false, false},
      {"host", "", "url", false, false},
      {"server_host", "", "URL", false, false},
      {"", "", "Url", false, true},
      {"username", "用户名", "text", true, false},
      {"title", "标题", "text", false, false},
  };
  for (const Case& c : cases) {
    const TemplateField f = field(c.key, c.label, c.type);
    EXPECT_EQ(is_username_field(f), c.username) << c.key << " / " << c.label << " / " << c.type;
    EXPECT_EQ(is_url_field(f), c.url) << c.key << " / " << c.label << " / " << c.type;
  }
}

// Sets only the field values; the rest of the record keeps its defaults.
Record record_with(RecordFields fields) {
  Record r;
  r.fields = std::move(fields);
  return r;
}

TEST(FirstNonblankFieldValue, Table) {
  // The order of this list sets the preference, not the order in the record.
  constexpr std::string_view kKeys[] = {"password", "connection_string"};
  struct Case {
    RecordFields fields;
    std::string_view out;
  };
  // A value of spaces is skipped, yet the chosen value comes back untrimmed, as " dsn " shows.
  // Keys are matched with case, so "Password" is not found.
  const Case cases[] = {
      {{{"password", "  "}, {"connection_string", " dsn "}}, " dsn "},
      {{{"password", "pw"}, {"connection_string", "dsn"}}, "pw"},
      {{{"Password", "pw"}}, ""},
      {{{"other", "x"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const Record r = record_with(c.fields);
    EXPECT_EQ(first_nonblank_field_value(r, kKeys), c.out);
  }
}

TEST(PrimaryAccountField, Table) {
  // login_handle qualifies as a username field through its label and mail through label and type,
  // while title does not. The rows below depend on login_handle coming first.
  const std::vector<TemplateField> with_login = {
      field("title", "标题"), field("login_handle", "登录名"), field("mail", "Email", "email")};
  struct Case {
    const char* name;
    std::vector<TemplateField> fields;
    RecordFields values;
    AccountField out;
  };
  // Four steps in order: the fixed keys with a non-blank value, then the template's username
  // fields with one, then the first username field with an empty value, and last the key
  // "username". In the first row the blank username is skipped and email wins over mail. In the
  // second, login beats account although account is listed first.
  const Case cases[] = {
      {"fixed keys first",
       with_login,
       {{"username", " "}, {"email", "a@b"}, {"mail", "m"}},
       {"email", "a@b"}},
      {"fixed key order", {}, {{"account", "acc"}, {"login", "l"}}, {"login", "l"}},
      {"then template fields in order",
       with_login,
       {{"mail", "m"}, {"login_handle", " "}},
       {"mail", "m"}},
      {"no value: first username field", with_login, {{"mail", ""}}, {"login_handle", ""}},
      {"empty map: first username field", with_login, {}, {"login_handle", ""}},
      {"nothing at all", {field("title", "标题")}, {}, {"username", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(primary_account_field(c.fields, record_with(c.values)), c.out);
  }
}

TEST(IsWebsiteLoginTemplate, Table) {
  const std::vector<TemplateField> login = {field("user", "User"), field("url", "URL", "url"),
                                            field("pw", "Password", "password")};
  // The secret here is a plain text field recognised by its label "Client Secret", so a login need
  // not have a password field.
  const std::vector<TemplateField> token_login = {field("user", "User"), field("site", "", "url"),
                                                  field("token", "Client Secret")};
  const std::vector<TemplateField> no_secret = {field("user", "User"), field("url", "URL", "url")};
  struct Case {
    std::string type;
    std::vector<TemplateField> fields;
    bool out;
  };
  // The type is trimmed and loses at most one "custom_" prefix. "custom_website" becomes
  // "website", which passes without any fields, but "custom_custom_website" becomes
  // "custom_website" and fails. "custom" and "custom_template" pass only when the fields include a
  // username, a URL and a secret. That is why "custom_template", cut down to "template", fails
  // while "custom_custom_template" passes.
  const Case cases[] = {
      {" website ", {}, true},
      {"custom_website", {}, true},
      {"custom_custom_website", {}, false},
      {"custom", login, true},
      {"custom", token_login, true},
      {"custom", no_secret, false},
      {"custom_template", login, false},
      {"custom_custom_template", login, true},
      {"custom_custom", login, true},
      {"server", login, false},
      {"Website", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_website_login_template(testing::template_with("t", c.type, c.fields)), c.out)
        << c.type;
  }
}

TEST(CharacterClassCount, Table) {
  struct Case {
    std::string text;
    int count;
  };
  // The classes are lower case, upper case, digit and symbol, each counted once. The space in "a
  // b" counts as a symbol, hence 2. Chinese characters have no case and add nothing, and a lone
  // byte that is not valid UTF-8 still counts as one class.
  const Case cases[] = {
      {"aB3!", 4}, {"abc", 1},        {"\u0661\u0662\u0663", 0},  // Arabic-Indic digits
      {"", 0},     {"Straße", 2},     {"密码", 0},
      {"a b", 2},  {"\U0001F600", 1}, {"Ⅻ", 1},  // a letter number is upper-case but not a symbol
      {"\xff", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(character_class_count(c.text), c.count) << c.text;
  }
}

TEST(ContainsIdentifier, Table) {
  struct Case {
    std::string haystack, identifier;
    bool out;
  };
  // Only the part before the @ is searched for, trimmed and without regard to its case. It needs
  // at least three characters, counted as characters and not bytes: "中文名" is long enough, "中文" is
  // not despite its six bytes. An identifier that starts with @ leaves nothing to look for and
  // gives false.
  const Case cases[] = {
      {"xxbobyy", "Bob@example.com", true},   {"xxbobyy", "  BOB  ", true},
      {"bo", "bo@example.com", false},        {"anything bo", "bo@example.com", false},
      {"中文名字1", "中文名@x", true},        {"中文1", "中文@x", false},
      {"example.com", "@example.com", false}, {"alice", "alicia", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_identifier(c.haystack, c.identifier), c.out)
        << c.haystack << " / " << c.identifier;
  }
}

TEST(IsCommonPassword, Table) {
  struct Case {
    std::string text;
    bool out;
  };
  const Case cases[] = {
      {" Password1 ", true}, {"passw0rd", false},   {"ADMIN", true}, {"123456", true},
      {"1234567890", false}, {"password123", true}, {"", false},     {"\u00a0qwerty\t", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_common_password(c.text), c.out) << c.text;
  }
}

}  // namespace
}  // namespace quillmar
