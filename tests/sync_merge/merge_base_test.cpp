/*
 * Exercises the encrypted sync merge base of a vault from its JSON envelope up to storing,
 * verifying, opening and loading it. A store seals the portable copy of a document under a 32-byte
 * key kept in the secure store and writes the envelope to a file named after the hashed vault id.
 * Loading takes the same path backwards, or falls back to a clear-text item when no key item
 * exists. The fixture works out paths, key names and plaintext for itself, so results are compared
 * against independent expectations. Several tests store a good base first, then damage one part
 * and check that the error is uniform.
 */
#include "sync_merge/merge_base.h"

#include <gmock/gmock.h>

#include <cctype>
#include <functional>

#include "common/hash.h"
#include "storage/base64.h"
#include "storage/save.h"
#include "storage/storage_support.h"
#include "sync_support.h"

namespace quillmar {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedStore;

namespace fs = std::filesystem;

// Already trimmed, so hashing it directly gives the same digest that the tested functions reach
// after trimming a padded id.
constexpr std::string_view kVaultId = "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a";

// The whole text is compared, which pins member order and the lack of whitespace. The test leaves
// `version` unset, so the 1 in the output also checks the member's default.
TEST(SyncMergeBaseEnvelope, WritesCompactJsonInMemberOrder) {
  LocalSyncMergeBaseEnvelope e;
  e.vault_ref = "ref";
  e.plaintext_sha256 = "sha";
  e.updated_at = "2026-01-02T03:04:05Z";
  e.nonce = "n";
  e.ciphertext = "c";
  EXPECT_EQ(e.write_json(), R"({"version":1,"vault_ref":"ref","plaintext_sha256":"sha",)"
                            R"("updated_at":"2026-01-02T03:04:05Z","nonce":"n","ciphertext":"c"})");
}

// Each pair holds an input and a fragment its error must contain. An object may list members in
// any order and carry unknown ones, but none may be absent or repeated. The array form is
// positional and needs exactly six elements: five give "invalid length 5", while a seventh counts
// as trailing characters.
TEST(SyncMergeBaseEnvelope, StrictReader) {
  const std::pair<const char*, const char*> cases[] = {
      // Empty error: read.
      {R"({"version":1,"vault_ref":"r","plaintext_sha256":"s","updated_at":"u","nonce":"n","ciphertext":"c"})",
       ""},
      {R"({"ciphertext":"c","nonce":"n","updated_at":"u","plaintext_sha256":"s","vault_ref":"r","version":1,"extra":[{}]})",
       ""},
      {R"([1,"r","s","u","n","c"])", ""},
      {R"({"version":1,"vault_ref":"r","plaintext_sha256":"s","nonce":"n","ciphertext":"c"})",
       "missing field `updated_at`"},
      {R"({"version":1,"vault_ref":"r","plaintext_sha256":"s","updated_at":"u","nonce":"n","nonce":"n","ciphertext":"c"})",
       "duplicate field `nonce`"},
      {R"([1,"r","s","u","n"])", "invalid length 5"},
      {R"([1,"r","s","u","n","c","x"])", "trailing characters"},
      {R"({"version":"1","vault_ref":"r","plaintext_sha256":"s","updated_at":"u","nonce":"n","ciphertext":"c"})",
       "invalid type"},
      {R"({"version":1,"vault_ref":"r","plaintext_sha256":"s","updated_at":"u","nonce":"n","ciphertext":"c"} x)",
       "trailing characters"},
      {"{\"version\":1,\"vault_ref\":\"\xff\"}", "invalid unicode"},
      {"null", "invalid type"},
  };
  for (const auto& [input, error] : cases) {
    auto e = LocalSyncMergeBaseEnvelope::from_json_bytes(input);
    if (*error == '\0') {
      ASSERT_TRUE(e) << input << ": " << e.error();
      EXPECT_EQ(e->version, 1u);
      EXPECT_EQ(e->ciphertext, "c");
    } else {
      // ASSERT ends the test here if the input was read after all, so `error()` is not called on a
      // successful result.
      ASSERT_FALSE(e) << input;
      EXPECT_THAT(e.error(), HasSubstr(error)) << input;
    }
  }
}

// A write path whose rename fails: nothing is replaced.
class FailingRename final : public FileOps {
 public:
  // The failure is reported through the return value. Every other operation is inherited, so a
  // store gets as far as replacing the file before it fails.
  int rename(const fs::path&, const fs::path&) override { return EIO; }
};

// A temporary home, a scripted secure store and a fixed clock.
class MergeBaseStoreTest : public testing::SessionTest {
 protected:
  // Spelled out by hand instead of taken from `sync_merge_base_path`, so a change of location
  // makes the tests fail.
  fs::path base_dir() const {
    return dir_ / "home" / ".local" / "share" / "Quillmar" / "config" / "device-security";
  }
  fs::path base_file() const {
    return base_dir() / ("sync-base-" + sha256_hex(kVaultId) + ".secure");
  }
  std::string key_name() const { return "sync-base-key:" + sha256_hex(kVaultId); }

