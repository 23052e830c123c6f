#include "unlock/unlock_commands.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json/codec.h"
#include "common/json/reader.h"
#include "common/side_task.h"
#include "common/text.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage/revoked_device.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/v1_migration.h"
#include "storage/vault_guard.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/recycle_purge.h"
#include "unlock/app_lock.h"
#include "unlock/throttle.h"
#include "unlock/unlock_session.h"
#include "vault/drafts.h"
#include "vault/login_history.h"
#include "vault/normalize.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

// Any failure; the caller turns it into the page's one text.
Err<std::string> unlock_failed() { return fail(std::string(UNLOCK_FAILED_TEXT)); }

void count_lock(VaultState& state, LockCounted counted) {
  if (counted == LockCounted::kHere) note_lock_asked(state);
}

void drop_import_session(VaultState& state) { state.lock_steps.drop_import_session(); }

void clear_neighbour_state(VaultState& state) {
  state.lock_steps.clear_bridge_state();
  state.lock_steps.cancel_health_scan();
}

// The document opened from the file, made ready for the session (steps
// before the session exists). Counts a failure only where the password or
// the content was wrong.
struct OpenedSession {
  UnlockedVault vault;
  bool repaired_vault_id = false;
  // The login history with this unlock, still to be stored.
  SecretString history_json;
  // This computer's items read while the key was derived, of this vault.
  std::unique_ptr<LocalVaultItems> items;
};

// With a session open its drafts and login history may change while the key
// is derived: they are read after the document then.
bool no_session_open(VaultState& state) {
  auto slot = state.session.lock();
  return slot && !**slot;
}

Result<OpenedSession> open_session(VaultState& state, std::string_view password,
                                   std::string_view vault_path, const KdfParams& params) {
  {
    auto throttle = state.unlock_throttle.lock();
    if (!throttle || remaining_wait_seconds(**throttle, utc_now()) > 0) return unlock_failed();
  }
  auto prepared = prepare_vault_path(vault_path);
  if (!prepared) return unlock_failed();
  const std::filesystem::path path = std::move(*prepared);
  // The key is derived from the header's first members, found in the file's
  // first bytes, while the rest is read and the whole is parsed and checked.
  std::optional<EarlyPasswordKey> early;
  std::string file_bytes;
  const auto read = read_vault_file_bytes(
      path, file_bytes, [&](std::string_view first) { early.emplace(first, password); });
  if (!read) return unlock_failed();
  // A header past the first bytes is looked for in the whole file.
  if (!early || !early->started()) early.emplace(file_bytes, password);
  EarlyPasswordKey& early_key = *early;
  auto file = parse_vault_file(file_bytes);
  if (!file) return unlock_failed();
  // Counted before the test, so that unlocks sent at once meet the wait.
  auto reserved = reserve_attempt(state.unlock_throttle);
  if (!reserved) return unlock_failed();
  // The anchor (a secure-store read and the file's hash) is checked while
  // the key is derived; a file it refuses was never a guess, whatever the
  // password turns out to be.
  std::optional<VaultStatus> anchored;
  std::unique_ptr<LocalVaultItems> items;
  SideTask checking([&] {
    anchored.emplace(check_rollback_anchor_of_bytes(*file, file_bytes));
    // Nothing of this computer's is read for a file that is refused anyway.
    if (*anchored && !is_blank(file->vault_id) && no_session_open(state)) {
      items = std::make_unique<LocalVaultItems>(file->vault_id);
    }
  });
  auto opened = early_key.open(*file);
  checking.wait();
  std::string().swap(file_bytes);
  if (!*anchored) {
    reserved->give_back();
    return unlock_failed();
  }
  if (!opened) return unlock_failed();
  reserved->give_back();
  OpenedSession out;
  UnlockedVault& vault = out.vault;
  vault.vault_path = path_text(path);
  vault.vault_file = std::move(*file);
  vault.vault_key = opened->key;
  if (vault.vault_file.version == 1) {
    auto migrated =
        migrate_vault_v1_to_v2(path, vault.vault_file, opened->plaintext.view(), password, params);
    if (!migrated) return unlock_failed();
    vault.vault_file = std::move(migrated->file);
    vault.vault_key = migrated->key;
  }
  const VaultFile& header = vault.vault_file;
  auto data = prepare_unlocked_document(
      state, opened->plaintext.view(), password,
      [&](VaultData& document) {
        if (header.version == 2 && header.key_mode == VaultKeyMode::Local &&
            document.vault_id != header.vault_id) {
          document.vault_id = header.vault_id;
          out.repaired_vault_id = true;
        }
      },
      [](VaultData& document) -> Status {
        record_local_login_attempt(document, "master", true, "");
        return {};
      },
      items.get(), &out.history_json);
  if (!data) return Err{std::move(data).error()};
  vault.data = std::move(*data);
  vault.note_normalised_from_file();
  if (items && items->vault_id == vault.data.vault_id) out.items = std::move(items);
  return out;
}

