// The import's dry run at its limits: 100,000 imported rows planned against
// a 10,000-record vault (the aim is under 5 s), through the command's body,
// which also writes the answer. The vault's logins share a handful of user
// names and titles, as real vaults do, so the index's buckets for them are
// large; a tenth of the rows duplicate a vault record in one of the ways the
// rules know, half of the others share a user name with the vault (a
// "username_other_site" duplicate) and the rest are new. The same rows are
// then imported into the same vault on disk (execute_import, below).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heap_peak.h"
#include "held_memory.h"
#include "import_bench_rows.h"
#include "import_export/execute.h"
#include "import_export/plan.h"
#include "platform/secure_store.h"
#include "shell/sync_save_steps.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

// The request the user sends after the first dry run: the default skip, and
// skip chosen for each same login that holds another password (those wait for
// a choice), so that every duplicate is decided as the default once did.
ImportPlanRequest plan_bench_request(const ImportSession& session, const VaultData& vault) {
  ImportPlanRequest request;
  request.session_id = "bench-session";
  auto plan = plan_import(session, vault, request);
  if (!plan) return request;
  for (const DuplicateCandidate& d : plan->duplicates) {
    if (d.suggested_action == DuplicateAction::skip && has_sensitive_conflict(d)) {
      request.duplicate_decisions.push_back({d.import_index, DuplicateAction::skip});
    }
  }
  return request;
}

void BM_DryRunImport100kInto10k(benchmark::State& state) {
  Guarded<SessionSlot> session;
  (*session.lock())->emplace();
  (**session.lock())->data = plan_bench_vault();
  ImportSessionSlot import_session;
  **import_session.lock() = plan_bench_session();
  const ImportPlanRequest request =
      plan_bench_request(***import_session.lock(), (**session.lock())->data);
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto answer = dry_run_import(session, import_session, request);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    answer_bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  auto plan = plan_import(***import_session.lock(), (**session.lock())->data, request);
  if (plan) {
    state.counters["duplicates"] = static_cast<double>(plan->duplicate_count);
    state.counters["created"] = static_cast<double>(plan->create_count);
    state.counters["chosen"] = static_cast<double>(request.duplicate_decisions.size());
    if (!plan->ready) state.SkipWithError("the plan is not ready");
  }
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
}

// The index alone: built over the vault, then one match per row.
void BM_DuplicateIndexBuild10k(benchmark::State& state) {
  const VaultData vault = plan_bench_vault();
  for (auto _ : state) {
    DuplicateIndex index(vault.records);
    benchmark::DoNotOptimize(&index);
  }
}

// What the apply step asks of the index: per row one match against the
// growing copy, then the new record appended and indexed. The records are
// made beforehand and moved into room reserved for them, so the peak heap is
// the index's own.
void BM_DuplicateIndexGrowsBy100k(benchmark::State& state) {
  const VaultData vault = plan_bench_vault();
  const ImportSession session = plan_bench_session();
  double peak = 0;
  std::size_t matched = 0;
  std::vector<Record> copy;
  std::vector<Record> made;
  for (auto _ : state) {
    // The working copy and the new records are made, and dropped, untimed.
    state.PauseTiming();
    copy.clear();
    copy.reserve(kVaultRecords + kRows);
    copy = vault.records;
    made.clear();
    made.reserve(kRows);
    for (const auto& row : session.records) {
      Record r;
      r.id = "made-" + row.source_id;
      r.title = row.title;
      r.fields = {{"username", row.username},
                  {"url", row.url},
                  {"password", row.password},
                  {"notes", row.notes},
                  {"import_source", row.source_label},
                  {"import_source_id", row.source_id},
                  {"import_file_hash", session.file_hash}};
      made.push_back(std::move(r));
    }
    state.ResumeTiming();
    const PeakScope scope;
    DuplicateIndex index(copy);
    matched = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      if (index.match(i, session.records[i], session.file_hash)) ++matched;
      copy.push_back(std::move(made[i]));
      index.add_appended();
    }
    peak = std::max(peak, scope.mib());
  }
  state.counters["index_peak_MiB"] = peak;
  state.counters["matched"] = static_cast<double>(matched);
}

