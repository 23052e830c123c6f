// KeePass XML exports read into records. The reader allows 1,000,000 start
// tags, and an entry in its real shape (times, auto-type, six String pairs
// and a History with one older copy) has 64: such a file reaches the limit
// near 15,600 entries. So the 100,000-entry file has lean entries (Title,
// UserName and Password pairs without their own Key tags would not be
// KeePass; two pairs are all that fit), and the real shape is measured at
// 15,000 entries.
#include <benchmark/benchmark.h>

#include <string>

#include "import_export/keepass_xml.h"

namespace quillmar::bench {
namespace {

void append_pair(std::string& out, const char* key, const std::string& value) {
  out += "\t\t\t\t<String>\n\t\t\t\t\t<Key>";
  out += key;
  out += "</Key>\n\t\t\t\t\t<Value>";
  out += value;
  out += "</Value>\n\t\t\t\t</String>\n";
}

void append_entry_body(std::string& out, std::size_t i, const std::string& password) {
  const std::string n = std::to_string(i);
  out +=
      "\t\t\t\t<UUID>0cN3YVxZ9k2Qm2hY5n2LJw==</UUID>\n\t\t\t\t<IconID>0</IconID>\n"
      "\t\t\t\t<ForegroundColor />\n\t\t\t\t<BackgroundColor />\n\t\t\t\t<OverrideURL />\n"
      "\t\t\t\t<Tags />\n\t\t\t\t<Times>\n"
      "\t\t\t\t\t<CreationTime>2024-02-11T08:05:40Z</CreationTime>\n"
      "\t\t\t\t\t<LastModificationTime>2024-04-19T17:21:09Z</LastModificationTime>\n"
      "\t\t\t\t\t<LastAccessTime>2024-04-19T17:21:09Z</LastAccessTime>\n"
      "\t\t\t\t\t<ExpiryTime>2024-02-11T08:05:40Z</ExpiryTime>\n"
      "\t\t\t\t\t<Expires>False</Expires>\n\t\t\t\t\t<UsageCount>5</UsageCount>\n"
      "\t\t\t\t\t<LocationChanged>2024-02-11T08:05:40Z</LocationChanged>\n\t\t\t\t</Times>\n";
  append_pair(out, "Notes", "Account " + n + " &amp; its recovery notes.\nSecond line.");
  append_pair(out, "Password", password);
  append_pair(out, "Title", "Site " + n);
  append_pair(out, "URL", "https://site" + n + ".example.com/login");
  append_pair(out, "UserName", "user" + n + "@example.com");
  append_pair(out, "Security question", "First pet: Rex " + n);
  out +=
      "\t\t\t\t<AutoType>\n\t\t\t\t\t<Enabled>True</Enabled>\n"
      "\t\t\t\t\t<DataTransferObfuscation>0</DataTransferObfuscation>\n\t\t\t\t</AutoType>\n";
}

std::string keepass_export(std::size_t entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile>\n"
      "\t<Meta>\n\t\t<Generator>KeePass</Generator>\n\t</Meta>\n\t<Root>\n\t\t<Group>\n"
      "\t\t\t<Name>Database</Name>\n";
  for (std::size_t i = 0; i < entries; ++i) {
    out += "\t\t\t<Entry>\n";
    append_entry_body(out, i, "Kx9!mP2#" + std::to_string(i) + "&lt;q");
    out += "\t\t\t\t<History>\n\t\t\t<Entry>\n";
    append_entry_body(out, i, "old-" + std::to_string(i));
    out += "\t\t\t</Entry>\n\t\t\t\t</History>\n\t\t\t</Entry>\n";
  }
  out += "\t\t</Group>\n\t\t<DeletedObjects />\n\t</Root>\n</KeePassFile>\n";
  return out;
}

// Entries of two String pairs, Title and Password: 7 start tags each.
std::string lean_export(std::size_t entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Root><Group>\n";
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    out += "<Entry><UUID/><String><Key>Title</Key><Value>Site " + n +
           "</Value></String><String><Key>Password</Key><Value ProtectInMemory=\"True\">Kx9!mP2#" +
           n + "&lt;q</Value></String></Entry>\n";
  }
  out += "</Group></Root></KeePassFile>\n";
  return out;
}

void read_export(benchmark::State& state, const std::string& text) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto parsed = read_keepass_xml(text);
    if (!parsed) {
      state.SkipWithError(("the export does not read: " + parsed.error()).c_str());
      return;
    }
    records = parsed->records.size();
    benchmark::DoNotOptimize(parsed->records.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
}

void BM_KeePassXml100kLeanEntries(benchmark::State& state) {
  read_export(state, lean_export(100'000));
}
BENCHMARK(BM_KeePassXml100kLeanEntries)->Unit(benchmark::kMillisecond);

void BM_KeePassXml15kRealEntries(benchmark::State& state) {
  read_export(state, keepass_export(15'000));
}
BENCHMARK(BM_KeePassXml15kRealEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
