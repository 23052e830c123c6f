// Whole-document vault operations at 10,000 records: normalising a document
// of the old record layout, the masked view for the page, the search, and the
// search answer at 100,000 records beside 10,000.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/json/reader.h"
#include "document/vault_data.h"
#include "shell/answer.h"
#include "vault/normalize.h"
#include "vault/record_views.h"

namespace quillmar::bench {
namespace {

constexpr int kRecords = 10000;

std::string numbered_id(int i) {
  const std::string n = std::to_string(i);
  return "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') +
         n;
}

// Every record in the old layout: a kind, the four old values, no fields and
// no category or template yet. Plus recycle-bin entries (half of them due),
// login history past the limit and tombstones to merge.
VaultData make_legacy_vault(int records = kRecords) {
  VaultData d;
  d.categories.clear();
  d.templates.clear();
  d.records.reserve(records);
  const RecordCategoryKind kinds[] = {RecordCategoryKind::website_password,
                                      RecordCategoryKind::server_password,
                                      RecordCategoryKind::database_password};
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    Record r;
    r.id = numbered_id(i);
    r.created_at = "2024-01-01T00:00:00Z";
    r.title = "记录 " + n;
    r.category = kinds[i % 3];
    r.username = "user" + n + "@example.com";
    r.url_or_host = "https://site" + n + ".example.com/login";
    r.secret = "secret value " + n;
    r.notes = "notes for record " + n;
    d.records.push_back(std::move(r));
  }
  for (int i = 0; i < 500; ++i) {
    RecycleBinEntry e;
    e.record = d.records[i];
    e.deleted_at = i % 2 ? "2024-01-01T00:00:00Z" : "2099-01-01T00:00:00Z";
    d.recycle_bin.push_back(std::move(e));
  }
  for (int i = 0; i < 2000; ++i) {
    LoginHistoryEntry e;
    e.id = numbered_id(i);
    e.occurred_at = "2099-01-01T00:" + std::to_string(10 + i / 60 % 50) + ":" +
                    std::to_string(10 + i % 50) + "Z";
    d.login_history.push_back(std::move(e));
  }
  for (int i = 0; i < 1000; ++i) {
    d.sync_tombstones.push_back({"record", numbered_id(i % 700), "2025-01-01T00:00:00Z"});
  }
  return d;
}

// The document as normalisation leaves it, with a few more fields per record
// so that some are secret by key and some only by template.
VaultData make_modern_vault(int records = kRecords) {
  VaultData d = make_legacy_vault(records);
  normalize_vault(d);
  for (std::size_t i = 0; i < d.records.size(); ++i) {
    Record& r = d.records[i];
    r.template_id = d.templates[i % d.templates.size()].id;
    r.fields["api_key"] = "AK-" + std::to_string(i);
    r.fields["passphrase"] = "pass phrase " + std::to_string(i);
    r.fields["login_password"] = "login secret";
    r.tags = {"tag" + std::to_string(i % 7), "工作"};
  }
  return d;
}

const VaultData& legacy_vault() {
  static const VaultData v = make_legacy_vault();
  return v;
}

const VaultData& modern_vault() {
  static const VaultData v = make_modern_vault();
  return v;
}

void BM_NormalizeLegacyVault(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    VaultData d = legacy_vault();
    state.ResumeTiming();
    normalize_vault(d);
    benchmark::DoNotOptimize(d);
  }
}

void BM_MaskedVaultData(benchmark::State& state) {
  for (auto _ : state) {
    VaultData view = masked_vault_data(modern_vault());
    benchmark::DoNotOptimize(view);
  }
}

void BM_SearchRecords(benchmark::State& state, const char* needle) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto records = search_records(modern_vault(), needle);
    found = records.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["found"] = static_cast<double>(found);
}

// The document as an unlocked vault holds it: read from its own text, each
// record's strings where the reader put them. A document built by edits
// scatters them, which no opened vault does.
VaultData as_opened(const VaultData& made) {
  std::string text;
  made.write_json(text);
  json::Reader reader(text);
  auto read = VaultData::from_json_text(reader);
  if (!read) std::abort();
  return std::move(read.value());
}

// The search command's answer (the records and their answer text, wiped after)
// at 10,000 and 100,000 records of an opened vault, for a keyword one record in
// a thousand matches: how it grows with the vault.
void BM_SearchAnswerGrowth(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const VaultData data =
      as_opened(records == kRecords ? modern_vault() : make_modern_vault(records));
  std::size_t size = 0;
  for (auto _ : state) {
    auto found = search_records(data, "site999");
    InvokeAnswer answer = answer_of(found);
    size = answer.json.size();
    wipe(answer.json);
    answer_detail::wipe_answer(found, answer_detail::own_writer{});
  }
  state.counters["answer_KiB"] = static_cast<double>(size) / 1024.0;
}

BENCHMARK(BM_NormalizeLegacyVault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskedVaultData)->Unit(benchmark::kMillisecond);
// One character matches every record (in its address); ten characters match one.
BENCHMARK_CAPTURE(BM_SearchRecords, one_char, "e")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchRecords, ten_chars, "site9999.e")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAnswerGrowth)->Arg(kRecords)->Arg(10 * kRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  // Build both documents before any timing starts.
  benchmark::DoNotOptimize(quillmar::bench::legacy_vault());
  benchmark::DoNotOptimize(quillmar::bench::modern_vault());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
