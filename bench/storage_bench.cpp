// The vault file's costs: sealing and opening a document of about 10,000
// records with the key already known (every save) and with the password
// (unlock, creation), and the latency of one durable write with the number
// of flushes it issues.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "storage/durable_write.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

// About the size of a vault of 10,000 website records.
std::string make_document(int records) {
  // The JSON is written as text, not through the vault types, so its shape holds only as long as
  // the literals here agree. With no records it still closes as a valid empty array.
  std::string out = R"({"vault_id":"0f8fad5b-d9cb-469f-a165-70867728950e","records":[)";
  for (int i = 0; i < records; ++i) {
    if (i) out += ',';
    // Doubled braces are fmt's escape for literal ones. Record 42 gets the id
    // "rec-00000042-5b1e-4c3a-9d2f-000000000042" and, as 42 % 17 is 8, a view_count of 8.
    out += fmt::format(
        R"({{"id":"rec-{0:08d}-5b1e-4c3a-9d2f-{0:012d}","category_id":"website","title":"Site {0}",)"
        R"("fields":{{"url":"https://login.example{0}.test/account","username":"user{0}@example.test",)"
        R"("password":"p@ss-{0}-xY7#qL2!vR9","notes":"recovery questions and the like for entry {0}"}},)"
        R"("favorite":false,"view_count":{1},"tags":["work","shared"],)"
        R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-06-01T12:00:00Z"}})",
        i, i % 17);
  }
  out += "]}";
  return out;
}

// Built once, on the first call, and then shared by reference. Benchmarks that seal a file before
// their loop therefore keep the build out of the timing.
const std::string& document() {
  static const std::string text = make_document(10'000);
  return text;
}

// For benchmarks that derive a key only in their setup. The two password benchmarks leave it out,
// because there the derivation is part of what is timed.
constexpr KdfParams kCheapKdf{64, 1, 1};

// Each round reseals from the first sealed file instead of the previous result, so all rounds do
// the same work.
void BM_ResealKnownKey(benchmark::State& state) {
  const SealedVault sealed = *create_local_vault_file(document(), "pw", "v-1", "", kCheapKdf);
  for (auto _ : state) {
    auto next = reseal_vault_file(document(), sealed.file, sealed.key);
    benchmark::DoNotOptimize(next);
  }
  // Throughput counts plaintext bytes, not the size of the sealed file, so sealing and decrypting
  // can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ResealKnownKey)->Unit(benchmark::kMillisecond);

void BM_DecryptKnownKey(benchmark::State& state) {
  const SealedVault sealed = *create_local_vault_file(document(), "pw", "v-1", "", kCheapKdf);
  for (auto _ : state) {
    auto text = decrypt_vault_file(sealed.file, sealed.key);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_DecryptKnownKey)->Unit(benchmark::kMillisecond);

void BM_CreateWithPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = create_local_vault_file(document(), "pw", "v-1", "");
    benchmark::DoNotOptimize(sealed);
  }
}
// A fixed count stops the library from repeating a slow derivation until its minimum time is
// reached.
BENCHMARK(BM_CreateWithPassword)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenWithPassword(benchmark::State& state) {
  const SealedVault sealed = *create_local_vault_file(document(), "pw", "v-1", "");
  for (auto _ : state) {
    auto opened = open_vault_file(sealed.file, "pw");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenWithPassword)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts each flush, failed ones included, and passes it on so that its real cost stays in the
// latency.
class CountingOps : public FileOps {
 public:
  int full_fsync(int fd) override {
    ++fsyncs;
    return FileOps::full_fsync(fd);
  }
  std::int64_t fsyncs = 0;
};

void BM_DurableVaultWrite(benchmark::State& state) {
  const SealedVault sealed = *create_local_vault_file(document(), "pw", "v-1", "", kCheapKdf);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "quillmar-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern holds the real folder's path, which
  // the target and the clean-up both use.
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path target = fs::path(pattern) / "vault.enc";
  (void)write_vault_file_atomically(target, sealed.file);  // so each write replaces a file
  // Created after the first write, so that write's flushes are not counted.
  CountingOps ops;
  for (auto _ : state) {
    if (!write_vault_file_atomically(target, sealed.file, ops)) {
      state.SkipWithError("write failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  // The total is divided by the rounds: 40 flushes in 20 rounds show as 2.
  state.counters["fsyncs_per_write"] =
      benchmark::Counter(static_cast<double>(ops.fsyncs), benchmark::Counter::kAvgIterations);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(target));
  fs::remove_all(pattern);
}
// Wall-clock time, since waiting for the disk uses hardly any CPU time.
BENCHMARK(BM_DurableVaultWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
