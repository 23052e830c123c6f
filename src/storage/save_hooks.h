// The steps of a save that belong to the sync subsystems, which sit above
// storage: they install their own steps at start-up through these hooks.
#pragma once

#include <functional>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"

namespace quillmar {

struct SaveHooks {
  // First step of every save: refuses documents the sync schema has made
  // read-only. Default: the "upgrade_required_read_only" status check.
  std::function<Status(const VaultData&)> refuse_read_only;
  // Stamps the changed paths in sync_metadata. Default: nothing, until the
  // sync merge is built.
  std::function<Status(UnlockedVault&)> record_local_field_versions;
  // Keeps this device's sync progress in the secure store. Default: nothing,
  // until hosted sync is built.
  std::function<Status(const VaultData&)> persist_device_sync_state;
  // Marks iCloud Drive work as pending after a save. Default: the mark on
  // the document's apple_sync record.
  std::function<void(UnlockedVault&)> mark_apple_sync_pending;
  // Right after a save adopted the file it sealed (before the automatic
  // backup), with the device-independent copy it sealed. Default: nothing.
  std::function<void(UnlockedVault&, VaultData&& sealed)> after_seal;
};

// The defaults above.
SaveHooks default_save_hooks();

// The hooks every save uses.
const SaveHooks& save_hooks();

// Replaces the hooks; at start-up, before any save, or through ScopedSaveHooks
// in tests. A hook left empty keeps its default.
void install_save_hooks(SaveHooks hooks);

// Installs `hooks` until destroyed, then puts the previous ones back.
class ScopedSaveHooks {
 public:
  explicit ScopedSaveHooks(SaveHooks hooks);
  ~ScopedSaveHooks();
  ScopedSaveHooks(const ScopedSaveHooks&) = delete;
  ScopedSaveHooks& operator=(const ScopedSaveHooks&) = delete;

 private:
  SaveHooks previous_;
};

}  // namespace quillmar
