/*
 * Names one sync function for each save step it fills, so a sync step is added or dropped in this
 * table. Nothing here runs until a save calls the installed hooks.
 */
#include "server_sync/sync_save_hooks.h"

#include "server_sync/device_sync_state.h"
#include "server_sync/sync_settings.h"
#include "sync_merge/save_steps.h"

namespace quillmar {

SaveHooks sync_save_hooks() {
  return SaveHooks{
      .refuse_read_only = refuse_sync_read_only_save,
      .record_local_field_versions = record_local_field_versions,
      .persist_device_sync_state = persist_device_sync_state,
      .mark_apple_sync_pending = mark_apple_sync_pending,
      .after_seal = remember_sealed_document,
  };
}

void install_sync_save_hooks() { install_save_hooks(sync_save_hooks()); }

}  // namespace quillmar
