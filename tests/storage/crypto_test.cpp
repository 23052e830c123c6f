/*
 * Checks key derivation, authenticated encryption, the display name tag, and the sealing and
 * opening of vault data and keys. Salt, share and keys are fixed, so derived keys can be compared
 * between calls, while sealing draws a new nonce and is checked by opening again. Most tests
 * change one input and expect another key or a precise error code. Opening exists in two forms,
 * one returning new text and one working in the caller's buffer, and both must accept and refuse
 * alike.
 */
#include "storage/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/base64.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using quillmar::testing::kTestKdf;

// Bytes 1, 2, 3 and so on: fixed, so that derivations repeat, and all different.
const Salt kSalt = [] {
  Salt s;
  for (unsigned i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i + 1);
  return s;
}();
// Exactly the 32 bytes a share must have. The tests that need a fixed-size span build it from this
// vector.
const std::vector<unsigned char> kShare(32, 0x5a);

// Keys with different fill bytes are different keys, which is all these tests need.
SecretKey key_of(unsigned char fill) {
  std::array<unsigned char, 32> raw;
  raw.fill(fill);
  return SecretKey(raw);
}

// Only a view, so the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(KdfParamsRule, RangesAndCapsAreCheckedBeforeHashing) {
  struct Case {
    KdfParams params;
    bool accepted;
  };
  // Each row is memory in KiB, passes and lanes. Memory must be at least 8 KiB per lane: two lanes
  // need 16, so 15 is refused. Zero passes or lanes are refused as well. The rows with 1048577, 11
  // and 9 each go one past a cap while the other values stay in range.
  const Case cases[] = {
      {{8, 1, 1}, true},
      {{16, 1, 2}, true},
      {{262144, 3, 2}, true},  // what new files carry
      {{64, 1, 0}, false},
      {{64, 0, 1}, false},
      {{7, 1, 1}, false},
      {{15, 1, 2}, false},
      // A header is authenticated only after the derivation it asks for, so the
      // caps bound the wait one file can cause: 1 GiB, 10 passes, 8 lanes.
      {{1048576, 10, 8}, true},
      {{1048577, 1, 1}, false},
      {{1024, 11, 1}, false},
      {{1024, 1, 9}, false},
      {{4194304, 1, 1}, false},
      {{1024, 64, 1}, false},
      {{1024, 1, 64}, false},
      {{0xFFFFFFFF, 1, 1}, false},
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.params.memory_cost_kib << "/" << c.params.time_cost
                                      << "/" << c.params.parallelism);
    EXPECT_EQ(bool(check_kdf_params(c.params)), c.accepted);
    if (!c.accepted) {
      // Returns at once with code 6: these would take gigabytes or years to hash.
      auto key = derive_password_key("pw", kSalt, c.params);
      // The derivation has to apply the limits itself and not rely on its caller having checked
      // them.
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().code, E::KeyDerivationFailed);
      for (auto result : {derive_remote_assisted_kek("pw", kSalt, c.params, kShare, "v"),
                          derive_remote_assisted_final_key(
                              "pw", kSalt, c.params,
                              std::span<const unsigned char, 32>(kShare.data(), 32), "v")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, E::KeyDerivationFailed);
      }
    }
  }
}

TEST(KeyDerivation, PasswordKeyIsDeterministicAndUntrimmed) {
  auto a = derive_password_key("pass word", kSalt, kTestKdf);
  auto b = derive_password_key("pass word", kSalt, kTestKdf);
  // A leading space must give another key: trimming would make two different passwords open the
  // same vault.
  auto c = derive_password_key(" pass word", kSalt, kTestKdf);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  Salt other = kSalt;
  // One flipped bit in the salt is enough to change the key.
  other[0] ^= 1;
  EXPECT_FALSE(*a == *derive_password_key("pass word", other, kTestKdf));
  // The costs shape the key as well, so a vault opens only with the salt and costs it was sealed
  // under.
  EXPECT_FALSE(*a == *derive_password_key("pass word", kSalt, {128, 1, 1}));
}