  // Mixes data that must survive with data that must not: the record belongs to the portable copy,
  // while the draft and the device token are dropped from it. "hunter2" doubles as the marker
  // searched for in the sealed file.
  static VaultData document() {
    VaultData data;
    data.vault_id = std::string(kVaultId);
    data.drafts.push_back(VaultDraft{.id = "draft"});
    data.server_sync.device_sync_token = "device token";
    Record record;
    record.id = "r1";
    record.secret = "hunter2";
    data.records.push_back(record);
    return data;
  }
  // The exact text that a store is expected to seal, and hence the input of the envelope's
  // `plaintext_sha256`.
  static std::string portable_text(const VaultData& data) {
    std::string text;
    portable_vault_data(data).write_json(text);
    return text;
  }
  // Call this only after a store has created the key item. The item holds the raw key bytes, not
  // an encoding, so its 32 characters are copied straight into the key. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  SecretKey stored_key() {
    auto text = store_.text(key_name());
    EXPECT_TRUE(text && text->size() == 32);
    SecretKey key;
    std::copy(text->begin(), text->end(), key.data());
    return key;
  }
};

TEST_F(MergeBaseStoreTest, NamesHashTheTrimmedVaultId) {
  auto path = sync_merge_base_path(std::string(" ") + std::string(kVaultId) + "\n");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, base_file());
  // Nothing has been stored yet, so asking for the path is enough for the directory to exist, open
  // to its owner only.
  EXPECT_EQ(testing::mode_of(base_dir()), 0700u);
  EXPECT_EQ(sync_merge_base_legacy_key(std::string(kVaultId) + " "),
            "sync-base:" + sha256_hex(kVaultId));
  EXPECT_EQ(sync_merge_base_key_name(kVaultId), key_name());
  // The NUL is added as a single character because a string literal would end at it. It separates
  // the label from the id, which enters here trimmed but not hashed.
  EXPECT_EQ(sync_merge_base_associated_data(" v "), std::string(kSyncMergeBaseLabel) + '\0' + "v");
  for (std::string_view blank : {"", "  "}) {
    EXPECT_EQ(sync_merge_base_path(blank).error(), "sync_merge_base_vault_id_required");
    EXPECT_EQ(store_sync_merge_base(blank, document()).error(),
              "sync_merge_base_vault_id_required");
  }
}

