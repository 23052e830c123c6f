// The shell's side of the sealed page channel: an answer the size of a large
// vault's sealed for the page, and a page call opened, per size.
#include <benchmark/benchmark.h>

#include <string>

#include "page_channel_support.h"
#include "platform/page_channel.h"

namespace quillmar::bench {
namespace {

void BM_SealAnswer(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string answer(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(agreement->shell->seal("t.1", answer));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealAnswer)->Arg(1024)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond);

// The same into shared memory, as the shell hands answers to the page's process.
void BM_SealAnswerShared(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string answer(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(agreement->shell->seal_shared("t.1", answer));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealAnswerShared)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Arg(12 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_OpenCall(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string sealed =
      agreement->page.seal("t.1", std::string(static_cast<std::size_t>(state.range(0)), 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(agreement->shell->open("t.1", sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenCall)->Arg(1024)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
