/*
 * Decides whether a stored record belongs to a web page, by the rule the record names for itself.
 * match_record_site takes the record's first non-blank address and its mode, normalises the
 * address and tests it against the already normalised page. Records are only read, and field
 * lookups hand back pointers into them, so a record must stay unchanged while such a pointer is in
 * use. Normalising can go through an OriginMemo, a table behind one mutex that shares finished
 * answers between callers and whose clearing zeroes the address texts that key it.
 */
#include "browser_integration/site_match.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "browser_integration/url_parse.h"
#include "common/secret.h"
#include "common/text.h"
#include "document/elements.h"

namespace quillmar {
namespace {

// Null means the field is absent; a field that is present but empty gives a pointer to an empty
// string.
const std::string* site_field(const Record& record, const std::string& key) {
  const auto found = record.fields.find(key);
  return found == record.fields.end() ? nullptr : &found->second;
}

bool site_local_or_ip(const NormalizedUrl& url) { return url.is_ip || url.is_localhost; }

// normalize_origin of `text`, through the memo when there is one.
OriginMemo::Entry site_normalize(std::string_view text, OriginMemo* memo) {
  if (memo != nullptr) return memo->normalize(text);
  return std::make_shared<const Result<NormalizedUrl>>(normalize_origin(text));
}

// Walks the comma-separated list and stops at the first entry that names the page's host. Blank
// and invalid entries are passed over: with "a.example, ,b.example" and a page on b.example, the
// second piece trims to nothing and the third matches.
bool site_equivalent_domain_matches(const Record& record, const NormalizedUrl& page,
                                    OriginMemo* memo) {
  static const std::string key = "browser_equivalent_domains";
  const std::string* list = site_field(record, key);
  if (list == nullptr) return false;
  std::string_view rest = *list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim_white_space(rest.substr(0, comma));
    if (!entry.empty()) {
      if (const auto host = equivalent_domain_host(entry, memo); host && *host == page.host) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool site_rule_holds(BrowserMatchMode mode, const NormalizedUrl& record_url,
                     const NormalizedUrl& page, const Record& record, OriginMemo* memo) {
  switch (mode) {
    case BrowserMatchMode::ExactHost:
      if (record_url.host != page.host) return false;
      // Ordinary names match across scheme and port; a local service or an
      // IP address is told apart by both.
      if (site_local_or_ip(record_url) || site_local_or_ip(page)) {
        return record_url.port == page.port && record_url.scheme == page.scheme;
      }
      return true;
    case BrowserMatchMode::BaseDomain:
      // Both base domains have to be present before they are read; a page or record without one
      // fails this rule.
      return record_url.base_domain && page.base_domain &&
             *record_url.base_domain == *page.base_domain && !site_local_or_ip(record_url);
    case BrowserMatchMode::ExactOrigin:
      return record_url.origin == page.origin;
    case BrowserMatchMode::ExactUrl:
      return record_url.url == page.url;
    case BrowserMatchMode::EquivalentDomain:
      // Only the list counts here: the record's own host matches just when the list names it too.
      return site_equivalent_domain_matches(record, page, memo);
    case BrowserMatchMode::NeverMatch:
      return false;
  }
  return false;
}

}  // namespace

// The record's address: the first candidate key whose value is not blank.
// Only that one is tried, even when it does not normalise.
const std::string* record_site_address(const Record& record) {
  static const std::array<std::string, 4> keys = {
      std::string(kSiteCandidateKeys[0]), std::string(kSiteCandidateKeys[1]),
      std::string(kSiteCandidateKeys[2]), std::string(kSiteCandidateKeys[3])};
  for (const std::string& key : keys) {
    const std::string* value = site_field(record, key);
    if (value != nullptr && !trim_white_space(*value).empty()) return value;
  }
  return nullptr;
}

// The host an equivalent-domain entry names, or none when it has no valid form.
std::optional<std::string> equivalent_domain_host(std::string_view entry, OriginMemo* memo) {
  if (entry.find("://") != std::string_view::npos) {
    // An entry with a scheme goes through the full normalisation, but only its host is kept, so
    // its scheme and port play no part in the match.
    const auto normalized = site_normalize(entry, memo);
    if (!*normalized) return std::nullopt;
    return (*normalized)->host;
  }
  entry = trim_white_space(entry);
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  auto ascii = uts46_to_ascii(entry);
  if (!ascii) return std::nullopt;
  return ascii_lowercase(*ascii);
}

BrowserMatchMode browser_match_mode_from_text(std::string_view text) {
  if (text == "base_domain") return BrowserMatchMode::BaseDomain;
  if (text == "exact_origin") return BrowserMatchMode::ExactOrigin;
  if (text == "exact_url") return BrowserMatchMode::ExactUrl;
  if (text == "equivalent_domain") return BrowserMatchMode::EquivalentDomain;
  if (text == "never_match") return BrowserMatchMode::NeverMatch;
  return BrowserMatchMode::ExactHost;
}

// These names do not round-trip. They lack the underscores of the stored texts, so feeding
// "basedomain" to browser_match_mode_from_text gives ExactHost.
std::string_view browser_match_mode_name(BrowserMatchMode mode) {
  switch (mode) {
    case BrowserMatchMode::ExactHost:
      return "exacthost";
    case BrowserMatchMode::BaseDomain:
      return "basedomain";
    case BrowserMatchMode::ExactOrigin:
      return "exactorigin";
    case BrowserMatchMode::ExactUrl:
      return "exacturl";
    case BrowserMatchMode::EquivalentDomain:
      return "equivalentdomain";
    case BrowserMatchMode::NeverMatch:
      return "nevermatch";
  }
  return "exacthost";
}

namespace {

// An answer's texts are record addresses: zeroed when its last holder (the
// memo or a site index) lets it go.
void site_memo_release(const Result<NormalizedUrl>* entry) {
  // Made non-const by `new` below, so writing through the cast is sound.
  auto* owned = const_cast<Result<NormalizedUrl>*>(entry);
  if (*owned) {
    NormalizedUrl& url = **owned;
    // Pointers, so that wipe reaches the strings themselves and not copies of them.
    for (std::string* text : {&url.scheme, &url.host, &url.host_unicode, &url.origin, &url.url}) {
      wipe(*text);
    }
    if (url.base_domain) wipe(*url.base_domain);
  }
  delete owned;
}

// Zeroes the address texts that key the entries, then drops them.
template <class Map>
void site_memo_wipe_all(Map& entries) {
  while (!entries.empty()) {
    // Keys inside the map are const; extracting the node gives a writable key. The node's end then
    // drops the map's share of the answer, which other holders may keep alive.
    auto node = entries.extract(entries.begin());
    wipe(node.key());
  }
}

}  // namespace

struct OriginMemo::Table {
  // Lets find take a string_view, so a lookup makes no std::string copy of the address.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::mutex mutex;
  std::size_t capacity = 0;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

OriginMemo::OriginMemo(std::size_t capacity) : table_(std::make_unique<Table>()) {
  table_->capacity = capacity;
}

OriginMemo::~OriginMemo() = default;

OriginMemo::Entry OriginMemo::normalize(std::string_view text) {
  {
    std::lock_guard lock(table_->mutex);
    if (const auto found = table_->entries.find(text); found != table_->entries.end()) {
      return found->second;
    }
  }
  // Converted outside the lock; a second thread may convert the same text,
  // and both get equal answers.
  const Entry entry(new Result<NormalizedUrl>(normalize_origin(text)), &site_memo_release);
  std::lock_guard lock(table_->mutex);
  // There is no eviction order: a full table is emptied whole. With capacity 2, a third text drops
  // the first two and is then kept alone; with capacity 0 nothing is ever kept.
  if (table_->entries.size() >= table_->capacity) site_memo_wipe_all(table_->entries);
  // When another thread stored the same text first, emplace leaves that entry and this caller
  // returns its own equal answer.
  if (table_->capacity > 0) table_->entries.emplace(std::string(text), entry);
  return entry;
}

void OriginMemo::clear() {
  std::unordered_map<std::string, Entry, Table::TextHash, std::equal_to<>> dropped;
  {
    std::lock_guard lock(table_->mutex);
    // The swap keeps the lock short: the texts are zeroed after it is released, while other
    // threads already see an empty table.
    dropped.swap(table_->entries);
  }
  site_memo_wipe_all(dropped);
}

std::size_t OriginMemo::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->entries.size();
}

std::optional<SiteMatch> match_record_site(const Record& record, const NormalizedUrl& page,
                                           OriginMemo* memo) {
  if (record.fields.empty()) return std::nullopt;
  const std::string* address = record_site_address(record);
  if (address == nullptr) return std::nullopt;

  static const std::string mode_key = "browser_match_mode";
  const std::string* mode_text = site_field(record, mode_key);
  const BrowserMatchMode mode =
      mode_text == nullptr ? BrowserMatchMode::ExactHost : browser_match_mode_from_text(*mode_text);
  // Nothing to normalise for a record that never matches.
  if (mode == BrowserMatchMode::NeverMatch) return std::nullopt;

  // This share keeps the answer alive to the end of the call, even if another thread clears the
  // memo meanwhile.
  const OriginMemo::Entry record_url = site_normalize(*address, memo);
  if (!*record_url || !site_rule_holds(mode, **record_url, page, record, memo)) {
    return std::nullopt;
  }
  return SiteMatch{mode, **record_url};
}

std::string credential_field_value(const Record& record,
                                   const std::array<std::string_view, 3>& keys) {
  for (std::string_view key : keys) {
    const std::string* value = site_field(record, std::string(key));
    // Only an empty value is passed over; one made of spaces counts, unlike in
    // record_site_address.
    if (value != nullptr && !value->empty()) return *value;
  }
  return {};
}

}  // namespace quillmar
