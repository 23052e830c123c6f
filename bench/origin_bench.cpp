// normalize_origin per call: the page address of every bridge request and
// every record address of a match goes through it. Plain ASCII addresses
// skip ICU; internationalised and punycode hosts do not.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "browser_integration/origin.h"

namespace quillmar::bench {
namespace {

// Times normalize_origin over three fixed address lists and one generated long address. Each list
// goes through run_addresses, which walks it whole in every timed iteration, so the reported time
// covers the full list while the item rate counts single addresses. Results are kept alive for the
// optimizer but not checked, so an address without a usable origin would still count as an item.
constexpr std::string_view kAsciiAddresses[] = {
    "https://accounts.google.com/signin/v2/identifier?hl=en",
    "https://www.paypal.com/signin",
    "https://github.com/login",
    "http://intranet.corp:8080/portal/",
    "https://mail.yahoo.co.jp/",
    "https://shop.example.com.au/account/../login",
    "https://login.microsoftonline.com/common/oauth2/authorize#x",
    "  https://Example.COM./Login?x=1#top  ",
};

constexpr std::string_view kIpAddresses[] = {
    "http://127.0.0.1:3000/",
    "http://192.168.1.1/admin",
    "http://[::1]:8080/a",
    "http://[2001:db8::1]/",
};

constexpr std::string_view kInternationalAddresses[] = {
    "https://bücher.example/",
    "https://xn--bcher-kva.example/",
    "https://пример.рф/вход",
    "https://faß.de/",
};

// Taking the array by reference lets N be deduced from it; a plain pointer would lose the length.
template <std::size_t N>
void run_addresses(benchmark::State& state, const std::string_view (&addresses)[N]) {
  for (auto _ : state) {
    for (std::string_view address : addresses) {
      auto normalized = normalize_origin(address);
      benchmark::DoNotOptimize(normalized);
    }
  }
  // Counts addresses, not passes: 1,000 iterations over the 8 ASCII addresses give 8,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_NormalizeOriginAscii(benchmark::State& state) { run_addresses(state, kAsciiAddresses); }
void BM_NormalizeOriginIp(benchmark::State& state) { run_addresses(state, kIpAddresses); }
void BM_NormalizeOriginInternational(benchmark::State& state) {
  run_addresses(state, kInternationalAddresses);
}

// The cap: 4096 bytes, most of them path.
void BM_NormalizeOriginLongest(benchmark::State& state) {
  std::string address = "https://example.com/";
  // The prefix has 20 characters, so 4,076 are appended to reach 4,096. Built before the loop, the
  // string stays outside the timing.
  address.append(4096 - address.size(), 'a');
  for (auto _ : state) {
    auto normalized = normalize_origin(address);
    benchmark::DoNotOptimize(normalized);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_NormalizeOriginAscii);
BENCHMARK(BM_NormalizeOriginIp);
BENCHMARK(BM_NormalizeOriginInternational);
BENCHMARK(BM_NormalizeOriginLongest);

}  // namespace quillmar::bench

BENCHMARK_MAIN();
