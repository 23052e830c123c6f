// Two devices change the same value: the later change wins everywhere, and
// the device whose saved value lost is told and can take it back.
#include "sync_merge/replaced_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "sync_merge/field_versions.h"
#include "two_device_support.h"
#include "vault/lookup.h"
#include "vault/record_commands.h"
#include "vault/recycle_bin_commands.h"

namespace quillmar {
namespace {

// The other computer moves the one record into the bin by hand.
void bin_the_record(VaultData& d) {
  RecycleBinEntry entry = RecycleBinEntry::make_default();
  entry.id = d.records[0].id;
  entry.record = d.records[0];
  d.recycle_bin.push_back(std::move(entry));
  d.records.clear();
}

using testing::Device;
using testing::TwoDeviceSync;

// Which device's exchange meets the other's copy: the loser's own merge, or
// the winner's merge, whose result the loser takes as a download.
enum class Merging { kOnTheLosingDevice, kOnTheWinningDevice };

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

  Status take_back(Device& device, const std::string& id) {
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

  // Any change of the document, saved as the commands save.
  template <class F>
  void change(Device& device, F&& body) {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      body(s.data);
      auto saved = save_session_after_record_change(s);
      ASSERT_TRUE(saved) << device.name << ": " << saved.error();
    });
  }

  // The marks of lost values the service's current copy carries.
  StampMap marks_on_service() {
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    if (!current) return {};
    return data_of_bytes(current->bytes).sync_metadata.superseded;
  }
  StampMap marks_of(Device& device) {
    StampMap marks;
    with(device, [&](UnlockedVault& s) { marks = s.data.sync_metadata.superseded; });
    return marks;
  }

  // Runs the exchanges of one order: B's change reaches the service first
  // and A merges it, or A's does and B merges it, A then downloading.
  void exchange(Merging order);

  std::string replica_of(Device& device) {
    use(device);
    auto id = sync_replica_id("vault-local-id");
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
};

void ReplacedValues::exchange(Merging order) {
  if (order == Merging::kOnTheLosingDevice) {
    expect_status(auto_sync(b_), "uploaded");
    expect_status(auto_sync(a_), "merged");
  } else {
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "merged");
    expect_status(auto_sync(a_), "downloaded");
  }
}

