/*
 * Table-driven tests for the checks on unlock input and for the functions that turn error codes
 * into the text shown. Each row pairs an input with the exact result expected, so a renamed code,
 * a reordered check or a looser comparison makes a row fail, and the row's input is printed. Both
 * input validators are held to one rule for the six-digit code, and the password classifier is fed
 * real refusals from validate_master_password instead of copied texts. The tests share just the
 * constants and outcome(), so they do not depend on their order.
 */
#include "remote_unlock/input_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/master_password.h"

namespace quillmar {
namespace {

// Standard base64 of the bytes 0, 1, 2, ... (16, 15 and 32 of them).
constexpr const char* kSixteenBytes = "AARBQzMONluMUJxQMD0THd==";
// Fifteen bytes fill five groups of three, giving 20 characters without padding. The text is
// well-formed base64, so the secret's length is the one ground for refusing it: 16 bytes pass, 15
// do not.
constexpr const char* kFifteenBytes = "AAECAwQFBgcICQoLDA0O";
// 32 bytes take 44 characters: ten full groups, then the bytes 30 and 31 as "Hh8" plus one padding
// sign. Because byte i has the value i, a lost or swapped byte shows up at its own index.
constexpr const char* kShare = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Folds success and failure into one string, so a single comparison covers both. error() is read
// on a failed status alone.
std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

// Blank fields and a malformed code share one error, while a secret that fails decoding or is too
// short has its own. Surrounding white space is dropped from the three fields, but a space inside
// the secret still makes it invalid.
TEST(RemoteUnlockInput, CreateInput) {
  struct Case {
    const char* account;
    const char* secret;
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"acct", kSixteenBytes, "123456", "ok"},
      {" acct ", " AARBQzMONluMUJxQMD0THd==\n", " 123456\t", "ok"},
      // No upper bound on the secret's length.
      {"acct", kShare, "000000", "ok"},
      {"", kSixteenBytes, "123456", "remote_unlock_create_input_invalid"},
      {" \t", kSixteenBytes, "123456", "remote_unlock_create_input_invalid"},
      {"acct", "", "123456", "remote_unlock_create_input_invalid"},
      {"acct", "  ", "123456", "remote_unlock_create_input_invalid"},
      {"acct", kSixteenBytes, "12345", "remote_unlock_create_input_invalid"},
      // The blank and code checks come before the secret is decoded.
      {"acct", "not base64", "12345", "remote_unlock_create_input_invalid"},
      {"acct", kFifteenBytes, "123456", "remote_unlock_totp_secret_invalid"},
      // 20 bytes in the URL-safe alphabet, then the same bytes in the standard one.
      {"acct", "-_-_-_-_-_-_-_-_-_-_-_-_--8=", "123456", "remote_unlock_totp_secret_invalid"},
      {"acct", "+/+/+/+/+/+/+/+/+/+/+/+/++8=", "123456", "ok"},
      {"acct", "AARBQzMONluMUJxQMD0THd", "123456", "remote_unlock_totp_secret_invalid"},
      {"acct", "AAECAwQFBgcI CQoLDA0ODw==", "123456", "remote_unlock_totp_secret_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_remote_unlock_create_input(c.account, c.secret, c.code)), c.expected)
        << c.account << " | " << c.secret << " | " << c.code;
  }
}

// Trimming covers the ideographic space U+3000 as well as ASCII blanks, yet the six characters
// left must be ASCII digits. "12 456" has six characters and fails on the inner space; "+12345"
// shows that the text is not simply parsed as a number.
TEST(RemoteUnlockInput, SixDigitCodes) {
  struct Case {
    const char* code;
    bool accepted;
  };
  const Case cases[] = {
      {"123456", true},
      {" 123456 ", true},
      {"\t000000\n", true},
      {"\u3000987654\u3000", true},
      {"12345", false},
      {"1234567", false},
      {"12a456", false},
      {"12 456", false},
      {"", false},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", false},  // full-width digits
      {"\u0661\u0662\u0663\u0664\u0665\u0666", false},  // Arabic-Indic digits
      {"+12345", false},
  };
  for (const auto& c : cases) {
    // Both checks apply the same code rule.
    const bool created =
        static_cast<bool>(validate_remote_unlock_create_input("acct", kSixteenBytes, c.code));
    // The other arguments are valid in both calls, so the code alone decides the result.
    const bool released = static_cast<bool>(validate_remote_unlock_release_input(
        "https://unlock.example/api", "acct", "vault", c.code));
    EXPECT_EQ(created, c.accepted) << c.code;
    EXPECT_EQ(released, c.accepted) << c.code;
  }
}

TEST(RemoteUnlockInput, ReleaseInput) {
  struct Case {
    const char* url;
    const char* account;
    const char* vault;
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"https://unlock.example/api", "acct", "vault", "123456", "ok"},
      {"http://127.0.0.1:8080/api", " acct ", " vault ", " 123456 ", "ok"},
      // The address is checked first, and its error comes back unchanged.
      {"  ", "", "", "x", "remote_unlock_server_url_required"},
      {"unlock.example", "acct", "vault", "123456", "remote_unlock_server_url_invalid"},
      {"http://unlock.example", "acct", "vault", "123456",
       "remote_unlock_server_url_must_use_https"},
      {"https://unlock.example/api", "", "vault", "123456", "remote_unlock_release_input_invalid"},
      {"https://unlock.example/api", "acct", " ", "123456", "remote_unlock_release_input_invalid"},
      {"https://unlock.example/api", "acct", "vault", "1234567",
       "remote_unlock_release_input_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_remote_unlock_release_input(c.url, c.account, c.vault, c.code)),
              c.expected)
        << c.url << " | " << c.account << " | " << c.vault << " | " << c.code;
  }
}

TEST(RemoteUnlockInput, ServerKeyShare) {
  auto share = decode_server_key_share(kShare);
  ASSERT_TRUE(share);
  // The size must be settled before the loop: a shorter share would otherwise pass with fewer
  // bytes compared.
  ASSERT_EQ(share->size(), 32u);
  for (std::size_t i = 0; i < share->size(); ++i) EXPECT_EQ((*share)[i], i);

  const std::string valid = kShare;
  // Rows are addressed by position below: index 7 is a valid share used as a control, so a row
  // inserted before it must move that index too. In the row with unused bits set, the final "9"
  // stands for 61 where "8" stands for 60; both yield the byte 31, but only 60 leaves the two
  // spare bits zero.
  const std::vector<std::string> refused = {
      " " + valid,  // never trimmed
      valid + " ",
      valid + "\n",
      valid.substr(0, 43),                             // padding left off
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",  // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",  // 33 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",  // unused bits set
      "//////////////////////////////////////////8=",  // the valid all-ones share...
      "__________________________________________8=",  // ...in the URL-safe alphabet
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx=dHh8=",  // padding inside
      "",
  };
  // Proves that the all-ones share is acceptable in the standard alphabet, so its URL-safe twin at
  // index 8 is refused for its alphabet and not for its value.
  EXPECT_TRUE(decode_server_key_share(refused[7]));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i == 7) continue;
    auto decoded = decode_server_key_share(refused[i]);
    // Fatal on purpose, since the next line reads error(), which needs a failed result.
    ASSERT_FALSE(decoded) << "'" << refused[i] << "'";
    EXPECT_EQ(decoded.error(), "server_key_share_invalid");
  }
}

