// The 100,000-row import as the page runs it, through the real dispatcher:
// a Chrome CSV of import_bench_rows.h's rows previewed, dry-run and imported
// into the 10,000-record vault, open as after an unlock (the key derivation
// left out). Reports each command's time and the process's resident memory:
// before the import, and the peak within each command (VmHWM, reset before
// each), then the same for the next save of one edit, outside the import's
// peak. One run per process, so that each figure is the whole program's.
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/allocator.h"
#include "common/json/writer.h"
#include "import_bench_rows.h"
#include "import_export/plan.h"
#include "platform/secure_store.h"
#include "platform/testing/fake_desktop_shell.h"
#include "shell/application.h"
#include "shell/dispatch.h"
#include "shell/testing/temp_home.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/session.h"
#include "storage/vault_crypt.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* step, std::string_view why) {
  std::fprintf(stderr, "bench_import_dispatch: %s: %.*s\n", step, static_cast<int>(why.size()),
               why.data());
  std::exit(1);
}

// A line of /proc/self/status, in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

// Starts a new resident peak from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The rows as Chrome writes them; the row's extra value in a column of its own.
void write_csv(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "name,url,username,password,note,pin\n";
  for (const NormalizedImportRecord& r : plan_bench_session().records) {
    out << r.title << ',' << r.url << ',' << r.username << ',' << r.password << ',' << r.notes
        << ',' << r.remaining_fields.at("pin") << '\n';
  }
}

struct World {
  fs::path root;
  platform::FakeSecureStore store;
  platform::ScopedSecureStore use_store{store};
  testing::FakeDesktopShell shell;
  std::unique_ptr<Application> app;

  World() {
    std::string pattern = (fs::temp_directory_path() / "quillmar-import-dispatch-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    testing::use_temp_home(root);
    AppOptions options;
    options.paths = testing::temp_app_paths(root);
    app = std::make_unique<Application>(shell, std::move(options));
  }
  ~World() {
    app.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The vault sealed on disk and open as unlock leaves it.
  void open_vault() {
    const fs::path path = root / "vault.enc";
    VaultData data = plan_bench_vault();
    std::string text;
    data.write_json(text);
    constexpr KdfParams kCheapKdf{64, 1, 1};
    auto sealed = create_local_vault_file(text, "pw", data.vault_id, "", kCheapKdf);
    if (!sealed) fail("seal", "");
    if (!write_vault_file_atomically(path, sealed->file)) fail("write", "");
    if (!update_rollback_anchor(path, sealed->file)) fail("anchor", "");
    UnlockedVault session;
    session.vault_path = path.string();
    session.vault_file = sealed->file;
    session.data = std::move(data);
    session.vault_key = sealed->key;
    session.save_steps = app->vault.save_steps;
    **app->vault.session.lock() = std::move(session);
  }

  // One command through the dispatcher, waited for; its answer.
  InvokeAnswer invoke(std::string command, std::string payload) {
    auto answer = std::make_shared<InvokeAnswer>();
    InvokeCall call{command, std::move(payload), false,
                    [answer](InvokeAnswer a) { *answer = std::move(a); }};
    if (!handle_invoke(*app, std::move(call))) fail(command.c_str(), "not taken");
    app->wait_for_workers();
    if (!answer->resolved) fail(command.c_str(), answer->json);
    return std::move(*answer);
  }
};

struct Step {
  double ms = 0;
  double peak_mib = 0;
};

template <class F>
Step measured(F&& run) {
  reset_peak();
  const auto began = std::chrono::steady_clock::now();
  run();
  const auto took = std::chrono::steady_clock::now() - began;
  return {std::chrono::duration<double, std::milli>(took).count(), status_mib("VmHWM")};
}

// The dry run's request as the user sends it after a first look: the default
// skip, and skip chosen for each same login holding another password.
std::string request_payload(World& w) {
  ImportPlanRequest request;
  {
    const ImportSession& import = ***w.app->import_session.lock();
    request.session_id = import.session_id;
    auto plan = plan_import(import, (**w.app->vault.session.lock())->data, request);
    if (!plan) fail("plan", plan.error());
    for (const DuplicateCandidate& d : plan->duplicates) {
      if (d.suggested_action == DuplicateAction::skip && has_sensitive_conflict(d)) {
        request.duplicate_decisions.push_back({d.import_index, DuplicateAction::skip});
      }
    }
  }
  std::string payload = "{\"request\":";
  request.write_json(payload);
  payload += '}';
  return payload;
}

int run() {
  keep_large_blocks_in_heap();
  World w;
  const fs::path csv = w.root / "passwords.csv";
  write_csv(csv);
  w.open_vault();
  // What the bench made to get here goes back, as an unlocked program's would.
  ::malloc_trim(0);
  const double before = status_mib("VmRSS");

  std::string preview_payload = "{\"source\":\"chrome_csv\",\"filePath\":";
  json::write_string(preview_payload, csv.string());
  preview_payload += '}';
  const Step preview =
      measured([&] { (void)w.invoke("prepare_import_preview", std::move(preview_payload)); });
  const double after_preview = status_mib("VmRSS");

  const std::string payload = request_payload(w);
  ::malloc_trim(0);
  const Step dry_run = measured([&] { (void)w.invoke("dry_run_import", payload); });
  const Step execute = measured([&] {
    const InvokeAnswer answer = w.invoke("execute_import", payload);
    if (answer.json.find("\"success_count\"") == std::string::npos) fail("execute", answer.json);
  });
  const std::size_t records = (**w.app->vault.session.lock())->data.records.size();
  // The next save, one field edited, with the application's steps: it stamps
  // against what the import sealed.
  const Step next_save = measured([&] {
    auto slot = w.app->vault.session.lock();
    UnlockedVault& vault = ***slot;
    vault.data.records.back().fields["password"] = "edited after the import";
    if (!save_session(vault)) fail("next save", "");
  });

  double peak = preview.peak_mib;
  for (double p : {dry_run.peak_mib, execute.peak_mib}) peak = p > peak ? p : peak;
  std::printf(
      "records_after %zu\nrss_before_import_MiB %.1f\nrss_after_preview_MiB %.1f\n"
      "preview_ms %.0f\npreview_peak_MiB %.1f\ndry_run_ms %.0f\ndry_run_peak_MiB %.1f\n"
      "execute_ms %.0f\nexecute_peak_MiB %.1f\npeak_MiB %.1f\nrise_MiB %.1f\n"
      "next_save_ms %.0f\nnext_save_peak_MiB %.1f\n",
      records, before, after_preview, preview.ms, preview.peak_mib, dry_run.ms, dry_run.peak_mib,
      execute.ms, execute.peak_mib, peak, peak - before, next_save.ms, next_save.peak_mib);
  return 0;
}

}  // namespace
}  // namespace quillmar::bench

int main() { return quillmar::bench::run(); }
