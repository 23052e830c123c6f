// Two devices change the same value: the later change wins everywhere, and
// the device whose saved value lost is told and can take it back.
#include "sync_merge/replaced_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync_merge/field_versions.h"
#include "two_device_support.h"
#include "vault/record_commands.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;

class ReplacedValues : public TwoDeviceSync {
 protected:
  // Both devices hold a record the record commands can save (its template's
  // "password" field is a secret), synced.
  void start() {
    TemplateField user;
    user.key = "username";
    user.label = "用户名";
    TemplateField password;
    password.key = "password";
    password.label = "密码";
    password.field_type = "password";
    password.sensitive = true;
    start_with_saveable_record({user, password});
  }

  std::vector<ReplacedValueView> listed(Device& device) {
    use(device);
    auto slot = device.state.session.lock();
    auto views = list_replaced_values(**slot);
    EXPECT_TRUE(views) << views.error();
    return views ? std::move(*views) : std::vector<ReplacedValueView>();
  }

  Result<Record> take_back(Device& device, const std::string& id) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    return take_back_replaced_value(**slot, id);
  }
  Status dismiss(Device& device, const std::string& id) {
    use(device);
    auto slot = device.state.session.lock();
    return dismiss_replaced_value(**slot, id);
  }

  std::string replica_of(Device& device) {
    use(device);
    auto id = sync_replica_id("vault-local-id");
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
};

// Which device's exchange meets the other's copy: the loser's own merge, or
// the winner's merge, whose result the loser takes as a download.
enum class Merging { kOnTheLosingDevice, kOnTheWinningDevice };

class ReplacedValueOrders : public ReplacedValues, public ::testing::WithParamInterface<Merging> {};

TEST_P(ReplacedValueOrders, TheLosingDeviceIsToldTakesItBackAndTheOtherGetsIt) {
  start();
  edit(a_, "password", "from-a");
  edit(b_, "password", "from-b");
  if (GetParam() == Merging::kOnTheLosingDevice) {
    expect_status(auto_sync(b_), "uploaded");
    expect_status(auto_sync(a_), "merged");
  } else {
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "merged");
    EXPECT_TRUE(listed(b_).empty());
    expect_status(auto_sync(a_), "downloaded");
  }
  // Last writer wins the field on both.
  EXPECT_EQ(field_in_session(a_, "password"), "from-b");

  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].record_id, "r-1");
  EXPECT_EQ(told[0].record_title, "mail");
  EXPECT_EQ(told[0].field, "password");
  EXPECT_EQ(told[0].field_label, "密码");
  EXPECT_EQ(told[0].winner_device_id, replica_of(b_));
  EXPECT_FALSE(told[0].changed_at.empty());
  // A secret is only taken back, never shown.
  EXPECT_FALSE(told[0].value.has_value());
  // B's own value won: B has nothing to be told.
  EXPECT_TRUE(listed(b_).empty());

  auto taken = take_back(a_, told[0].id);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_EQ(field_in_session(a_, "password"), "from-a");

  // An ordinary edit: it syncs, and B is not told of its own value's loss.
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  expect_everywhere("password", "from-a", "taken back");
  EXPECT_TRUE(listed(b_).empty());
  // Nothing is told twice, on either device.
  expect_status(auto_sync(a_), "unchanged");
  expect_status(auto_sync(b_), "unchanged");
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_TRUE(listed(b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, ReplacedValueOrders,
                         ::testing::Values(Merging::kOnTheLosingDevice,
                                           Merging::kOnTheWinningDevice),
                         [](const auto& info) {
                           return info.param == Merging::kOnTheLosingDevice ? "LoserMerges"
                                                                            : "WinnerMerges";
                         });

TEST_F(ReplacedValues, DismissingKeepsTheWinnerAndForgetsTheEntry) {
  start();
  edit(a_, "username", "alice-a");
  edit(b_, "username", "alice-b");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");
  // Kept on this device until dismissed, across a lock and an unlock.
  unlock(a_);
  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  // No secret: the page may show what was replaced.
  ASSERT_TRUE(told[0].value.has_value());
  EXPECT_EQ(*told[0].value, "alice-a");

  ASSERT_TRUE(dismiss(a_, told[0].id));
  EXPECT_EQ(dismiss(a_, told[0].id).error(), kReplacedValueNotFound);
  EXPECT_EQ(take_back(a_, told[0].id).error(), kReplacedValueNotFound);
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_EQ(field_in_session(a_, "username"), "alice-b");
}

TEST_F(ReplacedValues, ATitleAndAFieldWhoseKeyNeedsEscapingAreToldAndTakenBack) {
  start();
  const auto retitle = [&](Device& device, std::string title) {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      s.data.records[0].title = std::move(title);
      ASSERT_TRUE(save_session_after_record_change(s));
    });
  };
  retitle(a_, "mail-a");
  edit(a_, "pin/code~1", "1111");
  retitle(b_, "mail-b");
  edit(b_, "pin/code~1", "2222");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");

  auto told = listed(a_);
  ASSERT_EQ(told.size(), 2u);
  std::sort(told.begin(), told.end(),
            [](const auto& x, const auto& y) { return x.field < y.field; });
  EXPECT_EQ(told[0].field, "pin/code~1");
  EXPECT_EQ(told[1].field, "title");
  EXPECT_EQ(told[1].field_label, "标题");
  ASSERT_TRUE(told[1].value.has_value());
  EXPECT_EQ(*told[1].value, "mail-a");
  EXPECT_EQ(told[1].record_title, "mail-b");
  for (const auto& entry : told) ASSERT_TRUE(take_back(a_, entry.id));
  EXPECT_EQ(field_in_session(a_, "pin/code~1"), "1111");
  with(a_, [](UnlockedVault& s) { EXPECT_EQ(s.data.records[0].title, "mail-a"); });
  EXPECT_TRUE(listed(a_).empty());
}

// What a merge must not report: values this device never saved, saved and
// then changed by another device that had taken them in, or that won.
enum class Untold { kDifferentFields, kChangedAfterSeen, kOwnValueWins };

class UntoldValues : public ReplacedValues, public ::testing::WithParamInterface<Untold> {};

TEST_P(UntoldValues, AreNeverListed) {
  start();
  switch (GetParam()) {
    case Untold::kDifferentFields:
      edit(a_, "username", "alice-a");
      edit(b_, "password", "from-b");
      expect_status(auto_sync(b_), "uploaded");
      expect_status(auto_sync(a_), "merged");
      break;
    case Untold::kChangedAfterSeen:
      edit(a_, "password", "from-a");
      expect_status(auto_sync(a_), "uploaded");
      expect_status(auto_sync(b_), "downloaded");
      edit(b_, "password", "from-b");
      edit(a_, "username", "alice-a");
      expect_status(auto_sync(b_), "uploaded");
      expect_status(auto_sync(a_), "merged");
      EXPECT_EQ(field_in_session(a_, "password"), "from-b");
      break;
    case Untold::kOwnValueWins:
      edit(b_, "password", "from-b");
      edit(a_, "password", "from-a");
      expect_status(auto_sync(b_), "uploaded");
      expect_status(auto_sync(a_), "merged");
      EXPECT_EQ(field_in_session(a_, "password"), "from-a");
      break;
  }
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_TRUE(listed(b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, UntoldValues,
                         ::testing::Values(Untold::kDifferentFields, Untold::kChangedAfterSeen,
                                           Untold::kOwnValueWins));

}  // namespace
}  // namespace quillmar
