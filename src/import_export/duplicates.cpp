// Duplicate matching. The index files each record under keyed digests of the
// values the rules compare, and a match looks rank by rank, lowest first, only
// at the records filed under the imported record's digests. Every record it
// looks at is judged by the full rules, so a digest collision only costs a
// look; the earliest record of the lowest rank found is the answer a scan of
// every record in order gives, because
//  - every record whose kind has rank r is filed under one of rank r's keys;
//  - ranks 0 and 1 are searched through every record their keys hold (a
//    record that meets the "exact" condition may be decided as "source_id" or
//    "uuid" by the rules before it);
//  - from rank 2 on the rules that come first have lower ranks, so once no
//    lower rank is in the vault, a record of rank r's key that meets the
//    condition has exactly that kind, and the first such record in vault
//    order is the answer.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/ids.h"
#include "common/secret.h"
#include "common/text.h"
#include "import_export/lookups.h"
#include "import_export/plan.h"

namespace quillmar {
namespace {

// The index's tables, one per key a rank looks up.
enum IndexTable : std::size_t {
  kByProvenance,  // import_source_id, import_source
  kById,
  kByExact,       // title, username, url, password, notes
  kByUrlUser,     // url_match_key, username
  kByDomainUser,  // domain_key, username
  kByTitleUser,   // title, username
  kByTitle,
  kByUrl,  // url_match_key
  kByUser,
  kByTableCount,
};

const std::string kSourceIdKey = "import_source_id";
const std::string kSourceKey = "import_source";
const std::string kFileHashKey = "import_file_hash";
const std::string kNotesKey = "notes";
const std::string kTotpKey = "totp";
const std::string kOtpKey = "otp";

std::optional<std::string_view> field_of(const Record& record, const std::string& key) {
  auto it = record.fields.find(key);
  if (it == record.fields.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view notes_of(const Record& record) { return field_of(record, kNotesKey).value_or(""); }

std::string_view totp_of(const Record& record) {
  if (auto totp = field_of(record, kTotpKey)) return *totp;
  return field_of(record, kOtpKey).value_or("");
}

// The imported record with the comparison forms of its URL, made once per match.
struct ImportedView {
  const NormalizedImportRecord& record;
  std::string_view file_hash;
  std::string_view url_key;
  std::string_view domain;
};

// A row's URL's comparison forms, as its view holds them.
void url_forms_of(const NormalizedImportRecord& in, std::string& url_key, std::string& domain) {
  if (!in.url.empty()) {
    url_key = url_match_key(in.url);
    if (!in.username.empty()) domain = domain_key(in.url);
  }
}

// What a rule compares, as two records hold it; `equal` answers for one
// table whether the two may hold the same value there. The plain scan answers
// true (every value is compared); the index answers from its digests, which
// differ wherever the values differ, so only a likely match is compared.
template <class MayBeEqual>
std::optional<std::string_view> judge(const ImportedView& view, const Record& existing,
                                      MayBeEqual&& equal) {
  const NormalizedImportRecord& in = view.record;
  if (!in.source_id.empty()) {
    if (equal(kByProvenance)) {
      auto source_id = field_of(existing, kSourceIdKey);
      auto source = field_of(existing, kSourceKey);
      if (source_id && *source_id == in.source_id && source && *source == in.source_label) {
        auto hash = field_of(existing, kFileHashKey);
        return hash && *hash == view.file_hash ? "same_file" : "source_id";
      }
    }
    if (equal(kById) && in.source_id == existing.id) return "uuid";
  }
  // The values are looked up once, and only when a rule needs them.
  std::optional<std::string_view> username_value;
  const auto username = [&] {
    if (!username_value) username_value = record_username_value(existing);
    return *username_value;
  };
  std::optional<std::string_view> url_value;
  const auto url = [&] {
    if (!url_value) url_value = record_url_value(existing);
    return *url_value;
  };
  if (equal(kByExact) && in.title == existing.title && in.username == username() &&
      in.url == url() && in.password == record_password_value(existing) &&
      in.notes == notes_of(existing)) {
    return "exact";
  }
  std::optional<std::string> url_key;
  if (!in.url.empty() && !in.username.empty()) {
    if (equal(kByUrlUser) && username() == in.username) {
      url_key = url_match_key(url());
      if (*url_key == view.url_key) return "url_username";
    }
    if (equal(kByDomainUser) && username() == in.username && domain_key(url()) == view.domain) {
      return "domain_username";
    }
  }
  if (!in.title.empty() && in.title == existing.title) {
    if (!in.username.empty() && in.username == username()) return "title_username";
    if (in.password != record_password_value(existing)) return "title_password_conflict";
  }
  if (!in.url.empty() && equal(kByUrl)) {
    if (!url_key) url_key = url_match_key(url());
    if (*url_key == view.url_key) return "url_other_username";
  }
  if (!in.username.empty() && equal(kByUser) && in.username == username()) {
    return "username_other_site";
  }
  return std::nullopt;
}

// The first rule that holds for `existing`, every value compared.
std::optional<std::string_view> kind_of(const ImportedView& view, const Record& existing) {
  return judge(view, existing, [](IndexTable) { return true; });
}

// The same user name at the same domain (both may be empty).
bool same_login(const ImportedView& view, const Record& existing) {
  return record_username_value(existing) == view.record.username &&
         domain_key(record_url_value(existing)) == domain_key(view.record.url);
}

// Whether a likeness of this kind is the same login: the same record by its
// id or provenance, every value equal, or the same user name at the same
// host. A shared base domain, title or user name alone is not: a second
// account at another host of one company, or one e-mail address on two sites.
bool is_same_login(std::string_view kind, std::string_view imported_url,
                   std::string_view existing_url) {
  if (duplicate_kind_rank(kind) <= 2) return true;
  if (kind != "domain_username" && kind != "title_username") return false;
  return ascii_lowercase(url_display_host(imported_url)) ==
         ascii_lowercase(url_display_host(existing_url));
}

DuplicateCandidate candidate_of(std::size_t import_index, const NormalizedImportRecord& in,
                                const Record& best, std::string_view kind) {
  DuplicateCandidate out;
  out.import_index = import_index;
  out.existing_record_id = best.id;
  out.kind = std::string(kind);
  out.imported_title = in.title;
  out.existing_title = best.title;
  const std::string_view password = record_password_value(best);
  out.password_conflict = !in.password.empty() && !password.empty() && in.password != password;
  const std::string_view totp = totp_of(best);
  out.totp_conflict = !in.totp.empty() && !totp.empty() && in.totp != totp;
  for (const ImportFieldMap* extra : {&in.remaining_fields, &in.vault_fields}) {
    for (const auto& [key, value] : *extra) {
      auto theirs = best.fields.find(key);
      if (theirs != best.fields.end() && !theirs->second.empty() && theirs->second != value) {
        out.custom_field_conflict = true;
        break;
      }
    }
  }
  // The same user name with the same password, at a host of the same base
  // domain or with no address on one side, is that login again: kept twice
  // by default it would be a copy. Another site's account stays apart.
  const std::string_view existing_url = record_url_value(best);
  const bool same_secret_login = !in.username.empty() &&
                                 in.username == record_username_value(best) &&
                                 !in.password.empty() && in.password == password &&
                                 (kind == "domain_username" || kind == "title_username" ||
                                  is_blank(in.url) || is_blank(existing_url));
  out.suggested_action = is_same_login(kind, in.url, existing_url) || same_secret_login
                             ? DuplicateAction::skip
                             : DuplicateAction::keep_both;
  return out;
}

// Keyed digest (SipHash-2-4, a keyed PRF that is fast on short values) of a
// table tag and length-framed parts. The parts are framed in a scratch
// buffer, wiped after each digest: they may be secrets.
class Digester {
 public:
  explicit Digester(const unsigned char (&key)[32]) : key_(key) {}
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  ~Digester() { wipe(large_); }

  std::uint64_t operator()(IndexTable table, std::initializer_list<std::string_view> parts) {
    std::size_t size = 1;
    for (std::string_view part : parts) size += sizeof(std::uint64_t) + part.size();
    unsigned char* buffer = inline_.data();
    if (size > inline_.size()) {
      large_.resize(size);
      buffer = reinterpret_cast<unsigned char*>(large_.data());
    }
    std::size_t at = 0;
    buffer[at++] = static_cast<unsigned char>(table);
    for (std::string_view part : parts) {
      const std::uint64_t length = part.size();
      std::memcpy(buffer + at, &length, sizeof length);
      at += sizeof length;
      if (!part.empty()) std::memcpy(buffer + at, part.data(), part.size());
      at += part.size();
    }
    std::uint64_t out = 0;
    static_assert(crypto_shorthash_siphash24_BYTES == sizeof out);
    static_assert(crypto_shorthash_siphash24_KEYBYTES <= sizeof key_);
    crypto_shorthash_siphash24(reinterpret_cast<unsigned char*>(&out), buffer, size, key_);
    secure_zero(buffer, size);
    return out == 0 ? 1 : out;  // 0 marks a free slot
  }

 private:
  const unsigned char (&key_)[32];
  std::array<unsigned char, 256> inline_;
  std::string large_;
};

}  // namespace

int duplicate_kind_rank(std::string_view kind) {
  if (kind == "exact" || kind == "same_file") return 0;
  if (kind == "source_id" || kind == "uuid") return 1;
  if (kind == "url_username") return 2;
  if (kind == "domain_username") return 3;
  if (kind == "title_username") return 4;
  if (kind == "title_password_conflict") return 5;
  if (kind == "url_other_username") return 6;
  return 7;
}

std::string url_match_key(std::string_view url) {
  std::string_view trimmed = trim_white_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return ascii_lowercase(trimmed);
}

// The digests one position is filed under; `filed` has bit t set for table t.
static_assert(std::tuple_size_v<decltype(DuplicateIndex::Keys::digest)> == kByTableCount);

DuplicateIndex::DuplicateIndex(const std::vector<Record>& records, bool appended_are_rows)
    : records_(records), rows_from_(appended_are_rows ? records.size() : kNoRows), key_{} {
  random_bytes(key_);
  keys_.reserve(records.size());
  std::size_t slots = 64;
  while (slots < records.size() * kByTableCount * 2) slots *= 2;
  slots_.resize(slots);
  add_appended();
}

DuplicateIndex::~DuplicateIndex() { secure_zero(key_, sizeof key_); }

DuplicateIndex::Keys DuplicateIndex::keys_of(const Record& record) const {
  Digester digest(key_);
  Keys keys;
  auto put = [&](IndexTable table, std::initializer_list<std::string_view> parts) {
    keys.digest[table] = digest(table, parts);
    keys.filed |= 1u << table;
  };
  const std::string_view username = record_username_value(record);
  const std::string_view url = record_url_value(record);
  auto source_id = field_of(record, kSourceIdKey);
  auto source = field_of(record, kSourceKey);
  // Only a non-empty source id is ever looked up, and rule 1 needs both keys.
  if (source_id && source && !source_id->empty()) put(kByProvenance, {*source_id, *source});
  put(kById, {record.id});
  put(kByExact, {record.title, username, url, record_password_value(record), notes_of(record)});
  const std::string url_key = url_match_key(url);
  put(kByUrl, {url_key});
  // The rules compare a username or a title only when the imported one is
  // not empty, so records without one need no entry there.
  if (!username.empty()) {
    put(kByUrlUser, {url_key, username});
    put(kByDomainUser, {domain_key(url), username});
    put(kByUser, {username});
    if (!record.title.empty()) put(kByTitleUser, {record.title, username});
  }
  if (!record.title.empty()) put(kByTitle, {record.title});
  return keys;
}

void DuplicateIndex::add_appended() {
  while (keys_.size() < records_.size()) file_keys(keys_of(records_[keys_.size()]));
}

void DuplicateIndex::add_appended(const Keys& keys) {
  if (keys_.size() + 1 != records_.size()) return add_appended();
  file_keys(keys);
}

void DuplicateIndex::file_keys(const Keys& keys) {
  const auto position = static_cast<std::uint32_t>(keys_.size());
  keys_.push_back(keys);
  for (std::size_t table = 0; table < kByTableCount; ++table) {
    if (keys.filed & (1u << table)) file(keys.digest[table], position);
  }
}

DuplicateIndex::Keys DuplicateIndex::record_keys(const Record& record) const {
  return keys_of(record);
}

DuplicateIndex::RowKeys DuplicateIndex::row_keys(const NormalizedImportRecord& imported) const {
  RowKeys keys;
  url_forms_of(imported, keys.url_key, keys.domain);
  keys.want = keys_of(imported, keys.url_key, keys.domain);
  return keys;
}

void DuplicateIndex::prefetch(const Keys& keys) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t table = 0; table < kByTableCount; ++table) {
    if (keys.filed & (1u << table)) __builtin_prefetch(&slots_[keys.digest[table] & mask]);
  }
}

void DuplicateIndex::refresh(std::size_t position) {
  if (position >= keys_.size()) return add_appended();
  const auto at = static_cast<std::uint32_t>(position);
  const Keys fresh = keys_of(records_[position]);
  Keys& old = keys_[position];
  // A merge seldom touches what the record is filed under: only the tables
  // whose digest moved are touched.
  for (std::size_t table = 0; table < kByTableCount; ++table) {
    const bool was = old.filed & (1u << table);
    const bool is = fresh.filed & (1u << table);
    if (was && is && old.digest[table] == fresh.digest[table]) continue;
    if (was) unfile(old.digest[table], at);
    if (is) file(fresh.digest[table], at);
  }
  old = fresh;
}

std::size_t DuplicateIndex::slot_of(std::uint64_t digest) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = digest & mask;
  while (slots_[i].digest != 0 && slots_[i].digest != digest) i = (i + 1) & mask;
  return i;
}

