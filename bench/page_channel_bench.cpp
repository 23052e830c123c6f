// The shell's side of the sealed page channel: an answer the size of a large
// vault's sealed for the page, and a page call opened, per size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/secret.h"
#include "page_bridge/page_bridge.h"
#include "page_bridge/page_channel.h"
#include "page_channel_support.h"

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

// A large vault's answer: mostly ASCII, a short Chinese title in each record.
std::string vault_like_answer(std::size_t size) {
  std::string answer = "{\"records\":[";
  for (int n = 0; answer.size() < size; ++n) {
    answer += "{\"id\":\"rec-" + std::to_string(n) + "\",\"title\":\"记录 " + std::to_string(n) +
              "\",\"fields\":[{\"name\":\"password\",\"value\":\"********\"},"
              "{\"name\":\"url\",\"value\":\"https://example.test/" +
              std::string(700, 'p') + "\"}]},";
  }
  answer.back() = ']';
  return answer + "}";
}

// The answer's text made whole, then sealed into shared memory.
void BM_AnswerTextThenSeal(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string answer = vault_like_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = answer;
    state.ResumeTiming();
    std::string text = page_answer_text(copy);
    benchmark::DoNotOptimize(agreement->shell->seal_shared("t.1", text));
    wipe(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnswerTextThenSeal)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The same text escaped and sealed in runs straight into shared memory.
void BM_SealPageAnswer(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string answer = vault_like_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = answer;
    state.ResumeTiming();
    benchmark::DoNotOptimize(seal_page_answer(*agreement->shell, "t.1", copy));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealPageAnswer)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// How soon the first pieces of that answer can go to the page while the rest
// are sealed: the time until the first run is told (the counter "all" is
// the time until every piece is sealed, when everything went before).
void BM_SealPageAnswerFirstTold(benchmark::State& state) {
  const auto agreement = testing::agree();
  const std::string answer = vault_like_answer(static_cast<std::size_t>(state.range(0)));
  double all = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = answer;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first{};
    const auto sealed =
        seal_page_answer(*agreement->shell, "t.1", copy,
                         [&](const std::shared_ptr<SharedSealed>&, std::size_t begin, std::size_t) {
                           if (begin == 0) first = std::chrono::steady_clock::now();
                         });
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sealed);
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
    all += std::chrono::duration<double>(end - start).count();
  }
  state.counters["all_ms"] = 1000 * all / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SealPageAnswerFirstTold)
    ->Arg(10 << 20)
    ->UseManualTime()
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
