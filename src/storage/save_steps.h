// The steps of a save that belong to the sync subsystems, which sit above
// storage. The application owns the implementation that runs them
// (SyncSaveSteps in shell/sync_save_steps.h); a session opened from its state
// points at it (UnlockedVault::save_steps), and every save of that session
// goes through it. This base class is storage's own: the read-only refusal
// and nothing else, for sessions that carry no steps.
#pragma once

#include "common/result.h"
#include "document/vault_data.h"

namespace quillmar {

struct UnlockedVault;
struct SealedTextLayout;

class SaveSteps {
 public:
  virtual ~SaveSteps() = default;

  // First step of every save: refuses documents the sync schema has made
  // read-only ("sync_schema_upgrade_required_read_only").
  virtual Status refuse_read_only(const VaultData& data) const;
  // Before sealing: stamps the changed paths in sync_metadata. Here: nothing.
  virtual Status record_local_field_versions(UnlockedVault& session) const;
  // After the update time is set: keeps this device's sync progress in the
  // secure store. Here: nothing.
  virtual Status persist_device_sync_state(const VaultData& data) const;
  // Right after a save adopted the file it sealed (before the automatic
  // backup), the session's document unchanged since: what was sealed is
  // portable_vault_data(session.data), laid out as `layout` says. Here:
  // nothing.
  virtual void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const;
  // Last step of save_session and save_session_without_automated_backup:
  // marks iCloud Drive work pending. Here: nothing.
  virtual void mark_apple_sync_pending(UnlockedVault& session) const;
  // A local backup restored over `previous` (the open document): stamps
  // `restored` as this device's newest change, so that it syncs as the
  // user's choice instead of losing to the newer stamps it replaces; true
  // when it did, and the restore then seals it as the next generation. Here:
  // false (the backup is installed as it is).
  virtual Result<bool> stamp_restored_backup(const VaultData& previous, VaultData& restored) const;
};

}  // namespace quillmar