void DuplicateIndex::reserve(std::size_t records) {
  keys_.reserve(records);
  std::size_t slots = slots_.size();
  while (slots < records * kByTableCount * 2) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void DuplicateIndex::grow() { grow(slots_.size() * 2); }

void DuplicateIndex::grow(std::size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.digest != 0) slots_[slot_of(slot.digest)] = slot;
  }
}

// Backward-shift deletion: the entries after the freed slot that probed past
// it move up, so every entry stays reachable from its home slot.
void DuplicateIndex::free_slot(std::size_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (hole + 1) & mask; slots_[j].digest != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].digest & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --used_;
}

void DuplicateIndex::file(std::uint64_t digest, std::uint32_t position) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[slot_of(digest)];
  Bucket& bucket = slot.bucket;
  if (slot.digest == 0) {
    slot.digest = digest;
    bucket = Bucket{position, kNoMore};
    ++used_;
    return;
  }
  if (bucket.more == kNoMore) {
    if (free_more_.empty()) {
      bucket.more = static_cast<std::uint32_t>(more_.size());
      more_.emplace_back();
    } else {
      bucket.more = free_more_.back();
      free_more_.pop_back();
    }
  }
  auto& more = more_[bucket.more];
  if (position < bucket.first) std::swap(position, bucket.first);
  if (more.empty() || more.back() < position) {
    more.push_back(position);
  } else {
    more.insert(std::lower_bound(more.begin(), more.end(), position), position);
  }
}