// The import itself: execute_import of the same rows into the same vault,
// sealed on disk, through the application's save steps: plan, application,
// recovery point, save (sync field stamps, seal, durable write, anchor, work
// database) and the read-back check. The key derivation is not part of it:
// the vault is sealed once with cheap costs and its key kept, as after an
// unlock. The second form saves with storage's own steps (no field stamps).
class ExecuteBenchVault {
 public:
  ExecuteBenchVault() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmar-import-exec-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    data_ = plan_bench_vault();
    std::string text;
    data_.write_json(text);
    constexpr KdfParams kCheapKdf{64, 1, 1};
    auto sealed = *create_local_vault_file(text, "pw", data_.vault_id, "", kCheapKdf);
    path_ = dir_ / "vault.enc";
    file_ = sealed.file;
    key_ = sealed.key;
    (void)write_vault_file_atomically(path_, file_);
    (void)read_file_at_most(path_, kMaxVaultFileSize, bytes_);
    import_ = plan_bench_session();
  }
  ~ExecuteBenchVault() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  ImportPlanRequest request() const { return plan_bench_request(import_, data_); }

  // The file, the open vault and the pending import as before an import.
  void reset(bool app_steps) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes_;
    (void)update_rollback_anchor(path_, file_);
    UnlockedVault open;
    open.vault_path = path_.string();
    open.vault_file = file_;
    open.data = data_;
    open.vault_key = key_;
    open.save_steps = app_steps ? &steps_ : nullptr;
    **session.lock() = std::move(open);
    **import_session.lock() = import_;
  }

  platform::FakeSecureStore store;
  platform::ScopedSecureStore use_store{store};
  Guarded<SessionSlot> session;
  ImportSessionSlot import_session;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  VaultData data_;
  VaultFile file_;
  SecretKey key_;
  std::string bytes_;
  ImportSession import_;
  SyncSaveSteps steps_;
};

// The system's disk steps, and between them the time and the peak heap of
// each stretch of the command: the application and the recovery point (up
// to the previous bytes), reading those, the save, the read-back, and the
// check with the install. Each peak counts from the command's start.
class SteppedDiskSteps final : public ImportDiskSteps {
 public:
  static constexpr const char* kStretches[] = {"apply", "previous", "save", "read_back", "check"};
  static constexpr std::size_t kCount = std::size(kStretches);

  void start() {
    at_ = 0;
    command_live_ = live_heap_bytes();
    begin();
  }
  // Closes the last stretch; answers the command's peak.
  double finish() {
    end();
    return *std::max_element(peak_.begin(), peak_.end());
  }

  int read_previous(const std::filesystem::path& path, std::string& out) override {
    end();
    const int e = ImportDiskSteps::read_previous(path, out);
    end();
    return e;
  }
  Status save(UnlockedVault& candidate) override {
    auto s = ImportDiskSteps::save(candidate);
    end();
    return s;
  }
  VaultResult<VaultFile> read_back(const std::filesystem::path& path, std::string room) override {
    auto file = ImportDiskSteps::read_back(path, std::move(room));
    end();
    return file;
  }

  void report(benchmark::State& state, double runs) const {
    for (std::size_t i = 0; i < kCount; ++i) {
      const std::string name = kStretches[i];
      state.counters[name + "_ms"] = ms_[i] / runs;
      state.counters[name + "_MiB"] = peak_[i];
    }
  }

 private:
  void begin() {
    began_ = std::chrono::steady_clock::now();
    began_live_ = live_heap_bytes();
    scope_.emplace();
  }
  void end() {
    if (at_ >= kCount) return;
    const auto took = std::chrono::steady_clock::now() - began_;
    ms_[at_] += std::chrono::duration<double, std::milli>(took).count();
    const double peak =
        static_cast<double>(began_live_ + scope_->bytes() - std::min(command_live_, began_live_)) /
        (1024.0 * 1024.0);
    peak_[at_] = std::max(peak_[at_], peak);
    ++at_;
    begin();
  }

  std::size_t at_ = 0;
  std::size_t command_live_ = 0;
  std::size_t began_live_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::optional<PeakScope> scope_;
  std::array<double, kCount> ms_{};
  std::array<double, kCount> peak_{};
};

void run_execute_import(benchmark::State& state, bool app_steps) {
  ExecuteBenchVault vault;
  const ImportPlanRequest request = vault.request();
  SteppedDiskSteps steps;
  double peak = 0;
  double runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vault.reset(app_steps);
    state.ResumeTiming();
    steps.start();
    auto done = execute_import(vault.session, vault.import_session, request, steps);
    peak = std::max(peak, steps.finish());
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    ++runs;
    state.counters["imported"] = static_cast<double>(done->success_count);
    state.counters["skipped"] = static_cast<double>(done->skipped_count);
  }
  state.counters["peak_MiB"] = peak;
  steps.report(state, runs);
  // What the imported vault holds per record once the import is done.
  count_held_per_record((**vault.session.lock())->data, state);
}

void BM_ExecuteImport100kInto10k(benchmark::State& state) { run_execute_import(state, true); }

void BM_ExecuteImport100kInto10kStorageSave(benchmark::State& state) {
  run_execute_import(state, false);
}

BENCHMARK(BM_DryRunImport100kInto10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuplicateIndexBuild10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateIndexGrowsBy100k)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExecuteImport100kInto10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExecuteImport100kInto10kStorageSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillmar::bench