TEST(KeyDerivation, RemoteAssistedKekInputs) {
  // This function takes a share of any length and must check it at run time; one byte too few or
  // too many is refused, not padded or cut.
  for (std::size_t size : {0u, 31u, 33u}) {
    auto kek = derive_remote_assisted_kek("pw", kSalt, kTestKdf,
                                          std::vector<unsigned char>(size, 1), "vault");
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error().code, E::KeyDerivationFailed);
  }
  // An id of blanks alone is refused, although blanks around a real id are accepted and count.
  EXPECT_EQ(derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, "   ").error().code,
            E::KeyDerivationFailed);

  const SecretKey base = *derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, "vault");
  EXPECT_TRUE(base == *derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, "vault"));
  // The vault id's untrimmed bytes are the HKDF salt.
  auto padded = derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, " vault ");
  ASSERT_TRUE(padded);
  EXPECT_FALSE(base == *padded);
  std::vector<unsigned char> share = kShare;
  // Changes the last byte, so a derivation that used only the front of the share would be caught.
  share[31] ^= 1;
  EXPECT_FALSE(base == *derive_remote_assisted_kek("pw", kSalt, kTestKdf, share, "vault"));
  EXPECT_FALSE(base == *derive_remote_assisted_kek("pw!", kSalt, kTestKdf, kShare, "vault"));
  EXPECT_FALSE(base == *derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, "vaulT"));
  // The share and the id must really enter the key: password, salt and costs alone give a
  // different one.
  EXPECT_FALSE(base == *derive_password_key("pw", kSalt, kTestKdf));
}

TEST(KeyDerivation, VersionOneFinalKey) {
  const std::span<const unsigned char, 32> share(kShare.data(), 32);
  EXPECT_EQ(derive_remote_assisted_final_key("pw", kSalt, kTestKdf, share, " \t").error().code,
            E::KeyDerivationFailed);
  const SecretKey key = *derive_remote_assisted_final_key("pw", kSalt, kTestKdf, share, "acct-1");
  EXPECT_TRUE(key == *derive_remote_assisted_final_key("pw", kSalt, kTestKdf, share, "acct-1"));
  EXPECT_FALSE(key == *derive_remote_assisted_final_key("pw", kSalt, kTestKdf, share, "acct-2"));
  // With equal inputs the two schemes must still part, so a key of one can never stand in for a
  // key of the other.
  EXPECT_FALSE(key == *derive_remote_assisted_kek("pw", kSalt, kTestKdf, kShare, "acct-1"));
}

TEST(Aead, LengthsAndEveryFlippedBit) {
  const SecretKey key = key_of(7);
  const Nonce nonce = random_nonce();
  const std::string aad = "header";
  // Both are shorter than the 16-byte tag. They must be refused before a text length is worked
  // out, since size minus 16 would wrap around.
  for (std::size_t size : {0u, 15u}) {
    auto opened =
        xchacha20poly1305_decrypt(std::vector<unsigned char>(size), key, nonce, bytes_of(aad));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, E::DecryptionFailed);
  }
  auto empty = xchacha20poly1305_encrypt({}, key, nonce, bytes_of(aad));
  ASSERT_TRUE(empty);
  // An empty text seals to the tag alone, and opening it gives an empty text, not an error.
  EXPECT_EQ(empty->size(), 16u);
  auto opened_empty = xchacha20poly1305_decrypt(*empty, key, nonce, bytes_of(aad));
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->empty());

  const auto sealed =
      *xchacha20poly1305_encrypt(bytes_of("secret text"), key, nonce, bytes_of(aad));
  EXPECT_EQ(sealed.size(), 11u + 16u);
  // Checks the code as well as the failure, so a refusal for another reason does not pass.
  auto refused = [&](std::span<const unsigned char> input, const Nonce& n, std::string_view a) {
    auto result = xchacha20poly1305_decrypt(input, key, n, bytes_of(a));
    return !result && result.error().code == E::DecryptionFailed;
  };
  // The 11 bytes of text and 16 of tag make 27 bytes, or 216 single-bit changes. Bit 9, for
  // example, is bit 1 of byte 1.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    auto changed = sealed;
    changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_TRUE(refused(changed, nonce, aad)) << "ciphertext or tag bit " << bit;
  }
  for (std::size_t bit = 0; bit < nonce.size() * 8; ++bit) {
    Nonce changed = nonce;
    changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_TRUE(refused(sealed, changed, aad)) << "nonce bit " << bit;
  }
  // The associated data is not part of the sealed bytes, yet any change to it must stop the
  // opening.
  for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
    std::string changed = aad;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_TRUE(refused(sealed, nonce, changed)) << "associated data bit " << bit;
  }
  EXPECT_FALSE(xchacha20poly1305_decrypt(sealed, key_of(8), nonce, bytes_of(aad)));
}