void DuplicateIndex::unfile(std::uint64_t digest, std::uint32_t position) {
  const std::size_t at = slot_of(digest);
  if (slots_[at].digest == 0) return;
  Bucket& bucket = slots_[at].bucket;
  if (bucket.more == kNoMore) {
    if (bucket.first == position) free_slot(at);
    return;
  }
  auto& more = more_[bucket.more];
  if (bucket.first == position) {
    bucket.first = more.front();
    more.erase(more.begin());
  } else {
    auto it = std::lower_bound(more.begin(), more.end(), position);
    if (it == more.end() || *it != position) return;
    more.erase(it);
  }
  if (more.empty()) {
    more.shrink_to_fit();
    free_more_.push_back(bucket.more);
    bucket.more = kNoMore;
  }
}

template <class Accept>
std::optional<std::size_t> DuplicateIndex::first_where(std::uint64_t digest,
                                                       Accept&& accept) const {
  const Slot& slot = slots_[slot_of(digest)];
  if (slot.digest == 0) return std::nullopt;
  if (accept(slot.bucket.first)) return slot.bucket.first;
  if (slot.bucket.more == kNoMore) return std::nullopt;
  for (std::uint32_t position : more_[slot.bucket.more]) {
    if (accept(position)) return position;
  }
  return std::nullopt;
}

