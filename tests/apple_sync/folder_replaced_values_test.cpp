// Two computers change the same value between passes through one shared
// folder: the later change wins, and the computer whose saved value lost is
// told once its pass installs the merge, and can take the value back.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apple_sync/folder_devices_support.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/replaced_values.h"
#include "vault/lookup.h"
#include "vault/record_commands.h"

namespace quillmar::testing {
namespace {

class FolderReplacedValues : public FolderDevicesTest {
 protected:
  // A pass as the application runs one: what it replaced is noted once the
  // pass has installed its result.
  void pass_noting(FolderDevice& device) {
    use(device);
    auto own = stored_sync_replica_id(kVaultId);
    ASSERT_TRUE(own);
    ReplacedValueReport report(*own ? **own : std::string());
    auto out = sync_pass_with_icloud(device.vault, std::nullopt, false, &report);
    ASSERT_TRUE(out) << device.name << ": " << out.error();
    ASSERT_TRUE(note_replaced_values(kVaultId, report.values));
  }

  // Runs a command body on the device's vault as its open session.
  template <class F>
  auto in_session(FolderDevice& device, F&& body) {
    use(device);
    SessionSlot slot(std::move(device.vault));
    auto out = body(slot);
    device.vault = std::move(*slot);
    return out;
  }

  std::vector<ReplacedValueView> listed(FolderDevice& device) {
    auto views = in_session(device, [](SessionSlot& s) { return list_replaced_values(s); });
    EXPECT_TRUE(views) << views.error();
    return views ? std::move(*views) : std::vector<ReplacedValueView>();
  }

  static void set_password(VaultData& d, std::string value) {
    record(d).fields.insert_or_assign("password", std::move(value));
  }
  static std::string password_of(FolderDevice& device) {
    return record(device.vault.data).fields.find("password")->second;
  }

  FolderDevice a_{"a"}, b_{"b"};
};

class FolderReplacedValueOrders : public FolderReplacedValues,
                                  public ::testing::WithParamInterface<bool> {};

// With the parameter, A publishes first: B's pass decides A's loss, and A
// learns of it from B's copy.
TEST_P(FolderReplacedValueOrders, TheLosingComputerIsToldAndItsTakenBackValueReachesTheOther) {
  start({&a_, &b_});
  edit(a_, [](VaultData& d) { set_password(d, "from-a"); });
  edit(b_, [](VaultData& d) { set_password(d, "from-b"); });
  const bool a_first = GetParam();
  if (a_first) {
    clock_.advance(std::chrono::seconds{1});
    pass_noting(a_);
  }
  clock_.advance(std::chrono::seconds{1});
  pass_noting(b_);
  EXPECT_TRUE(listed(b_).empty());
  clock_.advance(std::chrono::seconds{1});
  pass_noting(a_);
  EXPECT_EQ(password_of(a_), "from-b");

  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].record_id, "rec-1");
  EXPECT_EQ(told[0].field, "password");
  EXPECT_EQ(told[0].field_label, "Password");
  use(b_);
  auto b_replica = stored_sync_replica_id(kVaultId);
  ASSERT_TRUE(b_replica && *b_replica);
  EXPECT_EQ(told[0].winner_device_id, **b_replica);
  EXPECT_TRUE(listed(b_).empty());

  clock_.advance(std::chrono::seconds{1});
  auto taken =
      in_session(a_, [&](SessionSlot& s) { return take_back_replaced_value(s, told[0].id); });
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(password_of(a_), "from-a");
  EXPECT_TRUE(listed(a_).empty());

  clock_.advance(std::chrono::seconds{1});
  pass_noting(a_);
  clock_.advance(std::chrono::seconds{1});
  pass_noting(b_);
  EXPECT_EQ(password_of(b_), "from-a");
  // The take-back came after A had seen B's value: B is not told of it.
  EXPECT_TRUE(listed(b_).empty());
  expect_converged({&a_, &b_});
}

INSTANTIATE_TEST_SUITE_P(Orders, FolderReplacedValueOrders, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WinnerMerges" : "LoserMerges";
                         });

