#include "sync_merge/save_steps.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/parallel_list.h"
#include "common/json/reader.h"
#include "common/side_task.h"
#include "storage/crypto.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/replaced_values.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar {

// Holds no secret of its own: its text is a view into the caller's document.
void json_wipe(SealedRecordText& record) noexcept { record = {}; }

}  // namespace quillmar

namespace quillmar::json {

// A record of the sealed document as its id, its update time and its text,
// without reading the rest of it.
template <>
struct Codec<SealedRecordText> {
  static Status read(Reader& r, SealedRecordText& out) {
    if (r.peek() != Token::kObject) return fail(r.invalid_type("a record"));
    const std::size_t start = r.offset();
    if (auto s = r.begin_object(); !s) return s;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      std::string* wanted = key == "id" ? &out.id : key == "updated_at" ? &out.updated_at : nullptr;
      if (wanted && r.peek() == Token::kString) {
        if (auto s = r.read_string(*wanted); !s) return s;
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    out.text = r.input().substr(start, r.offset() - start);
    out.digest = record_text_digest(out.text);
    return {};
  }
};

// The records list is written with each record's id first.
struct SealedRecordCut {
  static constexpr std::string_view first_key = "id";
};

}  // namespace quillmar::json

namespace quillmar {

// Which sealed file a kept document belongs to: every seal draws fresh
// nonces, and the tails of the ciphertexts hold the authentication tags.
struct SealIdentity {
  std::uint64_t generation = 0;
  std::string nonce;
  std::string data_nonce;
  std::string ciphertext_tail;
  std::string data_ciphertext_tail;

  static SealIdentity of(const VaultFile& file) {
    constexpr std::size_t kTail = 32;
    const auto tail = [](const std::string& text) {
      return text.substr(text.size() > kTail ? text.size() - kTail : 0);
    };
    return {file.generation, file.nonce, file.data_nonce, tail(file.ciphertext),
            tail(file.data_ciphertext)};
  }
  bool operator==(const SealIdentity&) const = default;
};

// One record of the sealed text: its id and update time (in the memo's
// `names`), its place and its digest. Vault files stay below 4 GiB.
struct KeptRecord {
  std::uint32_t id_at = 0;
  std::uint32_t id_size = 0;
  std::uint32_t time_at = 0;
  std::uint32_t time_size = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  RecordTextDigest digest{};
};

struct SealedDocumentMemo {
  SealIdentity file;
  // Where the sealed text's records list lies, and its length.
  std::size_t text_size = 0;
  std::size_t records_begin = 0;
  std::size_t records_end = 0;
  // Each record, in list order, its texts back to back in `names`: a
  // hundred thousand strings of their own would cost twice the memory.
  std::string names;
  std::vector<KeptRecord> records;

