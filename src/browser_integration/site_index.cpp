#include "browser_integration/site_index.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "document/elements.h"

namespace quillmar {
namespace {

// A record that can match some page: its mode is not `NeverMatch` and its
// address normalises.
struct SiteIndexEntry {
  std::size_t position = 0;
  BrowserMatchMode mode = BrowserMatchMode::ExactHost;
  // Holds a value; shared with the memo the index was built through.
  OriginMemo::Entry address;

  const NormalizedUrl& url() const { return **address; }
};

// Key text -> indexes of the entries under it, ascending. The keys view texts
// that the entries (or the index's own host list) keep.
using SiteIndexSlots = std::unordered_map<std::string_view, std::vector<std::uint32_t>>;

bool site_index_local_or_ip(const NormalizedUrl& url) { return url.is_ip || url.is_localhost; }

void site_index_add(SiteIndexSlots& slots, std::string_view key, std::uint32_t entry) {
  std::vector<std::uint32_t>& list = slots[key];
  // An equivalent host listed twice by one record counts once.
  if (list.empty() || list.back() != entry) list.push_back(entry);
}

const std::vector<std::uint32_t>* site_index_find(const SiteIndexSlots& slots,
                                                  std::string_view key) {
  const auto found = slots.find(key);
  return found == slots.end() ? nullptr : &found->second;
}

}  // namespace

struct SiteMatchIndex::Tables {
  std::size_t record_count = 0;
  std::vector<SiteIndexEntry> entries;
  // The hosts of equivalent-domain entries; a deque, so that the views in
  // by_equivalent_host stay valid as it grows.
  std::deque<std::string> equivalent_hosts;
  SiteIndexSlots by_host;         // ExactHost
  SiteIndexSlots by_base_domain;  // BaseDomain, records neither IP nor localhost
  SiteIndexSlots by_origin;       // ExactOrigin
  SiteIndexSlots by_url;          // ExactUrl
  SiteIndexSlots by_equivalent_host;

  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  // The hosts are zeroed here; the addresses are zeroed by their memo's
  // release once neither the memo nor any index holds them.
  ~Tables() {
    by_equivalent_host.clear();
    for (std::string& host : equivalent_hosts) wipe(host);
  }

  void add_equivalent_hosts(const Record& record, std::uint32_t entry, OriginMemo& memo) {
    static const std::string key = "browser_equivalent_domains";
    const auto list = record.fields.find(key);
    if (list == record.fields.end()) return;
    std::string_view rest = list->second;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) {
        if (auto host = equivalent_domain_host(piece, &memo)) {
          equivalent_hosts.push_back(std::move(*host));
          site_index_add(by_equivalent_host, equivalent_hosts.back(), entry);
        }
      }
      if (comma == std::string_view::npos) return;
      rest.remove_prefix(comma + 1);
    }
  }

  void add(const Record& record, std::size_t position, OriginMemo& memo) {
    const std::string* address = record_site_address(record);
    if (address == nullptr) return;
    static const std::string mode_key = "browser_match_mode";
    const auto mode_text = record.fields.find(mode_key);
    const BrowserMatchMode mode = mode_text == record.fields.end()
                                      ? BrowserMatchMode::ExactHost
                                      : browser_match_mode_from_text(mode_text->second);
    if (mode == BrowserMatchMode::NeverMatch) return;
    OriginMemo::Entry normalized = memo.normalize(*address);
    if (!*normalized) return;

    const auto entry = static_cast<std::uint32_t>(entries.size());
    entries.push_back(SiteIndexEntry{position, mode, std::move(normalized)});
    const NormalizedUrl& url = entries.back().url();
    switch (mode) {
      case BrowserMatchMode::ExactHost:
        site_index_add(by_host, url.host, entry);
        break;
      case BrowserMatchMode::BaseDomain:
        if (url.base_domain && !site_index_local_or_ip(url)) {
          site_index_add(by_base_domain, *url.base_domain, entry);
        }
        break;
      case BrowserMatchMode::ExactOrigin:
        site_index_add(by_origin, url.origin, entry);
        break;
      case BrowserMatchMode::ExactUrl:
        site_index_add(by_url, url.url, entry);
        break;
      case BrowserMatchMode::EquivalentDomain:
        add_equivalent_hosts(record, entry, memo);
        break;
      case BrowserMatchMode::NeverMatch:
        break;
    }
  }
};

SiteMatchIndex::SiteMatchIndex() : tables_(std::make_unique<Tables>()) {}

SiteMatchIndex::SiteMatchIndex(const std::vector<Record>& records, OriginMemo* memo)
    : tables_(std::make_unique<Tables>()) {
  // Without a memo, one of its own: equal addresses share one answer, and the
  // answers' texts are zeroed when the index lets them go.
  OriginMemo own;
  if (memo == nullptr) memo = &own;
  tables_->record_count = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) tables_->add(records[i], i, *memo);
}

SiteMatchIndex::~SiteMatchIndex() = default;
SiteMatchIndex::SiteMatchIndex(SiteMatchIndex&&) noexcept = default;
SiteMatchIndex& SiteMatchIndex::operator=(SiteMatchIndex&&) noexcept = default;

std::vector<SiteIndexMatch> SiteMatchIndex::match(const NormalizedUrl& page) const {
  std::vector<SiteIndexMatch> matches;
  if (!tables_) return matches;  // moved from
  const Tables& t = *tables_;
  std::vector<std::uint32_t> hits;
  const auto take_all = [&hits](const std::vector<std::uint32_t>* list) {
    if (list != nullptr) hits.insert(hits.end(), list->begin(), list->end());
  };

  if (const auto* list = site_index_find(t.by_host, page.host)) {
    const bool page_local = site_index_local_or_ip(page);
    for (const std::uint32_t entry : *list) {
      const NormalizedUrl& url = t.entries[entry].url();
      // A local service or an IP address is told apart by port and scheme too.
      if ((page_local || site_index_local_or_ip(url)) &&
          (url.port != page.port || url.scheme != page.scheme)) {
        continue;
      }
      hits.push_back(entry);
    }
  }
  if (page.base_domain) take_all(site_index_find(t.by_base_domain, *page.base_domain));
  take_all(site_index_find(t.by_origin, page.origin));
  take_all(site_index_find(t.by_url, page.url));
  take_all(site_index_find(t.by_equivalent_host, page.host));

  // Each entry sits under one table (by its mode), so the lists are disjoint;
  // entries are numbered in record order.
  std::sort(hits.begin(), hits.end());
  matches.reserve(hits.size());
  for (const std::uint32_t entry : hits) {
    const SiteIndexEntry& e = t.entries[entry];
    matches.push_back(SiteIndexMatch{e.position, SiteMatch{e.mode, e.url()}});
  }
  return matches;
}

std::size_t SiteMatchIndex::record_count() const { return tables_ ? tables_->record_count : 0; }

}  // namespace quillmar
