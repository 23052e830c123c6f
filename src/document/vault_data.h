// The decrypted vault document: everything a vault holds, as one value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "document/elements.h"
#include "document/health_state.h"
#include "document/settings.h"
#include "document/sync_metadata.h"

namespace quillmar {

// Members in key-table order: the write order and the array-form order.
struct VaultData {
  std::uint32_t vault_data_version = 3;
  std::string vault_id;
  std::string created_at;
  std::string updated_at;
  std::vector<Category> categories;
  std::vector<Project> projects;
  std::vector<Template> templates;
  std::vector<std::string> deleted_system_template_types;
  std::vector<Record> records;
  std::vector<RecycleBinEntry> recycle_bin;
  std::vector<VaultDraft> drafts;
  std::vector<LoginHistoryEntry> login_history;
  std::vector<Reminder> reminders;
  NotificationSettings notification_settings;
  AppLockSettings app_lock;
  BackupAutomationSettings backup_settings;
  ServerSyncSettings server_sync;
  AppleSyncSettings apple_sync;
  std::vector<SyncTombstone> sync_tombstones;
  SyncMetadata sync_metadata;
  bool ios_autofill_enabled = false;
  RemoteUnlockSettings remote_unlock;
  PasswordHealthState password_health;
  // Written only when not 0.
  std::uint32_t vault_version = 0;

  // A new document: fresh id, one clock reading for both times, the default
  // categories and the system templates.
  static VaultData make_default();

  QUILLMAR_JSON_STORED_TYPE(VaultData);
  bool operator==(const VaultData&) const = default;
};

QUILLMAR_JSON_DECLARE(VaultData);

// json::read_whole_text<VaultData>, with a large document's sync_metadata
// read on a thread of its own while the rest is read: the same document, or
// the same failure with its position, as one pass gives.
Result<VaultData> read_vault_data_text(std::string_view text);

// Zeroes every text the document holds (records and their fields, drafts,
// login history, settings with tokens) and empties it.
void wipe_vault_data(VaultData& data) noexcept;

// A document that is wiped whenever it is dropped or overwritten, for the
// copies a session keeps: every way a session ends or its document is
// replaced goes through here, so none has to remember to wipe.
class WipingVaultData : public VaultData {
 public:
  WipingVaultData() { count_live(1); }
  WipingVaultData(const VaultData& other) : VaultData(other) { count_live(1); }
  // A moved-from string can keep its characters in its in-object buffer.
  WipingVaultData(VaultData&& other) noexcept : VaultData(std::move(other)) {
    wipe_vault_data(other);
    count_live(1);
  }
  WipingVaultData(const WipingVaultData& other) : VaultData(other) { count_live(1); }
  WipingVaultData(WipingVaultData&& other) noexcept : VaultData(std::move(other)) {
    wipe_vault_data(other);
    count_live(1);
  }
  WipingVaultData& operator=(const VaultData& other) {
    if (this != &other) {
      wipe_vault_data(*this);
      VaultData::operator=(other);
    }
    return *this;
  }
  WipingVaultData& operator=(VaultData&& other) noexcept {
    if (this != &other) {
      wipe_vault_data(*this);
      VaultData::operator=(std::move(other));
      wipe_vault_data(other);
    }
    return *this;
  }
  WipingVaultData& operator=(const WipingVaultData& other) {
    return *this = static_cast<const VaultData&>(other);
  }
  WipingVaultData& operator=(WipingVaultData&& other) noexcept {
    return *this = static_cast<VaultData&&>(other);
  }
  ~WipingVaultData() {
    wipe_vault_data(*this);
    count_live(-1);
  }

#ifdef QUILLMAR_TEST_HOOKS
  // How many documents of this type live in the process: what a lock leaves.
  static long live_for_testing() { return live().load(); }

 private:
  static std::atomic<long>& live() {
    static std::atomic<long> count{0};
    return count;
  }
  static void count_live(long step) { live().fetch_add(step); }
#else
 private:
  static void count_live(long) {}
#endif
};

}  // namespace quillmar
