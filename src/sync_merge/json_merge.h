// Field-level three-way merge of JSON value trees, decided by the field
// versions of the three sides' sync metadata.
#pragma once

#include <map>
#include <string_view>

#include "common/json/value.h"
#include "document/sync_metadata.h"

namespace quillmar {

// The sync metadata of the base and of both sides of one merge.
struct MergeMetadata {
  const SyncMetadata& base;
  const SyncMetadata& local;
  const SyncMetadata& remote;
};

// Merges the three values found at `path` ("/" + section name, or
// "/record_entities"). A missing value is passed as null; a null result
// means the value is absent. Never fails.
json::Value merge_json_three_way(const json::Value& base, const json::Value& local,
                                 const json::Value& remote, std::string_view path,
                                 const MergeMetadata& metadata);

// Element-by-element merge of id-keyed lists; the result is in ascending id order.
json::Value merge_json_arrays_by_id(const json::Value& base, const json::Value& local,
                                    const json::Value& remote, std::string_view path,
                                    const MergeMetadata& metadata);

// The member, or null when it or the object is missing.
const json::Value& json_member_or_null(const json::Value& object, std::string_view key);

// Elements that are objects with a text "id", by id (a later duplicate wins).
// Keys and values point into `array`, which must outlive the index.
std::map<std::string_view, const json::Value*> index_array_by_id(const json::Value& array);

// Every element of both arrays is an object with a text "id", and they are
// not both empty.
bool arrays_have_string_ids(const json::Value& a, const json::Value& b);

// Active records and recycle-bin entries of a document as one id-keyed list
// of entities with their "location".
json::Value record_entities_view(const json::Value& document);

}  // namespace quillmar
