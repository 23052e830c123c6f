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
#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/ids.h"
#include "common/secret.h"
#include "import_export/lookups.h"
#include "import_export/plan.h"

namespace quillmar {
namespace {

// The index's tables, one per key a rank looks up.
enum IndexTable : std::size_t {
  kProvenance,  // import_source_id, import_source
  kId,
  kExact,       // title, username, url, password, notes
  kUrlUser,     // url_match_key, username
  kDomainUser,  // domain_key, username
  kTitleUser,   // title, username
  kTitle,
  kUrl,  // url_match_key
  kUser,
  kTableCount,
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
  std::string url_key;
  std::string domain;
};

// The first rule that holds for `existing`, or nothing.
std::optional<std::string_view> kind_of(const ImportedView& view, const Record& existing) {
  const NormalizedImportRecord& in = view.record;
  if (!in.source_id.empty()) {
    auto source_id = field_of(existing, kSourceIdKey);
    auto source = field_of(existing, kSourceKey);
    if (source_id && *source_id == in.source_id && source && *source == in.source_label) {
      auto hash = field_of(existing, kFileHashKey);
      return hash && *hash == view.file_hash ? "same_file" : "source_id";
    }
    if (in.source_id == existing.id) return "uuid";
  }
  const std::string_view username = record_username_value(existing);
  const std::string_view url = record_url_value(existing);
  const std::string_view password = record_password_value(existing);
  if (in.title == existing.title && in.username == username && in.url == url &&
      in.password == password && in.notes == notes_of(existing)) {
    return "exact";
  }
  std::optional<std::string> url_key;
  if (!in.url.empty() && !in.username.empty()) {
    url_key = url_match_key(url);
    if (*url_key == view.url_key && username == in.username) return "url_username";
    if (domain_key(url) == view.domain && username == in.username) return "domain_username";
  }
  if (!in.title.empty() && in.title == existing.title) {
    if (!in.username.empty() && in.username == username) return "title_username";
    if (in.password != password) return "title_password_conflict";
  }
  if (!in.url.empty()) {
    if (!url_key) url_key = url_match_key(url);
    if (*url_key == view.url_key) return "url_other_username";
  }
  if (!in.username.empty() && in.username == username) return "username_other_site";
  return std::nullopt;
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
  for (const auto& [key, value] : in.remaining_fields) {
    auto theirs = best.fields.find(key);
    if (theirs != best.fields.end() && !theirs->second.empty() && theirs->second != value) {
      out.custom_field_conflict = true;
      break;
    }
  }
  out.suggested_action = DuplicateAction::skip;
  return out;
}

// Keyed digest of a table tag and length-framed parts.
class Digester {
 public:
  explicit Digester(const unsigned char (&key)[32]) : key_(key) {}

  std::uint64_t operator()(IndexTable table, std::initializer_list<std::string_view> parts) const {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key_);
    const auto tag = static_cast<unsigned char>(table);
    blake3_hasher_update(&hasher, &tag, 1);
    for (std::string_view part : parts) {
      const std::uint64_t size = part.size();
      blake3_hasher_update(&hasher, &size, sizeof size);
      blake3_hasher_update(&hasher, part.data(), part.size());
    }
    std::uint64_t out = 0;
    blake3_hasher_finalize(&hasher, reinterpret_cast<unsigned char*>(&out), sizeof out);
    secure_zero(&hasher, sizeof hasher);
    return out;
  }

