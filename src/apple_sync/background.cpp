#include "apple_sync/background.h"

#include <optional>
#include <utility>

#include "apple_sync/icloud_container.h"
#include "apple_sync/publish.h"
#include "apple_sync/sync_pass.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/in_flight.h"
#include "storage/save.h"
#include "storage/vault_guard.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {
namespace {

constexpr std::string_view kLocalFileUnreadable = "无法读取本地保险箱文件";

// The open vault under the session lock, or the refusal of a pass.
Result<UnlockedVault*> open_vault(Result<Guarded<SessionSlot>::Guard, PoisonedLock>& session) {
  if (!session) return fail(std::string(kVaultNotUnlocked));
  return visible_session(**session);
}

Result<std::string> hash_of_file(const std::string& path) {
  std::string bytes;
  if (system_file_ops().read_file(path, bytes) != 0) return fail(std::string(kLocalFileUnreadable));
  return blake3_hex(bytes);
}

// The copy the pass works on: path, header, key, document and save steps,
// flags clear.
UnlockedVault private_copy(const UnlockedVault& vault) {
  UnlockedVault copy;
  copy.vault_path = vault.vault_path;
  copy.vault_file = vault.vault_file;
  copy.data = vault.data;
  copy.vault_key = vault.vault_key;
  copy.save_steps = vault.save_steps;
  return copy;
}

}  // namespace

std::string apple_sync_flight_key(std::string_view vault_id) {
  return "apple:" + std::string(vault_id);
}

Result<AppleSyncStatus> apple_sync_background(VaultState& state,
                                              std::optional<std::string_view> display_name) {
  UnlockedVault copy;
  std::string before_hash;
  // The vault the pass copied, and no lock since.
  std::optional<VaultGuard> read_from;
  {
    auto session = state.session.lock();
    auto vault = open_vault(session);
    if (!vault) return Err{std::move(vault).error()};
    if (auto s = check_apple_sync_eligible(**vault, false); !s) return Err{std::move(s).error()};
    auto hash = hash_of_file((*vault)->vault_path);
    if (!hash) return Err{std::move(hash).error()};
    before_hash = std::move(*hash);
    auto guard = VaultGuard::read(state, **vault, {.changed = kAppleSyncLocalChanged});
    if (!guard) return Err{std::move(guard).error()};
    read_from.emplace(std::move(*guard));
    copy = private_copy(**vault);
  }

  const std::string key = apple_sync_flight_key(copy.data.vault_id);
  auto mark = InFlightMark::take(state, key);
  if (!mark) return fail("apple_sync_single_flight_failed");
  // Asked again while a pass for this vault still runs: answer at once.
  if (!*mark) return apple_sync_status_of(copy, icloud_available());

  // This computer's values the pass replaces; none without its replica id
  // (nothing was ever saved here).
  auto own = stored_sync_replica_id(copy.data.vault_id);
  ReplacedValueReport replaced(own && *own ? **own : std::string());
  auto outcome = sync_pass_with_icloud(copy, display_name, true, &replaced);

  mark->reset();
  if (!outcome) {
    // The settings show this pass's failure, not an earlier pass's success.
    auto session = state.session.lock();
    if (session) {
      if (auto vault = read_from->same_vault(**session)) mark_apple_sync_pending(**vault);
    }
    return outcome;
  }

  auto session = state.session.lock();
  if (auto vault = open_vault(session); !vault) return Err{std::move(vault).error()};
  auto vault = read_from->same_vault(**session);
  if (!vault) return Err{std::move(vault).error()};
  UnlockedVault& open = **vault;
  auto after_hash = hash_of_file(open.vault_path);
  if (!after_hash) return Err{std::move(after_hash).error()};
  if (*after_hash != before_hash) {
    open.data.apple_sync.pending = true;
    open.data.apple_sync.status = "pending";
    return fail(std::string(kAppleSyncLocalChanged));
  }

  if (!outcome->uploaded && !outcome->merged) {
    // Nothing was published: the file on disk already holds this state, and
    // rewriting it would push the real previous version out of ".previous".
    open.data.apple_sync.pending = false;
    open.data.apple_sync.status = "synced";
    // The first sync a copy taken from the folder records here.
    if (open.data.apple_sync.last_sync_at.empty()) {
      open.data.apple_sync.last_sync_at = copy.data.apple_sync.last_sync_at;
    }
    return outcome;
  }

  copy.data.drafts = open.data.drafts;
  if (auto saved = install_sealed_document(open, std::move(copy.vault_file), std::move(copy.data));
      !saved) {
    return Err{std::move(saved).error()};
  }
  if (auto s = note_replaced_values(open.data.vault_id, replaced.values); !s) {
    return Err{std::move(s).error()};
  }
  return outcome;
}

}  // namespace quillmar
