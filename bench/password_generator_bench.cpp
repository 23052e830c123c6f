// The generators with the dialog's defaults, and the bounded worst case: 512
// rejected attempts of 256 characters, each draw one 4-byte system call.
#include <benchmark/benchmark.h>

#include "password_generator/passphrase_generator.h"
#include "password_generator/password_generator.h"

namespace quillmar::bench {
namespace {

PasswordGeneratorConfig dialog_password() {
  PasswordGeneratorConfig c;
  c.length = 24;
  c.uppercase = c.lowercase = c.digits = c.symbols = true;
  c.exclude_ambiguous = true;
  c.custom_symbols = "!@#$%^&*()-_=+[]{};:,.?";
  c.min_uppercase = c.min_lowercase = c.min_digits = c.min_symbols = 1;
  c.prevent_repeated = c.prevent_sequential = true;
  return c;
}

void BM_PasswordDialogDefaults(benchmark::State& state) {
  const auto config = dialog_password();
  for (auto _ : state) benchmark::DoNotOptimize(generate_password(config));
}
BENCHMARK(BM_PasswordDialogDefaults);

void BM_PassphraseDialogDefaults(benchmark::State& state) {
  PassphraseGeneratorConfig c;
  c.word_count = 5;
  c.separator = "-";
  c.capitalize_words = c.add_number = c.add_symbol = true;
  c.affix_position = "random";
  c.language = "en";
  for (auto _ : state) benchmark::DoNotOptimize(generate_passphrase(c));
}
BENCHMARK(BM_PassphraseDialogDefaults);

// Digits only, no equal neighbours at length 256: practically every attempt fails.
void BM_PasswordAllAttemptsRejected(benchmark::State& state) {
  PasswordGeneratorConfig c;
  c.length = 256;
  c.digits = true;
  c.prevent_repeated = true;
  for (auto _ : state) benchmark::DoNotOptimize(generate_password(c));
}
BENCHMARK(BM_PasswordAllAttemptsRejected)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