TEST_F(MergeBaseStoreTest, FirstStoreMakesTheKeyAndASealedPortableCopy) {
  // Plants the clear-text item of the old scheme, which a successful store has to remove.
  testing::put(store_, "sync-base:" + sha256_hex(kVaultId), R"({"vault_id":"old clear text"})");
  const VaultData data = document();
  ASSERT_TRUE(store_sync_merge_base(std::string(" ") + std::string(kVaultId), data));

  const std::string bytes = testing::read_file(base_file());
  EXPECT_EQ(testing::mode_of(base_file()), 0600u);
  auto envelope = LocalSyncMergeBaseEnvelope::from_json_bytes(bytes);
  ASSERT_TRUE(envelope);
  // Reading and rewriting gives back the same bytes, so the file holds nothing beyond the known
  // members in compact form.
  EXPECT_EQ(envelope->write_json(), bytes);
  const std::string plaintext = portable_text(data);
  EXPECT_EQ(envelope->version, 1u);
  EXPECT_EQ(envelope->vault_ref, sha256_hex(kVaultId));
  EXPECT_EQ(envelope->plaintext_sha256, sha256_hex(plaintext));
  EXPECT_EQ(envelope->updated_at, "2025-03-04T05:06:07Z");
  // A 24-byte nonce takes 32 base64 characters: eight groups of three bytes, four characters each.
  EXPECT_EQ(envelope->nonce.size(), 32u);
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos);

  auto opened = open_sync_merge_base_envelope(bytes, kVaultId, stored_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plaintext);
  // The search runs on the decrypted text, so it shows that device-only data was left out before
  // sealing and not merely hidden by encryption.
  EXPECT_EQ(opened->view().find("device token"), std::string::npos);
  EXPECT_EQ(opened->view().find(R"("id":"draft")"), std::string::npos);
  // The clear-text base of earlier versions is gone.
  EXPECT_FALSE(store_.text("sync-base:" + sha256_hex(kVaultId)));
}

// Stores the same document twice, so any difference between the two files comes from the sealing
// and not from the content.
TEST_F(MergeBaseStoreTest, LaterStoresReuseTheKeyWithAFreshNonce) {
  ASSERT_TRUE(store_sync_merge_base(kVaultId, document()));
  const auto key = store_.text(key_name());
  const std::string first = testing::read_file(base_file());
  ASSERT_TRUE(store_sync_merge_base(kVaultId, document()));
  const std::string second = testing::read_file(base_file());
  EXPECT_EQ(store_.text(key_name()), key);
  auto a = LocalSyncMergeBaseEnvelope::from_json_bytes(first);
  auto b = LocalSyncMergeBaseEnvelope::from_json_bytes(second);
  ASSERT_TRUE(a && b);
  // Both envelopes use one key, and a stream cipher that repeats a nonce under the same key
  // reveals how the two plaintexts differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->plaintext_sha256, b->plaintext_sha256);
  // The replaced envelope stays on disk byte for byte as the previous copy.
  EXPECT_EQ(testing::read_file(previous_copy_path(base_file())), first);
  EXPECT_TRUE(open_sync_merge_base_envelope(second, kVaultId, stored_key()));
}

// Whatever step fails, the key item and the base file must come out unchanged, since a base is
// readable only with the key it was sealed under.
TEST_F(MergeBaseStoreTest, FailuresKeepTheFormerBase) {
  ASSERT_TRUE(store_sync_merge_base(kVaultId, document()));
  const std::string former = testing::read_file(base_file());
  const std::string former_key = *store_.text(key_name());
  FailingRename failing_rename;
  struct Case {
    const char* name;
    std::function<void(ScriptedStore&)> arrange;
    // Not owned; the objects pointed to must outlive the loop over the cases.
    FileOps* ops;
  };
  const Case cases[] = {
      {"key item of 31 bytes",
       [](ScriptedStore& s) {
         testing::put(s, "sync-base-key:" + sha256_hex(kVaultId), std::string(31, 'k'));
       },
       &system_file_ops()},
      {"key item unreadable", [](ScriptedStore& s) { s.fail_reads = true; }, &system_file_ops()},
      {"file not replaced", [](ScriptedStore&) {}, &failing_rename},
  };
  for (const auto& c : cases) {
    // Undoes the previous case, so each one starts from the working key and a readable store.
    testing::put(store_, key_name(), former_key);
    store_.fail_reads = false;
    c.arrange(store_);
    // Taken after `arrange`, so in the first case the malformed 31-byte item itself must remain: a
    // store may not replace it with a fresh key, which would make the existing base unreadable.
    const auto key_before = store_.text(key_name());
    auto s = store_sync_merge_base(kVaultId, document(), *c.ops);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), "sync_merge_base_store_failed") << c.name;
    store_.fail_reads = false;
    EXPECT_EQ(store_.text(key_name()), key_before) << c.name;
    EXPECT_EQ(testing::read_file(base_file()), former) << c.name;
    // The rename case fails with new content already prepared, so the temporary file has to be
    // cleaned up too.
    EXPECT_FALSE(testing::has_staging_leftovers(base_dir())) << c.name;
  }
  testing::put(store_, key_name(), former_key);
  EXPECT_TRUE(open_sync_merge_base_envelope(former, kVaultId, stored_key()));
}

