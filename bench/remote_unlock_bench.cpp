// A remote-assisted unlock of the large vault against the loopback stand-in
// of the remote-unlock service, taken apart: the two round trips (challenge
// and release, with the merge of the answer), the challenge signature, the
// key derivation at the vault's real costs, and the whole unlock at
// negligible derivation costs beside the local unlock of the same document.
// It keeps this device's key in the secure store, so bench/run.sh runs it in
// a private keyring session. The service needs loopback HTTP: test hooks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/secret.h"
#include "large_vault.h"
#include "remote_unlock/device_bootstrap.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/remote_unlock_commands.h"
#include "remote_unlock/remote_vault_setup.h"
#include "remote_unlock/totp_setup.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"
#include "unlock/unlock_commands.h"

namespace quillmar::bench {
namespace {

namespace fs = std::filesystem;
using test_support::RemoteUnlockStandIn;

constexpr std::string_view kPassword = "Bench-Horse-remote-42!";
constexpr std::string_view kAccount = "bench-account";
// The round trips go to a vault of their own: the service answers every
// attempt it logged, and the unlock's answer should not grow with them.
constexpr std::string_view kRoundTripVault = "bench-round-trips";
// The file records its own costs; these make the derivation negligible.
constexpr KdfParams kCheapKdf{64, 1, 1};

[[noreturn]] void give_up(const char* step) {
  std::fprintf(stderr, "bench_remote_unlock: %s failed\n", step);
  std::abort();
}

std::vector<unsigned char> share_bytes(const std::string& share) {
  return {share.begin(), share.end()};
}

struct Fixture {
  fs::path dir;
  fs::path remote_path;
  fs::path local_path;
  std::string vault_id;
  RemoteUnlockStandIn service;
  LocalDeviceCredential credential;
  std::vector<unsigned char> share;
  SealedVault expensive;  // a small file at the real derivation costs

