/*
 * Checks the stamps that sync relies on: how two of them are ordered, how a new one is issued,
 * which one applies to a JSON path, and how the metadata of two documents is merged. Lookups and
 * merges build on the order by taking the newer stamp. Issuing a stamp also changes the metadata
 * passed in, which is why several tests inspect it afterwards. The replica id tests run against a
 * ScriptedStore, whose flags make reads or writes fail.
 */
#include "sync_merge/field_versions.h"

#include <limits>
#include <regex>

#include "common/hash.h"
#include "common/time.h"
#include "sync_support.h"

namespace quillmar {
namespace {

using testing::meta;
using testing::ScriptedStore;
using testing::st;

// A later part counts only when the earlier ones tie: counter 3 at time 1000 is still older than
// counter 0 at 1001. Device ids compare by byte, so "B" (0x42) sorts before "a" (0x61) and a
// prefix before the longer text. Signed bytes would put 0xc3 below "a".
TEST(HlcStampOrder, IsTotalOverWallTimeCounterAndDeviceBytes) {
  // Each row is strictly ordered, left smaller.
  const std::pair<HlcStamp, HlcStamp> ascending[] = {
      {st(1000, 2, "b"), st(1000, 3, "a")},
      {st(1000, 3, "a"), st(1001, 0, "")},
      {st(-5, 9, "z"), st(0, 0, "")},
      {st(5, 1, "B"), st(5, 1, "a")},
      {st(5, 1, "a"), st(5, 1, "ab")},
      {st(5, 1, "a"), st(5, 1, "\xc3\xa9")},  // bytes compare unsigned
      {st(5, 1, "x"), st(5, std::numeric_limits<std::uint64_t>::max(), "")},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(compare_hlc_stamps(low, high) < 0) << low.device_id << " " << high.device_id;
    EXPECT_TRUE(compare_hlc_stamps(high, low) > 0);
    EXPECT_TRUE(hlc_stamp_newer(&high, &low));
    EXPECT_FALSE(hlc_stamp_newer(&low, &high));
  }
  const HlcStamp a = st(7, 7, "d");
  EXPECT_TRUE(compare_hlc_stamps(a, st(7, 7, "d")) == 0);
  EXPECT_FALSE(hlc_stamp_newer(&a, &a));
}

// Lookups return a null pointer when a path has no stamp, and treating null as the zero stamp lets
// their result be compared directly. st(0, 0, "a") beats it by its device id alone.
TEST(HlcStampOrder, MissingCountsAsZeroStamp) {
  const HlcStamp zero;
  const HlcStamp one = st(0, 0, "a");
  EXPECT_FALSE(hlc_stamp_newer(&zero, nullptr));
  EXPECT_FALSE(hlc_stamp_newer(nullptr, &zero));
  EXPECT_FALSE(hlc_stamp_newer(nullptr, nullptr));
  EXPECT_TRUE(hlc_stamp_newer(&one, nullptr));
  EXPECT_FALSE(hlc_stamp_newer(nullptr, &one));
}

// Replacing the slash first would then escape the tilde it had just written: "a/b" would become
// "a~01b" instead of "a~1b". An empty key still adds its slash, since it names a member with an
// empty name.
TEST(JsonPointer, EscapesTildeBeforeSlash) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/categories", "c1", "/categories/c1"},
      {"/s", "a/b", "/s/a~1b"},
      {"/s", "a~b", "/s/a~0b"},
      {"/s", "~1", "/s/~01"},
      {"/s", "/~", "/s/~1~0"},
      {"/s", "", "/s/"},
      {"", "records", "/records"},
  };
  for (const auto& [path, key, expected] : cases) {
    EXPECT_EQ(json_pointer_child(path, key), expected) << key;
  }
}

