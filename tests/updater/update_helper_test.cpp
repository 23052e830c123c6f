// The update-apply mode's command-line rules, read without running the mode.
#include "updater/update_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

// Checks the rules of the apply mode by calling its functions directly with argument lists,
// without starting a program. The path rule for the target is tested first on its own and then as
// one step of reading the options, where the first broken rule decides the message. The last test
// covers the switches that select a mode. Expected refusals are compared by their full text, so a
// changed message has to be changed here too.
TEST(UpdateTarget, PathRules) {
  // The path must be absolute and its last name must have the extension .exe in any letter case.
  // Doubled separators and a final "/" or "/." do not matter, but a final "/.." is refused.
  // "..exe" passes as "." plus .exe, while ".exe" is a bare name without an extension.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/opt/app/App.exe", true},
      {"/opt/app/App.EXE", true},
      {"/opt/app/App.ExE/", true},
      {"/opt/app/App.exe/.", true},
      {"//opt//app//App.exe", true},
      {"/opt/app/..exe", true},
      {"/App.exe", true},
      {"/opt/app/.exe", false},
      {"/opt/app/a.", false},
      {"/opt/app/App", false},
      {"/opt/app/App.exe.bak", false},
      {"/opt/app/App.exe/..", false},
      {"opt/app/App.exe", false},
      {"./App.exe", false},
      {"/", false},
      {"", false},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    auto outcome = validate_update_target(path);
    EXPECT_EQ(static_cast<bool>(outcome), accepted);
    if (!outcome) {
      EXPECT_EQ(outcome.error(), "更新程序路径无效");
    }
  }
}

TEST(UpdateOptions, LookupAndFirstBrokenRule) {
  // 64 hexadecimal digits, the accepted length; one row appends a digit to get 65.
  const std::string sha(64, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
  };
  // The rows fix the order of the checks: target present, process number, checksum present, data
  // root present; the target's form is judged before the checksum's. In the repeated-option row
  // the later values "/y/B" and "bad" would be refused, so acceptance proves that the first ones
  // were used. A checksum that is not UTF-8 is reported as missing, not as invalid.
  const std::vector<Case> cases = {
      {"all present, any order",
       {"prog", "--data-root", "/d", "--sha256", sha, "--pid", "+42", "--target", "/x/A.exe"},
       ""},
      {"the first occurrence counts",
       {"prog", "--target", "/x/A.exe", "--target", "/y/B", "--pid", "1", "--sha256", sha,
        "--data-root", "/d", "--pid", "bad"},
       ""},
      {"nothing", {"prog"}, "更新目标路径缺失"},
      {"target last", {"prog", "--pid", "1", "--target"}, "更新目标路径缺失"},
      {"pid missing", {"prog", "--target", "/x/A.exe"}, "旧进程编号无效"},
      {"pid not UTF-8", {"prog", "--target", "/x/A.exe", "--pid", "\xff"}, "旧进程编号无效"},
      {"pid with a sign only", {"prog", "--target", "/x/A.exe", "--pid", "+"}, "旧进程编号无效"},
      {"pid with spaces", {"prog", "--target", "/x/A.exe", "--pid", " 1"}, "旧进程编号无效"},
      {"pid much too large",
       {"prog", "--target", "/x/A.exe", "--pid", "99999999999999999999999"},
       "旧进程编号无效"},
      {"checksum not UTF-8 counts as absent",
       {"prog", "--target", "/x/A.exe", "--pid", "1", "--sha256", "\xc3"},
       "更新校验值缺失"},
      {"data root missing",
       {"prog", "--target", "/x/A.exe", "--pid", "1", "--sha256", sha},
       "更新数据目录缺失"},
      {"the target rule before the checksum form",
       {"prog", "--target", "/x/A", "--pid", "1", "--sha256", "short", "--data-root", "/d"},
       "更新程序路径无效"},
      {"checksum of 65 digits",
       {"prog", "--target", "/x/A.exe", "--pid", "1", "--sha256", sha + "0", "--data-root", "/d"},
       "更新校验值无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = read_update_helper_options(c.args);
    if (c.refusal.empty()) {
      // ASSERT leaves the test here, because the fields below can be read only from an accepted
      // result. The process number is not compared, as the accepted rows use different ones.
      ASSERT_TRUE(options) << options.error();
      EXPECT_EQ(options->target, "/x/A.exe");
      EXPECT_EQ(options->data_root, "/d");
      EXPECT_EQ(options->expected_sha256, sha);
    } else {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error(), c.refusal);
    }
  }
  auto accepted =
      read_update_helper_options({"prog", "--target", "/x/A.exe", "--pid", "4294967295", "--sha256",
                                  sha, "--data-root", "/d/", "--quillmar-update-smoke"});
  ASSERT_TRUE(accepted);
  // 2^32 - 1, the largest number that fits; it must arrive without wrapping or turning negative.
  EXPECT_EQ(accepted->process_id, 4294967295u);
  // The data root is handed on as written, with its final separator.
  EXPECT_EQ(accepted->data_root, "/d/");
  EXPECT_TRUE(accepted->smoke_test);
  // A value may itself look like an option.
  auto odd = read_update_helper_options(
      {"prog", "--target", "/x/A.exe", "--pid", "1", "--sha256", sha, "--data-root", "--pid"});
  // "--pid" directly after --data-root is taken as that option's value, while the process number
  // comes from the earlier "--pid".
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->data_root, "--pid");
  EXPECT_FALSE(odd->smoke_test);
}

TEST(UpdateModes, SwitchesAreExactArguments) {
  // A suffix "=1" or capital letters do not make the switch. A match would start the mode inside
  // the test process.
  EXPECT_FALSE(run_update_helper_if_requested(
      {"prog", "--target", "/x/A.exe", "--quillmar-apply-update=1", "--QUILLMAR-APPLY-UPDATE"}));
  // The first element is searched like the others. The function only returns its answer, so the
  // test carries on after a match.
  EXPECT_TRUE(exit_update_smoke_if_requested({"--quillmar-update-smoke-exit"}));
  EXPECT_TRUE(exit_update_smoke_if_requested({"prog", "a", "--quillmar-update-smoke-exit"}));
  // The shorter smoke flag is a prefix of the exit switch and must not count as it; nor does a
  // leading space get trimmed.
  EXPECT_FALSE(exit_update_smoke_if_requested({"prog", "--quillmar-update-smoke"}));
  EXPECT_FALSE(exit_update_smoke_if_requested({"prog", " --quillmar-update-smoke-exit"}));
}

}  // namespace
}  // namespace quillmar
