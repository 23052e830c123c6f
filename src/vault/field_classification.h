// What a template field holds (a secret of some class, an account name, a web
// address) judged from its key, label and type in English and Chinese, and a
// few text tests of the weakness rules. Pure and total.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document/elements.h"

namespace quillmar {

// Any value but not_secret counts as a secret field.
enum class SecretFieldKind : std::uint8_t {
  password = 0,
  api_secret = 1,
  otp_secret = 2,
  recovery_code = 3,
  private_key = 4,
  mnemonic = 5,
  card = 6,
  identity_document = 7,
  other_sensitive = 8,
  not_secret = 255,
};

// Record field keys that name an account, in the order they are tried.
inline constexpr std::array<std::string_view, 7> account_field_keys = {
    "username", "user_name", "login_name", "login", "account_email", "email", "account",
};

struct AccountField {
  std::string key;
  std::string value;

  bool operator==(const AccountField&) const = default;
};

SecretFieldKind secret_field_kind(const TemplateField& field);
bool is_secret_field(const TemplateField& field);
bool is_username_field(const TemplateField& field);
bool is_url_field(const TemplateField& field);

// The first of `keys` whose stored value is not blank, untrimmed; empty for none.
std::string_view first_nonblank_field_value(const Record& record,
                                            std::span<const std::string_view> keys);

// The field that names the record's account; ("username", "") when none does.
AccountField primary_account_field(const std::vector<TemplateField>& template_fields,
                                   const Record& record);

// The built-in website template, a copy of it, or a custom template that has
// an account, an address and a password field.
bool is_website_login_template(const Template& element);

// How many of lower-case, upper-case, ASCII digit and symbol occur: 0 to 4.
int character_class_count(std::string_view text);

// Whether an already lower-cased password contains the identifier's part before
// "@"; parts shorter than three characters never match.
bool contains_identifier(std::string_view haystack, std::string_view identifier);

bool is_common_password(std::string_view text);

}  // namespace quillmar
