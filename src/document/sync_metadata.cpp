/*
 * Ties the clock stamps, the sync state built from them and the deletion markers to their JSON
 * keys. SyncMetadata spells out its entry points by hand, and its readers, from a Reader or from a
 * parsed tree, all end in json::read_one, so its Describe table alone decides which keys count.
 */
#include "document/sync_metadata.h"

#include "common/json/codec.h"
#include "common/time.h"

namespace quillmar::json {

template <>
struct Describe<HlcStamp> {
  using T = HlcStamp;
  static constexpr std::string_view name = "struct HlcStamp";
  static constexpr auto fields =
      std::make_tuple(field("wall_time_ms", &T::wall_time_ms), field("counter", &T::counter),
                      field("device_id", &T::device_id));
};

template <>
struct Describe<SyncMetadata> {
  using T = SyncMetadata;
  static constexpr std::string_view name = "struct SyncMetadata";
  // The last three maps leave their key out when empty, whereas field_versions and tombstones
  // carry no such condition.
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &T::schema_version), field("security_epoch", &T::security_epoch),
      field("security_operation_id", &T::security_operation_id),
      field("logical_counter", &T::logical_counter), field("field_versions", &T::field_versions),
      field("tombstones", &T::tombstones),
      field("replica_versions", &T::replica_versions, omit_empty<StampMap>),
      field("replica_clocks", &T::replica_clocks, omit_empty<StampMap>),
      field("superseded", &T::superseded, omit_empty<StampMap>));
};

// The default is filled by position, so its braces must follow the member order kind, id,
// deleted_at. Reading the same text without deleted_at twice can give unequal tombstones.
template <>
struct Describe<SyncTombstone> {
  using T = SyncTombstone;
  static constexpr std::string_view name = "struct SyncTombstone";
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("id", &T::id),
                                                 field("deleted_at", &T::deleted_at));
  // A tombstone read without deleted_at is stamped with the time of the read.
  static SyncTombstone make_default() { return {{}, {}, now_rfc3339_nanos()}; }
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(HlcStamp)
QUILLMAR_JSON_DEFINE(SyncMetadata)
QUILLMAR_JSON_DEFINE_LIST_TYPE(SyncTombstone, from_json)

std::size_t SyncMetadata::match_json_key(std::string_view key) {
  return json::match_key<SyncMetadata>(key);
}
// Runs the same read as from_json_bytes; any difference between the two lies in the reader passed
// in.
Result<SyncMetadata> SyncMetadata::from_json_text(json::Reader& reader) {
  return json::read_one<SyncMetadata>(reader);
}
Result<SyncMetadata> SyncMetadata::from_json_bytes(json::Reader& reader) {
  return json::read_one<SyncMetadata>(reader);
}
Result<SyncMetadata> SyncMetadata::from_json_value(json::Value&& value) {
  // Takes the tree over, so it is consumed and destroyed on return whether the read succeeds or
  // fails.
  json::Value owned = std::move(value);
  return json::read_one<SyncMetadata>(owned);
}
json::Value SyncMetadata::to_json_value() const { return json::struct_tree(*this); }
void SyncMetadata::write_json(std::string& out) const { json::write_struct(out, *this); }

}  // namespace quillmar
