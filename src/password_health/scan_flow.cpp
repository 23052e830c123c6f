/*
 * Carries out the two locked halves of a health scan and the local scan between them. The first
 * half copies the data and reads a guard under one lock; the second locks afresh, asks that guard
 * whether the vault still matches, and only then lets the callback write and saves. The local scan
 * stores just its time in the vault and hands its findings back as JSON.
 */
#include "password_health/scan_flow.h"

#include "password_health/analysis.h"
#include "storage/save.h"

namespace quillmar {
namespace {

#ifdef QUILLMAR_TEST_HOOKS
// A function-local static is built on first use, and the returned reference lets the setter and
// the scan share it.
std::function<void()>& store_hook() {
  static std::function<void()> hook;
  return hook;
}
#endif

}  // namespace

#ifdef QUILLMAR_TEST_HOOKS
void set_health_store_hook(std::function<void()> hook) { store_hook() = std::move(hook); }
#endif

// A scan that begins to read another part of the document needs it copied here, or it sees the
// default's value.
WipingVaultData scan_snapshot(const VaultData& live) {
  WipingVaultData snapshot(VaultData::make_default());
  snapshot.vault_id = live.vault_id;
  snapshot.updated_at = live.updated_at;
  snapshot.categories = live.categories;
  snapshot.projects = live.projects;
  snapshot.templates = live.templates;
  snapshot.records = live.records;
  snapshot.password_health = live.password_health;
  return snapshot;
}

Result<ScanStart> start_health_scan(VaultState& state,
                                    const std::function<Status(const UnlockedVault&)>& precheck,
                                    std::string_view stale_text) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  if (precheck) {
    if (auto allowed = precheck(**vault); !allowed) return Err{std::move(allowed).error()};
  }
  ScanStart start;
  // Copied while the same lock is held as for the guard below, so no change can fall between the
  // two.
  start.snapshot = scan_snapshot((*vault)->data);
  // A new session has a new change marker: a lock and unlock since was
  // stale before the guard saw the lock, so it stays so.
  auto guard = VaultGuard::read(state, **vault,
                                {.changed = stale_text, .locked = stale_text, .unchanged = true});
  if (!guard) return Err{std::move(guard).error()};
  start.read_from.emplace(std::move(*guard));
  return start;
}

Status store_health_scan(VaultState& state, const ScanStart& start, std::string_view stale_text,
                         const std::function<void(VaultData&)>& store) {
#ifdef QUILLMAR_TEST_HOOKS
  if (store_hook()) store_hook()();
#endif
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto vault = visible_session(**slot);
  if (!vault) return Err{std::move(vault).error()};
  auto found = start.read_from->answering(stale_text).again(**slot);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  // The callback gets the open document, not the snapshot, so it must come after the guard's
  // answer.
  store(open.data);
  return save_session(open);
}

Result<std::string> run_local_health_scan(VaultState& state,
                                          const HealthScanRegistration& runtime) {
  auto analysis = run_health_scan<LocalHealthAnalysis>(
      state, runtime, {"health_scan_failed", "health_scan_stale"}, {},
      [](const VaultData& snapshot, const std::atomic<bool>& cancel) {
        return analyze_local_cancellable(snapshot, cancel);
      },
      [](VaultData& data, const LocalHealthAnalysis& report) {
        data.password_health.last_local_scan_at = report.scanned_at;
      });
  if (!analysis) return Err{std::move(analysis).error()};
  return local_scan_answer(*analysis);
}

}  // namespace quillmar
