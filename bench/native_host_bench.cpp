// One browser-host run as the browser makes it: start the program, read the
// bridge token from the secure store, sign, exchange one frame pair with a
// stand-in application on the bridge socket, relay the reply. Beside it the
// parts: the bare process start (a run that stops at the origin check), the
// token read alone and the signature alone, in process.
//
// It writes the bridge token into the secure store, so it runs only inside a
// private keyring session: bench/run.sh wraps it in
// tests/keyring/run_in_keyring_session.sh and sets QUILLMAR_NATIVE_HOST_BENCH;
// started any other way it refuses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/bridge_socket.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "host_run.h"
#include "platform/local_socket.h"
#include "platform/secure_store.h"

namespace quillmar::bench {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view kRequest =
    R"({"protocol_version":1,"message_type":"match_summaries","request_id":"bench-1",)"
    R"("extension_id":"abcdefghijklmnopabcdefghijklmnop","browser":"chrome","tab_id":12,)"
    R"("frame_id":0,"normalized_url":"https://accounts.example.com/login",)"
    R"("issued_at":1700000000,"expires_at":1700000060,"nonce":"n-bench",)"
    R"("payload":{"url":"https://accounts.example.com/login"}})";
constexpr std::string_view kReply =
    R"({"protocol_version":1,"request_id":"bench-1","ok":true,"status":"ok",)"
    R"("payload":{"matches":[{"id":"r1","title":"Example","username":"someone"}]}})";

std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(body);
  return out;
}

// The application's side: answers every connection with one reply frame.
class StandInResponder {
 public:
  bool start(const fs::path& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!platform::fits_socket_address(path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      return false;
    }
    thread_ = std::thread([this] {
      const std::string reply = framed(kReply);
      while (!stop_) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        if (read_bridge_frame(connection.get())) {
          (void)write_bridge_frame(connection.get(), kReply);
        }
      }
    });
    return true;
  }
  ~StandInResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void BM_HostRun(benchmark::State& state) {
  const std::string input = framed(kRequest);
  const std::string expected = framed(kReply);
  std::string out;
  for (auto _ : state) {
    if (bench::run_host_program(QUILLMAR_HOST_BINARY, {std::string(kOrigin)}, input, out) != 0 ||
        out != expected) {
      state.SkipWithError("the host run failed");
      break;
    }
  }
}
BENCHMARK(BM_HostRun)->UseRealTime()->Unit(benchmark::kMillisecond);

// The process start and exit alone: the run ends at the origin check.
void BM_HostStartOnly(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    if (bench::run_host_program(QUILLMAR_HOST_BINARY, {}, "", out) != 1) {
      state.SkipWithError("the host did not refuse a missing origin");
      break;
    }
  }
}
BENCHMARK(BM_HostStartOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// One secure-store read of the token, as each run makes it.
void BM_TokenRead(benchmark::State& state) {
  for (auto _ : state) {
    auto token = load_bridge_token();
    if (!token) {
      state.SkipWithError(token.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(token->bytes().data());
  }
}
BENCHMARK(BM_TokenRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Decoding the request, a fresh nonce, the signature and the envelope.
void BM_SignEnvelope(benchmark::State& state) {
  std::array<unsigned char, 32> token{};
  token.fill(0x5a);
  for (auto _ : state) {
    auto request = BrowserRequest::from_json_bytes(kRequest);
    BridgeEnvelope envelope;
    envelope.origin = std::string(kOrigin);
    envelope.bridge_nonce = make_bridge_nonce();
    auto mac = compute_bridge_mac(token, kOrigin, envelope.bridge_nonce, *request);
    envelope.bridge_mac = *mac;
    envelope.request = std::move(*request);
    auto json = envelope.write_json();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SignEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) {
  using namespace quillmar;
  namespace fs = std::filesystem;
  if (std::getenv("QUILLMAR_NATIVE_HOST_BENCH") == nullptr) {
    std::fprintf(stderr,
                 "bench_native_host writes the secure store: run it through bench/run.sh, which "
                 "starts it in a private keyring session\n");
    return 1;
  }
  char pattern[] = "/tmp/qhost-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  ::mkdir((root / "home").c_str(), 0700);
  ::mkdir((root / "run").c_str(), 0700);
  ::mkdir((root / "run" / "quillmar").c_str(), 0700);
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  int status = 1;
  if (create_bridge_token()) {
    bench::StandInResponder responder;
    if (responder.start(bridge_socket_path())) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      status = 0;
    } else {
      std::fprintf(stderr, "no stand-in responder at %s\n", bridge_socket_path().c_str());
    }
  } else {
    std::fprintf(stderr, "could not store the bridge token\n");
  }
  (void)secure_store_delete(kBridgeTokenItem);
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
