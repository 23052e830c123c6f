// Public-suffix lookups per second over a mix of real host names: big sites,
// country and private suffixes, wildcards, exceptions, international names
// and unlisted ones. The lookup returns views and allocates nothing.
#include <benchmark/benchmark.h>

#include <string_view>

#include "public_suffix/public_suffix.h"

namespace quillmar::bench {
namespace {

// Times two lookups over one shared host list, so their figures can be set side by side:
// registrable_domain on the name itself, and match_public_suffix on a cursor built over it. Each
// timed iteration walks the whole list, and the item rate is scaled to single hosts. Adding or
// removing a host shifts both the mix and the time per iteration, so earlier figures stop being
// comparable.
constexpr std::string_view kHosts[] = {
    "www.google.com",
    "accounts.google.com",
    "mail.yahoo.co.jp",
    "www.bbc.co.uk",
    "en.wikipedia.org",
    "github.com",
    "octocat.github.io",
    "myapp.herokuapp.com",
    "bucket.s3.us-west-2.amazonaws.com",
    "login.microsoftonline.com",
    "www.amazon.de",
    "shop.example.com.au",
    "www.gov.br",
    "portal.nom.br",
    "www.city.kawasaki.jp",
    "www.example.kawasaki.jp",
    "www.tokyo.lg.jp",
    "online.sbis.ru",
    "www.xn--80ak6aa92e.com",
    "example.xn--p1ai",
    "пример.рф",
    "www.example.香港",
    "bank.example.co.za",
    "www.ck",
    "host.example.ck",
    "intranet.corp",
    "localhost.localdomain",
    "foo.bar.baz.example.net",
    "cdn.jsdelivr.net",
    "user.blogspot.com",
    "app.vercel.app",
    "site.netlify.app",
    "x.k12.ma.us",
    "www.example.com.",
    "a.b.c.d.e.f.example.co.nz",
    "www.paypal.com",
};

void BM_RegistrableDomain(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::string_view host : kHosts) {
      const auto domain = registrable_domain(host);
      benchmark::DoNotOptimize(domain);
      // Adds 1 for a host that yields a domain and 0 for one that does not.
      found += domain.has_value();
    }
  }
  // With the 36 hosts listed, 1,000 iterations count as 36,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kHosts)));
  benchmark::DoNotOptimize(found);
}

void BM_MatchPublicSuffix(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view host : kHosts) {
      LabelCursor cursor{host, host.size(), false};
      benchmark::DoNotOptimize(match_public_suffix(cursor));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kHosts)));
}

}  // namespace

BENCHMARK(BM_RegistrableDomain);
BENCHMARK(BM_MatchPublicSuffix);

}  // namespace quillmar::bench

BENCHMARK_MAIN();
