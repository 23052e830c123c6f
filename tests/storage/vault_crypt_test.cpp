/*
 * Exercises the sealing of vault documents: creating, opening, resealing, changing the password
 * and converting a local vault to a remote-assisted one. In a version-2 file the password, joined
 * by a share on the remote-assisted road, unwraps a vault key, and that key opens the document; in
 * version 1 the password key opens the document directly. Small builders make fresh files with
 * cheap costs, and the tests alter or pass them on and compare error codes and fields.
 * EarlyPasswordKey, which starts deriving from raw file bytes, is held to the same answers as
 * ordinary opening.
 */
#include "storage/vault_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "storage/base64.h"
#include "storage/timestamp.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;

// The share must be 32 bytes long; tests below pass 31 and 5 bytes to see the length refused.
const std::vector<unsigned char> kShare(32, 0x42);
constexpr std::string_view kDocument = R"({"vault_id":"v-1","records":[{"title":"é"}]})";

// Every call yields a file with its own salt and vault key, so two results are never
// interchangeable even though password and document are the same.
SealedVault new_local(std::string_view name = "Home") {
  auto sealed = create_local_vault_file(kDocument, "correct horse", "v-1", name, kTestKdf);
  EXPECT_TRUE(sealed);
  return std::move(*sealed);
}

SealedVault new_remote() {
  auto sealed =
      create_remote_assisted_vault_file(kDocument, "correct horse", kShare, "v-1", 1, kTestKdf);
  EXPECT_TRUE(sealed);
  return std::move(*sealed);
}

// A version-1 file: its header, then the first seal through reseal.
VaultFile new_v1(const SecretKey& key, const Salt& salt) {
  // The caller must have derived `key` from "correct horse", this same `salt` and kTestKdf.
  // Otherwise the file can be sealed but the password will not open it, since the header would
  // describe another derivation.
  VaultFile header;
  header.format = "corvantel-vault";
  header.version = 1;
  header.kdf = "argon2id";
  header.kdf_params = kTestKdf;
  header.cipher = "xchacha20poly1305";
  header.salt = base64_encode(salt);
  header.created_at = "2020-01-01T00:00:00+00:00";
  header.updated_at = header.created_at;
  // Nonce and ciphertext are still empty in the header; resealing needs neither and fills in both.
  auto file = reseal_vault_file(kDocument, header, key);
  EXPECT_TRUE(file);
  return *file;
}

// For failed results only: it reads the error without checking that there is one.
E::Code code_of(const auto& result) { return result.error().code; }

TEST(VaultCreate, NewLocalFile) {
  TestClock clock(utc(2025, 3, 4, 5, 6, 7, 890'000'000));
  ScopedClock use(clock);
  const SealedVault sealed = new_local();
  const VaultFile& f = sealed.file;
  EXPECT_TRUE(f.validate());
  EXPECT_EQ(f.created_at, "2025-03-04T05:06:07.890+00:00");
  EXPECT_EQ(f.updated_at, f.created_at);
  EXPECT_EQ(f.generation, 1u);
  EXPECT_EQ(f.kdf_params, kTestKdf);
  EXPECT_EQ(f.key_mode, VaultKeyMode::Local);
  EXPECT_FALSE(f.server_share_version);
  EXPECT_EQ(f.display_name, "Home");
  // The tag is computed again from the record and the vault key, which ties the readable name to
  // the key. Changing the name alone makes the file refuse to open.
  EXPECT_EQ(f.display_name_tag, display_name_tag(f, sealed.key));
  // 32 bytes of salt make 11 groups of three, the last one padded, and 11 times 4 characters is
  // 44.
  EXPECT_EQ(f.salt.size(), 44u);
  // Version 2 keeps its sealed data in fields of its own, so the two version-1 fields stay empty,
  // though they are still written to the file.
  EXPECT_EQ(f.nonce, "");
  EXPECT_EQ(f.ciphertext, "");

  auto opened = open_vault_file(f, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kDocument);
  EXPECT_TRUE(opened->key == sealed.key);
  EXPECT_EQ(decrypt_vault_file(f, sealed.key)->view(), kDocument);
}

