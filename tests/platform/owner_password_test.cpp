#include "platform/owner_password.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <random>
#include <string>

namespace quillmar::platform {
namespace {

TEST(OwnerPassword, PamStatusesMapToPromptCodes) {
  struct Case {
    int status;
    std::optional<std::int64_t> code;
  };
  const Case cases[] = {
      {PAM_SUCCESS, std::nullopt},
      // Refused: the password, or the account as it stands now.
      {PAM_AUTH_ERR, -1},
      {PAM_ACCT_EXPIRED, -1},
      {PAM_NEW_AUTHTOK_REQD, -1},
      {PAM_PERM_DENIED, -1},
      {PAM_MAXTRIES, -8},
      // The system could not check.
      {PAM_ABORT, -6},
      {PAM_SYSTEM_ERR, -6},
      {PAM_BUF_ERR, -6},
      {PAM_SERVICE_ERR, -6},
      {PAM_OPEN_ERR, -6},
      {PAM_SYMBOL_ERR, -6},
      {PAM_AUTHINFO_UNAVAIL, -6},
      {PAM_CRED_INSUFFICIENT, -6},
      {PAM_USER_UNKNOWN, -6},
      {PAM_CONV_ERR, -6},
      {PAM_IGNORE, -6},
      {PAM_INCOMPLETE, -6},
      {PAM_TRY_AGAIN, -6},
      {9999, -6},
      {-1, -6},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_password_error(c.status), c.code) << c.status;
}

TEST(OwnerPassword, AnEmptyPasswordIsRefusedWithoutPam) {
  EXPECT_EQ(check_owner_password(SecretString()), -1);
}

// A real PAM exchange for the user running the tests. Whether the machine's
// rules can check a password at all differs (a container may have no password
// data): refused or unavailable, never confirmed.
TEST(OwnerPassword, ThePamAdapterRefusesARandomPasswordForTheCurrentUser) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  SecretString password;
  for (int i = 0; i < 32; ++i) password.push_back(kAlphabet[pick(random)]);
  const std::optional<std::int64_t> refused = check_owner_password(password);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(*refused == -1 || *refused == -6 || *refused == -8) << *refused;
}

}  // namespace
}  // namespace quillmar::platform
