// The sync steps of every save of the open vault, installed into the save
// path (storage/save_hooks.h), which cannot depend on the sync libraries.
#pragma once

#include "storage/save_hooks.h"

namespace quillmar {

// The read-only refusal, the field stamps, the device sync state, the iCloud
// Drive mark and keeping the sealed document for the next save's stamps.
SaveHooks sync_save_hooks();

// Installs sync_save_hooks(); the application calls it once at start-up,
// before any save.
void install_sync_save_hooks();

}  // namespace quillmar