TEST(VaultCreate, NewFileLayoutKeyOrderAndAbsentKeys) {
  const auto text = new_local("").file.write_json_pretty();
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  std::size_t pos = 0;
  // Finds top-level keys only: a quote must follow exactly two spaces, while the members of
  // kdf_params are indented by four.
  while ((pos = text->find("\n  \"", pos)) != std::string::npos) {
    // Skips the newline, two spaces and the quote, which leaves pos on the first letter of the
    // key.
    pos += 4;
    keys.push_back(text->substr(pos, text->find('"', pos) - pos));
  }
  // The order is part of the layout. A local file without a name has no keys for the display name,
  // its tag or the share version; they are left out, not written as empty or null.
  const std::vector<std::string> expected = {"format",
                                             "version",
                                             "kdf",
                                             "kdf_params",
                                             "cipher",
                                             "salt",
                                             "nonce",
                                             "ciphertext",
                                             "created_at",
                                             "updated_at",
                                             "format_version",
                                             "key_mode",
                                             "vault_id",
                                             "generation",
                                             "data_schema_version",
                                             "kdf_algorithm_version",
                                             "kdf_output_length",
                                             "wrapping_algorithm",
                                             "wrapping_nonce",
                                             "wrapped_vault_key",
                                             "wrapping_context_version",
                                             "data_cipher_algorithm",
                                             "data_nonce",
                                             "data_ciphertext",
                                             "data_key_derivation_version"};
  EXPECT_EQ(keys, expected);
  EXPECT_NE(text->find("\n  \"kdf_params\": {\n    \"memory_cost_kib\": 64,\n    \"time_cost\": 1,"
                       "\n    \"parallelism\": 1\n  },\n"),
            std::string::npos);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"corvantel-vault\",\n"));
  // The text ends at the brace, without a final newline.
  EXPECT_TRUE(text->ends_with("\"data_key_derivation_version\": 1\n}"));
}

TEST(VaultCreate, BlankVaultIdAndShareVersionRules) {
  // A blank id is refused on both roads but under different codes: the local road reports a format
  // fault, the remote-assisted one a failed key derivation.
  EXPECT_EQ(code_of(create_local_vault_file("{}", "pw", "   ", "", kTestKdf)), E::InvalidFormat);
  EXPECT_EQ(code_of(create_remote_assisted_vault_file("{}", "pw", kShare, "   ", 1, kTestKdf)),
            E::KeyDerivationFailed);
  EXPECT_EQ(code_of(create_remote_assisted_vault_file("{}", "pw", kShare, "v", 0, kTestKdf)),
            E::InvalidFormat);
  EXPECT_EQ(code_of(create_local_vault_file("{}", "pw", "v", std::string(81, 'n'), kTestKdf)),
            E::InvalidFormat);
}

TEST(VaultOpen, WrongPasswordAndWrongRoad) {
  const SealedVault local = new_local();
  const SealedVault remote = new_remote();
  EXPECT_EQ(remote.file.server_share_version, 1u);
  EXPECT_EQ(remote.file.display_name, "");

  EXPECT_EQ(code_of(open_vault_file(local.file, "correct horsE")), E::DecryptionFailed);
  EXPECT_EQ(code_of(open_vault_file(local.file, "")), E::DecryptionFailed);
  // The right password on the wrong road gives the same code as a wrong password, so a caller
  // cannot tell from the error which of the two happened.
  EXPECT_EQ(code_of(open_vault_file(remote.file, "correct horse")), E::DecryptionFailed);
  EXPECT_EQ(code_of(open_remote_assisted_vault_file(local.file, "correct horse", kShare)),
            E::DecryptionFailed);

  auto opened = open_remote_assisted_vault_file(remote.file, "correct horse", kShare);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kDocument);
  std::vector<unsigned char> other_share = kShare;
  // One flipped bit, 0x42 to 0x43, is enough to fail the unwrapping. A share of the wrong length
  // is caught earlier, when the key is derived, and has another code.
  other_share[0] ^= 1;
  EXPECT_EQ(code_of(open_remote_assisted_vault_file(remote.file, "correct horse", other_share)),
            E::DecryptionFailed);
  EXPECT_EQ(code_of(open_remote_assisted_vault_file(remote.file, "correct horse",
                                                    std::vector<unsigned char>(31))),
            E::KeyDerivationFailed);
}

