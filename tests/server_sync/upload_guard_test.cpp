// The pure rules of the look before a history upload: which copy is the one
// this device last synced, when one document descends from another by its
// stamps, and how much of the history pruning must keep.
#include "server_sync/upload_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
