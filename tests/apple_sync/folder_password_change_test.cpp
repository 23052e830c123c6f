// A master password change among ordinary saves, through one shared sync
// folder, with two and three computers each on its own home, secure store,
// vault and clock: the new password reaches every copy, the retired one
// opens none, and every save is kept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "folder_devices_support.h"
#include "sync_merge/server_merge.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kOldPassword = "pw";
constexpr std::string_view kNewPassword = "Zt4#mw9Lq2vx8Rnp!";

struct History {
  const char* name;
  // "<computer>:save" (a new field on the record), "<computer>:password"
  // (the master password changed), "<computer>:pass" (one folder pass).
  std::vector<std::string> steps;
};

const History kHistories[] = {
    // The other computer saved twice, published, then the changer passed.
    {"saves_published_then_the_change", {"a:save", "a:save", "a:pass", "b:password", "b:pass"}},
    // The change published first; the other computer, two saves ahead, merges it.
    {"change_published_first", {"a:save", "a:save", "b:password", "b:pass", "a:pass"}},
    {"saves_on_both_sides_around_the_change",
     {"a:save", "b:save", "b:password", "b:save", "a:pass", "b:pass", "a:pass"}},
    {"the_changer_saved_more", {"b:password", "b:save", "b:save", "a:save", "a:pass", "b:pass"}},
    // The same orders with the change on the other side.
    {"other_side_saves_published_then_the_change",
     {"b:save", "b:save", "b:pass", "a:password", "a:pass"}},
    {"other_side_change_published_first", {"b:save", "b:save", "a:password", "a:pass", "b:pass"}},
    {"three_computers_the_third_changes",
     {"a:save", "b:save", "b:pass", "c:password", "a:pass", "c:pass"}},
    {"three_computers_a_bystander_saves_twice",
     {"c:save", "c:save", "a:save", "b:password", "c:pass", "b:pass", "a:pass"}},
};

class FolderPasswordChange : public FolderDevicesTest,
                             public ::testing::WithParamInterface<History> {
 protected:
  FolderDevice& computer(char name) { return name == 'a' ? a_ : name == 'b' ? b_ : c_; }

  void expect_only_new_password_opens(const std::vector<FolderDevice*>& devices) {
    for (FolderDevice* device : devices) {
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file) << device->name;
      EXPECT_TRUE(opens(*file, kNewPassword)) << device->name << "'s file, new password";
      EXPECT_FALSE(opens(*file, kOldPassword)) << device->name << "'s file, retired password";
    }
    auto folder = read_vault_file(folder_file());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(opens(*folder, kNewPassword)) << "the folder copy, new password";
    EXPECT_FALSE(opens(*folder, kOldPassword)) << "the folder copy, retired password";
  }

  FolderDevice a_{"a"}, b_{"b"}, c_{"c"};
};

TEST_P(FolderPasswordChange, ReachesEveryCopy) {
  const std::vector<FolderDevice*> all = {&a_, &b_, &c_};
  start(all);
  std::map<std::string, std::string> saves;
  std::map<char, bool> told;
  char changer = 0;
  const auto run_pass = [&](char name) {
    clock_.advance(std::chrono::seconds{1});
    auto out = pass(computer(name));
    ASSERT_TRUE(out) << name << ": " << out.error();
    if (out->notice.find(kPasswordChangedElsewhere) != std::string::npos) told[name] = true;
  };
  for (const std::string& step : GetParam().steps) {
    const char name = step[0];
    const std::string action = step.substr(2);
    if (action == "save") {
      const std::string field = fmt::format("note-{}{}", name, saves.size());
      saves[field] = "kept " + field;
      edit(computer(name), [&](VaultData& d) { record(d).fields[field] = saves[field]; });
    } else if (action == "password") {
      ASSERT_TRUE(change_password(computer(name), kOldPassword, kNewPassword));
      changer = name;
    } else {
      run_pass(name);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (char name : {'a', 'b', 'c'}) run_pass(name);
  }
  EXPECT_LE(settle(all), 2);
  expect_converged(all);
  expect_only_new_password_opens(all);
  for (const auto& [field, value] : saves) {
    for (FolderDevice* device : all) {
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file);
      VaultData on_disk = document_of(*file);
      EXPECT_EQ(record(on_disk).fields[field], value) << field << " in " << device->name;
    }
  }
  for (char name : {'a', 'b', 'c'}) {
    if (name == changer) continue;
    EXPECT_TRUE(told[name]) << name << " was not told of the change";
  }
  // A save after the pass stays under the new password.
  edit(a_, [](VaultData& d) { record(d).title = "after"; });
  expect_only_new_password_opens({&a_});
}

INSTANTIATE_TEST_SUITE_P(Orders, FolderPasswordChange, ::testing::ValuesIn(kHistories),
                         [](const auto& info) { return std::string(info.param.name); });

// Two computers changing the password before either saw the other's: the
// second pass stops with its message and overwrites nothing, however often
// it runs.
TEST_F(FolderPasswordChange, TwoConcurrentChangesOverwriteNothing) {
  constexpr std::string_view kOtherPassword = "Qv7&kd3Rw8pz2Lmx!";
  start({&a_, &b_});
  ASSERT_TRUE(change_password(a_, kOldPassword, kNewPassword));
  ASSERT_TRUE(change_password(b_, kOldPassword, kOtherPassword));
  auto published = pass(a_);
  ASSERT_TRUE(published) << published.error();
  for (int i = 0; i < 2; ++i) {
    clock_.advance(std::chrono::seconds{1});
    auto refused = pass(b_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "同步文件夹中的保险箱与本机的安全状态存在冲突，需要人工选择版本");
  }
  auto folder = read_vault_file(folder_file());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(opens(*folder, kNewPassword));
  auto file = read_vault_file(b_.vault_path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(opens(*file, kOtherPassword));
  EXPECT_FALSE(opens(*file, kNewPassword));
}

}  // namespace
}  // namespace quillmar::testing
