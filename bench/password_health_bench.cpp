// The local health scan at 10,000 records (20,000 secrets over 2,000 sites,
// a tenth of them reused) plus one pasted 1 MiB secret: the analysis that
// runs without any lock, and apart from it the snapshot copy, the only part
// made under the session lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "document/catalog.h"
#include "document/vault_data.h"
#include "password_health/analysis.h"
#include "password_health/scan_flow.h"

namespace quillmar::bench {
namespace {

constexpr int kRecords = 10000;
constexpr int kSites = 2000;

// A 16-character secret that differs per seed; every tenth seed repeats.
std::string secret_for(int seed) {
  const int base = seed % 10 == 0 ? seed % 200 : seed;
  static constexpr char kChars[] =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-=?@";
  std::string out;
  unsigned state = static_cast<unsigned>(base) * 2654435761u + 12345u;
  for (int i = 0; i < 16; ++i) {
    state = state * 1103515245u + 12345u;
    out += kChars[(state >> 16) % (sizeof(kChars) - 1)];
  }
  return out;
}

VaultData make_vault(int records = kRecords) {
  VaultData d = VaultData::make_default();
  Template login;
  login.id = "bench-login";
  login.name = "登录";
  login.type = "custom_template";
  login.fields = {TemplateField::make("url", "网址", "url", false, false, {}),
                  TemplateField::make("username", "用户名", "text", false, false, {}),
                  TemplateField::make("password", "密码", "password", true, false, {}),
                  TemplateField::make("api_secret", "API Secret", "password", true, false, {})};
  d.templates.push_back(login);
  const std::string category = d.categories.front().id;
  d.records.reserve(records + 1);
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    Record r;
    r.id = "record-" + n;
    r.category_id = category;
    r.template_id = login.id;
    r.title = "记录 " + n;
    r.fields = {{"url", "https://login.site" + std::to_string(i % kSites) + ".example.com/"},
                {"username", "user" + std::to_string(i % 3000) + "@example.com"},
                {"password", secret_for(2 * i)},
                {"api_secret", secret_for(2 * i + 1)}};
    r.field_security_metadata["password"].secret_updated_at = "2023-01-01T00:00:00Z";
    d.records.push_back(std::move(r));
  }
  Record pasted;
  pasted.id = "record-pasted";
  pasted.category_id = category;
  pasted.template_id = login.id;
  pasted.title = "粘贴的密钥";
  pasted.fields = {{"url", "https://keys.example.com/"},
                   {"username", "ops@example.com"},
                   {"api_secret", std::string(1 << 20, 'k') + "end"}};
  d.records.push_back(std::move(pasted));
  return d;
}

const VaultData& vault() {
  static const VaultData data = make_vault();
  return data;
}

void BM_LocalAnalysis(benchmark::State& state) {
  const WipingVaultData snapshot = scan_snapshot(vault());
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto analysis = analyze_local_cancellable(snapshot, cancel);
    if (!analysis) state.SkipWithError("analysis failed");
    benchmark::DoNotOptimize(analysis);
  }
  state.counters["records"] = static_cast<double>(snapshot.records.size());
}
BENCHMARK(BM_LocalAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();

// The copy made while the session lock is held.
void BM_SnapshotCopy(benchmark::State& state) {
  for (auto _ : state) {
    WipingVaultData snapshot = scan_snapshot(vault());
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Analysis and the answer's text, as the scan command produces them, at
// 10,000 and 100,000 records: how it grows with the vault.
void BM_LocalScanAnswer(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const WipingVaultData snapshot =
      scan_snapshot(records == kRecords ? vault() : make_vault(records));
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto analysis = analyze_local_cancellable(snapshot, cancel);
    std::string answer = local_scan_answer(*analysis);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_LocalScanAnswer)
    ->Arg(kRecords)
    ->Arg(10 * kRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
