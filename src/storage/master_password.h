// The rule a text must meet to become a master password, wherever one is set
// (new vaults, password changes).
#pragma once

#include <array>
#include <string_view>

#include "common/result.h"

namespace quillmar {

// Tested, in this order, against the lower-cased password.
inline constexpr std::array<std::string_view, 12> WEAK_PASSWORD_FRAGMENTS = {
    "password", "123456",   "12345678", "qwerty", "admin",  "letmein",
    "welcome",  "iloveyou", "abc123",   "111111", "000000", "corvantel"};

// Nothing when `password` passes; else the message of the first rule it breaks.
Status validate_master_password(std::string_view password);

}  // namespace quillmar
