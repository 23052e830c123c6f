// Each primitive against its published vectors, one table.
#include <blake3.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "pinned_cores.h"
#include "storage/base64.h"
#include "storage/crypto.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using quillmar::testing::from_hex;

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<unsigned char> filled(std::size_t size, unsigned char value) {
  return std::vector<unsigned char>(size, value);
}
// The BLAKE3 vector input: 0, 1, ..., 250, 0, 1, ...
std::vector<unsigned char> blake3_input(std::size_t size) {
  std::vector<unsigned char> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i % 251);
  return out;
}

std::string hkdf_hex(std::string_view ikm, std::string_view salt, std::string_view info,
                     std::size_t length, bool prk_only) {
  std::array<unsigned char, 32> prk;
  EXPECT_TRUE(hkdf_sha256_extract(from_hex(salt), from_hex(ikm), prk));
  if (prk_only) return hex_lower(prk);
  std::vector<unsigned char> okm(length);
  EXPECT_TRUE(hkdf_sha256_expand(prk, from_hex(info), okm));
  return hex_lower(okm);
}

std::string blake3_keyed_hex(std::size_t input_size) {
  const auto key = bytes("whats the Elvish word for friend");
  return hex_lower(
      blake3_keyed(std::span<const unsigned char, 32>(key.data(), 32), blake3_input(input_size)));
}

std::string blake3_plain_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::array<unsigned char, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex_lower(out);
}

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr std::string_view kXchachaKey =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kXchachaNonce = "404142434445464748494a4b4c4d4e4f5051525354555657";
constexpr std::string_view kXchachaAad = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view kXchachaSealed =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
    "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565"
    "d3fff921f9664c97637da9768812f615c68b13b52e"
    "c0875924c1c7987947deafd8780acf49";

SecretKey key_from_hex(std::string_view hex) {
  const auto raw = from_hex(hex);
  return SecretKey(std::span<const unsigned char, 32>(raw.data(), 32));
}
Nonce nonce_from_hex(std::string_view hex) {
  Nonce nonce;
  const auto raw = from_hex(hex);
  std::copy(raw.begin(), raw.end(), nonce.begin());
  return nonce;
}

std::string xchacha_seal_hex() {
  const auto sealed =
      xchacha20poly1305_encrypt(bytes(kSunscreen), key_from_hex(kXchachaKey),
                                nonce_from_hex(kXchachaNonce), from_hex(kXchachaAad));
  return sealed ? hex_lower(*sealed) : "failed";
}

std::string xchacha_open_text() {
  const auto opened =
      xchacha20poly1305_decrypt(from_hex(kXchachaSealed), key_from_hex(kXchachaKey),
                                nonce_from_hex(kXchachaNonce), from_hex(kXchachaAad));
  return opened ? std::string(opened->begin(), opened->end()) : "failed";
}

std::string argon2_rfc9106_hex() {
  std::array<unsigned char, 32> tag;
  const bool ok = argon2id_raw({32, 3, 4}, filled(32, 0x01), filled(16, 0x02), filled(8, 0x03),
                               filled(12, 0x04), tag);
  return ok ? hex_lower(tag) : "failed";
}

struct Vector {
  const char* name;
  std::function<std::string()> compute;
  std::string expected;
};