  std::string_view id(std::size_t k) const {
    return std::string_view(names).substr(records[k].id_at, records[k].id_size);
  }
  SealedRecordText text(std::size_t k) const {
    const KeptRecord& r = records[k];
    return {
        std::string(id(k)), names.substr(r.time_at, r.time_size), {}, r.digest, r.offset, r.size};
  }
};

namespace {

constexpr std::string_view kUnavailable = "vault_merge_previous_state_unavailable";

// The document sealed in the session's file, read for its stamps: all but
// its records, which stay texts in `plaintext` (most of a large vault, and
// most of them unchanged since). Reading a hundred thousand records whole
// would cost more than the stamps, and hold a second document.
struct SealedDocument {
  WipingVaultData rest;
  std::vector<SealedRecordText> records;
};

Result<SealedDocument> read_sealed_document(std::string_view plaintext) {
  SealedDocument out;
  json::Reader reader(plaintext);
  std::size_t records_start = 0, records_end = 0;
  if (!reader.begin_object()) return fail(std::string(kUnavailable));
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return fail(std::string(kUnavailable));
    if (!*more) break;
    if (key == "records") {
      // Our writer writes each key once.
      if (records_end != 0) return fail(std::string(kUnavailable));
      (void)reader.peek();
      records_start = reader.offset();
      using Codec = json::ParallelListCodec<SealedRecordText, json::SealedRecordCut>;
      if (!Codec::read(reader, out.records)) return fail(std::string(kUnavailable));
      records_end = reader.offset();
    } else if (!reader.skip_value()) {
      return fail(std::string(kUnavailable));
    }
  }
  if (records_end == 0 || !reader.finish()) return fail(std::string(kUnavailable));
  // The rest read as the whole document would be, with an empty list of records.
  SecretString rest;
  rest.reserve(plaintext.size() - (records_end - records_start) + 2);
  rest.append(plaintext.substr(0, records_start));
  rest.append("[]");
  rest.append(plaintext.substr(records_end));
  auto read = json::read_whole_text<VaultData>(rest.view());
  rest.clear();
  // The reader's error may quote decrypted text: dropped.
  if (!read) return fail(std::string(kUnavailable));
  out.rest = std::move(*read);
  return out;
}

// The rest of the document (all but its records) read from the held
// ciphertext: the text before the records list and after it, an empty list
// between.
Result<WipingVaultData> read_sealed_rest(const VaultTextPieces& pieces,
                                         const SealedDocumentMemo& memo) {
  SecretString head, tail;
  if (memo.records_begin > memo.records_end || memo.records_end > memo.text_size ||
      !pieces.read(0, memo.records_begin, head) ||
      !pieces.read(memo.records_end, memo.text_size - memo.records_end, tail)) {
    return fail(std::string(kUnavailable));
  }
  SecretString rest;
  rest.reserve(head.size() + 2 + tail.size());
  rest.append(head.view());
  head.clear();
  rest.append("[]");
  rest.append(tail.view());
  tail.clear();
  auto read = json::read_whole_text<VaultData>(rest.view());
  rest.clear();
  // The reader's error may quote decrypted text: dropped.
  if (!read) return fail(std::string(kUnavailable));
  return WipingVaultData(std::move(*read));
}

// The records as written now, hashed on a side task while `meanwhile` runs;
// nothing changes the document before the hashing has ended.
template <class F>
std::vector<RecordTextDigest> digests_beside(const std::vector<Record>& records, F&& meanwhile) {
  std::vector<RecordTextDigest> digests;
  std::exception_ptr hashing_failed;
  {
    SideTask hashing([&] {
      try {
        digests = written_record_digests(records);
      } catch (...) {
        hashing_failed = std::current_exception();
      }
    });
    meanwhile();
  }
  if (hashing_failed) std::rethrow_exception(hashing_failed);
  return digests;
}

// The positions of the records a save's stamps must see, when every record's
// id is where the memo has it (the usual save: records edited in place). A
// record written as its text was makes no stamp and keeps its time, unless
// its id is shared (another record, a bin entry or a tombstone of that id
// takes part in what its entity is and in the times raised past), so only
// the others are handed to the stamps, which then give what the whole lists
// give. None when the ids moved.
std::optional<std::vector<std::size_t>> records_to_compare(
    const SealedDocumentMemo& memo, const VaultData& previous, const VaultData& current,
    std::span<const RecordTextDigest> digests) {
  const std::vector<Record>& records = current.records;
  if (memo.records.size() != records.size() || digests.size() != records.size()) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (memo.id(k) != records[k].id) return std::nullopt;
  }
  // Shared ids told by their hashes, sorted: two ids of one hash count as
  // shared, which only hands the stamps a record more. The bin's and the
  // tombstones' ids stand at no position.
  constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(records.size() + 16);
  const std::hash<std::string_view> hash;
  for (std::size_t k = 0; k < records.size(); ++k) hashed.emplace_back(hash(records[k].id), k);
  for (const VaultData* data : {&previous, &current}) {
    for (const RecycleBinEntry& entry : data->recycle_bin) {
      hashed.emplace_back(hash(entry.id), kNoRecord);
      hashed.emplace_back(hash(entry.record.id), kNoRecord);
    }
    for (const SyncTombstone& tombstone : data->sync_tombstones) {
      hashed.emplace_back(hash(tombstone.id), kNoRecord);
    }
  }
  std::sort(hashed.begin(), hashed.end());
  std::vector<bool> keep(records.size(), false);
  for (std::size_t i = 0; i < hashed.size();) {
    std::size_t end = i + 1;
    while (end < hashed.size() && hashed[end].first == hashed[i].first) ++end;
    if (end - i > 1) {
      for (std::size_t j = i; j < end; ++j) {
        if (hashed[j].second != kNoRecord) keep[hashed[j].second] = true;
      }
    }
    i = end;
  }
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (keep[k] || digests[k] != memo.records[k].digest) kept.push_back(k);
  }
  return kept;
}

