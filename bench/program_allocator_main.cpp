// The main of the benchmarks whose figures depend on the allocator's
// settings: they run with the program's own (prepare_process).
#include <benchmark/benchmark.h>

#include "common/allocator.h"

int main(int argc, char** argv) {
  quillmar::keep_large_blocks_in_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
