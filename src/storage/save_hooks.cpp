/*
 * Keeps one process-wide set of save hooks and fills in built-in behaviour where a caller supplies
 * none. Installing replaces the whole set, and saves read it through a const reference, so it must
 * not change while a save is running. A scoped installer copies the current set first and restores
 * it when destroyed, so scopes may nest as long as they end in reverse order.
 */
#include "storage/save_hooks.h"

#include <utility>

namespace quillmar {
namespace {

SaveHooks& installed() {
  static SaveHooks hooks = default_save_hooks();
  return hooks;
}

}  // namespace

SaveHooks default_save_hooks() {
  SaveHooks hooks;
  hooks.refuse_read_only = [](const VaultData& data) -> Status {
    if (data.server_sync.status == "upgrade_required_read_only") {
      return fail("sync_schema_upgrade_required_read_only");
    }
    return {};
  };
  hooks.record_local_field_versions = [](UnlockedVault&) -> Status { return {}; };
  hooks.persist_device_sync_state = [](const VaultData&) -> Status { return {}; };
  hooks.mark_apple_sync_pending = [](UnlockedVault& session) {
    auto& apple = session.data.apple_sync;
    if (!apple.enabled) return;
    apple.pending = true;
    apple.status = "pending";
  };
  hooks.after_seal = [](UnlockedVault&, VaultData&&) {};
  return hooks;
}

const SaveHooks& save_hooks() { return installed(); }

void install_save_hooks(SaveHooks hooks) {
  // Calling an empty std::function throws, so each gap gets its default before the set goes in,
  // and saves can call the hooks without testing them. Hooks from an earlier install are not
  // carried over.
  SaveHooks defaults = default_save_hooks();
  if (!hooks.refuse_read_only) hooks.refuse_read_only = std::move(defaults.refuse_read_only);
  if (!hooks.record_local_field_versions) {
    hooks.record_local_field_versions = std::move(defaults.record_local_field_versions);
  }
  if (!hooks.persist_device_sync_state) {
    hooks.persist_device_sync_state = std::move(defaults.persist_device_sync_state);
  }
  if (!hooks.mark_apple_sync_pending) {
    hooks.mark_apple_sync_pending = std::move(defaults.mark_apple_sync_pending);
  }
  if (!hooks.after_seal) hooks.after_seal = std::move(defaults.after_seal);
  installed() = std::move(hooks);
}

ScopedSaveHooks::ScopedSaveHooks(SaveHooks hooks) : previous_(installed()) {
  install_save_hooks(std::move(hooks));
}

ScopedSaveHooks::~ScopedSaveHooks() { installed() = std::move(previous_); }

}  // namespace quillmar
