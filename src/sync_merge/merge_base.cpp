/*
 * Keeps one encrypted snapshot of a vault's document on disk per vault id and reads it back as the
 * base of a later merge. Storing writes the document as JSON, seals it with XChaCha20-Poly1305
 * under a key held in the secure store, wraps it in a JSON envelope and replaces the file
 * atomically, with a check that reopens the written bytes. Loading looks for the key item first:
 * if it exists the sealed file is opened, otherwise the former clear-text item is parsed. File
 * name, key item, vault hash and associated data all derive from the trimmed vault id, so both
 * directions must trim alike.
 */
#include "sync_merge/merge_base.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/files.h"
#include "platform/secure_store.h"
#include "storage/app_dirs.h"
#include "storage/base64.h"
#include "storage/save.h"

namespace quillmar::json {

// write_json and from_json_bytes both go through this table, so the names written and the names
// read cannot drift apart. Renaming a field here makes envelopes already on disk unreadable.
template <>
struct Describe<LocalSyncMergeBaseEnvelope> {
  using T = LocalSyncMergeBaseEnvelope;
  static constexpr std::string_view name = "struct LocalSyncMergeBaseEnvelope";
  static constexpr auto fields = std::make_tuple(
      required("version", &T::version), required("vault_ref", &T::vault_ref),
      required("plaintext_sha256", &T::plaintext_sha256), required("updated_at", &T::updated_at),
      required("nonce", &T::nonce), required("ciphertext", &T::ciphertext));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Err<std::string> store_failed() { return fail(std::string(kSyncMergeBaseStoreFailed)); }

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An envelope of this vault, opened; checks 1-3 and 5-7 of the read-back.
struct OpenedEnvelope {
  LocalSyncMergeBaseEnvelope envelope;
  // Authenticated by the cipher, but not yet compared with the envelope's plaintext_sha256;
  // whoever calls open_envelope does that.
  SecretBytes plaintext;
};

// Gives nullopt for a failure at any stage without telling which. The id is hashed as passed, so
// it must already be trimmed, as it was when the envelope was sealed.
std::optional<OpenedEnvelope> open_envelope(std::string_view bytes, std::string_view vault_id,
                                            const SecretKey& key,
                                            std::string_view associated_data) {
  auto envelope = LocalSyncMergeBaseEnvelope::from_json_bytes(bytes);
  if (!envelope || envelope->version != 1) return std::nullopt;
  if (envelope->vault_ref != sha256_hex(vault_id)) return std::nullopt;
  const auto nonce = base64_decode_exact<kNonceSize>(envelope->nonce);
  if (!nonce) return std::nullopt;
  const auto sealed = base64_decode_public(envelope->ciphertext);
  if (!sealed) return std::nullopt;
  // The associated data must match the sealing byte for byte: an envelope sealed for another vault
  // id fails here even if the key were the same.
  auto plaintext = xchacha20poly1305_decrypt(*sealed, key, *nonce, bytes_of(associated_data));
  if (!plaintext) return std::nullopt;
  return OpenedEnvelope{std::move(*envelope), std::move(*plaintext)};
}

// Only a view: `bytes` must outlive the result.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The vault's base key, made on first use; wiped with the returned value.
Result<SecretKey> load_or_create_base_key(std::string_view vault_id) {
  const std::string name = sync_merge_base_key_name(vault_id);
  // A failed read and an absent item are kept apart. Taking a failure for absence would overwrite
  // the existing key, and the file sealed under it could never be opened again.
  auto item = secure_store_read(name);
  if (!item) return store_failed();
  if (!*item) {
    SecretKey key;
    random_bytes(key.span());
    // Stored before it is handed out, so that nothing gets sealed under a key that was not kept.
    if (!secure_store_write(name, key.span())) return store_failed();
    return key;
  }
  const SecretBytes& stored = **item;
  // The fixed-size span below needs exactly kSize bytes. An item of another length is an error and
  // is not replaced by a new key.
  if (stored.size() != SecretKey::kSize) return store_failed();
  return SecretKey(
      std::span<const unsigned char, SecretKey::kSize>(stored.data(), SecretKey::kSize));
}

// Room for the whole document up front, so that growing the text leaves no
// unwiped copies of it behind.
std::size_t expected_plaintext_size(const VaultData& data) {
  const std::size_t elements = data.records.size() + data.recycle_bin.size() +
                               data.reminders.size() + data.templates.size() +
                               data.categories.size() + data.projects.size();
  // For example, 10 elements with 100 stamps and tombstones reserve 65536 + 40960 + 16000 = 122496
  // bytes.
  return (std::size_t{1} << 16) + elements * 4096 +
         (data.sync_metadata.field_versions.size() + data.sync_metadata.tombstones.size()) * 160;
}

}  // namespace

std::string LocalSyncMergeBaseEnvelope::write_json() const {
  std::string out;
  json::write_struct(out, *this);
  return out;
}

Result<LocalSyncMergeBaseEnvelope> LocalSyncMergeBaseEnvelope::from_json_bytes(
    std::string_view bytes) {
  json::Reader reader(bytes);
  LocalSyncMergeBaseEnvelope envelope;
  if (auto s = json::read_struct(reader, envelope); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return envelope;
}

// Also creates the directory and sets it to owner-only access on each call, so loading can fail
// here too. This goes through the system file operations, whichever ones the caller of
// store_sync_merge_base passed.
Result<fs::path> sync_merge_base_path(std::string_view vault_id) {
  const std::string_view id = trim_white_space(vault_id);
  if (id.empty()) return fail(std::string(kSyncMergeBaseVaultIdRequired));
  const fs::path dir = app_data_dir() / "config" / "device-security";
  FileOps& ops = system_file_ops();
  if (ops.create_directories(dir) != 0 || ops.set_mode(dir, 0700) != 0) return store_failed();
  // Hashed trimmed, like the key item and vault_ref, so every caller finds the
  // file the store wrote.
  return dir / ("sync-base-" + sha256_hex(id) + ".secure");
}

std::string sync_merge_base_legacy_key(std::string_view vault_id) {
  return secure_store_key("sync-base:", trim_white_space(vault_id));
}

std::string sync_merge_base_key_name(std::string_view vault_id) {
  return secure_store_key("sync-base-key:", trim_white_space(vault_id));
}

std::string sync_merge_base_associated_data(std::string_view vault_id) {
  std::string out(kSyncMergeBaseLabel);
  // The zero byte marks where the label ends and the id begins. Any change to this layout makes
  // existing files fail to decrypt.
  out.push_back('\0');
  out.append(trim_white_space(vault_id));
  return out;
}

// The read-back check of a store: it takes the same opening path as a load, then compares the hash
// and the whole text with what was meant to be written.
VaultStatus verify_sync_merge_base_envelope(const SyncMergeBaseExpectation& expected,
                                            std::string_view bytes) {
  const auto rejected = [] { return vault_error(VaultFormatError::InvalidFormat); };
  auto opened = open_envelope(bytes, expected.vault_id, expected.key, expected.associated_data);
  if (!opened) return rejected();
  if (opened->envelope.plaintext_sha256 != sha256_hex(expected.plaintext)) return rejected();
  if (text_of(opened->plaintext) != expected.plaintext) return rejected();
  return {};
}

Result<SecretString> open_sync_merge_base_envelope(std::string_view bytes,
                                                   std::string_view vault_id,
                                                   const SecretKey& key) {
  const std::string_view id = trim_white_space(vault_id);
  auto opened = open_envelope(bytes, id, key, sync_merge_base_associated_data(id));
  if (!opened) return store_failed();
  const std::string_view plaintext = text_of(opened->plaintext);
  if (sha256_hex(plaintext) != opened->envelope.plaintext_sha256) return store_failed();
  return SecretString(plaintext);
}

VaultStatus write_sync_base_atomically(const fs::path& target, std::string_view bytes,
                                       const ReadBackCheck& check, FileOps& ops) {
  return write_file_atomically(target, bytes, check, ops);
}

Status store_sync_merge_base(std::string_view vault_id, const VaultData& data, FileOps& ops) {
  const std::string_view id = trim_white_space(vault_id);
  if (id.empty()) return fail(std::string(kSyncMergeBaseVaultIdRequired));

  std::string plaintext;
  // Declared after `plaintext`, so it is destroyed first and wipes the text while it still exists,
  // on early error returns as well.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text); }
  } wipe_plaintext{plaintext};
  plaintext.reserve(expected_plaintext_size(data));
  portable_vault_data(data).write_json(plaintext);

  auto key = load_or_create_base_key(id);
  if (!key) return Err{std::move(key).error()};
  // The key is reused from store to store, so each sealing needs a fresh nonce; repeating one
  // under the same key would break the cipher's secrecy.
  const Nonce nonce = random_nonce();
  const std::string associated_data = sync_merge_base_associated_data(id);
  auto sealed =
      xchacha20poly1305_encrypt(bytes_of(plaintext), *key, nonce, bytes_of(associated_data));
  if (!sealed) return store_failed();

  // `version` keeps its default, which open_envelope requires to be 1.
  LocalSyncMergeBaseEnvelope envelope;
  envelope.vault_ref = sha256_hex(id);
  envelope.plaintext_sha256 = sha256_hex(plaintext);
  envelope.updated_at = now_rfc3339();
  envelope.nonce = base64_encode(nonce);
  envelope.ciphertext = base64_encode_public(*sealed);
  const std::string bytes = envelope.write_json();

  auto path = sync_merge_base_path(id);
  if (!path) return Err{std::move(path).error()};
  const SyncMergeBaseExpectation expected{id, plaintext, *key, associated_data};
  const ReadBackCheck check = [&expected](std::string_view written) {
    return verify_sync_merge_base_envelope(expected, written);
  };
  if (auto s = write_sync_base_atomically(*path, bytes, check, ops); !s) {
    return fail(map_sync_merge_base_store_error(s.error()));
  }
  // Deleted only once the sealed file is written and checked, so a failed write leaves the former
  // item alone. If the deletion fails, the store reports an error although the new file is already
  // in place.
  if (auto s = secure_store_delete(sync_merge_base_legacy_key(id)); !s) {
    return fail(map_sync_merge_base_store_error(s.error()));
  }
  return {};
}

// Three outcomes: an error when a base cannot be read or opened, an empty optional when there is
// none, else the document.
Result<std::optional<WipingVaultData>> load_sync_merge_base(std::string_view vault_id) {
  const std::string_view id = trim_white_space(vault_id);
  if (id.empty()) return fail(std::string(kSyncMergeBaseVaultIdRequired));
  using Loaded = Result<std::optional<WipingVaultData>>;
  const auto parse = [](std::string_view plaintext) -> Loaded {
    auto data = json::read_whole_bytes<VaultData>(plaintext);
    // The reader's message may quote the document: dropped.
    if (!data) return store_failed();
    return std::optional<WipingVaultData>(std::move(*data));
  };

  auto key_item = secure_store_read(sync_merge_base_key_name(id));
  if (!key_item) return store_failed();
  if (*key_item) {
    // The key item says the sealed file is the current form; the former
    // clear-text item is no longer consulted.
    const SecretBytes& stored = **key_item;
    if (stored.size() != SecretKey::kSize) return store_failed();
    const SecretKey key(
        std::span<const unsigned char, SecretKey::kSize>(stored.data(), SecretKey::kSize));
    auto path = sync_merge_base_path(id);
    if (!path) return Err{std::move(path).error()};
    platform::FileStatus status;
    if (const int error = platform::file_status(*path, status); error != 0) {
      // A missing file or directory means no base yet. Other errors, such as denied access, must
      // not pass for that, or the merge would run as if nothing had been synced.
      if (error == ENOENT || error == ENOTDIR) return std::optional<WipingVaultData>();
      return store_failed();
    }
    if (!status.regular) return std::optional<WipingVaultData>();
    std::string envelope;
    if (read_file_at_most(*path, kMaxVaultFileSize, envelope) != 0) return store_failed();
    auto plaintext = open_sync_merge_base_envelope(envelope, id, key);
    if (!plaintext) return Err{std::move(plaintext).error()};
    return parse(plaintext->view());
  }

  auto legacy = secure_store_read(sync_merge_base_legacy_key(id));
  if (!legacy) return store_failed();
  if (!*legacy) return std::optional<WipingVaultData>();
  return parse(text_of(**legacy));
}

// Turns "no base" into an empty document, so callers cannot tell a vault never stored from one
// stored empty. Errors are still passed on, so a damaged base does not become an empty one.
Result<WipingVaultData> sync_merge_base_or_empty(std::string_view vault_id) {
  auto loaded = load_sync_merge_base(vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  if (!*loaded) return WipingVaultData();
  return std::move(**loaded);
}

}  // namespace quillmar