TEST(PrimitiveVectors, PublishedVectors) {
  const Vector vectors[] = {
      {"Argon2id RFC 9106 5.3", argon2_rfc9106_hex,
       "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
      {"XChaCha20-Poly1305 draft A.3.1 seal", xchacha_seal_hex, std::string(kXchachaSealed)},
      {"XChaCha20-Poly1305 draft A.3.1 open", xchacha_open_text, kSunscreen},
      {"HKDF RFC 5869 case 1 PRK",
       [] {
         return hkdf_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
                         "000102030405060708090a0b0c", "", 0, true);
       },
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"},
      {"HKDF RFC 5869 case 1 OKM",
       [] {
         return hkdf_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
                         "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42, false);
       },
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"HKDF RFC 5869 case 3 (no salt, no info)",
       [] { return hkdf_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42, false); },
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"HKDF RFC 5869 case 3 PRK",
       [] { return hkdf_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 0, true); },
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"},
      {"HKDF empty salt is 32 zero bytes",
       [] {
         return hkdf_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", std::string(64, '0'), "",
                         0, true);
       },
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"},
      {"BLAKE3 abc", [] { return blake3_plain_hex("abc"); },
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"BLAKE3 keyed, empty input", [] { return blake3_keyed_hex(0); },
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
      {"BLAKE3 keyed, 1 byte", [] { return blake3_keyed_hex(1); },
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
      {"BLAKE3 keyed, 1025 bytes", [] { return blake3_keyed_hex(1025); },
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
      {"BLAKE3 keyed, 7169 bytes", [] { return blake3_keyed_hex(7169); },
       "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa511"},
      {"Base64 RFC 4648 f..foobar",
       [] {
         std::string all;
         for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
           all += base64_encode(bytes(s)) + "|";
         }
         return all;
       },
       "|Zg==|Zm8=|Zm9v|Zm9vYg==|Zm9vYmE=|Zm9vYmFy|"},
      {"Base64 RFC 4648 decode",
       [] {
         std::string all;
         for (std::string_view s :
              {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}) {
           auto d = base64_decode(s);
           all += d ? std::string(d->begin(), d->end()) + "|" : "failed|";
         }
         return all;
       },
       "|f|fo|foo|foob|fooba|foobar|"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(v.compute(), v.expected) << v.name;
}

TEST(PrimitiveVectors, Base64RefusesAnythingButCanonicalPaddedText) {
  const char* refused[] = {
      "Zg",    "Zg=",      "Zm8",  "Zh==", "Zm9=",    "Zg===", "Zm9v=",    " Zm9v",    "Zm9v\n",
      "Zm 9v", "Zm9v====", "Z===", "Zm-_", "Zm9vYg=", "====",  "Zg==Zg==", "Zm8=Zm9v",
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

// The pieces' digest tells texts apart wherever they differ: in any piece,
// at a piece's edge, or in length alone; threads or not (small texts).
TEST(PrimitiveVectors, Blake3PiecesTellTextsApart) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                           (std::size_t{4} << 20) + 3, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    const std::string digest = blake3_pieces_hex(text);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(blake3_pieces_hex(std::string(text)), digest);
    EXPECT_NE(blake3_pieces_hex(text + 'a'), digest);
    if (size == 0) continue;
    for (std::size_t at : {std::size_t{0}, size / 4, size / 4 - (size >= 4), size / 2, size - 1}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      EXPECT_NE(blake3_pieces_hex(changed), digest) << at;
    }
    // Two bytes swapped across a piece's edge.
    if (size >= 8) {
      std::string swapped = text;
      std::swap(swapped[size / 4 - 1], swapped[size / 4]);
      EXPECT_NE(blake3_pieces_hex(swapped), digest);
    }
  }
}

// The data text's sealing in place, in runs on threads past 8 MiB, gives the
// one call's ciphertext and tag at every size around the runs' edges, opens
// what it seals, and refuses a changed byte or tag without decrypting.
TEST(PrimitiveVectors, InPlaceSealingIsTheOneCalls) {
  std::array<unsigned char, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(200 - i);
  const std::vector<unsigned char> aad = bytes("{\"vault_id\":\"v\",\"generation\":3}");
  for (const unsigned cores : testing::core_counts_to_try()) {
    testing::with_cores(cores, [&] {
      for (const std::size_t size :
           {std::size_t{0}, std::size_t{1000}, (std::size_t{8} << 20) - 1, std::size_t{8} << 20,
            (std::size_t{8} << 20) + 13, (std::size_t{9} << 20) + 64,
            // A quarter that is whole blocks, and one to three bytes beyond four of them.
            (std::size_t{9} << 20) + 1, (std::size_t{9} << 20) + 3,
            // Whole blocks in each run for any count of runs up to eight, and one byte beyond.
            std::size_t{64 * 840 * 157}, std::size_t{64 * 840 * 157} + 1}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> plain(size);
        for (std::size_t i = 0; i < size; ++i)
          plain[i] = static_cast<unsigned char>(i * 31 + i / 997);
        std::vector<unsigned char> expected(size);
        std::array<unsigned char, kTagSize> expected_tag{};
        // libsodium takes no null text, even an empty one.
        unsigned char none = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            size ? expected.data() : &none, expected_tag.data(), nullptr,
            size ? plain.data() : &none, size, aad.data(), aad.size(), nullptr, nonce.data(),
            key.data());
        std::vector<unsigned char> buffer = plain;
        std::array<unsigned char, kTagSize> tag{};
        ASSERT_TRUE(xchacha20poly1305_in_place_for_test(true, buffer, tag, aad, nonce, key));
        ASSERT_TRUE(buffer == expected);
        EXPECT_EQ(tag, expected_tag);
        // Refused, the text is zeroed, as the one call leaves it: never decrypted.
        const std::vector<unsigned char> zeros(size, 0);
        if (size > 0) {
          std::vector<unsigned char> changed = buffer;
          changed[size / 2] ^= 1;
          EXPECT_FALSE(xchacha20poly1305_in_place_for_test(false, changed, tag, aad, nonce, key));
          EXPECT_TRUE(changed == zeros);
        }
        std::array<unsigned char, kTagSize> wrong = tag;
        wrong[0] ^= 1;
        std::vector<unsigned char> copy = buffer;
        EXPECT_FALSE(xchacha20poly1305_in_place_for_test(false, copy, wrong, aad, nonce, key));
        EXPECT_TRUE(copy == zeros);
        ASSERT_TRUE(xchacha20poly1305_in_place_for_test(false, buffer, tag, aad, nonce, key));
        EXPECT_TRUE(buffer == plain);
      }
    });
  }
}

// A sealed text opened where it lies (its keystream on threads past 8 MiB)
// reads as the one call sealed it, and one changed byte, tag byte or byte of
// the associated data is refused.
TEST(PrimitiveVectors, SealedTextOpensInPlaceAsTheOneCallSealedIt) {
  const SecretKey key = key_from_hex(kXchachaKey);
  const Nonce nonce = nonce_from_hex(kXchachaNonce);
  const std::vector<unsigned char> aad = bytes("{\"vault_id\":\"v\"}");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, (std::size_t{9} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string text;
    while (text.size() < size) text += "记录 \"7\" ";
    text.resize(size);
    // Cut where a sequence starts, so that the text stays UTF-8.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
    const auto sealed = xchacha20poly1305_encrypt(bytes(text), key, nonce, aad);
    ASSERT_TRUE(sealed);
    const auto opened = xchacha20poly1305_decrypt_text(*sealed, key, nonce, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view().size(), text.size());
    EXPECT_TRUE(opened->view() == text);
    std::vector<std::vector<unsigned char>> changed(1, *sealed);
    changed[0][sealed->size() - 1] ^= 1;
    if (!text.empty()) {
      changed.push_back(*sealed);
      changed[1][text.size() / 2] ^= 1;
    }
    for (const auto& input : changed) {
      EXPECT_FALSE(xchacha20poly1305_decrypt_text(input, key, nonce, aad));
    }
    std::vector<unsigned char> other_aad = aad;
    other_aad[3] ^= 1;
    EXPECT_FALSE(xchacha20poly1305_decrypt_text(*sealed, key, nonce, other_aad));
  }
}

// Until the keystream's runs were mended, a data text of 8 MiB and more whose
// length was 1 to 3 bytes past a multiple of 256 was stored with those bytes
// unsealed, under a tag over what was stored. Such a file still opens, as the
// document it holds; one sealed right opens as before.
TEST(PrimitiveVectors, AVaultTextSealedWithItsLastBytesLeftOpensWhole) {
  std::array<unsigned char, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 3);
  const std::vector<unsigned char> aad = bytes("{\"vault_id\":\"v\"}");
  const auto seal = [&](const std::string& text, const Nonce& nonce) {
    std::vector<unsigned char> out(text.size());
    std::array<unsigned char, kTagSize> tag{};
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data(), tag.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
        text.size(), aad.data(), aad.size(), nullptr, nonce.data(), key.data());
    return std::pair{out, tag};
  };
  // The keystream's byte at `at` under `nonce` (the data's keystream starts
  // at block 1).
  const auto keystream_at = [&](const Nonce& nonce, std::size_t at) {
    std::array<unsigned char, 64> block{};
    crypto_stream_xchacha20_xor_ic(block.data(), block.data(), block.size(), nonce.data(),
                                   1 + at / 64, key.data());
    return block[at % 64];
  };
  // A nonce under which the old file's last byte opens garbled as "}" while
  // the bytes before it stay garbled: a last-byte check alone takes it for a
  // right file.
  const auto closing_kept = [&](std::size_t size) {
    Nonce nonce = nonce_from_hex(kXchachaNonce);
    for (unsigned n = 0; n < 1u << 16; ++n) {
      nonce[0] = static_cast<unsigned char>(n);
      nonce[1] = static_cast<unsigned char>(n >> 8);
      if (keystream_at(nonce, size - 1) == 0 && keystream_at(nonce, size - 2) != 0) return nonce;
    }
    ADD_FAILURE() << "no such nonce";
    return nonce;
  };
  struct Case {
    std::size_t size;
    bool garbled_as_closing;
  };
  const std::size_t mib9 = std::size_t{9} << 20;
  for (const Case c : {Case{mib9 + 1, false}, Case{mib9 + 2, false}, Case{mib9 + 3, false},
                       Case{mib9 + 2, true}, Case{mib9 + 3, true}}) {
    const std::size_t size = c.size;
    SCOPED_TRACE(::testing::Message() << size << (c.garbled_as_closing ? " garbled as }" : ""));
    const Nonce nonce = c.garbled_as_closing ? closing_kept(size) : nonce_from_hex(kXchachaNonce);
    const std::string head = "{\"t\":\"记录 ";
    std::string text = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), size);
    const std::size_t left = size % 256;
    // What the old runs stored: the text sealed but its last bytes as they
    // were, under the tag of what was stored. Sealing the text with those
    // bytes replaced by their right ciphertext gives exactly that.
    const auto [right, right_tag] = seal(text, nonce);
    std::string turned = text;
    std::copy(right.end() - static_cast<std::ptrdiff_t>(left), right.end(),
              turned.end() - static_cast<std::ptrdiff_t>(left));
    auto [old, old_tag] = seal(turned, nonce);
    ASSERT_TRUE(std::equal(old.end() - static_cast<std::ptrdiff_t>(left), old.end(),
                           text.end() - static_cast<std::ptrdiff_t>(left)));

    std::vector<unsigned char> plain_open = old;
    ASSERT_TRUE(xchacha20poly1305_in_place_for_test(false, plain_open, old_tag, aad, nonce, key));
    EXPECT_FALSE(std::string(plain_open.begin(), plain_open.end()) == text);
    EXPECT_EQ(plain_open.back() == '}', c.garbled_as_closing);
    ASSERT_TRUE(vault_text_open_in_place_for_test(old, old_tag, aad, nonce, key));
    EXPECT_TRUE(std::string(old.begin(), old.end()) == text);

    auto sealed_right = right;
    ASSERT_TRUE(vault_text_open_in_place_for_test(sealed_right, right_tag, aad, nonce, key));
    EXPECT_TRUE(std::string(sealed_right.begin(), sealed_right.end()) == text);
    // Nothing else changes what is refused.
    old_tag[0] ^= 1;
    EXPECT_FALSE(vault_text_open_in_place_for_test(old, old_tag, aad, nonce, key));
  }
}

}  // namespace
}  // namespace quillmar