// The right password ends the count of failures, under the session lock.
Status reset_unlock_throttle(VaultState& state) {
  auto throttle = state.unlock_throttle.lock();
  if (!throttle) return fail(std::string(kUnlockStateUnavailable));
  **throttle = AttemptThrottle{};
  return {};
}

// This device's hosted-sync material for the open document. Ok(true) when
// the device's authorisation turned out revoked.
Result<bool> refresh_sync_credentials(RemoteUnlockAccess& remote_unlock, VaultData& data) {
  if (data.server_sync.enabled && data.server_sync.totp_bound) {
    // Any outcome but a revocation gives way to the stored state below.
    auto refreshed = remote_unlock.refresh_device_sync_credentials(data);
    if (!refreshed && refreshed.error() == kDeviceAuthorizationRevoked) return true;
  }
  if (auto applied = apply_device_sync_credentials(data); !applied) {
    return Err{std::move(applied).error()};
  }
  return false;
}

// `answer` writes the page's answer from the new session, under its lock.
// `items`, when given, are this computer's items of the session's vault.
using UnlockAnswer = std::function<Status(SessionSlot&, const LocalVaultItems* items)>;

Status unlock_vault_steps(VaultState& state, std::string_view password, std::string_view vault_path,
                          const KdfParams& params, const UnlockAnswer& answer) {
  auto opened = open_session(state, password, vault_path, params);
  if (!opened) return Err{std::move(opened).error()};
  const bool repaired_vault_id = opened->repaired_vault_id;
  // The login history with this unlock is stored once whatever follows:
  // beside the throttle's reset and the device-sync step when they run, and
  // never under the session's lock, which a slow store would hold against a
  // lock; a failed store fails the unlock.
  const std::string vault_id = opened->vault.data.vault_id;
  bool history_written = false;
  auto store_history = [&] {
    history_written = true;
    return store_local_login_history_json(vault_id, opened->history_json);
  };
  auto done = [&]() -> Status {
    std::optional<Status> stored;
    std::optional<Result<bool>> refreshed;
    {
      SideTask storing([&] { stored.emplace(store_history()); });
      // Settled before the device-sync step, which the password does not decide.
      if (auto reset = reset_unlock_throttle(state); !reset) return unlock_failed();
      // The device's tokens are renewed on the opened document before it is
      // installed: that request waits on a service, never under the vault's
      // lock, and a lock asked meanwhile ends it.
      refreshed.emplace(refresh_sync_credentials(*state.remote_unlock, opened->vault.data));
    }
    if (!*stored || !*refreshed) return unlock_failed();
    const bool revoked = **refreshed;
    return install_unlocked_session(
        state, std::move(opened->vault),
        [repaired_vault_id, revoked](UnlockedVault& session) -> Result<bool> {
          if (repaired_vault_id) {
            if (auto s = save_session_without_automated_backup(session); !s) {
              return Err{std::move(s).error()};
            }
          }
          return revoked;
        },
        [&](SessionSlot& session) { return answer(session, opened->items.get()); });
  }();
  if (!history_written) (void)store_history();
  return done;
}

}  // namespace

LocalVaultItems::LocalVaultItems(std::string_view id)
    : vault_id(id),
      replica_id(stored_sync_replica_id(id)),
      drafts(read_local_drafts(id)),
      login_history(read_local_login_history(id)),
      record_usage(load_record_usage(id)) {}

LocalVaultItems::~LocalVaultItems() {
  if (drafts && *drafts) json::Wiper<std::vector<VaultDraft>>::wipe(**drafts);
  if (login_history && *login_history) {
    json::Wiper<std::vector<LoginHistoryEntry>>::wipe(**login_history);
  }
}

namespace {

// `failures` is the throttle an unreadable document counts on.
Result<VaultData> prepare_document(VaultState& state, Guarded<AttemptThrottle>& failures,
                                   std::string_view plaintext, std::string_view password,
                                   const std::function<void(VaultData&)>& repair,
                                   const std::function<Status(VaultData&)>& record,
                                   LocalVaultItems* early, SecretString* history_json);

}  // namespace

Result<VaultData> prepare_unlocked_document(VaultState& state, std::string_view plaintext,
                                            std::string_view password,
                                            const std::function<void(VaultData&)>& repair,
                                            const std::function<Status(VaultData&)>& record) {
  return prepare_document(state, state.unlock_throttle, plaintext, password, repair, record,
                          nullptr, nullptr);
}

Result<VaultData> prepare_unlocked_document(VaultState& state, std::string_view plaintext,
                                            std::string_view password,
                                            const std::function<void(VaultData&)>& repair,
                                            const std::function<Status(VaultData&)>& record,
                                            LocalVaultItems* early, SecretString* history_json) {
  return prepare_document(state, state.unlock_throttle, plaintext, password, repair, record, early,
                          history_json);
}

Result<VaultData> prepare_server_copy_document(VaultState& state, std::string_view plaintext,
                                               std::string_view password,
                                               const std::function<Status(VaultData&)>& record) {
  return prepare_document(state, state.restore_throttle, plaintext, password, {}, record, nullptr,
                          nullptr);
}

namespace {

Result<VaultData> prepare_document(VaultState& state, Guarded<AttemptThrottle>& failures,
                                   std::string_view plaintext, std::string_view password,
                                   const std::function<void(VaultData&)>& repair,
                                   const std::function<Status(VaultData&)>& record,
                                   LocalVaultItems* early, SecretString* history_json) {
  auto data = read_vault_data_text(plaintext);
  if (!data) {
    (void)record_failure(failures);
    return unlock_failed();
  }
  if (repair) repair(*data);
  normalize_vault(*data);
  // Without this device's replica id the other devices' stamps cannot be
  // told from its own: nothing is purged this time.
  if (early && early->vault_id != data->vault_id) early = nullptr;
  // An id read early stands in for the read; one not found yet is made now.
  Result<std::string> replica = early && early->replica_id && *early->replica_id
                                    ? Result<std::string>(std::move(**early->replica_id))
                                    : sync_replica_id(data->vault_id);
  if (replica) {
    // With hosted sync the service's time, as the last exchange read it, has
    // to agree with this clock.
    purge_expired_recycle_bin(
        *data, *replica,
        data->server_sync.enabled ? noted_service_clock(data->vault_id) : std::nullopt);
  }
  if (!(early ? load_local_drafts(*data, std::move(early->drafts)) : load_local_drafts(*data))) {
    return unlock_failed();
  }
  if (!(early ? load_local_login_history(*data, std::move(early->login_history))
              : load_local_login_history(*data))) {
    return unlock_failed();
  }
  disable_app_lock_if_password_matches(*data, password);
  if (record) {
    if (auto recorded = record(*data); !recorded) return Err{std::move(recorded).error()};
  }
  if (history_json) {
    *history_json = local_login_history_json(data->login_history);
  } else if (!store_local_login_history(data->vault_id, data->login_history)) {
    return unlock_failed();
  }
  return std::move(*data);
}

}  // namespace

