// Helpers shared by the sync merge tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "document/sync_metadata.h"
#include "platform/secure_store.h"
#include "storage/session_support.h"

namespace quillmar::testing {

inline json::Value js(std::string_view text) { return json::Value::parse(text); }

inline HlcStamp st(std::int64_t wall, std::uint64_t counter, std::string device) {
  return HlcStamp{wall, counter, std::move(device)};
}

inline SyncMetadata meta(StampMap field_versions = {}, StampMap tombstones = {}) {
  SyncMetadata m;
  m.field_versions = std::move(field_versions);
  m.tombstones = std::move(tombstones);
  return m;
}

// Sets an item of the scripted store directly.
inline void put(ScriptedStore& store, std::string_view key, std::string_view bytes) {
  ASSERT_TRUE(
      store.store.write(key, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
}

}  // namespace quillmar::testing
