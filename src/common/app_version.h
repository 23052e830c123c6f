#pragma once

#include <string_view>

namespace quillmar {

// The application's version text: the shell reports it, the login history records it.
inline constexpr std::string_view kAppVersion = "0.1.89";

}  // namespace quillmar
