// A whole bridge round trip as the browser makes it: the real host program
// started per message, its token read and signature, the real bridge server
// of this process (the checks, the request handling and the reply) over the
// bridge socket, the reply relayed to standard output. For "status" and for
// "match_summaries" with a 10,000-record vault open. Each benchmark's label
// is the status the server answered, so a figure is never read without it.
//
// It writes the bridge token into the secure store, so it runs only inside a
// private keyring session: bench/run.sh wraps it in
// tests/keyring/run_in_keyring_session.sh and sets QUILLMAR_BRIDGE_BENCH;
// started any other way it refuses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/bridge_socket.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/manifest.h"
#include "browser_integration/server/bridge_server.h"
#include "browser_integration/state/bridge_state.h"
#include "host_run.h"
#include "large_vault.h"
#include "platform/secure_store.h"
#include "storage/vault_state.h"

namespace quillmar::bench {
namespace {
namespace fs = std::filesystem;

std::string round_trip_framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(body);
  return out;
}

std::int64_t round_trip_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every iteration is a new tab, so the rate window never refuses one.
void run_round_trips(benchmark::State& state, std::string_view kind, std::string_view url,
                     std::string_view payload) {
  const std::string id(default_browser_extension_id());
  const std::string origin = "chrome-extension://" + id + "/";
  std::int64_t tab = 0;
  std::string out;
  std::string status;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BrowserRequest request;
    request.protocol_version = 1;
    request.message_type = std::string(kind);
    request.request_id = "bench-" + std::to_string(tab);
    request.extension_id = id;
    request.tab_id = ++tab;
    request.normalized_url = std::string(url);
    request.issued_at = round_trip_now();
    request.expires_at = request.issued_at + 20;
    request.nonce = make_bridge_nonce();
    request.payload = std::string(payload);
    const std::string input = round_trip_framed(request.write_json().value());
    state.ResumeTiming();
    if (bench::run_host_program(QUILLMAR_HOST_BINARY, {origin}, input, out) != 0 ||
        out.size() < 4) {
      state.SkipWithError("the host run failed");
      break;
    }
    reply_bytes = out.size() - 4;
    status = nlohmann::json::parse(out.substr(4), nullptr, false).value("status", "(no status)");
  }
  state.SetLabel(status);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

void BM_RoundTripStatus(benchmark::State& state) {
  run_round_trips(state, "status", "https://www.site7.com/login", "null");
}
BENCHMARK(BM_RoundTripStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RoundTripMatchSummariesVault10k(benchmark::State& state) {
  run_round_trips(state, "match_summaries", "https://www.site7.com/login",
                  R"({"actionOrigin":"https://www.site7.com"})");
}
BENCHMARK(BM_RoundTripMatchSummariesVault10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// The records of the site-match benchmark: 1,000 sites of ten records, four
// of which match the page of their site.
VaultData round_trip_vault() {
  VaultData d = make_large_vault(/*lean=*/true);
  for (std::size_t i = 0; i < d.records.size(); ++i) {
    Record& r = d.records[i];
    const std::string site = "site" + std::to_string(i / 10 % 1000) + ".com";
    r.fields["username"] = "user" + std::to_string(i);
    r.fields["password"] = "pw-" + std::to_string(i);
    r.fields["url"] = i % 10 < 4 ? "https://www." + site + "/login" : "https://other-" + site + "/";
  }
  return d;
}

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  using namespace quillmar;
  if (std::getenv("QUILLMAR_BRIDGE_BENCH") == nullptr) {
    std::fprintf(stderr,
                 "bench_bridge_round_trip writes the secure store: run it through bench/run.sh, "
                 "which starts it in a private keyring session\n");
    return 1;
  }
  char pattern[] = "/tmp/qbridge-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  ::mkdir((root / "home").c_str(), 0700);
  ::mkdir((root / "run").c_str(), 0700);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  int status = 1;
  if (create_bridge_token()) {
    static VaultState vault;
    static BrowserBridgeState bridge;
    {
      auto session = vault.session.lock();
      UnlockedVault open;
      open.vault_path = (root / "vault.enc").string();
      open.data = bench::round_trip_vault();
      (*session)->emplace(std::move(open));
    }
    static BridgeServices services;
    services.vault = &vault;
    services.bridge = &bridge;
    services.paths.data_dir = root / "data";
    services.paths.home = root / "home";
    services.host_version = "bench";
    // The real server with the real request handling, for the rest of the
    // process.
    std::thread([] { serve_browser_bridge(services); }).detach();
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
      platform::UniqueFd probe;
      listening = platform::connect_unix_socket(bridge_socket_path(), probe) == 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (listening) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      status = 0;
    } else {
      std::fprintf(stderr, "the bridge server did not come up at %s\n",
                   bridge_socket_path().c_str());
    }
  } else {
    std::fprintf(stderr, "could not store the bridge token\n");
  }
  (void)secure_store_delete(kBridgeTokenItem);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(nullptr);
  // The server thread never ends: leave without running static destructors
  // under it.
  std::_Exit(status);
}
