// The import preview at its limits: a 64 MiB Chrome CSV (100,000 rows, the
// most the reader takes, so each row is long) and a Bitwarden JSON export of
// 100,000 items, each read, decoded, parsed and answered as the command does.
// Peak heap is counted by this program's own operator new; the CSV's peak is
// also given as a multiple of the file size (the aim is under 4).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "heap_peak.h"
#include "import_export/preview.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRows = 100'000;

// A scratch folder for the two files, removed at exit.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char pattern[] = "/tmp/quillmar-import-bench-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& bench_dir() {
  static const ScratchDir dir;
  return dir.path;
}

// Exactly 64 MiB: 100,000 logins whose notes fill each row to its share.
const std::string& chrome_csv_path() {
  static const std::string path = [] {
    const std::size_t target = kImportMaxFileBytes;
    std::string text = "name,url,username,password,note\n";
    const std::size_t share = (target - text.size()) / kRows;
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      std::string row = "Site " + n + ",https://login" + n + ".example.com/signin,user" + n +
                        "@example.com,Pw-" + n + "-x9!Qz,";
      const std::size_t fill = (i + 1 == kRows ? target - text.size() : share) - row.size() - 1;
      row.append(fill, 'n');
      text += row;
      text += '\n';
    }
    const fs::path file = bench_dir() / "chrome.csv";
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }();
  return path;
}

const std::string& bitwarden_json_path() {
  static const std::string path = [] {
    std::string text = "{\"encrypted\":false,\"folders\":[],\"items\":[";
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      if (i) text += ',';
      text += "{\"id\":\"00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n +
              "\",\"organizationId\":null,\"folderId\":null,\"type\":1,\"reprompt\":0,"
              "\"name\":\"Site " +
              n + "\",\"notes\":\"Note " + n +
              "\",\"favorite\":false,\"fields\":[{\"name\":\"PIN\",\"value\":\"" + n +
              "\",\"type\":1}],\"login\":{\"uris\":[{\"match\":null,\"uri\":\"https://login" + n +
              ".example.com/\"}],\"username\":\"user" + n + "@example.com\",\"password\":\"Pw-" +
              n + "-x9!Qz\",\"totp\":null},\"collectionIds\":null}";
    }
    text += "]}";
    const fs::path file = bench_dir() / "bitwarden.json";
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }();
  return path;
}

void run_preview(benchmark::State& state, ImportSourceFormat source, const std::string& path) {
  const double file_bytes = static_cast<double>(fs::file_size(path));
  Guarded<SessionSlot> session;
  (*session.lock())->emplace();
  ImportSessionSlot import_session;
  double peak = 0;
  for (auto _ : state) {
    const PeakScope scope;
    auto answer = prepare_import_preview(session, import_session, source, path);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
    peak = std::max(peak, static_cast<double>(scope.bytes()));
    state.PauseTiming();
    (void)clear_import_preview(import_session);
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = file_bytes / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["peak_x_file"] = peak / file_bytes;
}

void BM_PreviewChromeCsv64MiB(benchmark::State& state) {
  run_preview(state, ImportSourceFormat::chrome_csv, chrome_csv_path());
}

void BM_PreviewBitwardenJson100k(benchmark::State& state) {
  run_preview(state, ImportSourceFormat::bitwarden_json, bitwarden_json_path());
}

BENCHMARK(BM_PreviewChromeCsv64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewBitwardenJson100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();