Status install_unlocked_session(VaultState& state, UnlockedVault vault,
                                const std::function<Result<bool>(UnlockedVault&)>& settle,
                                const std::function<Status(SessionSlot&)>& answer) {
  vault.save_steps = state.save_steps;
  bool revoked = false;
  {
    auto slot = state.session.lock();
    if (!slot) return unlock_failed();
    // A lock asked while the command waited on a service stays: what was
    // opened is wiped with `vault`.
    if (lock_asked_since_start(state)) return fail(vault_not_unlocked_error());
    SessionSlot& session = **slot;
    session = std::move(vault);
    // From here on a failure takes the new session out again (its key is
    // wiped), so that the page's answer and the state agree. The lock is
    // held to the end, so the session dropped is this one.
    auto installed = [&]() -> Result<bool> {
      bool settled_revoked = false;
      if (settle) {
        auto settled = settle(*session);
        if (!settled) return Err{std::move(settled).error()};
        settled_revoked = *settled;
      }
      if (auto reset = reset_unlock_throttle(state); !reset) return Err{std::move(reset).error()};
      return settled_revoked;
    }();
    if (!installed) {
      session.reset();
      return unlock_failed();
    }
    revoked = *installed;
    if (revoked) {
      if (!refresh_work_database(*session)) {
        session.reset();
        return unlock_failed();
      }
    } else {
      // The work database is opened while the answer is written; both only
      // read the session.
      std::optional<Status> database;
      Status answered;
      {
        SideTask opening([&] { database.emplace(refresh_work_database(*session)); });
        answered = answer(session);
      }
      if (!*database) {
        session.reset();
        return unlock_failed();
      }
      if (!answered) {
        session.reset();
        return answered;
      }
      return {};
    }
  }
  if (auto ended = invalidate_revoked_device_session(state); !ended) return unlock_failed();
  return fail(std::string(kDeviceNotAuthorized));
}

Status install_unlocked_session(VaultState& state, UnlockedVault vault, std::string& answer) {
  return install_unlocked_session(state, std::move(vault), {}, [&answer](SessionSlot& session) {
    return write_vault_data(session, answer);
  });
}

Result<VaultData> unlock_vault(VaultState& state, SecretString password,
                               std::string_view vault_path, const KdfParams& migration_params) {
  std::optional<VaultData> view;
  auto done = unlock_vault_steps(state, password.view(), vault_path, migration_params,
                                 [&view](SessionSlot& session, const LocalVaultItems*) -> Status {
                                   auto data = get_vault_data(session);
                                   if (!data) return Err{std::move(data).error()};
                                   view = std::move(*data);
                                   return {};
                                 });
  password.clear();
  if (!done) {
    if (done.error() != kDeviceNotAuthorized && done.error() != kVaultNotUnlocked) {
      return unlock_failed();
    }
    return Err{std::move(done).error()};
  }
  return std::move(*view);
}

Status unlock_vault_answer(VaultState& state, SecretString password, std::string_view vault_path,
                           std::string& answer, const KdfParams& migration_params) {
  auto done =
      unlock_vault_steps(state, password.view(), vault_path, migration_params,
                         [&answer](SessionSlot& session, const LocalVaultItems* items) {
                           return items ? write_vault_data(session, answer, items->record_usage)
                                        : write_vault_data(session, answer);
                         });
  password.clear();
  if (!done) {
    wipe(answer);
    if (done.error() != kDeviceNotAuthorized && done.error() != kVaultNotUnlocked) {
      return unlock_failed();
    }
  }
  return done;
}

Status lock_vault(VaultState& state, LockCounted counted) {
  count_lock(state, counted);
  drop_import_session(state);
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  state.ended_sessions.end(**slot);
  clear_neighbour_state(state);
  auto throttle = state.app_lock_throttle.lock();
  if (!throttle) return fail(std::string(kAppLockStateUnavailable));
  **throttle = AttemptThrottle{};
  return {};
}

Result<bool> lock_vault_session(VaultState& state, LockCounted counted) {
  count_lock(state, counted);
  drop_import_session(state);
  bool app_lock_required = false;
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) return fail(vault_not_unlocked_error());
    SessionSlot& session = **slot;
    app_lock_required = app_lock_configured(session->data.app_lock);
    if (app_lock_required) {
      session->ui_locked = true;
      session->app_lock_engaged = next_change_marker();
    } else {
      state.ended_sessions.end(session);
    }
    auto throttle = state.app_lock_throttle.lock();
    if (!throttle) return fail(std::string(kAppLockStateUnavailable));
    **throttle = AttemptThrottle{};
  }
  clear_neighbour_state(state);
  return app_lock_required;
}

void emergency_lock(VaultState& state, LockCounted counted) {
  count_lock(state, counted);
  drop_import_session(state);
  if (auto slot = state.session.lock()) state.ended_sessions.end(**slot);
  clear_neighbour_state(state);
}

}  // namespace quillmar