// Hands `data` only the records at `positions` for as long as it lives,
// then puts them back where they were.
class RecordsNarrowed {
 public:
  RecordsNarrowed(VaultData& data, const std::vector<std::size_t>& positions)
      : data_(data), positions_(positions), all_(std::move(data.records)) {
    data_.records.clear();
    data_.records.reserve(positions_.size());
    for (std::size_t k : positions_) data_.records.push_back(std::move(all_[k]));
  }
  ~RecordsNarrowed() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      all_[positions_[i]] = std::move(data_.records[i]);
    }
    data_.records = std::move(all_);
  }
  RecordsNarrowed(const RecordsNarrowed&) = delete;
  RecordsNarrowed& operator=(const RecordsNarrowed&) = delete;

 private:
  VaultData& data_;
  const std::vector<std::size_t>& positions_;
  std::vector<Record> all_;
};

// The stamps against what the memo kept of the file the session holds: the
// rest of the document and the records that changed since are read from the
// held ciphertext, a record written as its text was is unchanged. Fails
// before stamping anything.
Status stamp_against_memo(UnlockedVault& vault, const SealedDocumentMemo& memo) {
  auto pieces = VaultTextPieces::open(vault.vault_file, vault.vault_key);
  if (!pieces || pieces->size() != memo.text_size) return fail(std::string(kUnavailable));
  Result<WipingVaultData> rest = fail(std::string(kUnavailable));
  const std::vector<RecordTextDigest> digests =
      digests_beside(vault.data.records, [&] { rest = read_sealed_rest(*pieces, memo); });
  if (!rest) return Err{std::move(rest).error()};
  auto replica = sync_replica_id(vault.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  const auto read_text = [&pieces](const SealedRecordText& record, SecretString& out) {
    return pieces->read(record.offset, record.size, out);
  };
  const auto positions = records_to_compare(memo, *rest, vault.data, digests);
  std::vector<SealedRecordText> before;
  if (!positions) {
    before.reserve(memo.records.size());
    for (std::size_t k = 0; k < memo.records.size(); ++k) before.push_back(memo.text(k));
    return stamp_vault_changes(*rest, before, digests, vault.data, *replica, read_text);
  }
  std::vector<RecordTextDigest> now;
  before.reserve(positions->size());
  now.reserve(positions->size());
  for (std::size_t k : *positions) {
    before.push_back(memo.text(k));
    now.push_back(digests[k]);
  }
  const RecordsNarrowed narrowed(vault.data, *positions);
  return stamp_vault_changes(*rest, before, now, vault.data, *replica, read_text);
}

// The first save after an open compares with the file as it was read,
// normalised as the session's document was: what normalisation filled in or
// changed keeps the stamps it had, so another computer's later change there
// still wins, instead of being stamped anew as this computer's. Read whole,
// since normalisation works on the whole document.
Status stamp_against_normalised_file(UnlockedVault& vault) {
  auto plaintext = decrypt_vault_file(vault.vault_file, vault.vault_key);
  if (!plaintext) return fail(std::string(kUnavailable));
  auto read = json::read_whole_text<VaultData>(plaintext->view());
  plaintext->clear();
  // The reader's error may quote decrypted text: dropped.
  if (!read) return fail(std::string(kUnavailable));
  WipingVaultData previous(std::move(*read));
  normalize_vault(previous);
  auto replica = sync_replica_id(vault.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_vault_changes(previous, vault.data, *replica);
  drop_told_superseded_marks(vault.data.sync_metadata, *replica);
  return {};
}

}  // namespace

Status record_local_field_versions(UnlockedVault& vault) {
  if (const std::shared_ptr<const SealedDocumentMemo> memo = vault.sealed_memo;
      memo && memo->file == SealIdentity::of(vault.vault_file)) {
    vault.sealed_memo.reset();
    // Should the held text not read as the memo says, the file is read whole.
    if (stamp_against_memo(vault, *memo)) {
      auto replica = sync_replica_id(vault.data.vault_id);
      if (!replica) return Err{std::move(replica).error()};
      drop_told_superseded_marks(vault.data.sync_metadata, *replica);
      return {};
    }
  }
  vault.sealed_memo.reset();
  if (vault.normalised_from_held_file()) return stamp_against_normalised_file(vault);
  // The records as written now are hashed while the file is decrypted and
  // read; nothing changes the document before the hashing has ended.
  std::vector<RecordTextDigest> digests;
  std::exception_ptr hashing_failed;
  std::optional<SideTask> hashing(std::in_place, [&] {
    try {
      digests = written_record_digests(vault.data.records);
    } catch (...) {
      hashing_failed = std::current_exception();
    }
  });
  auto plaintext = decrypt_vault_file(vault.vault_file, vault.vault_key);
  if (!plaintext) return fail(std::string(kUnavailable));
  // The record texts are views into the plaintext, which wipes itself.
  auto previous = read_sealed_document(plaintext->view());
  if (!previous) return Err{std::move(previous).error()};
  auto replica = sync_replica_id(vault.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  hashing.reset();
  if (hashing_failed) std::rethrow_exception(hashing_failed);
  if (auto s =
          stamp_vault_changes(previous->rest, previous->records, digests, vault.data, *replica);
      !s) {
    return s;
  }
  drop_told_superseded_marks(vault.data.sync_metadata, *replica);
  vault.sealed_memo.reset();
  return {};
}

void remember_sealed_session_document(UnlockedVault& vault, SealedTextLayout&& layout) {
  const std::vector<Record>& records = vault.data.records;
  vault.sealed_memo.reset();
  // The pieces are read from a version-2 file's held text alone.
  constexpr std::size_t kMaxPlace = std::numeric_limits<std::uint32_t>::max();
  if (vault.vault_file.version != 2 || layout.records.size() != records.size() ||
      layout.text_size > kMaxPlace) {
    return;
  }
  std::size_t names = 0;
  for (const Record& record : records) names += record.id.size() + record.updated_at.size();
  if (names > kMaxPlace) return;
  auto memo = std::make_shared<SealedDocumentMemo>();
  memo->file = SealIdentity::of(vault.vault_file);
  memo->text_size = layout.text_size;
  memo->records_begin = layout.records_begin;
  memo->records_end = layout.records_end;
  memo->names.reserve(names);
  memo->records.resize(records.size());
  const auto place = [](std::size_t at) { return static_cast<std::uint32_t>(at); };
  for (std::size_t k = 0; k < records.size(); ++k) {
    KeptRecord& kept = memo->records[k];
    const SealedRecordSpan& span = layout.records[k];
    kept.id_at = place(memo->names.size());
    kept.id_size = place(records[k].id.size());
    memo->names += records[k].id;
    kept.time_at = place(memo->names.size());
    kept.time_size = place(records[k].updated_at.size());
    memo->names += records[k].updated_at;
    kept.offset = place(span.offset);
    kept.size = place(span.size);
    kept.digest = span.digest;
  }
  vault.sealed_memo = std::move(memo);
}

Status stamp_restored_backup(const VaultData& previous, VaultData& restored) {
  auto replica = sync_replica_id(previous.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_restored_version(previous, restored, *replica);
  return {};
}

}  // namespace quillmar