DuplicateIndex::Keys DuplicateIndex::keys_of(const NormalizedImportRecord& in,
                                             std::string_view url_key,
                                             std::string_view domain) const {
  Digester digest(key_);
  Keys keys;
  auto put = [&](IndexTable table, std::initializer_list<std::string_view> parts) {
    keys.digest[table] = digest(table, parts);
    keys.filed |= 1u << table;
  };
  // The tables the rules compare for this record, as keys_of files a record.
  if (!in.source_id.empty()) {
    put(kByProvenance, {in.source_id, in.source_label});
    put(kById, {in.source_id});
  }
  put(kByExact, {in.title, in.username, in.url, in.password, in.notes});
  if (!in.url.empty()) {
    put(kByUrl, {url_key});
    if (!in.username.empty()) {
      put(kByUrlUser, {url_key, in.username});
      put(kByDomainUser, {domain, in.username});
    }
  }
  if (!in.username.empty()) {
    put(kByUser, {in.username});
    if (!in.title.empty()) put(kByTitleUser, {in.title, in.username});
  }
  if (!in.title.empty()) put(kByTitle, {in.title});
  return keys;
}

std::optional<DuplicateCandidate> DuplicateIndex::match(std::size_t import_index,
                                                        const NormalizedImportRecord& imported,
                                                        std::string_view file_hash) const {
  if (keys_.empty()) return std::nullopt;
  return match(import_index, imported, file_hash, row_keys(imported));
}