// The key must be saved before the file is written; otherwise a base would be left on disk that
// nothing could open.
TEST_F(MergeBaseStoreTest, FirstKeyThatCannotBeKeptFails) {
  store_.fail_writes = true;
  EXPECT_EQ(store_sync_merge_base(kVaultId, document()).error(), "sync_merge_base_store_failed");
  EXPECT_FALSE(fs::exists(base_file()));
}

// Deletions fail; everything else is kept in memory.
class NoDeleteStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    return store.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    return store.write(key, value);
  }
  Result<void, int> remove(std::string_view) override { return Err{-3}; }

  // Public so that the test can read the key item past the failing `remove`.
  platform::FakeSecureStore store;
};

// Shows the order of a store: key, file, then removal of the clear-text item. No such item is
// planted, as the failing `remove` alone is enough to produce the error.
TEST_F(MergeBaseStoreTest, LegacyItemThatCannotBeDeletedFailsAfterTheWrite) {
  NoDeleteStore no_delete;
  // Takes the place of the fixture's store while in scope, so the key is looked up in
  // `no_delete.store` below and not in `store_`.
  platform::ScopedSecureStore use(no_delete);
  EXPECT_EQ(store_sync_merge_base(kVaultId, document()).error(), "sync_merge_base_store_failed");
  // The new base is in place all the same.
  auto key = no_delete.store.read(key_name());
  // Checks the read, the presence of the item and its size in turn. The fixed-size span built next
  // requires exactly `kSize` bytes.
  ASSERT_TRUE(key && *key && (*key)->size() == SecretKey::kSize);
  const SecretKey stored(
      std::span<const unsigned char, SecretKey::kSize>((*key)->data(), SecretKey::kSize));
  EXPECT_TRUE(open_sync_merge_base_envelope(testing::read_file(base_file()), kVaultId, stored));
}

// Rewrites one member of a compact envelope.
std::string with_member(const std::string& bytes, const char* key, json::Value value) {
  json::Value tree = json::Value::parse(bytes);
  tree[key] = std::move(value);
  return tree.dump();
}

// Flips one bit in the decoded bytes, not in the text, so the result is still valid base64 of the
// same length and only decryption can notice. The input must decode to at least six bytes.
std::string flip_ciphertext_byte(const std::string& text) {
  auto bytes = base64_decode(text);
  (*bytes)[5] ^= 0x01;
  return base64_encode(*bytes);
}

