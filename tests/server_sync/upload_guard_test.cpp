// The pure rules of the look before a history upload: which copy is the one
// this device last synced, when one document descends from another by its
// stamps, and how much of the history pruning must keep.
#include "server_sync/upload_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/time.h"
#include "storage/storage_support.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/stamping.h"

namespace quillmar {
namespace {

HlcStamp stamp(std::int64_t ms, std::string device = "d") {
  return HlcStamp{.wall_time_ms = ms, .counter = 0, .device_id = std::move(device)};
}

TEST(UploadGuard, ADocumentDescendsOnlyWhenItHoldsEveryStampOfTheOther) {
  SyncMetadata earlier;
  earlier.field_versions["/record_entities/r-1/record/fields/notes"] = stamp(10);
  earlier.tombstones["/record_entities/r-2"] = stamp(11);
  struct Case {
    const char* name;
    StampMap fields;
    StampMap tombstones;
    bool covers;
  };
  const Case cases[] = {
      {"same stamps", earlier.field_versions, earlier.tombstones, true},
      {"newer stamps",
       {{"/record_entities/r-1/record/fields/notes", stamp(20)}},
       {{"/record_entities/r-2", stamp(12)}},
       true},
      {"a newer stamp below the path",
       {{"/record_entities/r-1/record/fields/notes/x", stamp(20)}},
       {{"/record_entities/r-2", stamp(11)}},
       true},
      {"an older stamp",
       {{"/record_entities/r-1/record/fields/notes", stamp(9)}},
       earlier.tombstones,
       false},
      {"the change never seen", {}, earlier.tombstones, false},
      {"the deletion never seen", earlier.field_versions, {}, false},
  };
  for (const auto& c : cases) {
    SyncMetadata later;
    later.field_versions = c.fields;
    later.tombstones = c.tombstones;
    EXPECT_EQ(metadata_covers(later, earlier), c.covers) << c.name;
  }
  EXPECT_TRUE(metadata_covers(earlier, SyncMetadata{})) << "nothing to hold";
}

// Whether a document saw another's change must not depend on the two
// computers' clocks agreeing: B takes A's document and changes the same
// value with its clock behind or ahead of A's.
TEST(UploadGuard, AChangeMadeAfterTakingAnotherCoversItWhateverTheClocks) {
  using std::chrono::seconds;
  const TimePoint start = testing::utc(2025, 3, 4, 5, 6, 7, 0);
  for (const seconds skew :
       {seconds{-300}, seconds{-30}, seconds{-2}, seconds{2}, seconds{30}, seconds{300}}) {
    TestClock clock(start);
    ScopedClock use_clock(clock);
    const json::Value before = json::Value::parse(R"({"password":"first"})");
    const json::Value a_value = json::Value::parse(R"({"password":"a"})");
    const json::Value b_value = json::Value::parse(R"({"password":"b"})");
    SyncMetadata a;
    stamp_changed_paths(before, a_value, "/record_entities/r-1/record/fields", a, "replica-a");
    SyncMetadata b = a;  // B downloads A's document
    clock.set(start + seconds{1} + skew);
    stamp_changed_paths(a_value, b_value, "/record_entities/r-1/record/fields", b, "replica-b");
    EXPECT_TRUE(metadata_covers(b, a)) << skew.count();
    EXPECT_FALSE(metadata_covers(a, b)) << skew.count();
    EXPECT_EQ(newest_unseen_version(a, b, "/record_entities"), nullptr) << skew.count();
    EXPECT_NE(newest_unseen_version(b, a, "/record_entities"), nullptr) << skew.count();
  }
}

TEST(UploadGuard, TheLastSyncedCopyIsNamedByEitherHashInAnyCase) {
  ServerSyncSettings settings;
  settings.last_sync_hash = std::string(64, 'a');
  settings.remote_hash = std::string(64, 'b');
  EXPECT_TRUE(is_last_synced_copy(settings, std::string(64, 'A')));
  EXPECT_TRUE(is_last_synced_copy(settings, std::string(64, 'b')));
  EXPECT_FALSE(is_last_synced_copy(settings, std::string(64, 'c')));
  EXPECT_FALSE(is_last_synced_copy(ServerSyncSettings{}, ""))
      << "no record of an exchange names no copy";
}

TEST(UploadGuard, PruningKeepsEveryVersionNewerThanTheLastSyncedOne) {
  const auto version = [](std::string hash) {
    ServerSyncBackup backup;
    backup.sha256_hash = std::move(hash);
    return backup;
  };
  // Newest first, as the service lists them.
  const std::vector<ServerSyncBackup> listed = {version("own"), version("raced"), version("SYNCED"),
                                                version("older")};
  EXPECT_EQ(protected_keep_latest(listed, 1, "synced"), 3) << "down to the last synced one";
  EXPECT_EQ(protected_keep_latest(listed, 30, "synced"), 30);
  EXPECT_EQ(protected_keep_latest(listed, 1, "unlisted"), 4) << "not listed: nothing goes";
  EXPECT_EQ(protected_keep_latest(listed, 0, ""), 4);
}

}  // namespace
}  // namespace quillmar
