// The parts of opening the large vault and answering it to the page: without
// the key derivation, the document read from its decrypted bytes beside
// nlohmann::json::parse on the same bytes, decrypting and reading, the
// get_vault_data answer and the whole unlock_vault at negligible Argon2id
// costs; with it, opening at the format's costs with the document staged
// while the key is derived, beside the same steps one after the other. The
// vault is large_vault.h's; a private HOME holds its files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/reader.h"
#include "common/secret.h"
#include "large_vault.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"
#include "unlock/unlock_commands.h"
#include "vault/record_view_commands.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "Bench-Horse-open-42!";
// The file records its own costs; these make the derivation negligible.
constexpr KdfParams kCheapKdf{64, 1, 1};

template <class E>
[[noreturn]] void fail_with(const char* step, const E& error) {
  std::fprintf(stderr, "bench_open: %s failed (code %d)\n", step, static_cast<int>(error.code));
  std::abort();
}

struct Fixture {
  fs::path dir;
  fs::path vault_path;
  std::string plaintext;
  SealedVault sealed;

  Fixture() {
    char pattern[] = "/tmp/quillmar-open-bench-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    const VaultData data = make_large_vault(/*lean=*/true);
    portable_vault_data(data).write_json(plaintext);
    vault_path = dir / "vault.enc";
    auto made =
        create_local_vault_file(plaintext, kPassword, data.vault_id, "Benchmark", kCheapKdf);
    if (!made) fail_with("seal", made.error());
    if (auto s = write_vault_file_atomically(vault_path, made->file); !s)
      fail_with("write", s.error());
    sealed = std::move(*made);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_doc_counter(benchmark::State& state) {
  state.counters["doc_MiB"] = static_cast<double>(fixture().plaintext.size()) / (1024.0 * 1024.0);
}

void BM_OpenReadDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto data = json::read_whole_text<VaultData>(fixture().plaintext);
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  set_doc_counter(state);
}

// The same as the unlock reads it, its sync_metadata on a thread of its own.
void BM_OpenReadDocumentAsUnlocked(benchmark::State& state) {
  for (auto _ : state) {
    auto data = read_vault_data_text(fixture().plaintext);
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  set_doc_counter(state);
}

void BM_OpenNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(fixture().plaintext);
    benchmark::DoNotOptimize(tree);
  }
  set_doc_counter(state);
}

// The open path after the key: decrypt the sealed bytes, read the document.
void BM_OpenDecryptAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto plain = decrypt_vault_file(fixture().sealed.file, fixture().sealed.key);
    if (!plain) state.SkipWithError("decrypt failed");
    auto data = json::read_whole_text<VaultData>(plain->view());
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  set_doc_counter(state);
}

// get_vault_data as the dispatcher answers it: the masked view written
// straight into the answer text (its room taken from the sealed size, as in
// an opened session), then wiped.
void BM_OpenGetVaultDataAnswer(benchmark::State& state) {
  SessionSlot slot;
  slot.emplace();
  slot->data = *json::read_whole_text<VaultData>(fixture().plaintext);
  slot->vault_file = fixture().sealed.file;
  std::size_t size = 0;
  bool failed = false;
  for (auto _ : state) {
    std::string answer;
    failed = failed || !write_vault_data(slot, answer);
    size = answer.size();
    wipe(answer);
  }
  if (failed) state.SkipWithError("write_vault_data failed");
  state.counters["answer_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// The large vault sealed at the format's own Argon2id costs, made once.
const SealedVault& sealed_at_format_costs() {
  static const SealedVault sealed = [] {
    auto made = create_local_vault_file(fixture().plaintext, kPassword, "bench-vault", "Benchmark",
                                        kNewVaultKdfParams);
    if (!made) fail_with("seal at the format's costs", made.error());
    return std::move(*made);
  }();
  return sealed;
}

// Opening at the format's costs as unlock does: the document decoded and
// staged while the key is derived.
void BM_OpenVaultFileAtFormatCosts(benchmark::State& state) {
  const VaultFile& file = sealed_at_format_costs().file;
  for (auto _ : state) {
    auto opened = open_local_vault_file(file, kPassword);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

// The same steps one after the other, the key first: what the overlap saves.
void BM_OpenVaultFileDeriveThenDecrypt(benchmark::State& state) {
  const VaultFile& file = sealed_at_format_costs().file;
  const Salt salt = *base64_decode_exact<32>(file.salt);
  for (auto _ : state) {
    auto kek = derive_password_key(kPassword, salt, file.kdf_params);
    if (!kek) state.SkipWithError("derivation failed");
    auto opened = unwrap_vault_key_and_decrypt(file, *kek);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

// unlock_vault's whole body and its answer text, the derivation aside; the
// lock after each round is not timed.
void BM_OpenUnlockWithoutKdf(benchmark::State& state) {
  VaultState vault_state;
  std::size_t size = 0;
  bool failed = false;
  for (auto _ : state) {
    // As the dispatcher calls it: the answer written straight from the session.
    std::string answer;
    const Status unlocked = unlock_vault_answer(vault_state, SecretString(kPassword),
                                                fixture().vault_path.string(), answer, kCheapKdf);
    state.PauseTiming();
    size = answer.size();
    wipe(answer);
    failed = failed || !unlocked || size < 1024 || !lock_vault(vault_state);
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("unlock or lock failed");
  state.counters["answer_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

BENCHMARK(BM_OpenReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenReadDocumentAsUnlocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDecryptAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGetVaultDataAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUnlockWithoutKdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVaultFileAtFormatCosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenVaultFileDeriveThenDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  quillmar::bench::fixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
