// One page matched against a 10,000-record vault, record by record in stored
// order as the match summaries do. With the memo, each record's address is
// looked up by its text instead of converted afresh; with the site index the
// bridge keeps, the page is answered by a few look-ups, and the index's build
// is timed on its own.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "browser_integration/site_index.h"
#include "browser_integration/site_match.h"
#include "browser_integration/state/bridge_state.h"
#include "large_vault.h"
#include "storage/session.h"

namespace quillmar::bench {
namespace {

// The large vault's records with addresses of every kind and a mix of modes:
// 1,000 sites of ten records each, four of which match the page of their site.
VaultData make_site_vault(bool login_fields_only) {
  VaultData d = make_large_vault(/*lean=*/true);
  if (login_fields_only) {
    for (Record& r : d.records) r.fields.clear();
  }
  for (std::size_t i = 0; i < d.records.size(); ++i) {
    Record& r = d.records[i];
    const std::string site = "site" + std::to_string(i / 10 % 1000) + ".com";
    r.fields["username"] = "user" + std::to_string(i);
    r.fields["password"] = "pw-" + std::to_string(i);
    switch (i % 10) {
      case 0:
        r.fields["url"] = "https://www." + site + "/login?next=%2Fhome";
        break;
      case 1:
        r.fields["login_url"] = "https://login." + site + "/signin";
        r.fields["browser_match_mode"] = "base_domain";
        break;
      case 2:
        r.fields["url"] = "http://" + site + ":8080/";
        r.fields["browser_match_mode"] = "exact_origin";
        break;
      case 3:
        r.fields["website"] = "https://www." + site + "/login";
        r.fields["browser_match_mode"] = "exact_url";
        break;
      case 4:
        r.fields["url"] = "https://" + site + "/";
        r.fields["browser_match_mode"] = "equivalent_domain";
        r.fields["browser_equivalent_domains"] = "login." + site + ", https://www." + site;
        break;
      case 5:
        r.fields["url"] = "http://192.168." + std::to_string(i % 250) + ".1:8443/admin";
        break;
      case 6:
        r.fields["url"] = "http://localhost:" + std::to_string(3000 + i % 100) + "/";
        break;
      case 7:
        r.fields["url"] = "https://bücher" + std::to_string(i / 10 % 1000) + ".example/";
        break;
      case 8:
        r.fields["host"] = site;  // no scheme: never normalises
        break;
      default:
        r.fields["url"] = "https://" + site + "/";
        r.fields["browser_match_mode"] = "never_match";
        break;
    }
  }
  return d;
}

// The large vault's twelve extra fields per record, or only the login's own.
const VaultData& site_vault(bool login_fields_only = false) {
  static const VaultData vault = make_site_vault(false);
  static const VaultData plain = make_site_vault(true);
  return login_fields_only ? plain : vault;
}

void run_match(benchmark::State& state, OriginMemo* memo, bool login_fields_only = false) {
  const VaultData& vault = site_vault(login_fields_only);
  std::size_t matched = 0;
  for (auto _ : state) {
    // The page is normalised per request, as the handlers do.
    auto page = normalize_origin("https://www.site7.com/login");
    matched = 0;
    for (const Record& record : vault.records) {
      if (auto match = match_record_site(record, *page, memo)) {
        benchmark::DoNotOptimize(credential_field_value(record, kUsernameKeys));
        ++matched;
      }
    }
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vault.records.size()));
}

// The bridge's steady state: the memo already holds the vault's addresses.
void BM_MatchPageVault10kMemo(benchmark::State& state) {
  OriginMemo memo;
  run_match(state, &memo);
}

// The same records without the twelve extra fields: smaller maps to search.
void BM_MatchPageVault10kLoginFieldsMemo(benchmark::State& state) {
  OriginMemo memo;
  run_match(state, &memo, true);
}

// Every address converted afresh.
void BM_MatchPageVault10kNoMemo(benchmark::State& state) { run_match(state, nullptr); }

// The first request after an unlock: the memo fills as it goes.
void BM_MatchPageVault10kColdMemo(benchmark::State& state) {
  const VaultData& vault = site_vault();
  for (auto _ : state) {
    OriginMemo memo;
    auto page = normalize_origin("https://www.site7.com/login");
    for (const Record& record : vault.records) {
      benchmark::DoNotOptimize(match_record_site(record, *page, &memo));
    }
    state.PauseTiming();
    memo.clear();
    state.ResumeTiming();
  }
}

// The floor under any per-request match: looking up the "url" field of every
// record, nothing else.
void BM_Vault10kUrlFieldLookups(benchmark::State& state) {
  const VaultData& vault = site_vault();
  const std::string key = "url";
  for (auto _ : state) {
    std::size_t found = 0;
    for (const Record& record : vault.records) found += record.fields.count(key);
    benchmark::DoNotOptimize(found);
  }
}

// The positions the record-by-record path matches; the index must give these.
std::vector<std::size_t> linear_positions(const VaultData& vault, const NormalizedUrl& page) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < vault.records.size(); ++i) {
    if (match_record_site(vault.records[i], page)) positions.push_back(i);
  }
  return positions;
}