// A header with no derivation settings, salt or wrapped key: sealing the data takes the key
// directly and works without them.
VaultFile data_file() {
  VaultFile f;
  f.format = "corvantel-vault";
  f.format_version = 2;
  f.key_mode = VaultKeyMode::Local;
  f.vault_id = "vault-1";
  f.generation = 1;
  f.data_schema_version = 1;
  f.data_cipher_algorithm = "xchacha20poly1305";
  f.data_key_derivation_version = 1;
  return f;
}

TEST(DisplayNameTag, BindsKeyIdAndName) {
  VaultFile f = data_file();
  f.display_name = "Home";
  const std::string tag = display_name_tag(f, key_of(1));
  // The tag is 32 bytes written as lowercase hex.
  ASSERT_EQ(tag.size(), 64u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tag, display_name_tag(f, key_of(1)));
  EXPECT_NE(tag, display_name_tag(f, key_of(2)));
  VaultFile renamed = f;
  renamed.display_name = "Work";
  EXPECT_NE(tag, display_name_tag(renamed, key_of(1)));
  VaultFile moved = f;
  moved.vault_id = "vault-2";
  EXPECT_NE(tag, display_name_tag(moved, key_of(1)));

  // Joined without a boundary, both pairs would read abc and share a tag. The tag must therefore
  // mark where the id ends and the name begins.
  VaultFile ab_c = f, a_bc = f;
  ab_c.vault_id = "ab";
  ab_c.display_name = "c";
  a_bc.vault_id = "a";
  a_bc.display_name = "bc";
  EXPECT_NE(display_name_tag(ab_c, key_of(1)), display_name_tag(a_bc, key_of(1)));
}

TEST(VaultData, SealAndOpen) {
  const SecretKey key = key_of(3);
  VaultFile f = data_file();
  f.display_name = "Home";
  // Sealing writes into the header: it sets the tag, the nonce and the ciphertext together.
  ASSERT_TRUE(encrypt_vault_data(f, key, R"({"records":[]})"));
  EXPECT_EQ(f.display_name_tag, display_name_tag(f, key));
  auto text = decrypt_vault_data(f, key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), R"({"records":[]})");

  // Two seals of one text differ.
  VaultFile again = f;
  // Starts from a header that already holds a nonce, so the difference below shows that sealing
  // never reuses the stored one.
  ASSERT_TRUE(encrypt_vault_data(again, key, R"({"records":[]})"));
  EXPECT_NE(again.data_nonce, f.data_nonce);
  EXPECT_NE(again.data_ciphertext, f.data_ciphertext);

  // A stale tag is cleared when the name is empty.
  VaultFile unnamed = data_file();
  unnamed.display_name_tag = std::string(64, 'a');
  ASSERT_TRUE(encrypt_vault_data(unnamed, key, "{}"));
  EXPECT_EQ(unnamed.display_name_tag, "");
  EXPECT_EQ(decrypt_vault_data(unnamed, key)->view(), "{}");
}