TEST(VaultOpen, NamedTamperingTable) {
  const SealedVault sealed = new_local();
  struct Case {
    const char* name;
    std::function<void(VaultFile&)> change;
    E::Code code;
  };
  // The expected codes follow the kind of fault. Well-formed but wrong values fail in decryption,
  // values of the wrong length or alphabet are encoding faults, excessive costs fail the
  // derivation, and a broken header rule is a format fault. The 47 bytes in one case are a 31-byte
  // key plus the 16-byte Poly1305 tag: valid base64, but nothing that authenticates.
  const Case cases[] = {
      {"other salt",
       [](VaultFile& f) { f.salt = base64_encode(std::vector<unsigned char>(32, 9)); },
       E::DecryptionFailed},
      {"other wrapping nonce",
       [](VaultFile& f) { f.wrapping_nonce = base64_encode(std::vector<unsigned char>(24, 9)); },
       E::DecryptionFailed},
      {"time cost + 1", [](VaultFile& f) { f.kdf_params.time_cost += 1; }, E::DecryptionFailed},
      {"vault id", [](VaultFile& f) { f.vault_id = "v-2"; }, E::DecryptionFailed},
      {"generation", [](VaultFile& f) { f.generation = 5; }, E::DecryptionFailed},
      {"data nonce",
       [](VaultFile& f) { f.data_nonce = base64_encode(std::vector<unsigned char>(24, 9)); },
       E::DecryptionFailed},
      {"display name", [](VaultFile& f) { f.display_name = "Work"; }, E::DecryptionFailed},
      {"key mode",
       [](VaultFile& f) {
         // Mode and share version change together so that the header has the shape of a
         // remote-assisted file, which the password-only road answers with a failed decryption.
         f.key_mode = VaultKeyMode::RemoteAssisted;
         f.server_share_version = 1;
       },
       E::DecryptionFailed},
      {"salt of 31 bytes",
       [](VaultFile& f) { f.salt = base64_encode(std::vector<unsigned char>(31, 9)); },
       E::InvalidEncoding},
      {"stray character in wrapping nonce", [](VaultFile& f) { f.wrapping_nonce[4] = '%'; },
       E::InvalidEncoding},
      {"wrapped key not base64", [](VaultFile& f) { f.wrapped_vault_key.pop_back(); },
       E::InvalidEncoding},
      {"wrapped key of 31 bytes sealed",
       [](VaultFile& f) { f.wrapped_vault_key = base64_encode(std::vector<unsigned char>(47)); },
       E::DecryptionFailed},
      {"costs beyond the caps", [](VaultFile& f) { f.kdf_params.memory_cost_kib = 0xFFFFFFFF; },
       E::KeyDerivationFailed},
      // Cheap to hash, yet refused before hashing: a forged header would get a
      // derivation out of us, and the answer would differ (code 5).
      {"11 passes",
       [](VaultFile& f) {
         // Memory and lanes are those of kTestKdf, so the number of passes is the only thing to
         // refuse.
         f.kdf_params = {64, 11, 1};
       },
       E::KeyDerivationFailed},
      {"9 lanes",
       [](VaultFile& f) {
         // Argon2 needs at least 8 KiB for each lane, and 9 times 8 is 72. With less memory the
         // hash itself would object, and the case would not show the limit on lanes.
         f.kdf_params = {72, 1, 9};
       },
       E::KeyDerivationFailed},
      {"header rule", [](VaultFile& f) { f.kdf_output_length = 64; }, E::InvalidFormat},
      // The document is decoded while the key is derived; its faults still
      // come after the key's.
      {"data ciphertext not base64", [](VaultFile& f) { f.data_ciphertext[2] = '%'; },
       E::InvalidEncoding},
      {"data ciphertext shorter than a tag",
       [](VaultFile& f) { f.data_ciphertext = base64_encode(std::vector<unsigned char>(15)); },
       E::DecryptionFailed},
      {"data ciphertext changed",
       [](VaultFile& f) { f.data_ciphertext[0] = f.data_ciphertext[0] == 'A' ? 'B' : 'A'; },
       E::DecryptionFailed},
      {"costs beyond the caps and data not base64",
       [](VaultFile& f) {
         // Two faults at once fix the order of the answers: the costs are reported, not the bad
         // data encoding.
         f.kdf_params.memory_cost_kib = 0xFFFFFFFF;
         f.data_ciphertext[2] = '%';
       },
       E::KeyDerivationFailed},
      {"other wrapping nonce and data not base64",
       [](VaultFile& f) {
         // Here the key derives but does not unwrap, and this too must be reported ahead of the
         // undecodable data.
         f.wrapping_nonce = base64_encode(std::vector<unsigned char>(24, 9));
         f.data_ciphertext[2] = '%';
       },
       E::DecryptionFailed},
  };
  const std::string untouched = *sealed.file.write_json_pretty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFile f = sealed.file;
    c.change(f);
    auto opened = open_vault_file(f, "correct horse");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    // With the key derived early, from the changed file's header or from
    // the header before the change: the same answer.
    for (const std::string& bytes : {*f.write_json_pretty(), untouched}) {
      // The second round starts from the header before the change while `f` carries the changed
      // one. A key derived from the old salt must not open a file that now names another salt.
      EarlyPasswordKey early(bytes, "correct horse");
      auto early_opened = early.open(f);
      ASSERT_FALSE(early_opened);
      EXPECT_EQ(early_opened.error().code, c.code);
    }
  }
}

