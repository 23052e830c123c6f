// The whole vault document at a large size: time and peak heap of each read
// and write path. Peak heap is counted by this program's own operator new.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "document/vault_data.h"
#include "heap_peak.h"
#include "held_memory.h"
#include "large_vault.h"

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

// What an opened document holds per record, part by part: the full vault
// (arg 0) and the lean one the window opens (arg 1), read from their text.
void BM_VaultHeldPerRecord(benchmark::State& state) {
  std::string text;
  make_large_vault(state.range(0) == 1).write_json(text);
  for (auto _ : state) {
    auto d = json::read_whole_text<VaultData>(text);
    if (!d) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    count_held_per_record(*d, state);
  }
  state.counters["doc_B"] = static_cast<double>(text.size()) / 10000.0;
}

BENCHMARK(BM_VaultReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultReadWithDefaults)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VaultWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultToJsonValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultFromJsonValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultHeldPerRecord)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