// Epoch and schema version are raised from 0 to 1 but otherwise kept. The clock's
// 1'700'000'000'123'999'999 ns round down to 1'700'000'000'123 ms. At its maximum the counter
// stays put; wrapping to 0 would make the next stamp look older.
TEST(NextHlcStamp, RaisesEpochAdvancesCounterAndReadsTheClock) {
  TestClock clock(TimePoint{Nanos{NanoCount{1'700'000'000'123'999'999}}});
  ScopedClock scoped(clock);
  struct Case {
    std::uint64_t epoch, counter;
    std::uint32_t schema;
    std::uint64_t want_epoch, want_counter;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 1},
      {5, 41, 1, 5, 42},
      {1, std::numeric_limits<std::uint64_t>::max(), 0, 1,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SyncMetadata m = meta();
    m.security_epoch = c.epoch;
    m.logical_counter = c.counter;
    m.schema_version = c.schema;
    const HlcStamp s = next_hlc_stamp(m, "replica");
    EXPECT_EQ(m.schema_version, 1u);
    EXPECT_EQ(m.security_epoch, c.want_epoch);
    EXPECT_EQ(m.logical_counter, c.want_counter);
    EXPECT_EQ(s, st(1'700'000'000'123, c.want_counter, "replica"));
  }
}