// decrypt_vault_data in the sealed text's own buffer: the buffer after a
// success, or the code of an error (the buffer wiped).
VaultResult<std::string> open_in_place(const VaultFile& f, const SecretKey& key) {
  // Works on a copy of the ciphertext, so the header stays whole and can be opened again.
  std::string buffer = f.data_ciphertext;
  if (auto s = decrypt_vault_data_in_place(f, key, buffer); !s) {
    EXPECT_TRUE(buffer.empty());
    return Err{std::move(s).error()};
  }
  return buffer;
}

TEST(VaultData, RefusalsTable) {
  const SecretKey key = key_of(3);
  VaultFile sealed = data_file();
  sealed.display_name = "Home";
  ASSERT_TRUE(encrypt_vault_data(sealed, key, "{}"));
  VaultFile not_utf8 = data_file();
  // Sealing does not look at the text, so this succeeds. The refusal comes on opening, once the
  // contents turn out not to be UTF-8.
  ASSERT_TRUE(encrypt_vault_data(not_utf8, key, "\xff\xfe"));

  struct Case {
    const char* name;
    std::function<void(VaultFile&)> change;
    E::Code code;
  };
  // The code tells which check refused. Bad base64 and a nonce of the wrong length are
  // InvalidEncoding, so 23 bytes fail there, while 24 wrong bytes get through to DecryptionFailed.
  // Header fields such as the generation are bound to the data, so editing one breaks the opening.
  // The tag is compared letter by letter, hence the uppercase row.
  const Case cases[] = {
      {"name edited", [](VaultFile& f) { f.display_name = "Homf"; }, E::DecryptionFailed},
      {"tag removed", [](VaultFile& f) { f.display_name_tag.clear(); }, E::DecryptionFailed},
      {"tag added to unnamed", [&](VaultFile& f) { f.display_name.clear(); }, E::DecryptionFailed},
      {"uppercase tag",
       [](VaultFile& f) {
         for (char& c : f.display_name_tag) c = static_cast<char>(std::toupper(c));
       },
       E::DecryptionFailed},
      {"nonce not base64", [](VaultFile& f) { f.data_nonce[3] = '*'; }, E::InvalidEncoding},
      {"nonce 23 bytes",
       [](VaultFile& f) { f.data_nonce = base64_encode(std::vector<unsigned char>(23)); },
       E::InvalidEncoding},
      {"ciphertext not base64", [](VaultFile& f) { f.data_ciphertext += "="; }, E::InvalidEncoding},
      {"other nonce",
       [](VaultFile& f) { f.data_nonce = base64_encode(std::vector<unsigned char>(24)); },
       E::DecryptionFailed},
      {"generation", [](VaultFile& f) { f.generation = 2; }, E::DecryptionFailed},
      {"schema version", [](VaultFile& f) { f.data_schema_version = 2; }, E::DecryptionFailed},
      {"key mode absent", [](VaultFile& f) { f.key_mode.reset(); }, E::InvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row damages a fresh copy, so changes do not add up.
    VaultFile f = sealed;
    c.change(f);
    auto text = decrypt_vault_data(f, key);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, c.code);
    auto in_place = open_in_place(f, key);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().code, c.code);
  }
  EXPECT_EQ(decrypt_vault_data(sealed, key_of(4)).error().code, E::DecryptionFailed);
  EXPECT_EQ(decrypt_vault_data(not_utf8, key).error().code, E::DecryptionFailed);
  EXPECT_EQ(open_in_place(sealed, key_of(4)).error().code, E::DecryptionFailed);
  EXPECT_EQ(open_in_place(not_utf8, key).error().code, E::DecryptionFailed);
  // The same sealed file still opens, so the refusals above come from the changes and not from the
  // file.
  EXPECT_EQ(*open_in_place(sealed, key), "{}");
}

