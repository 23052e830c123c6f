// The whole vault document at a large size: time and peak heap of each read
// and write path. Peak heap is counted by this program's own operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "document/vault_data.h"
#include "large_vault.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Sized allocations carry their size in a header so delete can account for it.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  g_live.fetch_sub(*base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace quillmar::bench {
namespace {

const VaultData& vault() {
  static const VaultData v = make_large_vault();
  return v;
}
const std::string& vault_text() {
  static const std::string t = [] {
    std::string out;
    vault().write_json(out);
    return out;
  }();
  return t;
}

// Peak heap above what was live when the iteration started.
struct PeakScope {
  std::size_t start = g_live.load();
  PeakScope() { g_peak.store(start); }
  double mib() const { return static_cast<double>(g_peak.load() - start) / (1024.0 * 1024.0); }
};

template <class F>
void run(benchmark::State& state, F&& body) {
  double peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    body();
    peak = std::max(peak, scope.mib());
  }
  state.counters["peak_MiB"] = peak;
  state.counters["doc_MiB"] = static_cast<double>(vault_text().size()) / (1024.0 * 1024.0);
}

void BM_VaultReadText(benchmark::State& state) {
  run(state, [] {
    auto d = json::read_whole_text<VaultData>(vault_text());
    benchmark::DoNotOptimize(d);
  });
}

void BM_VaultReadBytes(benchmark::State& state) {
  run(state, [] {
    auto d = json::read_whole_bytes<VaultData>(vault_text());
    benchmark::DoNotOptimize(d);
  });
}

// Every key missing but one: the reader must make the document default.
void BM_VaultReadWithDefaults(benchmark::State& state) {
  run(state, [] {
    auto d = json::read_whole_text<VaultData>(R"({"vault_id":"x"})");
    benchmark::DoNotOptimize(d);
  });
}

void BM_VaultWriteCompact(benchmark::State& state) {
  run(state, [] {
    std::string out;
    vault().write_json(out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_VaultToJsonValue(benchmark::State& state) {
  run(state, [] {
    json::Value tree = vault().to_json_value();
    benchmark::DoNotOptimize(tree);
  });
}

void BM_VaultFromJsonValue(benchmark::State& state) {
  // The tree is built outside the timed part; the reader consumes it.
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json::Value tree = vault().to_json_value();
    state.ResumeTiming();
    PeakScope scope;
    auto d = VaultData::from_json_value(std::move(tree));
    benchmark::DoNotOptimize(d);
    peak = std::max(peak, scope.mib());
  }
  state.counters["peak_MiB"] = peak;
  state.counters["doc_MiB"] = static_cast<double>(vault_text().size()) / (1024.0 * 1024.0);
}

BENCHMARK(BM_VaultReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultReadWithDefaults)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VaultWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultToJsonValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultFromJsonValue)->Unit(benchmark::kMillisecond);

}  // namespace

void warm_up() {
  // One read first, so the heap has grown before the first timed run.
  auto d = json::read_whole_text<VaultData>(vault_text());
  benchmark::DoNotOptimize(d);
}

}  // namespace quillmar::bench

int main(int argc, char** argv) {
  // Build the large document before any timing starts.
  quillmar::bench::warm_up();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
