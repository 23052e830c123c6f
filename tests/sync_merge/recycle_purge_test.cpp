// The recycle bin's purge at unlock: what decides that an entry is due, and
// what its removal leaves for the other devices.
#include "sync_merge/recycle_purge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace quillmar {
namespace {

constexpr std::string_view kMe = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOther = "22222222-2222-4222-8222-222222222222";

TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

std::int64_t ms(std::string_view text) {
  return static_cast<std::int64_t>(at(text).time_since_epoch().count() / 1'000'000);
}

class RecyclePurge : public ::testing::Test {
 protected:
  static RecycleBinEntry entry(std::string id, std::string deleted_at, std::string purge_at) {
    RecycleBinEntry e;
    e.id = id;
    e.record.id = std::move(id);
    e.deleted_at = std::move(deleted_at);
    e.purge_at = std::move(purge_at);
    return e;
  }
  static std::vector<std::string> kept(const VaultData& data) {
    std::vector<std::string> ids;
    for (const RecycleBinEntry& e : data.recycle_bin) ids.push_back(e.record.id);
    return ids;
  }

  TestClock clock_{at("2026-06-01T12:00:00.000000007Z")};
  ScopedClock use_clock_{clock_};
};

TEST_F(RecyclePurge, DueEntriesGoWithATombstoneDatedAtTheirDeletion) {
  VaultData data;
  data.sync_tombstones = {{"record", "due", "2000-01-01T00:00:00Z"}};
  data.recycle_bin = {
      entry("due", "2026-05-01T00:00:00Z", "2026-06-01T12:00:00.000000007Z"),
      entry("later", "2026-05-01T00:00:00Z", "2026-06-01T12:00:00.000000008Z"),
      entry("broken", "2026-05-01T00:00:00Z", "not a time"),
      // Deleted on a clock far behind: its purge time came with it, but on
      // this clock it was deleted three days ago.
      entry("slow clock", "2026-05-29T12:00:00Z", "2026-04-01T00:00:00Z"),
  };
  data.recycle_bin[0].id = "entry-id";
  // Another device's clock read the same time at its last save.
  data.sync_metadata.replica_clocks[std::string(kOther)] = {
      ms("2026-06-01T12:00:00.000000007Z") + 1, 9, std::string(kOther)};
  purge_expired_recycle_bin(data, kMe);
  EXPECT_EQ(kept(data), (std::vector<std::string>{"later", "broken", "slow clock"}));
  EXPECT_EQ(data.sync_tombstones,
            (std::vector<SyncTombstone>{{"record", "due", "2026-05-01T00:00:00Z"}}))
      << "by record id, the old tombstone replaced";
}

// Every row: one entry deleted on 2026-04-01 (purge time 30 days later),
// the clock readings the devices recorded at their saves and the stamps the
// document holds; this clock stands at 2026-06-01 unless a row moves it.
TEST_F(RecyclePurge, AnotherClockOrTheAllowanceConfirmsTheDueTime) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> readings;  // replica, time
    std::vector<std::pair<std::string, HlcStamp>> stamps;
    const char* now;
    bool purged;
  };
  const std::string entity = "/record_entities/r";
  const std::string me(kMe), other(kOther);
  const Row rows[] = {
      {"only this clock says it is due", {{me, "2026-05-31T00:00:00Z"}}, {}, nullptr, false},
      {"another device's clock read past the due time",
       {{other, "2026-05-20T00:00:00Z"}},
       {},
       nullptr,
       true},
      {"another device's clock last read before the due time",
       {{other, "2026-04-30T23:59:59Z"}},
       {},
       nullptr,
       false},
      {"another device's stamps repeat a far time its clock never read",
       {{other, "2026-04-02T00:00:00Z"}},
       {{"/categories/c/name", {ms("2026-07-01T00:00:00Z"), 9, other}}},
       nullptr,
       false},
      {"alone, 60 days past the due time", {}, {}, "2026-06-30T00:00:00Z", true},
      {"alone, a day short of 60 days past it", {}, {}, "2026-06-29T00:00:00Z", false},
      {"this clock behind the due time another one read",
       {{other, "2026-05-20T00:00:00Z"}},
       {},
       "2026-04-30T00:00:00Z",
       false},
      {"an edit inside the binned record after its deletion",
       {{other, "2026-05-20T00:00:00Z"}},
       {{entity + "/record/fields/password", {ms("2026-05-10T00:00:00Z"), 3, me}}},
       nullptr,
       false},
      {"the deletion stamped later than its times say",
       {{other, "2026-05-20T00:00:00Z"}},
       {{entity + "/location", {ms("2026-05-15T00:00:00Z"), 3, me}}},
       nullptr,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.now) clock_.set(at(row.now));
    VaultData data;
    data.recycle_bin = {entry("r", "2026-04-01T00:00:00Z", "2026-05-01T00:00:00Z")};
    for (const auto& [replica, time] : row.readings) {
      data.sync_metadata.replica_clocks[replica] = {ms(time), 1, replica};
    }
    for (const auto& [path, stamp] : row.stamps) data.sync_metadata.field_versions[path] = stamp;
    purge_expired_recycle_bin(data, kMe);
    EXPECT_EQ(data.recycle_bin.empty(), row.purged);
    clock_.set(at("2026-06-01T12:00:00.000000007Z"));
  }
}

