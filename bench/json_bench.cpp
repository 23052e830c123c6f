// Throughput of the stored-JSON engine on a large synthetic document: the
// settings records and arrays of text maps, read from text and bytes and
// written compactly; and a vault-sized list of records the same way. Later
// types join the document as they arrive.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/codec.h"
#include "document/elements.h"
#include "document/settings.h"

namespace quillmar::bench {

// Holds five parallel lists. make_document appends one element to each per index, so with 10,000
// records each list has 10,000 elements and the settings types and the text maps are equally
// represented by count.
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
// An explicit specialization has to sit in a namespace that encloses the primary template, so the
// bench namespace is closed for it and reopened afterwards.
template <>
struct Describe<bench::SyntheticDocument> {
  using T = bench::SyntheticDocument;
  static constexpr std::string_view name = "struct SyntheticDocument";
  // Each entry pairs a JSON key with a pointer to the member it fills. A member left out of this
  // tuple would not be described to the codec, so a new list in the struct needs its entry here
  // too.
  static constexpr auto fields =
      std::make_tuple(field("server_sync", &T::server_sync),
                      field("remote_unlock", &T::remote_unlock), field("backups", &T::backups),
                      field("notifications", &T::notifications), field("maps", &T::maps));
};
}  // namespace quillmar::json

namespace quillmar::bench {
QUILLMAR_JSON_DEFINE(SyntheticDocument)

namespace {

// The values depend only on the index, so repeated runs measure identical text. Quotes inside the
// map values and non-ASCII device names and paths put string escaping and multi-byte UTF-8 on the
// measured path.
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
      // For i = 7 and k = 3 the key is field_3 and the value is: value "7" 文本 3. Both quotes have
      // to be escaped in JSON. The map sorts its keys as text, so field_10 and field_11 come
      // before field_2.
      m["field_" + std::to_string(k)] = "value \"" + n + "\" 文本 " + std::to_string(k);
    }
    doc.maps.push_back(std::move(m));
  }
  return doc;
}

// The text is built on the first call and kept until the program exits. Callers fetch it before
// their timed loop, so building it is not counted, and the returned reference stays valid for
// string views.
const std::string& document_text() {
  static const std::string text = [] {
    std::string out;
    json_write(out, make_document(10000));
    return out;
  }();
  return text;
}

// Reads the whole text into a fresh Doc on every iteration; the bytes form
// reads from a separate buffer, as a document decrypted into bytes is.
template <class Doc>
void read_each_time(benchmark::State& state, const std::string& text, bool from_bytes) {
  // The copy is made before the loop and must outlive it, because input only views these bytes
  // when from_bytes is set.
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  const std::string_view input =
      from_bytes ? std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
                 : std::string_view(text);
  for (auto _ : state) {
    // Reader and Doc are both new per iteration, so no parse position or filled container carries
    // over. Doc is destroyed inside the loop, so freeing it is part of the measured time.
    json::Reader reader(input);
    Doc doc;
    auto s = json::Codec<Doc>::read(reader, doc);
    benchmark::DoNotOptimize(doc);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Doc>
void write_each_time(benchmark::State& state, const std::string& text) {
  json::Reader reader(text);
  Doc doc;
  if (!json::Codec<Doc>::read(reader, doc)) state.SkipWithError("read failed");
  for (auto _ : state) {
    std::string out;
    // Room for the source text's length is taken at once, so output up to that size causes no
    // regrowth. The one allocation is still timed.
    out.reserve(text.size());
    json::Codec<Doc>::write(out, doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadText(benchmark::State& state) {
  read_each_time<SyntheticDocument>(state, document_text(), false);
}
void BM_ReadBytes(benchmark::State& state) {
  read_each_time<SyntheticDocument>(state, document_text(), true);
}
void BM_WriteCompact(benchmark::State& state) {
  write_each_time<SyntheticDocument>(state, document_text());
}

// Only the text goes in and no document is filled, so comparing this with BM_ReadText shows
// roughly what building the objects costs.
void BM_SkipUnknown(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto s = json::validate(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 10,000 records of 12 fields, every third with provenance for its secrets.
const std::string& records_text() {
  static const std::string text = [] {
    std::vector<Record> records;
    records.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      const std::string n = std::to_string(i);
      Record r;
      // Zeros pad the last group to 12 characters: i = 42 gives ten zeros and 42. The index has at
      // most four digits, so the subtraction cannot wrap.
      r.id = "0f8fad5b-d9cb-469f-a165-" + std::string(12 - n.size(), '0') + n;
      r.category_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
      r.template_id = "e4eaaaf2-d142-11e1-b3e4-080027620cdd";
      r.title = "站点 " + n;
      for (int k = 0; k < 12; ++k) {
        r.fields["field_" + std::to_string(k)] = "value \"" + n + "\" 文本 " + std::to_string(k);
      }
      r.view_count = static_cast<std::uint64_t>(i);
      r.tags = {"work", "tag " + n};
      r.created_at = "2026-12-16T03:50:56Z";
      r.updated_at = "2026-12-16T03:50:56Z";
      // Indexes 0, 3, up to 9999 match: 3,334 records with two metadata entries each, 6,668 in
      // all.
      if (i % 3 == 0) {
        for (const char* key : {"field_2", "field_5"}) {
          r.field_security_metadata[key] =
              FieldSecurityMetadata{"2026-12-16T03:50:56Z", "2026-12-16T03:50:56Z", "", "manual"};
        }
      }
      records.push_back(std::move(r));
    }
    std::string out;
    // The vector is written directly, so the top level of this text is a JSON array, not an
    // object.
    json::Codec<std::vector<Record>>::write(out, records);
    return out;
  }();
  return text;
}

void BM_RecordsReadText(benchmark::State& state) {
  read_each_time<std::vector<Record>>(state, records_text(), false);
}
void BM_RecordsReadBytes(benchmark::State& state) {
  read_each_time<std::vector<Record>>(state, records_text(), true);
}
void BM_RecordsWriteCompact(benchmark::State& state) {
  write_each_time<std::vector<Record>>(state, records_text());
}

BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipUnknown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsWriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
