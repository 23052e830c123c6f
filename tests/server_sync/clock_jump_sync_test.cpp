// Two devices, one of whose clocks is off by a month or a year and then set
// right: the recycle bin keeps what a right clock would keep, an edit inside
// a binned record survives, a concurrent edit made on the right clock is not
// replaced by the far-ahead one, and a reinstalled device's manual upload
// does not overwrite what another device sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "server_sync/device_sync_state.h"
#include "server_sync/manual_sync.h"
#include "two_device_support.h"
#include "vault/normalize.h"
#include "vault/record_views.h"
#include "vault/recycle_bin_commands.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;
using namespace std::chrono_literals;

constexpr std::string_view kBinned = "r-0";
constexpr auto kDay = std::chrono::hours{24};
constexpr std::string_view kSecret = "Y2xvY2stanVtcHMtYXV0aGVudGljYXRvci1zZWNyZXQhIQ==";

class ClockJumpSync : public TwoDeviceSync {
 protected:
  // Both devices hold a second record, r-0, besides r-1.
  void start_with_two_records() {
    start_shared_vault(true, true);
    clock_.advance(1s);
    with(a_, [&](UnlockedVault& s) {
      // As an unlock leaves it: built-in categories and templates present.
      normalize_vault(s.data);
      Record r;
      r.id = std::string(kBinned);
      r.title = "bank";
      r.created_at = now_rfc3339();
      r.updated_at = r.created_at;
      r.fields = {{"username", "bob"}, {"password", "zero"}};
      normalize_record(r, legacy_record_targets(s.data));
      s.data.records.push_back(std::move(r));
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
  }

  void delete_binned(Device& device) {
    clock_.advance(1s);
    use(device);
    auto slot = device.state.session.lock();
    auto deleted = delete_record(**slot, kBinned);
    ASSERT_TRUE(deleted) << device.name << ": " << deleted.error();
  }

  Result<Record> restore_binned(Device& device) {
    clock_.advance(1s);
    use(device);
    auto slot = device.state.session.lock();
    return restore_recycle_bin_record(**slot, kBinned);
  }

  bool in_bin(const VaultData& data) {
    return std::any_of(data.recycle_bin.begin(), data.recycle_bin.end(),
                       [](const RecycleBinEntry& e) { return e.id == kBinned; });
  }

  // r-0 waits in the bin of both sessions, both files and the service's copy.
  void expect_binned_everywhere(std::string_view row) {
    for (Device* device : {&a_, &b_}) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_TRUE(in_bin(s.data)) << row << ": bin of " << device->name << "'s session";
      });
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file);
      EXPECT_TRUE(in_bin(data_of(*file))) << row << ": bin of " << device->name << "'s file";
    }
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    ASSERT_TRUE(current);
    EXPECT_TRUE(in_bin(data_of_bytes(current->bytes))) << row << ": bin on the service";
  }

  void settle() {
    for (int round = 0; round < 2; ++round) {
      for (Device* device : {&a_, &b_}) expect_status(auto_sync(*device), "");
    }
  }
};

// B's clock runs a month ahead while B unlocks, edits and syncs, then is set
// right: the entry A deleted a day earlier stays in every bin and A can
// restore it.
TEST_F(ClockJumpSync, AClockAMonthAheadPurgesNothing) {
  start_with_two_records();
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  clock_.advance(kDay);

  b_.clock_offset = 31 * kDay;
  unlock(b_);
  edit(b_, "password", "b-ahead");
  expect_status(auto_sync(b_), "uploaded");
  unlock(b_);
  expect_status(auto_sync(b_), "");
  b_.clock_offset = {};

  expect_status(auto_sync(a_), "downloaded");
  unlock(a_);
  settle();
  expect_binned_everywhere("a month ahead");
  auto restored = restore_binned(a_);
  ASSERT_TRUE(restored) << restored.error();
  settle();
  EXPECT_EQ(field_on_service("password", kBinned), "zero");
  EXPECT_EQ(field_in_session(b_, "password", kBinned), "zero");
  expect_everywhere("password", "b-ahead", "a month ahead");
}

// B's clock runs a month ahead from a day after A binned r-0; A, on a right
// clock, takes B's copy and edits once, which stamps A's edit with B's far
// time through the hybrid clock. B's unlocks still purge nothing: no clock
// but B's own reads past the due time.
TEST_F(ClockJumpSync, AClockAMonthAheadPurgesNothingAfterARightClockTookItsCopy) {
  start_with_two_records();
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  clock_.advance(kDay);

  b_.clock_offset = 31 * kDay;
  unlock(b_);
  edit(b_, "password", "b-ahead");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");
  edit(a_, "notes", "a-right");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  unlock(b_);
  edit(b_, "username", "b-again");
  settle();
  unlock(a_);
  settle();
  expect_binned_everywhere("a month ahead, a right clock took its copy");
}

// A day after A binned r-0, B's clock runs 91 days or a year ahead and B
// unlocks and syncs, twice: the service's time says the entry is not due, so
// it stays in every bin and A restores it.
class ClockFarAhead : public ClockJumpSync, public ::testing::WithParamInterface<int> {};