std::optional<DuplicateCandidate> DuplicateIndex::match(std::size_t import_index,
                                                        const NormalizedImportRecord& imported,
                                                        std::string_view file_hash,
                                                        const RowKeys& keys) const {
  if (keys_.empty()) return std::nullopt;
  const NormalizedImportRecord& in = imported;
  const ImportedView view{in, file_hash, keys.url_key, keys.domain};
  // The imported record's keys, made once; every record looked at is judged
  // against them, so its values are compared only where a digest agrees.
  const Keys want = keys.want;

  // A record's kind, judged once per match: a record filed under the keys of
  // several ranks is looked at again at each.
  struct Judged {
    std::uint32_t position;
    std::int8_t rank;  // -1: no rule holds
    std::string_view kind;
  };
  std::array<Judged, 32> judged;
  std::size_t judged_count = 0;
  const auto kind_at = [&](std::size_t position) -> Judged {
    for (std::size_t i = 0; i < judged_count; ++i) {
      if (judged[i].position == position) return judged[i];
    }
    const Keys& have = keys_[position];
    const auto kind = judge(view, records_[position], [&](IndexTable table) {
      const std::uint32_t bit = 1u << table;
      return (want.filed & have.filed & bit) != 0 && want.digest[table] == have.digest[table];
    });
    const Judged out{static_cast<std::uint32_t>(position),
                     static_cast<std::int8_t>(kind ? duplicate_kind_rank(*kind) : -1),
                     kind.value_or(std::string_view())};
    if (judged_count < judged.size()) judged[judged_count++] = out;
    return out;
  };

  std::string_view found_kind;
  std::array<IndexTable, 2> lookups{};
  for (int rank = 0; rank <= 7; ++rank) {
    std::size_t count = 0;
    const auto look = [&](IndexTable table) {
      if (want.filed & (1u << table)) lookups[count++] = table;
    };
    switch (rank) {
      case 0:
        look(kByProvenance);
        look(kByExact);
        break;
      case 1:
        look(kByProvenance);
        look(kById);
        break;
      case 2:
        look(kByUrlUser);
        break;
      case 3:
        look(kByDomainUser);
        break;
      case 4:
        look(kByTitleUser);
        break;
      case 5:
        look(kByTitle);
        break;
      case 6:
        look(kByUrl);
        break;
      default:
        look(kByUser);
        break;
    }
    // This run's rows join a row only by the kinds up to kLastRowRank, and
    // they come after the vault's records: past that rank, a scan of a key
    // ends at the first row.
    const std::size_t end =
        rank > kLastRowRank ? std::min(rows_from_, records_.size()) : records_.size();
    // Per digest, the first record whose kind has this rank; the earliest
    // of those wins.
    std::optional<std::size_t> best;
    for (std::size_t l = 0; l < count; ++l) {
      std::string_view kind_here;
      auto hit = first_where(want.digest[lookups[l]], [&](std::size_t position) {
        if (best && position >= *best) return true;  // cannot win: stop looking
        if (position >= end) return true;            // no later record can be taken
        const Judged judged_here = kind_at(position);
        if (judged_here.rank != rank) return false;
        // Two rows of one file are one login only by the strict kinds, and
        // by a shared source id only where site and user name agree too: an
        // exporter may repeat one id on every row.
        if (position >= rows_from_ && judged_here.kind == "same_file" &&
            !same_login(view, records_[position])) {
          return false;
        }
        kind_here = judged_here.kind;
        return true;
      });
      if (hit && !kind_here.empty()) {
        best = hit;
        found_kind = kind_here;
      }
    }
    if (best) return candidate_of(import_index, in, records_[*best], found_kind);
  }
  return std::nullopt;
}

std::optional<std::size_t> DuplicateIndex::find_id(std::string_view id) const {
  Digester digest(key_);
  return first_where(digest(kById, {id}),
                     [&](std::size_t position) { return records_[position].id == id; });
}

// One call scans the records in order; building an index would cost more.
std::optional<DuplicateCandidate> match_duplicate(std::size_t import_index,
                                                  const NormalizedImportRecord& imported,
                                                  const std::vector<Record>& existing,
                                                  std::string_view file_hash) {
  std::string url_key;
  std::string domain;
  url_forms_of(imported, url_key, domain);
  const ImportedView view{imported, file_hash, url_key, domain};
  const Record* best = nullptr;
  std::string_view best_kind;
  for (const Record& record : existing) {
    auto kind = kind_of(view, record);
    if (!kind) continue;
    if (!best || duplicate_kind_rank(*kind) < duplicate_kind_rank(best_kind)) {
      best = &record;
      best_kind = *kind;
      if (duplicate_kind_rank(best_kind) == 0) break;  // nothing later can beat it
    }
  }
  if (!best) return std::nullopt;
  return candidate_of(import_index, imported, *best, best_kind);
}

}  // namespace quillmar
