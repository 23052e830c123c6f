// Latency of one save of a 10,000-record vault: sealing, the durable write,
// the rollback anchor and the work database; the same at 100,000 records,
// with storage's steps and with the application's (field stamps, kept
// document), each with its peak heap; then with a due automatic backup (one
// kept), and with 100 backups in the folder, where retention lists and prunes
// them at every save.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "heap_peak.h"
#include "platform/secure_store.h"
#include "shell/sync_save_steps.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

constexpr KdfParams kCheapKdf{64, 1, 1};

VaultData make_vault(int records) {
  VaultData d = VaultData::make_default();
  d.records.reserve(records);
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    Record r = Record::make_default();
    r.id = "rec-" + n;
    r.title = "Site " + n;
    r.fields = {{"url", "https://login.example" + n + ".test/account"},
                {"username", "user" + n + "@example.test"},
                {"password", "p@ss-" + n + "-xY7#qL2!vR9"},
                {"notes", "recovery questions and the like for entry " + n}};
    r.tags = {"work", "shared"};
    d.records.push_back(std::move(r));
  }
  return d;
}

// A vault on disk in a private temporary home, with an in-memory secure store.
class OpenVault {
 public:
  explicit OpenVault(int records = 10'000) {
    std::string pattern = (fs::temp_directory_path() / "quillmar-save-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    VaultData data = make_vault(records);
    std::string text;
    data.write_json(text);
    auto sealed = *create_local_vault_file(text, "pw", data.vault_id, "", kCheapKdf);
    session.vault_path = (dir_ / "vault.enc").string();
    (void)write_vault_file_atomically(session.vault_path, sealed.file);
    (void)update_rollback_anchor(session.vault_path, sealed.file);
    session.vault_file = sealed.file;
    session.data = std::move(data);
    session.vault_key = sealed.key;
  }
  ~OpenVault() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void enable_backups(std::uint32_t keep_latest) {
    auto& local = session.data.backup_settings.local;
    local.enabled = local.automatic = true;
    local.trigger = "on_change";
    local.keep_latest = keep_latest;
  }

  platform::FakeSecureStore store;
  platform::ScopedSecureStore use_store{store};
  fs::path dir_;
  UnlockedVault session;
};

void run_saves(benchmark::State& state, OpenVault& vault) {
  double peak = 0;
  for (auto _ : state) {
    const PeakScope scope;
    if (!save_session(vault.session)) state.SkipWithError("save failed");
    peak = std::max(peak, scope.mib());
  }
  state.counters["peak_MiB"] = peak;
}

void BM_SaveSession(benchmark::State& state) {
  OpenVault vault;
  run_saves(state, vault);
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond);

// The same save at 10,000 and 100,000 records: how it grows with the vault.
void BM_SaveSessionGrowth(benchmark::State& state) {
  OpenVault vault(static_cast<int>(state.range(0)));
  run_saves(state, vault);
}
BENCHMARK(BM_SaveSessionGrowth)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same with the application's save steps: the field stamps against the
// document kept from the save before, and keeping the new one.
void BM_SaveSessionGrowthSyncSteps(benchmark::State& state) {
  OpenVault vault(static_cast<int>(state.range(0)));
  const SyncSaveSteps steps;
  vault.session.save_steps = &steps;
  // The first save reads the document from the file; the timed ones find it kept.
  if (!save_session(vault.session)) state.SkipWithError("save failed");
  run_saves(state, vault);
}
BENCHMARK(BM_SaveSessionGrowthSyncSteps)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SaveSessionWithDueBackup(benchmark::State& state) {
  OpenVault vault;
  vault.enable_backups(1);
  run_saves(state, vault);
}
BENCHMARK(BM_SaveSessionWithDueBackup)->Unit(benchmark::kMillisecond);

void BM_SaveSessionWith100Backups(benchmark::State& state) {
  OpenVault vault;
  vault.enable_backups(100);
  for (int i = 0; i < 100; ++i) {
    (void)create_versioned_backup_inner(vault.session.vault_path, "", 100);
  }
  run_saves(state, vault);
}
BENCHMARK(BM_SaveSessionWith100Backups)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench
