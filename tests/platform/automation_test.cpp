/*
 * Checks that the automation flag is found only as an exact argument after the program name,
 * through a helper that builds a C-style argv.
 */
#include "platform/automation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

bool requested(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the call; the closing null matches argv[argc] and
  // is not counted.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return platform::automation_requested(static_cast<int>(args.size()), argv.data());
}

// A build with test hooks; tests/without_hooks shows a build without them.
TEST(Automation, OnlyTheExactFlagAfterTheProgramNameAsksForIt) {
  EXPECT_TRUE(requested({"corvantel-vault", "--automation"}));
  EXPECT_TRUE(requested({"corvantel-vault", "--x", "--automation"}));
  EXPECT_FALSE(requested({"corvantel-vault"}));
  EXPECT_FALSE(requested({"--automation"}));
  EXPECT_FALSE(requested({"corvantel-vault", "--automation=1", "automation"}));
}

}  // namespace
}  // namespace quillmar