std::string order_name(Merging order) {
  return order == Merging::kOnTheLosingDevice ? "LoserMerges" : "WinnerMerges";
}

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
  EXPECT_EQ(told[0].kind, kReplacedKindRecord);
  EXPECT_FALSE(told[0].removed);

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
                         [](const auto& info) { return order_name(info.param); });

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
// then changed by another device that had taken them in, or that won, and a
// record only marked a favourite here while the other device binned it.
enum class Untold { kDifferentFields, kChangedAfterSeen, kOwnValueWins, kFavouriteOfABinnedRecord };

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
    case Untold::kFavouriteOfABinnedRecord:
      change(a_, [](VaultData& d) { d.records[0].favorite = true; });
      change(b_, bin_the_record);
      expect_status(auto_sync(b_), "uploaded");
      expect_status(auto_sync(a_), "merged");
      EXPECT_EQ(field_in_session(a_, "password"), "<no record>");
      break;
  }
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_TRUE(listed(b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, UntoldValues,
                         ::testing::Values(Untold::kDifferentFields, Untold::kChangedAfterSeen,
                                           Untold::kOwnValueWins,
                                           Untold::kFavouriteOfABinnedRecord));

// A category's or a template's text both devices changed: told and taken
// back through the same list as a record's fields.
struct CatalogPlace {
  const char* name;
  std::string_view kind;
  std::string field;
  // A's value, B's (which wins), and the label as listed then.
  const char* mine;
  const char* theirs;
  std::string label;
  std::string& (*value)(VaultData&);
};

Category& category_of(VaultData& d) { return *find_by_id(d.categories, "cat-1"); }
// A template no record uses, so its fields may change.
Template& spare_template_of(VaultData& d) { return *find_by_id(d.templates, "tpl-2"); }

const CatalogPlace kCatalogPlaces[] = {
    {"CategoryName", kReplacedKindCategory, "name", "网站-a", "网站-b", "名称",
     [](VaultData& d) -> std::string& { return category_of(d).name; }},
    {"TemplateName", kReplacedKindTemplate, "name", "备注模板-a", "备注模板-b", "名称",
     [](VaultData& d) -> std::string& { return spare_template_of(d).name; }},
    {"TemplateFieldLabel", kReplacedKindTemplate, "fields/note/label", "备注-a", "备注-b",
     "字段「备注-b」的名称",
     [](VaultData& d) -> std::string& { return spare_template_of(d).fields[0].label; }},
    {"TemplateFieldPlaceholder", kReplacedKindTemplate, "fields/note/placeholder", "写点什么-a",
     "写点什么-b", "字段「备注」的提示文字",
     [](VaultData& d) -> std::string& { return spare_template_of(d).fields[0].placeholder; }},
};

class CatalogValues : public ReplacedValues,
                      public ::testing::WithParamInterface<std::tuple<CatalogPlace, Merging>> {
 protected:
  void start_with_spare_template() {
    start();
    change(a_, [](VaultData& d) {
      Template spare =
          Template::make("备注模板", "custom", false,
                         {TemplateField::make("note", "备注", "text", false, false, {})});
      spare.id = "tpl-2";
      d.templates.push_back(std::move(spare));
    });
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
  }
};

TEST_P(CatalogValues, TheLosingDeviceIsToldAndTakesItBack) {
  // Named, not bound: clang 14 lets no lambda capture a structured binding.
  const auto& place = std::get<0>(GetParam());
  const auto order = std::get<1>(GetParam());
  start_with_spare_template();
  change(a_, [&](VaultData& d) { place.value(d) = place.mine; });
  change(b_, [&](VaultData& d) { place.value(d) = place.theirs; });
  exchange(order);
  const std::string mine = place.mine;
  const std::string theirs = place.theirs;
  with(a_, [&](UnlockedVault& s) { EXPECT_EQ(place.value(s.data), theirs); });

  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, place.kind);
  EXPECT_EQ(told[0].field, place.field);
  EXPECT_EQ(told[0].field_label, place.label);
  EXPECT_TRUE(told[0].record_present);
  EXPECT_EQ(told[0].winner_device_id, replica_of(b_));
  // No secret: shown.
  ASSERT_TRUE(told[0].value.has_value());
  EXPECT_EQ(*told[0].value, mine);
  EXPECT_TRUE(listed(b_).empty());

  ASSERT_TRUE(take_back(a_, told[0].id));
  EXPECT_TRUE(listed(a_).empty());
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  for (Device* device : {&a_, &b_}) {
    with(*device, [&](UnlockedVault& s) { EXPECT_EQ(place.value(s.data), mine) << device->name; });
  }
  EXPECT_TRUE(listed(b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Places, CatalogValues,
                         ::testing::Combine(::testing::ValuesIn(kCatalogPlaces),
                                            ::testing::Values(Merging::kOnTheLosingDevice,
                                                              Merging::kOnTheWinningDevice)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  order_name(std::get<1>(info.param));
                         });

// A's edit lost to B's concurrent removal: of the field, or of the whole
// record into the bin.
enum class Removal { kField, kRecordIntoTheBin };

class RemovedValues : public ReplacedValues,
                      public ::testing::WithParamInterface<std::tuple<Removal, Merging>> {};

TEST_P(RemovedValues, TheEditorIsToldAndTakesItBack) {
  const auto removal = std::get<0>(GetParam());
  const auto order = std::get<1>(GetParam());
  start();
  edit(a_, "username", "alice-a");
  change(b_, [&](VaultData& d) {
    if (removal == Removal::kField) {
      d.records[0].fields.erase("username");
      return;
    }
    bin_the_record(d);
  });
  exchange(order);
  if (removal == Removal::kField) {
    EXPECT_EQ(field_in_session(a_, "username"), "<no field>");
  } else {
    EXPECT_EQ(field_in_session(a_, "username"), "<no record>");
  }

  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].removed);
  EXPECT_TRUE(told[0].record_present);
  EXPECT_EQ(told[0].record_id, "r-1");
  EXPECT_EQ(told[0].winner_device_id, replica_of(b_));
  if (removal == Removal::kField) {
    EXPECT_EQ(told[0].field, "username");
    EXPECT_EQ(told[0].field_label, "用户名");
    EXPECT_FALSE(told[0].in_bin);
    ASSERT_TRUE(told[0].value.has_value());
    EXPECT_EQ(*told[0].value, "alice-a");
  } else {
    // The edit went into the bin with the record: it comes back whole.
    EXPECT_EQ(told[0].field, "");
    EXPECT_TRUE(told[0].in_bin);
    EXPECT_EQ(told[0].record_title, "mail");
  }
  EXPECT_TRUE(listed(b_).empty());

  ASSERT_TRUE(take_back(a_, told[0].id));
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_EQ(field_in_session(a_, "username"), "alice-a");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  expect_everywhere("username", "alice-a", "taken back");
  EXPECT_TRUE(listed(b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovedValues,
                         ::testing::Combine(::testing::Values(Removal::kField,
                                                              Removal::kRecordIntoTheBin),
                                            ::testing::Values(Merging::kOnTheLosingDevice,
                                                              Merging::kOnTheWinningDevice)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Removal::kField
                                                  ? "Field"
                                                  : "RecordIntoTheBin") +
                                  order_name(std::get<1>(info.param));
                         });

TEST_F(ReplacedValues, ARecordTheUserRestoredByHandIsStillOffered) {
  start();
  edit(a_, "username", "alice-a");
  change(b_, bin_the_record);
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");
  {
    use(a_);
    auto slot = a_.state.session.lock();
    ASSERT_TRUE(restore_recycle_bin_record(**slot, "r-1"));
  }
  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].in_bin);
  EXPECT_TRUE(told[0].record_present);
  ASSERT_TRUE(take_back(a_, told[0].id));
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_EQ(field_in_session(a_, "username"), "alice-a");
}