// The cast matters because `toupper` is undefined for negative values other than EOF, which a
// plain `char` may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(MergeBaseStoreTest, VerifyAndOpenRejectTamperedEnvelopes) {
  ASSERT_TRUE(store_sync_merge_base(kVaultId, document()));
  const std::string good = testing::read_file(base_file());
  const std::string plaintext = portable_text(document());
  const SecretKey key = stored_key();
  const std::string aad = sync_merge_base_associated_data(kVaultId);
  auto envelope = *LocalSyncMergeBaseEnvelope::from_json_bytes(good);

  // Each envelope departs from the good one in a single respect where possible, so one check
  // cannot hide the lack of another. The 23-byte nonce also encodes to 32 characters with padding,
  // so only its decoded length gives it away. With the foreign digest, decryption itself succeeds
  // and the comparison of digests has to refuse.
  const std::pair<const char*, std::string> rejected[] = {
      {"version 2", with_member(good, "version", 2)},
      {"uppercase vault_ref", with_member(good, "vault_ref", upper(envelope.vault_ref))},
      {"other vault", with_member(good, "vault_ref", sha256_hex("other"))},
      {"23-byte nonce", with_member(good, "nonce", base64_encode(std::vector<unsigned char>(23)))},
      {"nonce not base64", with_member(good, "nonce", "!!")},
      {"ciphertext not base64", with_member(good, "ciphertext", "a")},
      {"changed ciphertext byte",
       with_member(good, "ciphertext", flip_ciphertext_byte(envelope.ciphertext))},
      {"digest of other text", with_member(good, "plaintext_sha256", sha256_hex("other"))},
      {"missing member", R"({"version":1})"},
      {"not JSON", "sealed"},
  };
  // Verifying compares an envelope with a plaintext the caller already has, whereas opening needs
  // only the vault id and the key.
  const SyncMergeBaseExpectation expected{kVaultId, plaintext, key, aad};
  EXPECT_TRUE(verify_sync_merge_base_envelope(expected, good));
  for (const auto& [name, bytes] : rejected) {
    EXPECT_FALSE(verify_sync_merge_base_envelope(expected, bytes)) << name;
    EXPECT_EQ(open_sync_merge_base_envelope(bytes, kVaultId, key).error(),
              "sync_merge_base_store_failed")
        << name;
  }
  // Sealed for another text, or bound to another vault id.
  EXPECT_FALSE(verify_sync_merge_base_envelope({kVaultId, "{}", key, aad}, good));
  const std::string other_aad = sync_merge_base_associated_data("other");
  EXPECT_FALSE(verify_sync_merge_base_envelope({kVaultId, plaintext, key, other_aad}, good));
  SecretKey other_key = key;
  // A single changed bit in the key is enough to make authentication fail.
  other_key.data()[0] ^= 1;
  EXPECT_FALSE(open_sync_merge_base_envelope(good, kVaultId, other_key));
  // Extra members are ignored by both.
  const std::string extra = with_member(good, "note", "x");
  EXPECT_TRUE(verify_sync_merge_base_envelope(expected, extra));
  EXPECT_TRUE(open_sync_merge_base_envelope(extra, kVaultId, key));
}

// An envelope of this vault sealed under `key` around any text, as a store
// would write it.
std::string sealed_envelope(std::string_view plaintext, const SecretKey& key) {
  const Nonce nonce = random_nonce();
  const std::string aad = sync_merge_base_associated_data(kVaultId);
  auto sealed = xchacha20poly1305_encrypt(
      {reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()}, key, nonce,
      {reinterpret_cast<const unsigned char*>(aad.data()), aad.size()});
  EXPECT_TRUE(sealed);
  LocalSyncMergeBaseEnvelope envelope;
  envelope.vault_ref = sha256_hex(kVaultId);
  envelope.plaintext_sha256 = sha256_hex(plaintext);
  envelope.updated_at = "2026-01-01T00:00:00Z";
  envelope.nonce = base64_encode(nonce);
  envelope.ciphertext = base64_encode_public(*sealed);
  return envelope.write_json();
}

// Compares against the portable copy and not the document passed in, because the draft and the
// device token do not come back.
TEST_F(MergeBaseStoreTest, LoadGivesBackThePortableCopyStored) {
  const VaultData data = document();
  ASSERT_TRUE(store_sync_merge_base(kVaultId, data));
  // A clear-text item left beside a key item is not the current base.
  testing::put(store_, "sync-base:" + sha256_hex(kVaultId), R"({"vault_id":"stale"})");
  for (std::string id : {std::string(kVaultId), " " + std::string(kVaultId) + "\t"}) {
    auto loaded = load_sync_merge_base(id);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    // The cast selects the `VaultData` comparison for the loaded object.
    EXPECT_EQ(static_cast<const VaultData&>(**loaded), portable_vault_data(data));
    EXPECT_EQ((*loaded)->records.at(0).secret, "hunter2");
    EXPECT_TRUE((*loaded)->drafts.empty());
  }
  for (std::string_view blank : {"", " \n"}) {
    EXPECT_EQ(load_sync_merge_base(blank).error(), "sync_merge_base_vault_id_required");
  }
}

