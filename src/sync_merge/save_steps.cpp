#include "sync_merge/save_steps.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/parallel_list.h"
#include "common/json/reader.h"
#include "common/side_task.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/replaced_values.h"
#include "sync_merge/stamping.h"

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

struct SealedDocumentMemo {
  SealIdentity file;
  // The document as sealed in that file.
  WipingVaultData data;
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

}  // namespace

Status record_local_field_versions(UnlockedVault& vault) {
  if (const auto& memo = vault.sealed_memo;
      memo && memo->file == SealIdentity::of(vault.vault_file)) {
    auto replica = sync_replica_id(vault.data.vault_id);
    if (!replica) return Err{std::move(replica).error()};
    stamp_vault_changes(memo->data, vault.data, *replica);
    drop_told_superseded_marks(vault.data.sync_metadata, *replica);
    vault.sealed_memo.reset();
    return {};
  }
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

void remember_sealed_document(UnlockedVault& vault, VaultData&& sealed) {
  vault.sealed_memo = std::make_shared<const SealedDocumentMemo>(
      SealedDocumentMemo{SealIdentity::of(vault.vault_file), std::move(sealed)});
}

void remember_sealed_session_document(UnlockedVault& vault) {
  remember_sealed_document(vault, portable_vault_data(vault.data));
}

Status stamp_restored_backup(const VaultData& previous, VaultData& restored) {
  auto replica = sync_replica_id(previous.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_restored_version(previous, restored, *replica);
  return {};
}

}  // namespace quillmar
