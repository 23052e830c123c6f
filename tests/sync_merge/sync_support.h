// Helpers shared by the sync merge tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "document/sync_metadata.h"
#include "platform/secure_store.h"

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

// The in-memory store with switches for failing reads, writes or deletes.
class ScriptedStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    if (fail_reads) return Err{-1};
    return store.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    if (fail_writes) return Err{-2};
    return store.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override {
    if (fail_removes) return Err{-3};
    return store.remove(key);
  }

  void put(std::string_view key, std::string_view bytes) {
    ASSERT_TRUE(
        store.write(key, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  }
  std::optional<std::string> text(std::string_view key) {
    auto item = store.read(key);
    if (!item || !*item) return std::nullopt;
    return std::string((*item)->begin(), (*item)->end());
  }

  platform::FakeSecureStore store;
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_removes = false;
};

}  // namespace quillmar::testing
