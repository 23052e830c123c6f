/*
 * Judges template fields by looking up their key, label and type in fixed word lists. Secret kinds
 * and label words match as substrings, while keys, types and common passwords must match whole.
 * The field tests build on one another: is_url_field yields to is_username_field,
 * primary_account_field falls back on it, and is_website_login_template combines the account,
 * address and secret tests. The remaining functions examine password text. No state is kept
 * between calls, and the order of the tests decides fields that fit several groups.
 */
#include "vault/field_classification.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <span>

#include "common/text.h"
#include "common/unicode_text.h"

namespace quillmar {
namespace {

using Words = std::span<const std::string_view>;

// The words of the secret kinds must be lower-case, since the probe they are sought in is
// lower-cased first; a capital letter here would never match.
constexpr std::string_view kPrivateKeyWords[] = {"private_key", "private key", "私钥"};
constexpr std::string_view kMnemonicWords[] = {"mnemonic", "seed phrase", "助记词"};
constexpr std::string_view kOtpWords[] = {"totp", "otp_secret", "验证器密钥", "动态口令密钥"};
constexpr std::string_view kRecoveryWords[] = {"recovery", "backup_code", "恢复码", "备用码"};
constexpr std::string_view kCardWords[] = {"cvv", "cvc", "card_number", "银行卡", "卡号"};
constexpr std::string_view kIdentityWords[] = {"identity", "document_number", "证件号", "身份证"};
constexpr std::string_view kApiSecretWords[] = {"api_secret", "client_secret", "auth_secret",
                                                "access_token", "secret"};

struct KindWords {
  SecretFieldKind kind;
  Words words;
};

// Tried in this order: the first group with a word in the probe wins, so
// "otp_secret" is an authenticator seed although it holds "secret".
constexpr KindWords kKindWords[] = {
    {SecretFieldKind::private_key, kPrivateKeyWords},
    {SecretFieldKind::mnemonic, kMnemonicWords},
    {SecretFieldKind::otp_secret, kOtpWords},
    {SecretFieldKind::recovery_code, kRecoveryWords},
    {SecretFieldKind::card, kCardWords},
    {SecretFieldKind::identity_document, kIdentityWords},
    {SecretFieldKind::api_secret, kApiSecretWords},
};
// "wifi" alone names a network (its name, its SSID), not its password: "WiFi 密码" is
// caught by "密码".
constexpr std::string_view kPasswordWords[] = {"password", "passphrase", "密码", "口令"};

constexpr std::string_view kUsernameKeys[] = {
    "user",     "login",     "email",      "account",      "username",
    "login_id", "user_name", "login_name", "account_name", "account_email"};
constexpr std::string_view kUsernameTypes[] = {"url", "text", "email"};
constexpr std::string_view kUsernameLabelWords[] = {"用户名",   "登录名", "账号邮箱",
                                                    "账户邮箱", "email",  "e-mail"};

constexpr std::string_view kUrlKeys[] = {"url",       "website",   "site_url",
                                         "login_url", "panel_url", "admin_url"};
// These keys outrank the field type: a field with key "host" and type "url" is not an address.
constexpr std::string_view kNotUrlKeys[] = {"ip",         "name",       "host",    "port",
                                            "title",      "db_host",    "address", "hostname",
                                            "ip_address", "server_host"};

constexpr std::string_view kCommonPasswords[] = {"admin",     "123456",    "qwerty",     "letmein",
                                                 "welcome",   "12345678",  "password",   "iloveyou",
                                                 "123456789", "password1", "password123"};

bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool equals_any(std::string_view text, Words words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Writes `value` only on success, so primary_account_field can pass the same answer through
// several tries and still end with an empty value.
bool has_value(const Record& record, std::string_view key, std::string& value) {
  const auto found = record.fields.find(std::string(key));
  if (found == record.fields.end() || is_blank(found->second)) return false;
  value = found->second;
  return true;
}

bool is_numeric(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

SecretFieldKind secret_field_kind(const TemplateField& field) {
  // Key and label form one text, so either can decide: key "api" with label "Secret" becomes "api
  // secret" and is an API secret.
  std::string probe = field.key;
  probe += ' ';
  probe += field.label;
  probe = unicode_lowercase(probe);
  for (const KindWords& group : kKindWords) {
    if (contains_any(probe, group.words)) return group.kind;
  }
  // Checked after the groups, so a field of type "password" with key "otp_secret" stays an
  // authenticator seed. The sensitive flag comes last and only matters when no word or type has
  // decided.
  if (field.field_type == "password" || contains_any(probe, kPasswordWords)) {
    return SecretFieldKind::password;
  }
  return field.sensitive ? SecretFieldKind::other_sensitive : SecretFieldKind::not_secret;
}

bool is_secret_field(const TemplateField& field) {
  return secret_field_kind(field) != SecretFieldKind::not_secret;
}

bool is_username_field(const TemplateField& field) {
  // A known key settles it whatever the type. Otherwise the type must be in the list before the
  // label counts, so a "password" field labelled "Email password" is no account name.
  if (equals_any(ascii_lowercase(trim_white_space(field.key)), kUsernameKeys)) return true;
  if (!equals_any(field.field_type, kUsernameTypes)) return false;
  return contains_any(unicode_lowercase(trim_white_space(field.label)), kUsernameLabelWords);
}

bool is_url_field(const TemplateField& field) {
  // Account names go first because they may have type "url" as well: such a field labelled "Email"
  // is not an address.
  if (is_username_field(field)) return false;
  const std::string key = ascii_lowercase(trim_white_space(field.key));
  if (equals_any(key, kUrlKeys)) return true;
  if (equals_any(key, kNotUrlKeys)) return false;
  return ascii_lowercase(field.field_type) == "url";
}

std::string_view first_nonblank_field_value(const Record& record,
                                            std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto found = record.fields.find(std::string(key));
    // The answer is a view into the record's own string, so it is valid only while the record
    // lives and that field is unchanged.
    if (found != record.fields.end() && !is_blank(found->second)) return found->second;
  }
  return {};
}

AccountField primary_account_field(const std::vector<TemplateField>& template_fields,
                                   const Record& record) {
  AccountField answer;
  // The fixed keys are looked up in the record itself, so they win over the template's fields and
  // work even if the template does not name them.
  for (const std::string_view key : account_field_keys) {
    if (has_value(record, key, answer.value)) {
      answer.key = key;
      return answer;
    }
  }
  const TemplateField* first_username = nullptr;
  for (const TemplateField& field : template_fields) {
    if (!is_username_field(field)) continue;
    // Remembered so that, with no value anywhere, the answer still names the template's first
    // account field and not the default "username".
    if (!first_username) first_username = &field;
    if (has_value(record, field.key, answer.value)) {
      answer.key = field.key;
      return answer;
    }
  }
  answer.key = first_username ? first_username->key : "username";
  return answer;
}

bool is_website_login_template(const Template& element) {
  std::string_view kind = trim_white_space(element.type);
  // A type "custom_website" is cut to "website" and accepted without looking at its fields; plain
  // "custom" has no underscore, is left whole and goes on to the field test.
  if (kind.starts_with("custom_")) kind.remove_prefix(7);
  if (kind == "website") return true;
  if (kind != "custom" && kind != "custom_template") return false;
  const auto& fields = element.fields;
  const auto any = [&fields](auto test) { return std::any_of(fields.begin(), fields.end(), test); };
  return any(is_username_field) && any(is_url_field) && any([](const TemplateField& f) {
           const auto kind = secret_field_kind(f);
           return kind == SecretFieldKind::password || kind == SecretFieldKind::api_secret;
         });
}

int character_class_count(std::string_view text) {
  bool lower = false, upper = false, digit = false, symbol = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;  // an ill-formed sequence reads as the replacement character
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    digit = digit || (c >= '0' && c <= '9');
    // A symbol is whatever is neither alphabetic nor numeric, so a space counts, and so does the
    // replacement character. "Ab1!" gives 4; "密码" gives 0, since those letters have no case.
    // Digits outside ASCII count in no class.
    symbol = symbol || (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !is_numeric(c));
  }
  return int{lower} + int{upper} + int{digit} + int{symbol};
}

bool contains_identifier(std::string_view haystack, std::string_view identifier) {
  std::string part = unicode_lowercase(trim_white_space(identifier));
  part.erase(std::min(part.find('@'), part.size()));
  if (code_point_count(part) < 3) return false;
  return haystack.find(part) != std::string_view::npos;
}

bool is_common_password(std::string_view text) {
  // The whole text has to match: " Password1 " is common, "password12" is not.
  return equals_any(unicode_lowercase(trim_white_space(text)), kCommonPasswords);
}

}  // namespace quillmar