 private:
  const unsigned char (&key_)[32];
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
  std::size_t begin = 0;
  std::size_t end = url.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (begin < end && space(url[begin])) ++begin;
  while (end > begin && space(url[end - 1])) --end;
  while (end > begin && url[end - 1] == '/') --end;
  std::string key(url.substr(begin, end - begin));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The digests one position is filed under; `filed` has bit t set for table t.
struct DuplicateIndex::Keys {
  std::array<std::uint64_t, kTableCount> digest{};
  std::uint32_t filed = 0;
};

DuplicateIndex::DuplicateIndex(const std::vector<Record>& records)
    : records_(records), key_{}, tables_(kTableCount) {
  random_bytes(key_);
  keys_.reserve(records.size());
  for (auto& table : tables_) table.reserve(records.size());
  add_appended();
}

DuplicateIndex::~DuplicateIndex() { secure_zero(key_, sizeof key_); }

void DuplicateIndex::add_appended() {
  while (keys_.size() < records_.size()) {
    keys_.emplace_back();
    insert(keys_.size() - 1);
  }
}

void DuplicateIndex::refresh(std::size_t position) {
  if (position >= keys_.size()) return add_appended();
  erase(position);
  insert(position);
}

void DuplicateIndex::insert(std::size_t position) {
  const Record& record = records_[position];
  const Digester digest(key_);
  Keys& keys = keys_[position];
  keys = Keys{};
  auto file = [&](IndexTable table, std::uint64_t value) {
    keys.digest[table] = value;
    keys.filed |= 1u << table;
    Bucket& bucket = tables_[table][value];
    if (bucket.empty() || bucket.back() < position) {
      bucket.push_back(position);
    } else {
      bucket.insert(std::lower_bound(bucket.begin(), bucket.end(), position), position);
    }
  };
  const std::string_view username = record_username_value(record);
  const std::string_view url = record_url_value(record);
  auto source_id = field_of(record, kSourceIdKey);
  auto source = field_of(record, kSourceKey);
  // Only a non-empty source id is ever looked up, and rule 1 needs both keys.
  if (source_id && source && !source_id->empty()) {
    file(kProvenance, digest(kProvenance, {*source_id, *source}));
  }
  file(kId, digest(kId, {record.id}));
  file(kExact, digest(kExact, {record.title, username, url, record_password_value(record),
                               notes_of(record)}));
  const std::string url_key = url_match_key(url);
  file(kUrl, digest(kUrl, {url_key}));
  // The rules compare a username or a title only when the imported one is
  // not empty, so records without one need no entry there.
  if (!username.empty()) {
    file(kUrlUser, digest(kUrlUser, {url_key, username}));
    file(kDomainUser, digest(kDomainUser, {domain_key(url), username}));
    file(kUser, digest(kUser, {username}));
    if (!record.title.empty()) file(kTitleUser, digest(kTitleUser, {record.title, username}));
  }
  if (!record.title.empty()) file(kTitle, digest(kTitle, {record.title}));
}

void DuplicateIndex::erase(std::size_t position) {
  Keys& keys = keys_[position];
  for (std::size_t table = 0; table < kTableCount; ++table) {
    if ((keys.filed & (1u << table)) == 0) continue;
    auto found = tables_[table].find(keys.digest[table]);
    if (found == tables_[table].end()) continue;
    Bucket& bucket = found->second;
    auto at = std::lower_bound(bucket.begin(), bucket.end(), position);
    if (at != bucket.end() && *at == position) bucket.erase(at);
    if (bucket.empty()) tables_[table].erase(found);
  }
  keys = Keys{};
}

std::optional<DuplicateCandidate> DuplicateIndex::match(std::size_t import_index,
                                                        const NormalizedImportRecord& imported,
                                                        std::string_view file_hash) const {
  if (keys_.empty()) return std::nullopt;
  const NormalizedImportRecord& in = imported;
  ImportedView view{in, file_hash, {}, {}};
  if (!in.url.empty()) {
    view.url_key = url_match_key(in.url);
    if (!in.username.empty()) view.domain = domain_key(in.url);
  }
  const Digester digest(key_);

  // The first record of the bucket whose kind has rank `rank`.
  auto first_of_rank = [&](IndexTable table, std::uint64_t value,
                           int rank) -> std::optional<std::pair<std::size_t, std::string_view>> {
    auto found = tables_[table].find(value);
    if (found == tables_[table].end()) return std::nullopt;
    for (std::size_t position : found->second) {
      auto kind = kind_of(view, records_[position]);
      if (kind && duplicate_kind_rank(*kind) == rank) return std::pair{position, *kind};
    }
    return std::nullopt;
  };

  struct Lookup {
    IndexTable table;
    std::uint64_t value;
  };
  std::vector<Lookup> lookups;
  for (int rank = 0; rank <= 7; ++rank) {
    lookups.clear();
    switch (rank) {
      case 0:
        if (!in.source_id.empty()) {
          lookups.push_back({kProvenance, digest(kProvenance, {in.source_id, in.source_label})});
        }
        lookups.push_back(
            {kExact, digest(kExact, {in.title, in.username, in.url, in.password, in.notes})});
        break;
      case 1:
        if (!in.source_id.empty()) {
          lookups.push_back({kProvenance, digest(kProvenance, {in.source_id, in.source_label})});
          lookups.push_back({kId, digest(kId, {in.source_id})});
        }
        break;
      case 2:
        if (!in.url.empty() && !in.username.empty()) {
          lookups.push_back({kUrlUser, digest(kUrlUser, {view.url_key, in.username})});
        }
        break;
      case 3:
        if (!in.url.empty() && !in.username.empty()) {
          lookups.push_back({kDomainUser, digest(kDomainUser, {view.domain, in.username})});
        }
        break;
      case 4:
        if (!in.title.empty() && !in.username.empty()) {
          lookups.push_back({kTitleUser, digest(kTitleUser, {in.title, in.username})});
        }
        break;
      case 5:
        if (!in.title.empty()) lookups.push_back({kTitle, digest(kTitle, {in.title})});
        break;
      case 6:
        if (!in.url.empty()) lookups.push_back({kUrl, digest(kUrl, {view.url_key})});
        break;
      default:
        if (!in.username.empty()) lookups.push_back({kUser, digest(kUser, {in.username})});
        break;
    }
    std::optional<std::pair<std::size_t, std::string_view>> best;
    for (const Lookup& lookup : lookups) {
      auto hit = first_of_rank(lookup.table, lookup.value, rank);
      if (hit && (!best || hit->first < best->first)) best = hit;
    }
    if (best) return candidate_of(import_index, in, records_[best->first], best->second);
  }
  return std::nullopt;
}

std::optional<std::size_t> DuplicateIndex::find_id(std::string_view id) const {
  const Digester digest(key_);
  auto found = tables_[kId].find(digest(kId, {id}));
  if (found == tables_[kId].end()) return std::nullopt;
  for (std::size_t position : found->second) {
    if (records_[position].id == id) return position;
  }
  return std::nullopt;
}

std::optional<DuplicateCandidate> match_duplicate(std::size_t import_index,
                                                  const NormalizedImportRecord& imported,
                                                  const std::vector<Record>& existing,
                                                  std::string_view file_hash) {
  if (existing.empty()) return std::nullopt;
  const DuplicateIndex index(existing);
  return index.match(import_index, imported, file_hash);
}

}  // namespace quillmar