TEST(NextHlcStamp, KeepsTheClocksWallTimeAndIncreasesCounters) {
  TestClock clock(TimePoint{Nanos{NanoCount{5'000'000'000}}});
  ScopedClock scoped(clock);
  SyncMetadata m = meta();
  const HlcStamp first = next_hlc_stamp(m, "r");
  clock.set(TimePoint{Nanos{NanoCount{-1'500'000}}});  // the clock went back before 1970
  const HlcStamp second = next_hlc_stamp(m, "r");
  EXPECT_EQ(first.wall_time_ms, 5000);
  // -1.5 ms rounds down to -2; truncating toward zero would give -1. The wall time may drop from
  // 5000 because the first stamp was not entered in m's maps; only the counter carries over.
  EXPECT_EQ(second.wall_time_ms, -2);
  EXPECT_EQ(second.counter, first.counter + 1);
}

// A new stamp is newer than every stamp the document holds, whoever made
// it and whatever this clock says: the wall part follows the newest one
// seen and the counter breaks the tie. The stamp's form is unchanged.
TEST(NextHlcStamp, FollowsTheNewestStampTheDocumentHolds) {
  TestClock clock(TimePoint{Nanos{NanoCount{5'000'000'000}}});
  ScopedClock scoped(clock);
  struct Case {
    const char* name;
    HlcStamp held;
    std::uint64_t counter;
    HlcStamp want;
  };
  // With 9000/7 held and the clock at 5000, the wall time stays 9000 and the counter becomes
  // max(3, 7) + 1 = 8. A held stamp behind the clock leaves the counter at 3 + 1 = 4, as the later
  // wall time already wins. The device id could not break a tie here, because "me" sorts before
  // "other".
  const Case cases[] = {
      {"held stamp ahead of the clock", st(9000, 7, "other"), 3, st(9000, 8, "me")},
      {"held stamp behind the clock", st(1000, 7, "other"), 3, st(5000, 4, "me")},
      {"document counter ahead of its stamps", st(9000, 7, "other"), 40, st(9000, 41, "me")},
      {"equal wall time", st(5000, 2, "other"), 2, st(5000, 3, "me")},
  };
  for (const Case& c : cases) {
    SyncMetadata m = meta({{"/categories/x/name", c.held}}, {{"/projects/p", st(10, 1, "z")}});
    m.logical_counter = c.counter;
    const HlcStamp s = next_hlc_stamp(m, "me");
    EXPECT_EQ(s, c.want) << c.name;
    EXPECT_TRUE(compare_hlc_stamps(s, c.held) > 0) << c.name;
    EXPECT_EQ(m.logical_counter, c.want.counter) << c.name;
  }
  // One clock serves a whole save: each stamp passes the one before.
  SyncMetadata m = meta({{"/a", st(9000, 7, "other")}});
  // Starts from the held 9000/7 and gives 8, then 9, at the same wall time, so the caller need not
  // enter the first stamp before asking for the second.
  HlcClock hlc(m);
  const HlcStamp first = hlc.next(m, "me");
  const HlcStamp second = hlc.next(m, "me");
  EXPECT_EQ(first, st(9000, 8, "me"));
  EXPECT_EQ(second, st(9000, 9, "me"));
}

// nearest_field_version looks at the path itself and then at its ancestors, in field_versions
// only. path_version takes the newest of that stamp and whatever lies at or below the path,
// tombstones included: /categories/x has 10 from its parent and 30 from its name, so it gives 30.
// A tombstone on an ancestor does not count, so /projects/p1/name stays at 20 although
// /projects/p1 was removed at 50.
TEST(PathVersions, LookupsByPath) {
  const SyncMetadata m = meta(
      {
          {"/categories", st(10, 1, "a")},
          {"/categories/x/name", st(30, 3, "a")},
          {"/categoriesx", st(90, 9, "a")},
          {"/categories!", st(91, 9, "a")},
          {"/projects/p1/name", st(20, 2, "a")},
          {"/s/a~1b", st(40, 4, "a")},
      },
      {{"/projects/p1", st(50, 5, "a")}, {"/projects/p2/x", st(60, 6, "a")}});
  struct Case {
    const char* path;
    std::optional<HlcStamp> nearest, version;
  };
  const Case cases[] = {
      // Sibling prefixes "/categoriesx" and "/categories!" never count.
      {"/categories", st(10, 1, "a"), st(30, 3, "a")},
      {"/categories/x", st(10, 1, "a"), st(30, 3, "a")},
      {"/categories/y", st(10, 1, "a"), st(10, 1, "a")},
      {"/categories/y/name/deep", st(10, 1, "a"), st(10, 1, "a")},
      {"/projects", std::nullopt, st(60, 6, "a")},
      {"/projects/p1", std::nullopt, st(50, 5, "a")},
      {"/projects/p1/name", st(20, 2, "a"), st(20, 2, "a")},
      {"/projects/p2", std::nullopt, st(60, 6, "a")},
      {"/projects/p2/x", std::nullopt, st(60, 6, "a")},
      {"/projects/p3", std::nullopt, std::nullopt},
      {"/s/a/b", std::nullopt, std::nullopt},
      {"/s/a~1b", st(40, 4, "a"), st(40, 4, "a")},
      {"/nothing", std::nullopt, std::nullopt},
      // Every path lies below the empty one; nearest never looks it up.
      {"", std::nullopt, st(91, 9, "a")},
      {"/", std::nullopt, std::nullopt},
  };
  auto as_optional = [](const HlcStamp* s) {
    return s ? std::optional<HlcStamp>(*s) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_optional(nearest_field_version(m, c.path)), c.nearest) << c.path;
    EXPECT_EQ(as_optional(path_version(m, c.path)), c.version) << c.path;
  }
}

// newer_local_version returns the first document's stamp only if it is strictly newer than the
// second's for the same path, otherwise null. Stamps and tombstones below the path count too, as
// in path_version.
TEST(PathVersions, NewerLocalVersion) {
  const SyncMetadata base = meta({{"/s/a", st(10, 1, "a")}});
  struct Case {
    const char* name;
    SyncMetadata first;
    std::optional<HlcStamp> want;
  };
  const Case cases[] = {
      {"same stamp", meta({{"/s/a", st(10, 1, "a")}}), std::nullopt},
      {"newer", meta({{"/s/a", st(11, 2, "a")}}), st(11, 2, "a")},
      {"older", meta({{"/s/a", st(9, 2, "a")}}), std::nullopt},
      {"nothing on first", meta(), std::nullopt},
      {"newer below", meta({{"/s/a/b", st(12, 3, "b")}}), st(12, 3, "b")},
      {"tombstone below", meta({}, {{"/s/a/x", st(13, 4, "b")}}), st(13, 4, "b")},
  };
  for (const auto& c : cases) {
    const HlcStamp* got = newer_local_version(c.first, base, "/s/a");
    EXPECT_EQ(got ? std::optional<HlcStamp>(*got) : std::nullopt, c.want) << c.name;
  }
  // The second has nothing for the path: any non-zero stamp is newer, the zero one is not.
  const SyncMetadata first = meta({{"/t", st(1, 1, "a")}, {"/z", HlcStamp{}}});
  ASSERT_NE(newer_local_version(first, meta(), "/t"), nullptr);
  EXPECT_EQ(newer_local_version(first, meta(), "/z"), nullptr);
}

SyncMetadata epoch(std::uint64_t value, std::string operation_id, std::uint64_t counter = 0) {
  SyncMetadata m = meta();
  m.schema_version = 0;
  m.security_epoch = value;
  m.security_operation_id = std::move(operation_id);
  m.logical_counter = counter;
  return m;
}

// Epochs may differ by at most one, and the higher side brings its operation id even if that is
// empty. A gap of two, such as 3 and 5, is a conflict, even with the same id. At equal epochs two
// different non-empty ids conflict; otherwise the second document's id is taken, so "a" with ""
// gives "".
TEST(MergeSyncMetadata, EpochsAndOperationIds) {
  struct Case {
    SyncMetadata first, second;
    std::optional<std::pair<std::uint64_t, std::string>> want;  // none: conflict
  };
  const Case cases[] = {
      {epoch(3, "op3"), epoch(4, "op4"), std::pair<std::uint64_t, std::string>{4, "op4"}},
      {epoch(4, "op4"), epoch(3, "op3"), std::pair<std::uint64_t, std::string>{4, "op4"}},
      {epoch(4, ""), epoch(3, "op3"), std::pair<std::uint64_t, std::string>{4, ""}},
      {epoch(3, "a"), epoch(5, "b"), std::nullopt},
      {epoch(5, "a"), epoch(3, "a"), std::nullopt},
      {epoch(2, "a"), epoch(2, "b"), std::nullopt},
      {epoch(2, "a"), epoch(2, "a"), std::pair<std::uint64_t, std::string>{2, "a"}},
      {epoch(2, "a"), epoch(2, ""), std::pair<std::uint64_t, std::string>{2, ""}},
      {epoch(2, ""), epoch(2, "b"), std::pair<std::uint64_t, std::string>{2, "b"}},
      {epoch(0, ""), epoch(1, ""), std::pair<std::uint64_t, std::string>{1, ""}},
  };
  for (const auto& c : cases) {
    auto merged = merge_sync_metadata(c.first, c.second);
    const std::string name =
        std::to_string(c.first.security_epoch) + c.first.security_operation_id + "/" +
        std::to_string(c.second.security_epoch) + c.second.security_operation_id;
    if (!c.want) {
      ASSERT_FALSE(merged) << name;
      EXPECT_EQ(merged.error(), "security_epoch_conflict");
      continue;
    }
    ASSERT_TRUE(merged) << name;
    EXPECT_EQ(merged->security_epoch, c.want->first) << name;
    EXPECT_EQ(merged->security_operation_id, c.want->second) << name;
    EXPECT_EQ(merged->schema_version, 1u);
  }
}

// The expected maps follow from starting with second's entries and overwriting them where first's
// stamp is strictly newer. That is why the zero stamp at /d disappears, being no newer than
// nothing, while the one at /d2 stays. The counter is the maximum of 12 and 30, not one more.
TEST(MergeSyncMetadata, TakesNewerStampsPerMapAndTheGreaterCounter) {
  SyncMetadata first = meta(
      {
          {"/a", st(20, 2, "l")},  // newer than second's
          {"/b", st(5, 1, "l")},   // older
          {"/c", st(7, 7, "x")},   // equal
          {"/d", HlcStamp{}},      // zero, absent from second: dropped
          {"/e", st(1, 1, "l")},   // only here
      },
      {{"/a", st(1, 1, "l")}, {"/t", st(9, 9, "l")}});
  first.logical_counter = 12;
  SyncMetadata second = meta(
      {{"/a", st(10, 1, "r")}, {"/b", st(6, 1, "r")}, {"/c", st(7, 7, "x")}, {"/d2", HlcStamp{}}},
      {{"/a", st(2, 2, "r")}});
  second.logical_counter = 30;
  const SyncMetadata first_before = first;
  const SyncMetadata second_before = second;

  auto merged = merge_sync_metadata(first, second);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->logical_counter, 30u);
  const StampMap want_versions = {{"/a", st(20, 2, "l")},
                                  {"/b", st(6, 1, "r")},
                                  {"/c", st(7, 7, "x")},
                                  {"/d2", HlcStamp{}},
                                  {"/e", st(1, 1, "l")}};
  // The same path may sit in both maps; they merge independently.
  const StampMap want_tombstones = {{"/a", st(2, 2, "r")}, {"/t", st(9, 9, "l")}};
  EXPECT_EQ(merged->field_versions, want_versions);
  EXPECT_EQ(merged->tombstones, want_tombstones);
  EXPECT_EQ(first, first_before);
  EXPECT_EQ(second, second_before);
}

class ReplicaIdTest : public ::testing::Test {
 protected:
  ScriptedStore store_;
  // Declared after store_, which it is built from; members are destroyed in reverse order, so the
  // store outlives the scope.
  platform::ScopedSecureStore scoped_{store_};
};

TEST_F(ReplicaIdTest, KeyIsPrefixAndHashOfTheIdAsGiven) {
  EXPECT_EQ(sync_replica_key("v1"), "sync-replica:" + sha256_hex("v1"));
  EXPECT_EQ(sync_replica_key(" v1 "), "sync-replica:" + sha256_hex(" v1 "));
}

TEST_F(ReplicaIdTest, MadeOnceThenReused) {
  auto first = sync_replica_id("vault-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(
      *first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(store_.text(sync_replica_key("vault-1")), *first);
  auto again = sync_replica_id("vault-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other = sync_replica_id("vault-2");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

// Upper case, surrounding white space and the form without dashes are accepted, and the stored
// text is returned unaltered. A value that is no UUID gives an error rather than a fresh id.
TEST_F(ReplicaIdTest, StoredValues) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a", "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a"},
      {"  0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a\n", "  0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a\n"},
      {"0B6F5C34-7D55-4C1E-9A2B-1F2E3D4C5B6A", "0B6F5C34-7D55-4C1E-9A2B-1F2E3D4C5B6A"},
      {"0b6f5c347d554c1e9a2b1f2e3d4c5b6a", "0b6f5c347d554c1e9a2b1f2e3d4c5b6a"},
      {"not-a-uuid", std::nullopt},
      {"0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6", std::nullopt},
      {"0b6f5c34-7d55-4c1e-9a2b_1f2e3d4c5b6a", std::nullopt},
      {"0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6\xff", std::nullopt},
  };
  for (const auto& [stored, want] : cases) {
    testing::put(store_, sync_replica_key("v"), stored);
    auto id = sync_replica_id("v");
    if (want) {
      ASSERT_TRUE(id) << stored;
      EXPECT_EQ(*id, *want);
    } else {
      ASSERT_FALSE(id) << stored;
      EXPECT_EQ(id.error(), "sync_replica_secure_store_failed");
    }
  }
}

TEST_F(ReplicaIdTest, Failures) {
  EXPECT_EQ(sync_replica_id("").error(), "sync_replica_vault_id_required");
  EXPECT_EQ(sync_replica_id(" \t\u3000").error(), "sync_replica_vault_id_required");
  store_.fail_reads = true;
  EXPECT_EQ(sync_replica_id("v").error(), "sync_replica_secure_store_failed");
  // Reads have to work again here, so that the call finds nothing stored, makes an id and fails
  // only at the write.
  store_.fail_reads = false;
  store_.fail_writes = true;
  EXPECT_EQ(sync_replica_id("v").error(), "sync_replica_secure_store_failed");
  EXPECT_FALSE(store_.text(sync_replica_key("v")));
}

}  // namespace
}  // namespace quillmar