TEST(VaultOpen, TheEarlyKeyAnswersAsOpeningDoes) {
  const SealedVault local = new_local();
  const SealedVault other = new_local("Other");
  const SealedVault remote = new_remote();
  // The same salt and costs go into this key and into the header built by new_v1, so the version-1
  // file really opens with the password.
  const SecretKey key = *derive_password_key("correct horse", Salt{}, kTestKdf);
  const VaultFile v1 = new_v1(key, Salt{});
  struct Case {
    const char* name;
    // Both members refer to the files built above, which have to outlive the table.
    const VaultFile& header_of;  // whose bytes start the derivation
    const VaultFile& opened;
    const char* password;
    // Whether a derivation begins at all. It does so for version-2 local files only: the
    // remote-assisted and version-1 cases start none, and open still has to give the usual answer.
    bool started;
  };
  const Case cases[] = {
      {"local, right password", local.file, local.file, "correct horse", true},
      {"local, wrong password", local.file, local.file, "correct horsE", true},
      {"another file's header (other salt)", other.file, local.file, "correct horse", true},
      {"remote-assisted: no early key", remote.file, remote.file, "correct horse", false},
      {"version 1: no early key", v1, v1, "correct horse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = *c.header_of.write_json_pretty();
    EarlyPasswordKey early(bytes, c.password);
    EXPECT_EQ(early.started(), c.started);
    auto by_early = early.open(c.opened);
    auto by_open = open_vault_file(c.opened, c.password);
    // In the case with another file's header the early key belongs to the wrong salt. Opening must
    // succeed all the same, so that key cannot simply be trusted or reported as a failure.
    ASSERT_EQ(by_early.has_value(), by_open.has_value());
    if (by_open) {
      EXPECT_EQ(by_early->plaintext.view(), by_open->plaintext.view());
      EXPECT_TRUE(std::ranges::equal(by_early->key.span(), by_open->key.span()));
    } else {
      EXPECT_EQ(by_early.error().code, by_open.error().code);
    }
  }
  // The header's members are found in a file of any key order and spacing.
  const std::string compact = R"({"data_ciphertext":"AAAA","salt":"c2FsdA==","version":2,)"
                              R"("kdf_params":{"memory_cost_kib":8,"time_cost":1,"parallelism":1},)"
                              R"( "key_mode" : "local"})";
  // The data comes first here, the salt precedes the version and one key has spaces around its
  // colon, so the search may not rely on the layout that the writer produces.
  auto header = peek_vault_key_header(compact);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 2u);
  EXPECT_EQ(header->key_mode, VaultKeyMode::Local);
  EXPECT_EQ(header->salt, "c2FsdA==");
  EXPECT_EQ(header->kdf_params, (KdfParams{8, 1, 1}));
  // Without the costs and the key mode there is no header to derive from, so a partial one yields
  // nothing.
  EXPECT_FALSE(peek_vault_key_header(R"({"version":2,"salt":"x"})"));
  EXPECT_FALSE(peek_vault_key_header("not json"));
}

