#include "platform/scripted_confirmation.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::platform {

Result<std::optional<FakeLocalAuthenticator::Prompt>> scripted_owner_confirmation(
    [[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::optional<FakeLocalAuthenticator::Prompt> scripted;
#ifdef QUILLMAR_TEST_HOOKS
  constexpr std::string_view kOption = "--test-owner-confirmation=";
  constexpr std::string_view kRefuse = "refuse:";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kOption)) continue;
    const std::string_view value = arg.substr(kOption.size());
    if (value == "allow") {
      scripted = FakeLocalAuthenticator::Prompt{true, true, std::nullopt};
      continue;
    }
    std::int64_t code = 0;
    const std::string_view digits = value.substr(std::min(value.size(), kRefuse.size()));
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (!value.starts_with(kRefuse) || digits.empty() || read.ec != std::errc() ||
        read.ptr != digits.data() + digits.size()) {
      return fail("unknown owner confirmation script: " + std::string(value));
    }
    scripted = FakeLocalAuthenticator::Prompt{true, false, code};
  }
#endif
  return scripted;
}

}  // namespace quillmar::platform
