// The save steps of the application's sessions: those of the sync libraries,
// which storage cannot call itself. The application owns one and hands it to
// every session opened from its state (VaultState::save_steps).
#pragma once

#include "storage/save_steps.h"

namespace quillmar {

class SyncSaveSteps final : public SaveSteps {
 public:
  // The hosted-sync status check.
  Status refuse_read_only(const VaultData& data) const override;
  // Stamps what changed since the last sealed document (sync merge).
  Status record_local_field_versions(UnlockedVault& session) const override;
  // This device's hosted-sync progress, into the secure store.
  Status persist_device_sync_state(const VaultData& data) const override;
  // Keeps the sealed document for the next save's stamps (sync merge).
  void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const override;
  // With iCloud Drive sync on, marks its work pending.
  void mark_apple_sync_pending(UnlockedVault& session) const override;
  // A restored backup becomes this device's newest change (sync merge).
  Result<bool> stamp_restored_backup(const VaultData& previous, VaultData& restored) const override;
};

}  // namespace quillmar