  Fixture() {
    char pattern[] = "/tmp/quillmar-remote-unlock-bench-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    if (!service.started()) give_up("stand-in");
    set_remote_unlock_api_base_for_testing(service.base_url());
    // The unlock also asks the hosted sync service for a backup token (and
    // goes on without one): a closed loopback port refuses at once, instead
    // of a name lookup of the placeholder host.
    set_hosted_sync_endpoint_for_testing("http://127.0.0.1:9/api");

    const VaultData data = make_large_vault(/*lean=*/true);
    vault_id = data.vault_id;
    std::string plaintext;
    portable_vault_data(data).write_json(plaintext);
    const auto record = service.add_vault(kAccount, vault_id);
    share = share_bytes(record.key_share);

    auto remote = create_remote_assisted_vault_file(plaintext, kPassword, share, vault_id,
                                                    record.share_version, kCheapKdf);
    if (!remote) give_up("seal remote");
    remote_path = dir / "remote.enc";
    if (!write_vault_file_atomically(remote_path, remote->file)) give_up("write remote");
    auto local = create_local_vault_file(plaintext, kPassword, vault_id, "Benchmark", kCheapKdf);
    if (!local) give_up("seal local");
    local_path = dir / "local.enc";
    if (!write_vault_file_atomically(local_path, local->file)) give_up("write local");
    auto small = create_remote_assisted_vault_file("{}", kPassword, share, vault_id,
                                                   record.share_version, kNewVaultKdfParams);
    if (!small) give_up("seal small");
    expensive = std::move(*small);

    credential = generate_local_device_credential();
    if (!save_local_device_credential(vault_id, credential)) give_up("save credential");
    service.add_vault(kAccount, kRoundTripVault);
    for (std::string_view id : {std::string_view(vault_id), kRoundTripVault}) {
      service.register_device(kAccount, id,
                              {.device_id = credential.device_id,
                               .device_name = credential.device_name,
                               .device_public_key = credential.device_public_key});
    }
  }
  ~Fixture() {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    (void)remove_local_device_credential(vault_id);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string code(std::string_view id) const { return service.current_totp_code(kAccount, id); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Challenge, signature and release over loopback, and the merge of the
// answer's attempts into a document's history.
void BM_RemoteReleaseRoundTrips(benchmark::State& state) {
  Fixture& f = fixture();
  VaultData data;
  for (auto _ : state) {
    auto released = release_remote_unlock_key_share(f.service.base_url(), kAccount, kRoundTripVault,
                                                    f.code(kRoundTripVault), f.credential);
    if (!released) {
      state.SkipWithError("release failed");
      break;
    }
    merge_remote_login_attempts(data, *released, f.credential);
  }
}

void BM_RemoteSignChallenge(benchmark::State& state) {
  const std::string challenge = "c2lnbiB0aGlzIGNoYWxsZW5nZSBvZiBhIGZldyBieXRlcyBwbGVhc2U=";
  for (auto _ : state) {
    auto signature =
        sign_remote_unlock_challenge(fixture().credential.device_private_key.view(), challenge);
    if (!signature) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(signature);
  }
}

// This device's credential: the device file and the key's secure-store item.
void BM_RemoteLoadDeviceCredential(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = load_local_device_credential(fixture().vault_id);
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}

// The key derivation of a remote-assisted file at the costs new vaults get
// (the document is empty: the time is the derivation's).
void BM_RemoteKdf(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto opened = open_remote_assisted_vault_file(f.expensive.file, kPassword, f.share);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

template <class Unlock>
void run_unlock(benchmark::State& state, Unlock unlock) {
  VaultState vault_state;
  std::size_t size = 0;
  bool failed = false;
  for (auto _ : state) {
    std::string answer;
    const Status unlocked = unlock(vault_state, answer);
    state.PauseTiming();
    size = answer.size();
    wipe(answer);
    failed = failed || !unlocked || size < 1024 || !lock_vault(vault_state);
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("unlock or lock failed");
  state.counters["answer_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// The whole command with its answer text: round trips included, the
// derivation negligible.
void BM_RemoteUnlockWithoutKdf(benchmark::State& state) {
  Fixture& f = fixture();
  run_unlock(state, [&f](VaultState& vault_state, std::string& answer) {
    RemoteUnlockInput input{.password = SecretString(kPassword),
                            .vault_path = f.remote_path.string(),
                            .server_url = {},
                            .account_id = std::string(kAccount),
                            .vault_id = f.vault_id,
                            .totp_code = SecretString(f.code(f.vault_id))};
    return unlock_remote_assisted_vault(vault_state, std::move(input), answer);
  });
}

// The local unlock of the same document, for the comparison.
void BM_LocalUnlockWithoutKdf(benchmark::State& state) {
  Fixture& f = fixture();
  run_unlock(state, [&f](VaultState& vault_state, std::string& answer) {
    return unlock_vault_answer(vault_state, SecretString(kPassword), f.local_path.string(), answer,
                               kCheapKdf);
  });
}

// Both commands below hold the session lock from their first step to their
// answer, so their whole time is the time other commands wait for it.

// Converting the open large vault against the stand-in: the registration,
// the device credential, the reseal and the durable write, with hosted sync
// refused at once (a closed port) and a negligible derivation.
void BM_ConversionSessionLockHold(benchmark::State& state) {
  Fixture& f = fixture();
  static const VaultData document = make_large_vault(/*lean=*/true);
  const fs::path path = f.dir / "convert.enc";
  VaultState vault_state;
  bool failed = false;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-convert-" + std::to_string(run++);
    VaultData data = document;
    data.vault_id = id;
    std::string plaintext;
    portable_vault_data(data).write_json(plaintext);
    auto sealed = create_local_vault_file(plaintext, kPassword, id, "", kCheapKdf);
    wipe(plaintext);
    if (!sealed || !write_vault_file_atomically(path, sealed->file)) give_up("seal convert");
    {
      UnlockedVault vault;
      vault.vault_path = path.string();
      vault.vault_file = sealed->file;
      vault.vault_key = sealed->key;
      vault.data = std::move(data);
      auto slot = vault_state.session.lock();
      **slot = std::move(vault);
    }
    RemoteUnlockEnableInput input{.current_password = SecretString(kPassword),
                                  .server_url = {},
                                  .account_id = id,
                                  .totp_secret = SecretString("dHdlbnR5LXNlY3JldC1ieXRlcyE="),
                                  .totp_code = {}};
    // The stand-in checks the code against the secret it is sent.
    input.totp_code = SecretString(test_support::totp_code_at(
        "twenty-secret-bytes!", static_cast<std::int64_t>(std::time(nullptr))));
    std::string answer;
    state.ResumeTiming();
    const Status converted =
        enable_remote_unlock_for_current_vault(vault_state, std::move(input), answer);
    state.PauseTiming();
    failed = failed || !converted;
    wipe(answer);
    (void)remove_local_device_credential(id);
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("conversion failed");
}

// The bootstrap command of the open vault: one round trip, the credential
// saved and the tokens stored.
void BM_BootstrapSessionLockHold(benchmark::State& state) {
  Fixture& f = fixture();
  if (!save_local_device_credential(kRoundTripVault, f.credential)) give_up("save credential");
  VaultState vault_state;
  {
    UnlockedVault vault;
    vault.vault_path = (f.dir / "bootstrap.enc").string();
    vault.data.remote_unlock.enabled = true;
    vault.data.remote_unlock.account_id = std::string(kAccount);
    vault.data.remote_unlock.vault_id = std::string(kRoundTripVault);
    auto slot = vault_state.session.lock();
    **slot = std::move(vault);
  }
  for (auto _ : state) {
    auto done =
        bootstrap_current_device_authorization(vault_state, SecretString(f.code(kRoundTripVault)));
    if (!done) {
      state.SkipWithError("bootstrap failed");
      break;
    }
  }
}

// A new authenticator secret with its URI, QR code and SVG.
void BM_TotpSetupWithQrSvg(benchmark::State& state) {
  for (auto _ : state) {
    auto setup = generate_remote_totp_setup("My vault", "Quillmar");
    if (!setup) state.SkipWithError("setup failed");
    benchmark::DoNotOptimize(setup);
  }
}

BENCHMARK(BM_RemoteReleaseRoundTrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteSignChallenge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteLoadDeviceCredential)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteKdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteUnlockWithoutKdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalUnlockWithoutKdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversionSessionLockHold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BootstrapSessionLockHold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TotpSetupWithQrSvg)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  if (std::getenv("QUILLMAR_REMOTE_UNLOCK_BENCH") == nullptr) {
    std::fprintf(stderr,
                 "bench_remote_unlock writes the secure store: run it through bench/run.sh, "
                 "which starts it in a private keyring session\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