TEST_P(ClockFarAhead, PurgesNothingTheServiceKeeps) {
  start_with_two_records();
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  clock_.advance(kDay);

  b_.clock_offset = GetParam() * kDay;
  unlock(b_);
  edit(b_, "notes", "b-ahead");
  expect_status(auto_sync(b_), "uploaded");
  unlock(b_);
  expect_status(auto_sync(b_), "");
  expect_binned_everywhere("far ahead");
  b_.clock_offset = {};
  settle();
  unlock(a_);
  auto restored = restore_binned(a_);
  ASSERT_TRUE(restored) << restored.error();
}

INSTANTIATE_TEST_SUITE_P(DaysAhead, ClockFarAhead, ::testing::Values(91, 366));

// Two devices whose clocks both run 40 days ahead unlock, save and sync: no
// one clock of theirs decides, the service's does.
TEST_F(ClockJumpSync, TwoClocksAheadPurgeNothingTheServiceKeeps) {
  start_with_two_records();
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  a_.clock_offset = b_.clock_offset = 40 * kDay;
  for (Device* device : {&a_, &b_, &a_, &b_}) {
    unlock(*device);
    edit(*device, "notes", device->name + "-ahead");
    expect_status(auto_sync(*device), "");
  }
  a_.clock_offset = b_.clock_offset = {};
  settle();
  expect_binned_everywhere("two clocks ahead");
}

// B bins r-0 with its clock a year ahead. A, on a right clock, is never shown
// a deletion time ahead of it, and the entry leaves the bin 30 days after A
// first saw it, not in a year and a month.
TEST_F(ClockJumpSync, ADeletionOnAClockAheadIsShownAndKeptFromNow) {
  start_with_two_records();
  b_.clock_offset = 365 * kDay;
  delete_binned(b_);
  expect_status(auto_sync(b_), "uploaded");
  b_.clock_offset = {};
  expect_status(auto_sync(a_), "downloaded");

  const auto shown_entry = [&] {
    VaultData shown;
    with(a_, [&](UnlockedVault& s) { shown = masked_vault_data(s.data); });
    for (const RecycleBinEntry& entry : shown.recycle_bin) {
      if (entry.id == kBinned) return entry;
    }
    ADD_FAILURE() << "not in A's bin";
    return RecycleBinEntry{};
  };
  const TimePoint seen = utc_now();
  RecycleBinEntry entry = shown_entry();
  EXPECT_LE(parse_rfc3339(entry.deleted_at).value_or(TimePoint::max()), seen);
  EXPECT_LE(parse_rfc3339(entry.purge_at).value_or(TimePoint::max()), seen + 30 * kDay);
  unlock(a_);
  edit(a_, "notes", "a-right");
  settle();
  expect_binned_everywhere("a year ahead, seen now");

  clock_.advance(31 * kDay);
  edit(b_, "notes", "b-later");
  settle();
  unlock(a_);
  settle();
  with(a_, [&](UnlockedVault& s) { EXPECT_FALSE(in_bin(s.data)) << "kept past 30 days"; });
}

// B edited the vault once and has been idle since, before A binned r-0: on
// right clocks the entry still goes within 60 days of its due time.
TEST_F(ClockJumpSync, TheBinIsPurgedWhileAnotherComputerStaysIdle) {
  start_with_two_records();
  edit(b_, "notes", "b-once");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");

  int passed = 0;
  for (const int days : {31, 60, 91}) {
    clock_.advance((days - passed) * kDay);
    passed = days;
    unlock(a_);
    edit(a_, "password", "a-" + std::to_string(days));
    expect_status(auto_sync(a_), "uploaded");
  }
  with(a_, [&](UnlockedVault& s) { EXPECT_FALSE(in_bin(s.data)) << "kept 61 days past due"; });
  EXPECT_FALSE(in_bin(
      data_of_bytes(service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault)->bytes)))
      << "kept on the service";
}

// B deletes r-0 with its clock 40 days behind: on A's right clock the entry
// has thirty days to go, through A's unlocks, saves and exchanges.
TEST_F(ClockJumpSync, ADeletionOnAClockBehindIsNotExpired) {
  start_with_two_records();
  b_.clock_offset = -40 * kDay;
  delete_binned(b_);
  expect_status(auto_sync(b_), "uploaded");
  b_.clock_offset = {};

  expect_status(auto_sync(a_), "downloaded");
  unlock(a_);
  edit(a_, "password", "a-after");
  expect_status(auto_sync(a_), "uploaded");
  unlock(b_);
  settle();
  expect_binned_everywhere("deleted 40 days behind");

  // Still kept 29 days on; gone for good once 30 days have passed on right
  // clocks and both devices have been used since.
  clock_.advance(29 * kDay);
  unlock(a_);
  unlock(b_);
  settle();
  expect_binned_everywhere("29 days on");
  clock_.advance(2 * kDay);
  edit(b_, "notes", "b-later");
  settle();
  unlock(a_);
  settle();
  with(a_, [&](UnlockedVault& s) { EXPECT_FALSE(in_bin(s.data)) << "kept past 30 days"; });
  EXPECT_FALSE(restore_binned(a_)) << "restored past 30 days";
}