TEST_F(FolderReplacedValues, AValueThisComputerNeverSavedIsNotTold) {
  start({&a_, &b_});
  // A changes the user name, B the password: no value of A is replaced.
  edit(a_, [](VaultData& d) { record(d).fields.insert_or_assign("username", "alice-a"); });
  edit(b_, [](VaultData& d) { set_password(d, "from-b"); });
  pass_noting(b_);
  clock_.advance(std::chrono::seconds{1});
  pass_noting(a_);
  EXPECT_EQ(password_of(a_), "from-b");
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_TRUE(listed(b_).empty());
}

// A category's name both computers changed, and a field one computer edited
// while the other removed it: told like a record's value, taken back, and no
// mark left in the folder's copy once the loser has taken the result in.
struct FolderLoss {
  const char* name;
  void (*mine)(VaultData&);
  void (*theirs)(VaultData&);
  std::string_view kind;
  std::string field;
  bool removed;
  // The value as A saved it and as the take-back restores it everywhere.
  std::string (*value)(VaultData&);
};

Category& mail_category(VaultData& d) { return *find_by_id(d.categories, "cat-1"); }
RecordFields& mail_fields(VaultData& d) { return find_by_id(d.records, "rec-1")->fields; }

const FolderLoss kFolderLosses[] = {
    {"CategoryName", [](VaultData& d) { mail_category(d).name = "Mail-a"; },
     [](VaultData& d) { mail_category(d).name = "Mail-b"; }, kReplacedKindCategory, "name", false,
     [](VaultData& d) { return mail_category(d).name; }},
    {"RemovedField", [](VaultData& d) { mail_fields(d).insert_or_assign("username", "alice-a"); },
     [](VaultData& d) { mail_fields(d).erase("username"); }, kReplacedKindRecord, "username", true,
     [](VaultData& d) {
       const auto it = mail_fields(d).find("username");
       return it == mail_fields(d).end() ? std::string("<none>") : it->second;
     }},
};

class FolderLosses : public FolderReplacedValues,
                     public ::testing::WithParamInterface<std::tuple<FolderLoss, bool>> {
 protected:
  StampMap folder_marks() {
    auto file = read_vault_file(folder_file());
    EXPECT_TRUE(file);
    return file ? document_of(*file).sync_metadata.superseded : StampMap{};
  }
};

TEST_P(FolderLosses, AreToldTakenBackAndLeaveNoMark) {
  const auto& [loss, a_first] = GetParam();
  start({&a_, &b_});
  edit(a_, loss.mine);
  edit(b_, loss.theirs);
  if (a_first) {
    clock_.advance(std::chrono::seconds{1});
    pass_noting(a_);
  }
  clock_.advance(std::chrono::seconds{1});
  pass_noting(b_);
  EXPECT_TRUE(listed(b_).empty());
  clock_.advance(std::chrono::seconds{1});
  pass_noting(a_);
  // The loser has taken the result in: the folder's copy keeps no mark.
  EXPECT_TRUE(folder_marks().empty());

  const auto told = listed(a_);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, loss.kind);
  EXPECT_EQ(told[0].field, loss.field);
  EXPECT_EQ(told[0].removed, loss.removed);
  EXPECT_TRUE(told[0].record_present);

  clock_.advance(std::chrono::seconds{1});
  auto taken =
      in_session(a_, [&](SessionSlot& s) { return take_back_replaced_value(s, told[0].id); });
  ASSERT_TRUE(taken) << taken.error();
  clock_.advance(std::chrono::seconds{1});
  pass_noting(a_);
  clock_.advance(std::chrono::seconds{1});
  pass_noting(b_);
  VaultData mine = first_document();
  loss.mine(mine);
  for (FolderDevice* device : {&a_, &b_}) {
    EXPECT_EQ(loss.value(device->vault.data), loss.value(mine)) << device->name;
    EXPECT_TRUE(device->vault.data.sync_metadata.superseded.empty()) << device->name;
  }
  EXPECT_TRUE(listed(a_).empty());
  EXPECT_TRUE(listed(b_).empty());
  EXPECT_TRUE(folder_marks().empty());
  expect_converged({&a_, &b_});
}

INSTANTIATE_TEST_SUITE_P(Rows, FolderLosses,
                         ::testing::Combine(::testing::ValuesIn(kFolderLosses), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WinnerMerges" : "LoserMerges");
                         });

}  // namespace
}  // namespace quillmar::testing
