// The course every health scan shares on the open vault: a snapshot under
// the session lock, the scan registered with the runtime, the work without
// any lock, then under the lock again a staleness check, the store and the
// save. Also the local scan built on it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"
#include "storage/vault_guard.h"
#include "storage/vault_state.h"

namespace quillmar {

using HealthCancelFlag = std::shared_ptr<std::atomic<bool>>;

// How a scan reaches the application's scan runtime.
struct HealthScanRegistration {
  // Cancels the running scan and registers a new one.
  std::function<Result<HealthCancelFlag>()> begin;
  // Forgets `flag` when it is still the registered one.
  std::function<void(const HealthCancelFlag&)> finish;
};

// A copy of what the scans read of the document (records, catalogue lists,
// health state); the rest is a default document's. Its texts are wiped
// when it is dropped.
WipingVaultData scan_snapshot(const VaultData& live);

// What a scan takes under the first lock.
struct ScanStart {
  WipingVaultData snapshot;
  // The vault it was taken from, unchanged since (the change marker), and no
  // lock since; else `stale_text`.
  std::optional<VaultGuard> read_from;
};

// "保险箱未解锁" or "应用界面已锁定", else `precheck` (may be empty), then the
// snapshot and its guard.
Result<ScanStart> start_health_scan(VaultState& state,
                                    const std::function<Status(const UnlockedVault&)>& precheck,
                                    std::string_view stale_text);

// Under the lock again: the two refusals, `stale_text` when another vault
// is open, this one changed since `start` or a lock came, else `store` (on
// the open document) and the save.
Status store_health_scan(VaultState& state, const ScanStart& start, std::string_view stale_text,
                         const std::function<void(VaultData&)>& store);

struct ScanTexts {
  std::string_view failed;  // the work ended by an exception
  std::string_view stale;
};

// The shared course around `work`, which polls the cancel flag it is given.
// `finish` is called whatever the work's outcome.
template <class T>
Result<T> run_health_scan(
    VaultState& state, const HealthScanRegistration& runtime, ScanTexts texts,
    const std::function<Status(const UnlockedVault&)>& precheck,
    const std::function<Result<T>(const VaultData&, const std::atomic<bool>&)>& work,
    const std::function<void(VaultData&, const T&)>& store) {
  auto start = start_health_scan(state, precheck, texts.stale);
  if (!start) return Err{std::move(start).error()};
  auto flag = runtime.begin();
  if (!flag) return Err{std::move(flag).error()};
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(work(start->snapshot, **flag));
  } catch (...) {
    outcome.reset();
  }
  runtime.finish(*flag);
  if (!outcome) return fail(std::string(texts.failed));
  if (!*outcome) return std::move(*outcome);
  const T& value = **outcome;
  if (auto stored = store_health_scan(state, *start, texts.stale,
                                      [&](VaultData& data) { store(data, value); });
      !stored) {
    return Err{std::move(stored).error()};
  }
  return std::move(*outcome);
}

// The local scan: its compact JSON answer, or "保险箱未解锁",
// "应用界面已锁定", "health_scan_state_unavailable", "health_scan_failed",
// "health_scan_cancelled", "health_scan_stale" or the save's text.
Result<std::string> run_local_health_scan(VaultState& state, const HealthScanRegistration& runtime);

#ifdef QUILLMAR_TEST_HOOKS
// Called after a scan's work and before it takes the session lock again.
void set_health_store_hook(std::function<void()> hook);
#endif

}  // namespace quillmar