// Every byte of a written file, changed, must keep the file from opening;
// only a version-2 file's time stamps are outside the authenticated data.
void expect_every_byte_guarded(const VaultFile& file, bool skip_time_stamps) {
  // `file` must be one that opens with "correct horse" alone, or the refusals below would prove
  // nothing.
  const std::string bytes = *file.write_json_pretty();
  std::vector<std::pair<std::size_t, std::size_t>> unguarded;
  if (skip_time_stamps) {
    for (const char* key : {"\"created_at\": \"", "\"updated_at\": \""}) {
      const std::size_t start = bytes.find(key) + std::string_view(key).size();
      // Each range runs from the first character of the time up to, but not including, its closing
      // quote. Key names and quotes are still tested.
      unguarded.emplace_back(start, bytes.find('"', start));
    }
  }
  std::size_t checked = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bool skip = false;
    for (auto [from, to] : unguarded) skip |= i >= from && i < to;
    if (skip) continue;
    std::string changed = bytes;
    // Flipping the lowest bit always gives a different byte and keeps ASCII in ASCII, for example
    // '1' becomes '0' and 'A' becomes '@'.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto parsed = VaultFile::from_json_bytes(changed);
    // A file that no longer parses is already refused, but it is not counted, as it never reached
    // the cryptography.
    if (!parsed) continue;
    EXPECT_FALSE(open_vault_file(*parsed, "correct horse")) << "byte " << i << " of\n" << bytes;
    EarlyPasswordKey early(changed, "correct horse");
    EXPECT_FALSE(early.open(*parsed)) << "byte " << i << " with the early key";
    ++checked;
  }
  // Guards the test itself: more than half of the bytes must have got as far as an opening
  // attempt, or the loop would pass by parse errors alone.
  EXPECT_GT(checked, bytes.size() / 2);
}

TEST(VaultOpen, EveryTamperedByteIsRefused) {
  expect_every_byte_guarded(new_local().file, true);
  const SecretKey key = *derive_password_key("correct horse", Salt{}, kTestKdf);
  // Nothing is skipped for version 1, whose time stamps are authenticated along with the data.
  expect_every_byte_guarded(new_v1(key, Salt{}), false);
}

TEST(VaultReseal, Version2) {
  SealedVault sealed = new_local();
  VaultFile f = sealed.file;
  f.generation = 7;  // generation is only bound by the data seal, which reseal redoes
  TestClock clock(utc(2026, 1, 1));
  ScopedClock use(clock);
  auto next = reseal_vault_file(R"({"new":true})", f, sealed.key);
  ASSERT_TRUE(next);
  // Resealing counts up from the record it is given, 7 to 8. It needs only the vault key and no
  // password, which is why the salt and the wrapped key carry over unchanged.
  EXPECT_EQ(next->generation, 8u);
  EXPECT_EQ(next->wrapped_vault_key, f.wrapped_vault_key);
  EXPECT_EQ(next->wrapping_nonce, f.wrapping_nonce);
  EXPECT_EQ(next->salt, f.salt);
  EXPECT_EQ(next->created_at, f.created_at);
  EXPECT_EQ(next->updated_at, "2026-01-01T00:00:00+00:00");
  EXPECT_NE(next->data_nonce, f.data_nonce);
  EXPECT_NE(next->data_ciphertext, f.data_ciphertext);
  EXPECT_EQ(next->display_name_tag, f.display_name_tag);
  EXPECT_EQ(f.generation, 7u) << "the record passed in stays as it was";
  auto opened = open_vault_file(*next, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), R"({"new":true})");

  // One more than the largest 64-bit value would wrap round to 0, so the reseal is refused. A
  // generation of 0 is refused as well.
  f.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(code_of(reseal_vault_file("{}", f, sealed.key)), E::InvalidFormat);
  f.generation = 0;
  EXPECT_EQ(code_of(reseal_vault_file("{}", f, sealed.key)), E::InvalidFormat);
}