// Large texts are decoded piece by piece (2^18 base64 characters each):
// sizes whose tag falls across the last two pieces, with and without padding,
// open as they were sealed, and padding or a stray character inside the text
// is refused as before. Past 8 MiB the keystream runs on threads, in runs
// of whole blocks (four on four cores): a size whose quarter is whole blocks,
// with one byte beyond four of them, opens both ways too.
TEST(VaultData, LargeTextsOpenAcrossDecodedPieces) {
  const SecretKey key = key_of(3);
  // Counted in base64 characters; one piece decodes to 196,608 bytes.
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  // The first size plus its 16-byte tag is 589,830 bytes, or 786,440 characters without padding:
  // three full pieces and 8 characters more. The last piece then holds 6 bytes of the tag and the
  // one before it 10. One byte less gives the same length with one padding character. With 3 *
  // kPiece the text fills four pieces exactly and the last holds the tag alone.
  for (const std::size_t size :
       {std::size_t{589814}, std::size_t{589813}, 3 * kPiece, (std::size_t{9} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    // Steps of 7 visit all 26 letters before repeating. The pattern also shifts from one 64-byte
    // block to the next: position 0 is a and position 64 is g, so neighbouring blocks put in the
    // wrong order would show.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    VaultFile f = data_file();
    ASSERT_TRUE(encrypt_vault_data(f, key, text));
    auto opened = decrypt_vault_data(f, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), text);
    // Sealed in its own buffer, the same text opens both ways.
    VaultFile g = data_file();
    std::string buffer = text;
    ASSERT_TRUE(encrypt_vault_data_in_place(g, key, buffer));
    // The sealed text has moved into the header, and the caller's plaintext buffer is left empty.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(decrypt_vault_data(g, key)->view(), text);
    EXPECT_EQ(*open_in_place(g, key), text);
    EXPECT_EQ(*open_in_place(f, key), text);

    // Only for damage that must be refused: both results are read through error(), which needs
    // them to have failed. Both ways of opening must agree on the code.
    const auto changed = [&](std::size_t at, char c) {
      VaultFile g = f;
      g.data_ciphertext[at] = c;
      auto in_place = open_in_place(g, key);
      auto opened = decrypt_vault_data(g, key);
      EXPECT_EQ(in_place.error().code, opened.error().code);
      return opened;
    };
    // Decoded by itself, the first piece would look properly padded here. Padding is valid only at
    // the end of the whole text, so the decoder has to know which piece is last.
    EXPECT_EQ(changed(kPiece - 1, '=').error().code, E::InvalidEncoding);
    EXPECT_EQ(changed(kPiece - 2, '=').error().code, E::InvalidEncoding);
    EXPECT_EQ(changed(kPiece + 5, '*').error().code, E::InvalidEncoding);
    // Within the tag, in the last piece and in the one before.
    for (const std::size_t back : {std::size_t{4}, std::size_t{14}}) {
      const std::size_t at = f.data_ciphertext.size() - back;
      const char other = f.data_ciphertext[at] == 'A' ? 'B' : 'A';
      EXPECT_EQ(changed(at, other).error().code, E::DecryptionFailed);
    }
  }
}

TEST(WrapVaultKey, ReplacesOnlyTheWrappingFields) {
  VaultFile f = data_file();
  f.kdf = "argon2id";
  f.salt = "c2FsdA==";
  const VaultFile before = f;
  ASSERT_TRUE(wrap_vault_key(f, key_of(9), key_of(1)));
  // The earlier copy takes over just the two wrapping fields, so comparing whole headers catches a
  // change to any other field.
  VaultFile expected = before;
  expected.wrapping_nonce = f.wrapping_nonce;
  expected.wrapped_vault_key = f.wrapped_vault_key;
  EXPECT_EQ(f, expected);
  // The 24-byte nonce takes 32 base64 characters. The wrapped key is 32 bytes of key and 16 of
  // tag, so 48 bytes or 64 characters.
  EXPECT_EQ(f.wrapping_nonce.size(), 32u);
  EXPECT_EQ(f.wrapped_vault_key.size(), 64u);
  EXPECT_EQ(base64_decode(f.wrapped_vault_key)->size(), 48u);
}

}  // namespace
}  // namespace quillmar
