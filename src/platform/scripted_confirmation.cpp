/*
 * Turns the --test-owner-confirmation option into a list of prompt answers when
 * QUILLMAR_TEST_HOOKS is defined, and otherwise returns an empty list. The script is split at
 * commas and scripted_step reads each piece; the first one it cannot read ends the parse with an
 * error.
 */
#include "platform/scripted_confirmation.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::platform {

namespace {

#ifdef QUILLMAR_TEST_HOOKS
Result<FakeLocalAuthenticator::Prompt> scripted_step(std::string_view step) {
  constexpr std::string_view kRefuse = "refuse:";
  if (step == "allow") return FakeLocalAuthenticator::Prompt{true, true, std::nullopt};
  std::int64_t code = 0;
  // The min keeps substr from throwing on a step shorter than the prefix.
  const std::string_view digits = step.substr(std::min(step.size(), kRefuse.size()));
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // The number must fill the rest: "refuse:-1" gives -1, while "refuse:5x" stops at the x and
  // fails.
  if (!step.starts_with(kRefuse) || digits.empty() || read.ec != std::errc() ||
      read.ptr != digits.data() + digits.size()) {
    return fail("unknown owner confirmation script: " + std::string(step));
  }
  return FakeLocalAuthenticator::Prompt{true, false, code};
}
#endif

}  // namespace

Result<std::vector<FakeLocalAuthenticator::Prompt>> scripted_owner_confirmation(
    [[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<FakeLocalAuthenticator::Prompt> scripted;
#ifdef QUILLMAR_TEST_HOOKS
  constexpr std::string_view kOption = "--test-owner-confirmation=";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kOption)) continue;
    std::string_view value = arg.substr(kOption.size());
    // A later option replaces an earlier one.
    scripted.clear();
    while (true) {
      // For "refuse:-1,allow" the comma is at 9; dropping 10 characters leaves "allow". A trailing
      // comma leaves an empty step, which is an error.
      const std::size_t comma = value.find(',');
      auto step = scripted_step(value.substr(0, comma));
      if (!step) return Err{std::move(step).error()};
      scripted.push_back(*step);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
#endif
  return scripted;
}

}  // namespace quillmar::platform
