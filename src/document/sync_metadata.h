// Sync state stored in the vault document: per-path clock stamps and the
// markers of elements deleted for good.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/stored.h"

namespace quillmar {

// A hybrid logical clock stamp.
struct HlcStamp {
  std::int64_t wall_time_ms = 0;
  std::uint64_t counter = 0;
  std::string device_id;

  bool operator==(const HlcStamp&) const = default;
};

// Document path -> stamp. Entry order carries no meaning.
using StampMap = std::map<std::string, HlcStamp>;

struct SyncMetadata {
  std::uint32_t schema_version = 1;
  std::uint64_t security_epoch = 1;
  std::string security_operation_id;
  std::uint64_t logical_counter = 0;
  StampMap field_versions;
  StampMap tombstones;
  // Replica id -> the newest stamp of that replica this document has taken
  // in, whether or not a value still carries it: what the document has seen.
  StampMap replica_versions;
  // Replica id -> that replica's own clock reading at its last save that
  // stamped a change (`wall_time_ms` as the clock gave it, `counter` the
  // document's counter then): the calendars the recycle bin's purge compares.
  StampMap replica_clocks;
  // Path of a record's value -> the stamp of a value that lost there to a
  // concurrent change: left by the device that merged, so that the device
  // whose value it was is told even when it takes the result as a download.
  StampMap superseded;

  static std::size_t match_json_key(std::string_view key);
  static Result<SyncMetadata> from_json_text(json::Reader& reader);
  static Result<SyncMetadata> from_json_bytes(json::Reader& reader);
  static Result<SyncMetadata> from_json_value(json::Value&& value);
  json::Value to_json_value() const;
  void write_json(std::string& out) const;

  bool operator==(const SyncMetadata&) const = default;
};

// An element deleted for good; deleted_at defaults to the time of reading.
struct SyncTombstone {
  std::string kind;
  std::string id;
  std::string deleted_at;

  bool operator==(const SyncTombstone&) const = default;
  // The document's whole list, in stored order.
  QUILLMAR_JSON_LIST_TYPE(SyncTombstone, from_json);
};

QUILLMAR_JSON_DECLARE(HlcStamp);
QUILLMAR_JSON_DECLARE(SyncMetadata);
QUILLMAR_JSON_DECLARE(SyncTombstone);

}  // namespace quillmar