// Having no base is a success with an empty value, distinct from an error. A key item alone, or a
// directory in the file's place, counts as no base too.
TEST_F(MergeBaseStoreTest, LoadFindsNoBase) {
  const std::string key = key_name();
  const std::string legacy = "sync-base:" + sha256_hex(kVaultId);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"nothing stored", [] {}},
      {"key item without a base file", [&] { testing::put(store_, key, std::string(32, 'k')); }},
      {"key item and a directory where the file goes",
       [&] {
         testing::put(store_, key, std::string(32, 'k'));
         fs::create_directories(base_file());
       }},
  };
  for (const auto& [name, arrange] : cases) {
    // The cases share one store and directory, so each begins by clearing them. Removing an item
    // that is absent must succeed, as happens in the first round.
    ASSERT_TRUE(store_.store.remove(key));
    ASSERT_TRUE(store_.store.remove(legacy));
    // `remove_all` also handles the directory that the last case creates at the file's path.
    fs::remove_all(base_file());
    arrange();
    auto loaded = load_sync_merge_base(kVaultId);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    EXPECT_FALSE(*loaded) << name;
  }
}

// With no key item, the clear-text item is the base. One that does not parse is an error and is
// not treated as a missing base, and neither is a store that cannot be read.
TEST_F(MergeBaseStoreTest, LoadReadsTheFormerClearTextItemWithoutAKey) {
  VaultData data = portable_vault_data(document());
  std::string text;
  data.write_json(text);
  testing::put(store_, "sync-base:" + sha256_hex(kVaultId), text);
  auto loaded = load_sync_merge_base(kVaultId);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(static_cast<const VaultData&>(**loaded), data);

  testing::put(store_, "sync-base:" + sha256_hex(kVaultId), "{\"records\": 5}");
  EXPECT_EQ(load_sync_merge_base(kVaultId).error(), "sync_merge_base_store_failed");
  store_.fail_reads = true;
  EXPECT_EQ(load_sync_merge_base(kVaultId).error(), "sync_merge_base_store_failed");
}

// Covers each stage of loading: key size, envelope checks, decryption, digest and finally the
// document. All of them end in the same error.
TEST_F(MergeBaseStoreTest, LoadRefusesWhatDoesNotOpen) {
  ASSERT_TRUE(store_sync_merge_base(kVaultId, document()));
  const std::string good = testing::read_file(base_file());
  const std::string good_key = *store_.text(key_name());
  auto envelope = *LocalSyncMergeBaseEnvelope::from_json_bytes(good);
  const SecretKey key = stored_key();

  struct Case {
    const char* name;
    std::string file;
    std::string key_item;
  };
  // The 33-byte item begins with the right key, so cutting it to size would wrongly succeed. The
  // 32 'k' bytes have a valid length and fail only at decryption. The sealed "[1,2]" decrypts and
  // matches its digest, leaving the document parser to refuse it.
  const Case cases[] = {
      {"key item of 31 bytes", good, good_key.substr(0, 31)},
      {"key item of 33 bytes", good, good_key + "k"},
      {"another key", good, std::string(32, 'k')},
      {"version 2", with_member(good, "version", 2), good_key},
      {"uppercase vault_ref", with_member(good, "vault_ref", upper(envelope.vault_ref)), good_key},
      {"23-byte nonce", with_member(good, "nonce", base64_encode(std::vector<unsigned char>(23))),
       good_key},
      {"changed ciphertext byte",
       with_member(good, "ciphertext", flip_ciphertext_byte(envelope.ciphertext)), good_key},
      {"digest of other text", with_member(good, "plaintext_sha256", sha256_hex("x")), good_key},
      {"not an envelope", "[]", good_key},
      {"sealed text that is no document", sealed_envelope("[1,2]", key), good_key},
  };
  for (const auto& c : cases) {
    // File and key item are both rewritten every round, so no case inherits damage from the one
    // before.
    testing::write_file(base_file(), c.file);
    testing::put(store_, key_name(), c.key_item);
    auto loaded = load_sync_merge_base(kVaultId);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "sync_merge_base_store_failed") << c.name;
  }
  // The key item cannot be read.
  testing::write_file(base_file(), good);
  testing::put(store_, key_name(), good_key);
  // Confirms that the restored pair loads, which leaves the read failure as the sole cause of the
  // next error.
  EXPECT_TRUE(load_sync_merge_base(kVaultId));
  store_.fail_reads = true;
  EXPECT_EQ(load_sync_merge_base(kVaultId).error(), "sync_merge_base_store_failed");
}

}  // namespace
}  // namespace quillmar