TEST_F(RecyclePurge, TheRemovalIsStampedJustPastTheEntitysLastChange) {
  VaultData data;
  data.recycle_bin = {entry("r", "2026-04-01T00:00:00Z", "2026-05-01T00:00:00Z")};
  const HlcStamp deletion{ms("2026-04-01T00:00:00Z"), 41, std::string(kOther)};
  data.sync_metadata.field_versions["/record_entities/r/location"] = deletion;
  data.sync_metadata.field_versions["/categories/c/name"] = {ms("2026-05-30T00:00:00Z"), 50,
                                                             std::string(kOther)};
  data.sync_metadata.logical_counter = 50;
  data.sync_metadata.replica_clocks[std::string(kOther)] = {ms("2026-05-30T00:00:00Z"), 50,
                                                            std::string(kOther)};
  purge_expired_recycle_bin(data, kMe);
  ASSERT_TRUE(data.recycle_bin.empty());
  const auto removal = data.sync_metadata.tombstones.find("/record_entities/r");
  ASSERT_NE(removal, data.sync_metadata.tombstones.end());
  EXPECT_EQ(removal->second, (HlcStamp{deletion.wall_time_ms, 42, std::string(kMe)}));
  EXPECT_EQ(data.sync_metadata.logical_counter, 50u);
}

TEST_F(RecyclePurge, ClockAtTheEndsOfItsRangeNeitherWrapsNorFails) {
  clock_.set(TimePoint{Nanos{((NanoCount{1} << 126) - 1) * 2 + 1}});
  VaultData late;
  late.recycle_bin = {entry("a", "unreadable", "9999-12-31T23:59:59Z"),
                      entry("b", "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z")};
  purge_expired_recycle_bin(late, kMe);
  EXPECT_TRUE(late.recycle_bin.empty()) << "everything is due at the end of time";

  clock_.set(TimePoint{Nanos{-(((NanoCount{1} << 126) - 1) * 2 + 1) - 1}});
  VaultData early;
  early.recycle_bin = {entry("a", "unreadable", "0001-01-01T00:00:00Z")};
  purge_expired_recycle_bin(early, kMe);
  EXPECT_EQ(early.recycle_bin.size(), 1u) << "nothing is due before the start of time";
}

// With hosted sync on, the service's time has to be past due too, whatever
// this clock or another device's reading says; without it the rule is the
// clocks' own. This clock reads 2026-06-01.
TEST_F(RecyclePurge, WithHostedSyncTheServicesTimeDecides) {
  struct Case {
    const char* name;
    bool hosted;
    std::optional<std::string_view> service;
    bool purged;
  };
  const Case cases[] = {
      {"service past due", true, "2026-05-20T00:00:00Z", true},
      {"service before due, another device's reading past it", true, "2026-05-09T00:00:00Z", false},
      {"hosted, service time unknown: the clocks' rule", true, std::nullopt, true},
      {"not hosted: a noted time does not count", false, "2026-05-09T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    data.server_sync.enabled = c.hosted;
    // Due on 2026-05-10, more than the allowance ago on no clock, but past
    // another device's reading.
    data.recycle_bin = {entry("r", "2026-04-10T00:00:00Z", "2026-05-10T00:00:00Z")};
    data.sync_metadata.replica_clocks[std::string(kOther)] = {ms("2026-05-30T00:00:00Z"), 3,
                                                              std::string(kOther)};
    std::optional<TimePoint> service;
    if (c.service) service = at(*c.service);
    purge_expired_recycle_bin(data, kMe, service);
    EXPECT_EQ(kept(data).empty(), c.purged);
  }
}

// A deletion time far ahead of this clock and of the service's is taken back
// to now in the document; one that only looks ahead because this clock runs
// behind stays, and without the service's time nothing is taken back.
TEST_F(RecyclePurge, OnlyADeletionFarAheadOfTheServiceIsTakenBackToNow) {
  struct Case {
    const char* name;
    std::string_view deleted;
    std::optional<std::string_view> service;
    bool capped;
  };
  const Case cases[] = {
      {"a year ahead of both", "2027-06-01T12:00:00Z", "2026-06-01T11:00:00Z", true},
      {"a year ahead, this clock a year behind the service", "2027-06-01T12:00:00Z",
       "2027-06-01T12:30:00Z", false},
      {"a month ahead of both", "2026-07-01T12:00:00Z", "2026-06-01T11:00:00Z", false},
      {"a year ahead, no service", "2027-06-01T12:00:00Z", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    data.recycle_bin = {entry("r", std::string(c.deleted), "2027-07-01T12:00:00Z")};
    std::optional<TimePoint> service;
    if (c.service) service = at(*c.service);
    cap_recycle_bin_times(data, utc_now(), service);
    const RecycleBinEntry& e = data.recycle_bin.front();
    if (c.capped) {
      EXPECT_EQ(at(e.deleted_at), utc_now());
      EXPECT_EQ(e.purge_at, "2026-07-01T12:00:00Z");
    } else {
      EXPECT_EQ(e.deleted_at, c.deleted);
    }
  }
}

}  // namespace
}  // namespace quillmar