TEST_F(ReplacedValues, ARemovalThatSawTheEditIsNotTold) {
  start();
  edit(a_, "username", "alice-a");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  change(b_, [](VaultData& d) { d.records[0].fields.erase("username"); });
  edit(a_, "password", "from-a");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");
  EXPECT_EQ(field_in_session(a_, "username"), "<no field>");
  EXPECT_TRUE(listed(a_).empty());
}

// The mark the winner leaves for the loser goes once the loser has taken the
// result in, and does not come back from a copy that still holds it.
TEST_F(ReplacedValues, AMarkGoesOnceTheLoserHasSeenTheWinner) {
  start();
  edit(a_, "password", "from-a");
  edit(b_, "password", "from-b");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "merged");
  ASSERT_EQ(marks_on_service().size(), 1u);
  EXPECT_EQ(marks_on_service().begin()->second.device_id, replica_of(a_));
  expect_status(auto_sync(a_), "downloaded");
  ASSERT_EQ(listed(a_).size(), 1u);

  // A's next save drops the mark it was told of; B still holds it.
  edit(a_, "username", "alice-a");
  EXPECT_TRUE(marks_of(a_).empty());
  edit(b_, "notes", "from-b");
  expect_status(auto_sync(a_), "uploaded");
  EXPECT_TRUE(marks_on_service().empty());
  // B merges its marked copy with A's, which saw the loss and moved on.
  expect_status(auto_sync(b_), "merged");
  EXPECT_TRUE(marks_of(b_).empty());
  EXPECT_TRUE(marks_on_service().empty());
  expect_status(auto_sync(a_), "downloaded");
  EXPECT_TRUE(marks_of(a_).empty());
  // A was told once.
  EXPECT_EQ(listed(a_).size(), 1u);
}

TEST_F(ReplacedValues, TheLoserMergingLeavesNoMark) {
  start();
  edit(a_, "password", "from-a");
  edit(b_, "password", "from-b");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");
  EXPECT_EQ(listed(a_).size(), 1u);
  EXPECT_TRUE(marks_of(a_).empty());
  EXPECT_TRUE(marks_on_service().empty());
}

}  // namespace
}  // namespace quillmar
