/*
 * Keeps one process-wide set of replaceable steps and fills it so that no step is empty. The set
 * starts as the defaults on first use; installing completes the given set from fresh defaults and
 * then assigns it over the old one in place. A scoped install goes the same way, after copying the
 * set it displaces. Callers can therefore invoke a step without testing it first.
 */
#include "unlock/unlock_hooks.h"

#include <utility>

#include "common/text.h"
#include "server_sync/device_sync_credentials.h"
#include "vault/drafts.h"
#include "vault/login_history.h"

namespace quillmar {
namespace {

// Built on the first call, so it does not depend on the order in which other globals are
// initialised.
UnlockHooks& installed() {
  static UnlockHooks hooks = default_unlock_hooks();
  return hooks;
}

bool six_ascii_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An empty std::function throws std::bad_function_call when called. `fallback` may be moved from,
// so each default serves once.
template <class F>
void keep_default(F& hook, F& fallback) {
  if (!hook) hook = std::move(fallback);
}

}  // namespace

UnlockHooks default_unlock_hooks() {
  UnlockHooks hooks;
  hooks.clear_bridge_state = [] {};
  hooks.cancel_health_scan = [] {};
  hooks.load_local_drafts = [](VaultData& data) { return load_local_drafts(data); };
  hooks.load_local_login_history = [](VaultData& data) { return load_local_login_history(data); };
  hooks.record_local_login_attempt = [](VaultData& data, std::string_view auth_mode, bool success,
                                        std::string_view failure_code) {
    record_local_login_attempt(data, auth_mode, success, failure_code);
  };
  hooks.store_local_login_history = [](std::string_view vault_id,
                                       const std::vector<LoginHistoryEntry>& entries) {
    return store_local_login_history(vault_id, entries);
  };
  hooks.refresh_device_sync_credentials = [](VaultData&) -> Status { return {}; };
  // Only success or the error passes on; the value inside the result is dropped.
  hooks.apply_device_sync_credentials = [](VaultData& data) -> Status {
    auto applied = apply_device_sync_credentials(data);
    if (!applied) return Err{std::move(applied).error()};
    return {};
  };
  hooks.forget_revoked_device = [](std::string_view) -> Status { return {}; };
  // The trim serves this check alone: " 123456 " passes, while the caller's code keeps its spaces.
  hooks.validate_remote_unlock_release_input = [](const RemoteUnlockSettings& settings,
                                                  std::string_view code) {
    return !is_blank(settings.server_url) && !is_blank(settings.account_id) &&
           !is_blank(settings.vault_id) && six_ascii_digits(trim_white_space(code));
  };
  hooks.release_remote_unlock_key_share = [](const RemoteUnlockSettings&,
                                             std::string_view) -> Result<std::string> {
    return fail("remote_unlock_unavailable");
  };
  return hooks;
}

const UnlockHooks& unlock_hooks() { return installed(); }

// Gaps are filled from the defaults, not from the set installed before: a second call giving only
// `cancel_health_scan` returns the other steps to their defaults. A step added to the struct needs
// its line here, or it can stay empty.
void install_unlock_hooks(UnlockHooks hooks) {
  UnlockHooks d = default_unlock_hooks();
  keep_default(hooks.clear_bridge_state, d.clear_bridge_state);
  keep_default(hooks.cancel_health_scan, d.cancel_health_scan);
  keep_default(hooks.load_local_drafts, d.load_local_drafts);
  keep_default(hooks.load_local_login_history, d.load_local_login_history);
  keep_default(hooks.record_local_login_attempt, d.record_local_login_attempt);
  keep_default(hooks.store_local_login_history, d.store_local_login_history);
  keep_default(hooks.refresh_device_sync_credentials, d.refresh_device_sync_credentials);
  keep_default(hooks.apply_device_sync_credentials, d.apply_device_sync_credentials);
  keep_default(hooks.forget_revoked_device, d.forget_revoked_device);
  keep_default(hooks.validate_remote_unlock_release_input, d.validate_remote_unlock_release_input);
  keep_default(hooks.release_remote_unlock_key_share, d.release_remote_unlock_key_share);
  installed() = std::move(hooks);
}

// The copy is taken in the initialiser, before the body replaces the set. Nested scopes must end
// in reverse order, or an ended scope's hooks come back.
ScopedUnlockHooks::ScopedUnlockHooks(UnlockHooks hooks) : previous_(installed()) {
  install_unlock_hooks(std::move(hooks));
}

ScopedUnlockHooks::~ScopedUnlockHooks() { installed() = std::move(previous_); }

}  // namespace quillmar
