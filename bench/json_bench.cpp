// Throughput of the stored-JSON engine on a large synthetic document: the
// settings records and arrays of text maps, read from text and bytes and
// written compactly. Later types join the document as they arrive.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/codec.h"
#include "document/settings.h"

namespace quillmar::bench {

struct SyntheticDocument {
  std::vector<ServerSyncSettings> server_sync;
  std::vector<RemoteUnlockSettings> remote_unlock;
  std::vector<BackupAutomationSettings> backups;
  std::vector<NotificationSettings> notifications;
  std::vector<std::map<std::string, std::string>> maps;
};
QUILLMAR_JSON_DECLARE(SyntheticDocument);

}  // namespace quillmar::bench

namespace quillmar::json {
template <>
struct Describe<bench::SyntheticDocument> {
  using T = bench::SyntheticDocument;
  static constexpr std::string_view name = "struct SyntheticDocument";
  static constexpr auto fields = std::make_tuple(
      field("server_sync", &T::server_sync), field("remote_unlock", &T::remote_unlock),
      field("backups", &T::backups), field("notifications", &T::notifications),
      field("maps", &T::maps));
};
}  // namespace quillmar::json

namespace quillmar::bench {
QUILLMAR_JSON_DEFINE(SyntheticDocument)

namespace {

SyntheticDocument make_document(int records) {
  SyntheticDocument doc;
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    ServerSyncSettings s;
    s.enabled = true;
    s.server_url = "https://sync.example.test/v1/" + n;
    s.account_id = "acct-" + n;
    s.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.remote_hash = std::string(64, 'a');
    s.last_sync_at = "2026-12-16T03:50:56Z";
    s.status = "synced";
    doc.server_sync.push_back(s);
    RemoteUnlockSettings r;
    r.device_name = "设备 " + n;
    r.server_share_version = static_cast<std::uint32_t>(i);
    doc.remote_unlock.push_back(r);
    BackupAutomationSettings b;
    b.local.backup_dir = "/home/user/备份/" + n;
    doc.backups.push_back(b);
    doc.notifications.push_back(NotificationSettings{true, "123:token" + n, "-100" + n, true});
    std::map<std::string, std::string> m;
    for (int k = 0; k < 12; ++k) {
      m["field_" + std::to_string(k)] = "value \"" + n + "\" 文本 " + std::to_string(k);
    }
    doc.maps.push_back(std::move(m));
  }
  return doc;
}

const std::string& document_text() {
  static const std::string text = [] {
    std::string out;
    json_write(out, make_document(10000));
    return out;
  }();
  return text;
}

void BM_ReadText(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    json::Reader reader(text);
    SyntheticDocument doc;
    auto s = json_read(reader, doc);
    benchmark::DoNotOptimize(doc);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadBytes(benchmark::State& state) {
  const std::string& text = document_text();
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  for (auto _ : state) {
    json::Reader reader(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    SyntheticDocument doc;
    auto s = json_read(reader, doc);
    benchmark::DoNotOptimize(doc);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
  const std::string& text = document_text();
  json::Reader reader(text);
  SyntheticDocument doc;
  if (!json_read(reader, doc)) state.SkipWithError("read failed");
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    json_write(out, doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SkipUnknown(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto s = json::validate(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipUnknown)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