TEST(VaultReseal, Version1StaysVersion1) {
  const Salt salt = random_salt();
  const SecretKey key = *derive_password_key("correct horse", salt, kTestKdf);
  const VaultFile v1 = new_v1(key, salt);
  auto opened = open_vault_file(v1, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kDocument);
  // Version 1 has no wrapped key: what opening returns is the password key itself.
  EXPECT_TRUE(opened->key == key);

  VaultFile extra = v1;
  // These two fields do not belong to version 1. Resealing must drop them, so the result has an
  // empty id and generation 0, and its text ends with updated_at.
  extra.vault_id = "ignored";
  extra.generation = 3;
  TestClock clock(utc(2027, 2, 3));
  ScopedClock use(clock);
  auto next = reseal_vault_file("{}", extra, key);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->salt, v1.salt);
  EXPECT_EQ(next->created_at, v1.created_at);
  EXPECT_EQ(next->updated_at, "2027-02-03T00:00:00+00:00");
  EXPECT_NE(next->nonce, v1.nonce);
  EXPECT_NE(next->ciphertext, v1.ciphertext);
  EXPECT_EQ(next->vault_id, "");
  EXPECT_EQ(next->generation, 0u);
  const std::string text = *next->write_json_pretty();
  EXPECT_TRUE(text.ends_with("\"updated_at\": \"2027-02-03T00:00:00+00:00\"\n}"));
  EXPECT_EQ(open_vault_file(*next, "correct horse")->plaintext.view(), "{}");
  EXPECT_EQ(decrypt_vault_file(*next, key)->view(), "{}");

  VaultFile changed_time = *next;
  // A shift of one second breaks the seal, unlike in version 2, where the times are not
  // authenticated.
  changed_time.updated_at = "2027-02-03T00:00:01+00:00";
  EXPECT_EQ(code_of(open_vault_file(changed_time, "correct horse")), E::DecryptionFailed);
  VaultFile bad_nonce = *next;
  // XChaCha20 takes a nonce of 24 bytes. Twelve are rejected as badly encoded before decryption,
  // whether the file is opened by password or by key.
  bad_nonce.nonce = base64_encode(std::vector<unsigned char>(12));
  EXPECT_EQ(code_of(open_vault_file(bad_nonce, "correct horse")), E::InvalidEncoding);
  EXPECT_EQ(code_of(decrypt_vault_file(bad_nonce, key)), E::InvalidEncoding);
}

TEST(VaultRewrap, LocalPasswordChange) {
  const SealedVault sealed = new_local();
  TestClock clock(utc(2028, 1, 1));
  ScopedClock use(clock);
  EXPECT_EQ(code_of(rewrap_local_vault_key(sealed.file, "wrong", "new pw")), E::DecryptionFailed);
  auto rewrapped = rewrap_local_vault_key(sealed.file, "correct horse", "new pw");
  ASSERT_TRUE(rewrapped);
  const VaultFile& f = rewrapped->file;
  // Only the wrapping is renewed. The vault key stays, so the document need not be sealed again
  // and a session holding the key can go on using it.
  EXPECT_TRUE(rewrapped->key == sealed.key);
  EXPECT_NE(f.salt, sealed.file.salt);
  EXPECT_NE(f.wrapped_vault_key, sealed.file.wrapped_vault_key);
  EXPECT_EQ(f.data_ciphertext, sealed.file.data_ciphertext);
  EXPECT_EQ(f.data_nonce, sealed.file.data_nonce);
  // The data seal binds the generation, so it must not move while the sealed data stays as it was.
  EXPECT_EQ(f.generation, sealed.file.generation);
  EXPECT_EQ(f.created_at, sealed.file.created_at);
  EXPECT_EQ(f.display_name_tag, sealed.file.display_name_tag);
  EXPECT_EQ(f.updated_at, "2028-01-01T00:00:00+00:00");
  EXPECT_EQ(code_of(open_vault_file(f, "correct horse")), E::DecryptionFailed);
  EXPECT_EQ(open_vault_file(f, "new pw")->plaintext.view(), kDocument);
  EXPECT_EQ(code_of(rewrap_local_vault_key(new_remote().file, "correct horse", "x")),
            E::DecryptionFailed);
}