bool same_positions(const std::vector<SiteIndexMatch>& matches,
                    const std::vector<std::size_t>& expected) {
  if (matches.size() != expected.size()) return false;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].position != expected[i]) return false;
  }
  return true;
}

// What a match-summaries request does with the index: normalise the page, look
// it up, read each matching record's user name. The build is not timed.
void BM_MatchPageVault10kIndex(benchmark::State& state) {
  const VaultData& vault = site_vault();
  OriginMemo memo;
  const SiteMatchIndex index(vault.records, &memo);
  const auto check = normalize_origin("https://www.site7.com/login");
  if (!same_positions(index.match(*check), linear_positions(vault, *check))) {
    state.SkipWithError("the index and the record-by-record answers differ");
    return;
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    auto page = normalize_origin("https://www.site7.com/login");
    const auto matches = index.match(*page);
    for (const SiteIndexMatch& match : matches) {
      benchmark::DoNotOptimize(
          credential_field_value(vault.records[match.position], kUsernameKeys));
    }
    matched = matches.size();
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vault.records.size()));
}

// The same through the bridge state: the kept index is found by the vault's
// path and change marker, then the page is looked up.
void BM_MatchPageVault10kBridgeIndex(benchmark::State& state) {
  UnlockedVault vault;
  vault.vault_path = "/bench/vault.enc";
  vault.data = site_vault();
  BrowserBridgeState bridge;
  if (!bridge_site_index(bridge, vault)) {
    state.SkipWithError("no index");
    return;
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    auto page = normalize_origin("https://www.site7.com/login");
    const auto index = bridge_site_index(bridge, vault);
    const auto matches = (*index)->match(*page);
    for (const SiteIndexMatch& match : matches) {
      benchmark::DoNotOptimize(
          credential_field_value(vault.data.records[match.position], kUsernameKeys));
    }
    matched = matches.size();
  }
  state.counters["matched"] = static_cast<double>(matched);
}

// Building the index: the first request after an unlock (empty memo), and a
// rebuild after an edit (the memo already holds the addresses).
void BM_SiteIndexBuild10kColdMemo(benchmark::State& state) {
  const VaultData& vault = site_vault();
  for (auto _ : state) {
    OriginMemo memo;
    SiteMatchIndex index(vault.records, &memo);
    benchmark::DoNotOptimize(index.record_count());
    state.PauseTiming();
    {
      SiteMatchIndex dropped = std::move(index);
      memo.clear();
    }
    state.ResumeTiming();
  }
}

void BM_SiteIndexBuild10kWarmMemo(benchmark::State& state) {
  const VaultData& vault = site_vault();
  OriginMemo memo;
  { const SiteMatchIndex warm(vault.records, &memo); }
  for (auto _ : state) {
    SiteMatchIndex index(vault.records, &memo);
    benchmark::DoNotOptimize(index.record_count());
    state.PauseTiming();
    { SiteMatchIndex dropped = std::move(index); }
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_MatchPageVault10kIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchPageVault10kBridgeIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SiteIndexBuild10kColdMemo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiteIndexBuild10kWarmMemo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchPageVault10kMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchPageVault10kLoginFieldsMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchPageVault10kNoMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchPageVault10kColdMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vault10kUrlFieldLookups)->Unit(benchmark::kMicrosecond);

}  // namespace quillmar::bench

BENCHMARK_MAIN();