// Works as an allow list: listed texts come back as they are, two challenge and key failures
// become the device error, and everything else, the empty text included, becomes the general
// "wrong password or damaged vault" message.
TEST(RemoteUnlockErrors, UnlockClassification) {
  struct Case {
    const char* error;
    const char* shown;
  };
  const Case cases[] = {
      {"remote_unlock_unavailable", "remote_unlock_unavailable"},
      {"remote_restore_auth_failed", "remote_restore_auth_failed"},
      {"remote_restore_rate_limited", "remote_restore_rate_limited"},
      {"remote_unlock_release_invalid", "remote_unlock_release_invalid"},
      {"remote_unlock_release_rejected", "remote_unlock_release_rejected"},
      {"remote_unlock_challenge_unavailable", "remote_unlock_challenge_unavailable"},
      {"remote_unlock_release_input_invalid", "remote_unlock_release_input_invalid"},
      {"remote_restore_device_not_authorized", "remote_restore_device_not_authorized"},
      {"remote_unlock_challenge_invalid", "remote_restore_device_not_authorized"},
      {"remote_unlock_device_key_invalid", "remote_restore_device_not_authorized"},
      {"检测到保险箱版本回滚，已拒绝打开", "检测到保险箱版本回滚，已拒绝打开"},
      {"server_key_share_invalid", "密码错误或保险箱损坏"},
      {"remote_unlock_server_url_invalid", "密码错误或保险箱损坏"},
      {"keychain_read_failed:-25300", "密码错误或保险箱损坏"},
      // Whole-text comparison: a longer text is not kept.
      {"remote_unlock_unavailable ", "密码错误或保险箱损坏"},
      {"xremote_restore_auth_failed", "密码错误或保险箱损坏"},
      {"", "密码错误或保险箱损坏"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_remote_unlock_error(c.error), c.shown) << c.error;
}

// The default is the reverse of the unlock classifier: a text without a mapping passes through
// unchanged, even an empty one. The "_x" row shows that the mapping compares whole texts, not
// prefixes.
TEST(RemoteUnlockErrors, CreateClassification) {
  struct Case {
    const char* error;
    const char* shown;
  };
  const Case cases[] = {
      // Only the password policy's own texts are read for "12": another
      // failure holding it is not a weak password.
      {"keychain_write_failed:-25312", "keychain_write_failed:-25312"},
      {"主密码首尾不能包含空格。", "主密码首尾不能包含空格。"},
      {"remote_unlock_unavailable", "remote_service_unavailable"},
      {"remote_vault_name_occupied", "remote_vault_name_occupied"},
      {"remote_unlock_init_totp_failed", "remote_totp_invalid"},
      {"remote_unlock_init_already_sealed", "remote_vault_name_occupied"},
      {"remote_unlock_release_rejected", "remote_unlock_release_rejected"},
      {"remote_unlock_unavailable_x", "remote_unlock_unavailable_x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_remote_vault_create_error(c.error), c.shown) << c.error;
  }
}

TEST(RemoteUnlockErrors, MasterPasswordPolicyClassification) {
  struct Case {
    std::string password;
    // Must not be null, because the loop reads its first character to tell whether it is empty.
    const char* shown;  // empty: the policy's own text
  };
  const Case cases[] = {
      {"short", "master_password_weak"},
      {" Kq7vz3mx9pw2rt5ny", "master_password_weak"},
      {"Kq7vz3mx9password!", "master_password_weak"},
      {"xzxzxzxzxzxzxzxz", ""},
      {"Kq7vz3mx9pw2", ""},
  };
  for (const Case& c : cases) {
    auto refused = validate_master_password(c.password);
    ASSERT_FALSE(refused) << c.password;
    // Taking the policy's own wording from the refusal keeps these rows valid when that wording
    // changes, as long as the classifier still leaves it alone.
    const std::string expected = *c.shown ? std::string(c.shown) : refused.error();
    EXPECT_EQ(classify_master_password_policy_error(refused.error()), expected) << c.password;
  }
}

}  // namespace
}  // namespace quillmar
