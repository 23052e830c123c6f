// An open vault on disk for the save, backup and anchor tests, and a secure
// store whose failures a test can script.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "platform/secure_store.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/session.h"
#include "storage/vault_crypt.h"
#include "storage_support.h"

namespace quillmar::testing {

// The in-memory store, with switches: failing reads or writes, or writes
// that claim success and keep nothing.
class ScriptedStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    ++reads;
    if (fail_reads) return Err{-1};
    return store.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    ++writes;
    if (fail_writes) return Err{-2};
    if (drop_writes) return {};
    return store.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return store.remove(key); }

  void put(std::string_view key, std::string_view bytes) {
    ASSERT_TRUE(
        store.write(key, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  }
  // The item as text, or nothing.
  std::optional<std::string> text(std::string_view key) {
    auto item = store.read(key);
    if (!item || !*item) return std::nullopt;
    return std::string((*item)->begin(), (*item)->end());
  }

  platform::FakeSecureStore store;
  bool fail_reads = false;
  bool fail_writes = false;
  bool drop_writes = false;
  int reads = 0;
  int writes = 0;
};

inline constexpr std::string_view kPassword = "correct horse";

// A temporary home (for the work database), a scripted secure store and a
// fixed clock, with helpers that put an open vault on disk.
class SessionTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    home_.reset();
    TempDirTest::TearDown();
  }

  // A document with a known id and time.
  static VaultData sample_data(std::string vault_id = "vault-under-test") {
    VaultData data;
    data.vault_id = std::move(vault_id);
    data.created_at = "2025-01-01T00:00:00Z";
    data.updated_at = data.created_at;
    return data;
  }

  // Seals `data` into a new version-2 file at `path`, writes and anchors it.
  UnlockedVault open_vault(const fs::path& path, VaultData data = sample_data()) {
    std::string text;
    data.write_json(text);
    auto sealed = create_local_vault_file(text, kPassword, data.vault_id, "", kTestKdf);
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(write_vault_file_atomically(path, sealed->file));
    EXPECT_TRUE(update_rollback_anchor(path, sealed->file));
    UnlockedVault session;
    session.vault_path = path.string();
    session.vault_file = sealed->file;
    session.data = std::move(data);
    session.vault_key = sealed->key;
    return session;
  }

  // The document sealed in the file at `path`, opened with `key`.
  static VaultData data_on_disk(const fs::path& path, const SecretKey& key) {
    auto file = read_vault_file(path);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto text = decrypt_vault_file(*file, key);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto data = json::read_whole_text<VaultData>(text->view());
    EXPECT_TRUE(data);
    return data ? std::move(*data) : VaultData{};
  }

  static std::uint64_t generation_on_disk(const fs::path& path) {
    auto file = read_vault_file(path);
    return file ? file->generation : 0;
  }

  ScriptedStore store_;
  platform::ScopedSecureStore use_store_{store_};
  TestClock clock_{utc(2025, 3, 4, 5, 6, 7, 890'000'000)};
  ScopedClock use_clock_{clock_};

 private:
  std::optional<ScopedEnv> home_;
};

}  // namespace quillmar::testing