TEST(VaultRewrap, RemoteAssistedPasswordChange) {
  const SealedVault sealed = new_remote();
  auto rewrapped = rewrap_remote_assisted_vault_key(sealed.file, "correct horse", "new pw", kShare);
  ASSERT_TRUE(rewrapped);
  EXPECT_EQ(code_of(open_remote_assisted_vault_file(rewrapped->file, "correct horse", kShare)),
            E::DecryptionFailed);
  // The share is unchanged and still required; only the password part of the wrapping has been
  // replaced.
  EXPECT_EQ(open_remote_assisted_vault_file(rewrapped->file, "new pw", kShare)->plaintext.view(),
            kDocument);
  EXPECT_EQ(rewrapped->file.server_share_version, 1u);
  EXPECT_EQ(code_of(rewrap_remote_assisted_vault_key(sealed.file, "wrong", "x", kShare)),
            E::DecryptionFailed);
}

TEST(VaultConvert, LocalBecomesRemoteAssisted) {
  const SealedVault sealed = new_local("");
  auto converted = convert_to_remote_assisted_vault_file(sealed.file, "correct horse", kShare, 3,
                                                         R"({"remote_unlock":{"enabled":true}})");
  ASSERT_TRUE(converted);
  const VaultFile& f = converted->file;
  // Unlike a password change, the conversion seals a new document, so the generation goes from 1
  // to 2 while the vault key stays the same.
  EXPECT_EQ(f.generation, 2u);
  EXPECT_EQ(f.key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(f.server_share_version, 3u);
  EXPECT_NE(f.salt, sealed.file.salt);
  EXPECT_TRUE(converted->key == sealed.key);
  EXPECT_TRUE(f.validate());
  EXPECT_EQ(code_of(open_vault_file(f, "correct horse")), E::DecryptionFailed);
  auto opened = open_remote_assisted_vault_file(f, "correct horse", kShare);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), R"({"remote_unlock":{"enabled":true}})");

  EXPECT_EQ(
      code_of(convert_to_remote_assisted_vault_file(sealed.file, "correct horse", kShare, 0, "{}")),
      E::InvalidFormat);
  EXPECT_EQ(code_of(convert_to_remote_assisted_vault_file(sealed.file, "wrong", kShare, 1, "{}")),
            E::DecryptionFailed);
  // `f` is already remote-assisted. The conversion opens its input by password alone, so a second
  // run fails as a wrong password would.
  EXPECT_EQ(code_of(convert_to_remote_assisted_vault_file(f, "correct horse", kShare, 1, "{}")),
            E::DecryptionFailed);
  EXPECT_EQ(code_of(convert_to_remote_assisted_vault_file(sealed.file, "correct horse",
                                                          std::vector<unsigned char>(5), 1, "{}")),
            E::KeyDerivationFailed);
}

TEST(VaultCreate, RealCostsOfNewFiles) {
  // No costs are passed, so the defaults for new files apply: 262144 KiB is 256 MiB, with 3 passes
  // and 2 lanes. This makes the test far heavier than those using kTestKdf.
  auto sealed = create_local_vault_file(kDocument, "correct horse", "v-real", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->file.kdf_params, (KdfParams{262144, 3, 2}));
  std::string compact;
  sealed->file.kdf_params.write_json(compact);
  EXPECT_EQ(compact, R"({"memory_cost_kib":262144,"time_cost":3,"parallelism":2})");
  auto opened = open_vault_file(sealed->file, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kDocument);
}

}  // namespace
}  // namespace quillmar
