// Helpers shared by the sync merge tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/time.h"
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

// The clock stands at kNowMs milliseconds after the epoch.
inline constexpr std::int64_t kNowMs = 1'750'000'000'000;
class FixedClockTest : public ::testing::Test {
 protected:
  TestClock clock_{TimePoint{Nanos{NanoCount{kNowMs} * 1'000'000}}};
  ScopedClock scoped_clock_{clock_};
};

// Sets an item of the scripted store directly.
inline void put(ScriptedStore& store, std::string_view key, std::string_view bytes) {
  ASSERT_TRUE(
      store.store.write(key, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
}

}  // namespace quillmar::testing
