// The import itself at the size: 100,000 imported logins into a
// vault of 10,000 records on disk, through execute_import with the
// application's save steps: plan, application, recovery point, save (field
// stamps, seal, durable write, anchor, work database) and read-back check.
// One row in ten of the first 10,000 duplicates a vault record (skipped);
// the rest are new. The key derivation is not part of it: the vault is
// sealed once in setup with cheap costs and its key kept, as after an unlock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "heap_peak.h"
#include "import_export/execute.h"
#include "platform/secure_store.h"
#include "shell/sync_save_steps.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kVaultRecords = 10'000;
constexpr int kImportRows = 100'000;
constexpr KdfParams kCheapKdf{64, 1, 1};

std::string login_url(int n) { return "https://login" + std::to_string(n) + ".example.com/signin"; }
std::string login_user(int n) { return "user" + std::to_string(n) + "@example.com"; }

VaultData make_vault() {
  VaultData d = VaultData::make_default();
  d.records.reserve(kVaultRecords);
  for (int i = 0; i < kVaultRecords; ++i) {
    const std::string n = std::to_string(i);
    Record r = Record::make_default();
    r.id = "rec-" + n;
    r.category_id = d.categories[0].id;
    r.template_id = d.templates[0].id;
    r.title = "Vault site " + n;
    r.fields = {{"title", r.title},
                {"url", login_url(i)},
                {"username", login_user(i)},
                {"password", "vault-pw-" + n + "-xY7#qL2!"},
                {"notes", "notes of vault entry " + n}};
    r.tags = {"work"};
    d.records.push_back(std::move(r));
  }
  return d;
}

ImportSession make_import() {
  ImportSession s;
  s.session_id = "bench-session";
  s.file_hash = std::string(64, 'e');
  s.source = ImportSourceFormat::chrome_csv;
  s.records.reserve(kImportRows);
  for (int i = 0; i < kImportRows; ++i) {
    // Rows 0, 10, 20, ... below 10,000 name a vault record's site and user.
    const int site = i < kVaultRecords && i % 10 == 0 ? i : kVaultRecords + i;
    NormalizedImportRecord r;
    r.source_label = "Chrome CSV";
    r.source_id = "row:" + std::to_string(i + 1);
    r.source_type = "login";
    r.title = "Site " + std::to_string(i);
    r.url = login_url(site);
    r.username = login_user(site);
    r.password = "Pw-" + std::to_string(i) + "-x9!Qz";
    r.raw_fields = {
        {"name", r.title}, {"url", r.url}, {"username", r.username}, {"password", r.password}};
    s.records.push_back(std::move(r));
  }
  return s;
}

// A vault file in a private home with an in-memory secure store, and the
// document, header and key an unlock would leave.
class ImportBenchVault {
 public:
  ImportBenchVault() {
    std::string pattern = (fs::temp_directory_path() / "quillmar-import-exec-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    data_ = make_vault();
    std::string text;
    data_.write_json(text);
    auto sealed = *create_local_vault_file(text, "pw", data_.vault_id, "", kCheapKdf);
    path_ = dir_ / "vault.enc";
    file_ = sealed.file;
    key_ = sealed.key;
    (void)write_vault_file_atomically(path_, file_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    bytes_ = bytes.str();
    import_ = make_import();
  }
  ~ImportBenchVault() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The file, the open vault and the pending import as before an import.
  void reset() {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes_;
    (void)update_rollback_anchor(path_, file_);
    UnlockedVault open;
    open.vault_path = path_.string();
    open.vault_file = file_;
    open.data = data_;
    open.vault_key = key_;
    open.save_steps = &steps_;
    **session.lock() = std::move(open);
    **import_session.lock() = import_;
  }

  platform::FakeSecureStore store;
  platform::ScopedSecureStore use_store{store};
  Guarded<SessionSlot> session;
  ImportSessionSlot import_session;

 private:
  fs::path dir_;
  fs::path path_;
  VaultData data_;
  VaultFile file_;
  SecretKey key_;
  std::string bytes_;
  ImportSession import_;
  SyncSaveSteps steps_;
};

void BM_ExecuteImport100kInto10k(benchmark::State& state) {
  ImportBenchVault vault;
  ImportPlanRequest request;
  request.session_id = "bench-session";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vault.reset();
    state.ResumeTiming();
    const PeakScope scope;
    auto done = execute_import(vault.session, vault.import_session, request);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    peak = std::max(peak, static_cast<double>(scope.bytes()));
    state.counters["imported"] = static_cast<double>(done->success_count);
    state.counters["skipped"] = static_cast<double>(done->skipped_count);
  }
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
}

BENCHMARK(BM_ExecuteImport100kInto10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