// 31 days after A binned r-0 (clocks right), B restores it while A's unlock
// purges it; neither has seen the other: the restore stays everywhere.
TEST_F(ClockJumpSync, ARestoreMadeMeanwhileWinsAgainstThePurge) {
  start_with_two_records();
  delete_binned(a_);
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  clock_.advance(31 * kDay);
  edit(b_, "notes", "b-31");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");

  auto restored = restore_binned(b_);
  ASSERT_TRUE(restored) << restored.error();
  unlock(a_);
  with(a_, [&](UnlockedVault& s) { EXPECT_FALSE(in_bin(s.data)) << "due on right clocks"; });
  edit(a_, "password", "a-31");
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "merged");
  settle();
  EXPECT_EQ(field_in_session(a_, "password", kBinned), "zero");
  EXPECT_EQ(field_in_session(b_, "password", kBinned), "zero");
  EXPECT_EQ(field_on_service("password", kBinned), "zero");
  expect_everywhere("password", "a-31", "restore and purge");
}

// B, a year ahead, changes r-0's password while A, on a right clock, moves
// r-0 to the bin: the merge keeps B's password inside the binned record, and
// no purge on either clock removes it.
TEST_F(ClockJumpSync, AnEditInsideABinnedRecordSurvivesAClockAYearAhead) {
  start_with_two_records();
  b_.clock_offset = 365 * kDay;
  edit(b_, "password", "b-future", kBinned);
  expect_status(auto_sync(b_), "uploaded");
  delete_binned(a_);
  expect_status(auto_sync(a_), "merged");
  expect_status(auto_sync(b_), "");
  unlock(b_);
  edit(b_, "notes", "b-ahead");
  expect_status(auto_sync(b_), "");
  b_.clock_offset = {};
  unlock(a_);
  unlock(b_);
  settle();
  expect_binned_everywhere("edited inside the bin");

  auto restored = restore_binned(a_);
  ASSERT_TRUE(restored) << restored.error();
  settle();
  EXPECT_EQ(field_in_session(a_, "password", kBinned), "b-future");
  EXPECT_EQ(field_in_session(b_, "password", kBinned), "b-future");
  EXPECT_EQ(field_on_service("password", kBinned), "b-future");
}

// B edits the password a year ahead and syncs; its clock is set right. A,
// later in real time and without B's edit, edits the same password: A's
// edit stays, on both devices and the service.
TEST_F(ClockJumpSync, AConcurrentEditOnARightClockIsNotReplacedByAYearAheadOne) {
  start_shared_vault(true, true);
  b_.clock_offset = 365 * kDay;
  edit(b_, "password", "b-future");
  edit(b_, "notes", "b-notes");
  expect_status(auto_sync(b_), "uploaded");
  b_.clock_offset = {};
  clock_.advance(1h);
  edit(a_, "password", "a-now");
  expect_status(auto_sync(a_), "merged");
  settle();
  expect_everywhere("password", "a-now", "year-ahead concurrent edit");
  // B's edit of another field still arrives.
  expect_everywhere("notes", "b-notes", "year-ahead concurrent edit");

  // Later edits on either side still win as they follow.
  edit(b_, "password", "b-later");
  settle();
  expect_everywhere("password", "b-later", "edit after the merge");
}

// A reinstalled device (its file back, no record of the last exchange)
// uploads by hand: the edit B sent meanwhile is merged in, not overwritten.
TEST_F(ClockJumpSync, AReinstalledDevicesUploadKeepsTheServicesNewerEdit) {
  start_shared_vault(true, true);
  service_.bind_totp_secret(testing::kTwoDeviceAccount, testing::kTwoDeviceVault, kSecret);
  edit(b_, "notes", "from b");
  expect_status(auto_sync(b_), "uploaded");
  ASSERT_EQ(field_on_service("notes"), "from b");

  // A forgets its exchanges, as a reinstall does, and edits another field.
  with(a_, [&](UnlockedVault& s) {
    s.data.server_sync.last_sync_hash.clear();
    s.data.server_sync.remote_hash.clear();
    s.data.server_sync.remote_version.clear();
    s.data.server_sync.automatic = false;
  });
  ASSERT_TRUE(a_.store.remove(device_sync_state_key(testing::kTwoDeviceVault)));
  edit(a_, "password", "from a");
  clock_.advance(1s);
  use(a_);
  auto uploaded =
      server_sync_upload(a_.state, false, test_support::HostedSyncStandIn::current_code(kSecret));
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_NE(uploaded->status, "conflict") << uploaded->message;
  EXPECT_EQ(field_on_service("notes"), "from b");
  EXPECT_EQ(field_on_service("password"), "from a");
  EXPECT_EQ(field_in_session(a_, "notes"), "from b");
}

}  // namespace
}  // namespace quillmar
