// The page's side of the sealed channel, written here as the bridge script
// does it with WebCrypto: P-256 keys, ECDH, HKDF-SHA256 over both public
// keys, AES-256-GCM with the call's id as associated data.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_bridge/page_channel.h"

namespace quillmar::testing {

// Encodes with the standard alphabet and padding, so a 65-byte public key becomes 88 characters.
inline std::string to_base64(const std::vector<unsigned char>& bytes) {
  // The encoded length counts a terminating zero byte, which libsodium writes into the buffer. For
  // 65 bytes that is 89, and the last byte is popped below so the string holds just the text.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

inline std::vector<unsigned char> from_base64(std::string_view text) {
  // The text's own length is more than enough room, since four characters decode to at most three
  // bytes. The vector is cut to the decoded size afterwards.
  std::vector<unsigned char> bytes(text.size());
  std::size_t size = 0;
  // With a null end pointer, libsodium refuses text that it can't parse to its end. A refusal
  // marks the test as failed but doesn't stop it.
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(size);
  return bytes;
}

// One shared secret and salt give a separate key for each info string, which is how the two
// directions get their own keys.
inline std::vector<unsigned char> hkdf(const std::vector<unsigned char>& secret,
                                       const std::vector<unsigned char>& salt,
                                       std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::vector<unsigned char> key(32);
  // Goes in as the number of bytes wanted: HKDF has no natural output length and fills what it is
  // asked for, here the 32 bytes of an AES-256 key.
  std::size_t size = key.size();
  EXPECT_GT(EVP_PKEY_derive_init(ctx.get()), 0);
  EXPECT_GT(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), 0);
  EXPECT_GT(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())),
            0);
  EXPECT_GT(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())), 0);
  EXPECT_GT(
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())),
      0);
  EXPECT_GT(EVP_PKEY_derive(ctx.get(), key.data(), &size), 0);
  return key;
}

// What the bridge script does in the page.
class PageSide {
 public:
  PageSide() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
    // An uncompressed P-256 point: one format byte, then 32 bytes each for X and Y.
    point_.resize(65);
    std::size_t size = 0;
    EXPECT_GT(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              point_.data(), point_.size(), &size),
              0);
  }
  std::string hello() const { return to_base64(point_); }

  // Completes the exchange from the shell's base64 public key. It returns void because the ASSERT
  // macros need that. If one of them fails, both direction keys stay empty.
  void agree(std::string_view shell_key) {
    const auto shell_point = from_base64(shell_key);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    // A writable array, because OSSL_PARAM takes a non-const pointer. The length 0 passed with it
    // tells OpenSSL to measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_PKEY_PARAM_PUB_KEY,
                               const_cast<unsigned char*>(shell_point.data()), shell_point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* peer = nullptr;
    ASSERT_GT(EVP_PKEY_fromdata_init(from.get()), 0);
    ASSERT_GT(EVP_PKEY_fromdata(from.get(), &peer, EVP_PKEY_PUBLIC_KEY, params), 0);
    // fromdata hands over a new key that the caller must free. The raw pointer is still used below
    // while this owner keeps it alive.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(peer, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
    // ECDH on P-256 yields the shared point's X coordinate, 32 bytes.
    std::vector<unsigned char> secret(32);
    std::size_t size = secret.size();
    ASSERT_GT(EVP_PKEY_derive_init(derive.get()), 0);
    ASSERT_GT(EVP_PKEY_derive_set_peer(derive.get(), peer), 0);
    ASSERT_GT(EVP_PKEY_derive(derive.get(), secret.data(), &size), 0);
    // The page's point comes first and the shell's second. The order is part of the key
    // derivation: swapped, the same secret would give other keys and nothing sealed by one side
    // would open on the other.
    std::vector<unsigned char> salt(point_);
    salt.insert(salt.end(), shell_point.begin(), shell_point.end());
    to_shell_ = hkdf(secret, salt, kPageToShellInfo);
    to_page_ = hkdf(secret, salt, kShellToPageInfo);
  }

  // Returns base64 of a 12-byte nonce, the ciphertext and a 16-byte tag. "{}" makes 12 + 2 + 16 =
  // 30 bytes, so 40 characters. Needs agree() to have set the keys.
  std::string seal(std::string_view id, std::string_view plain) const {
    std::vector<unsigned char> body(12 + plain.size() + 16);
    RAND_bytes(body.data(), 12);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int written = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, to_shell_.data(), body.data());
    // A null output buffer marks this input as associated data. The id is authenticated but not
    // sent in the body, so the text opens only under the same id.
    EVP_EncryptUpdate(ctx.get(), nullptr, &written,
                      reinterpret_cast<const unsigned char*>(id.data()),
                      static_cast<int>(id.size()));
    EVP_EncryptUpdate(ctx.get(), body.data() + 12, &written,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), body.data() + 12 + written, &written);
    // GCM has its tag ready only after the final step, so this call must stay last. The tag goes
    // right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, body.data() + 12 + plain.size());
    return to_base64(body);
  }

  std::optional<std::string> open(std::string_view id, std::string_view sealed) const {
    return open_bytes(id, from_base64(sealed));
  }

  // A large answer's pieces as the bridge opens them: each with its place
  // and whether it is the last bound in, in the order given.
  std::optional<std::string> open_pieces(
      std::string_view id, const std::vector<std::vector<unsigned char>>& pieces) const {
    // Three pieces for "d.1" are opened under "d.1:0:0", "d.1:1:0" and "d.1:2:1", so a swapped
    // piece or a missing last one fails its tag check. One failure drops the whole answer; an
    // empty list gives an empty string.
    std::string plain;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::string context =
          std::string(id) + ":" + std::to_string(k) + (k + 1 == pieces.size() ? ":1" : ":0");
      const auto opened = open_bytes(context, pieces[k]);
      if (!opened) return std::nullopt;
      plain += *opened;
    }
    return plain;
  }

  std::optional<std::string> open_bytes(std::string_view context,
                                        const std::vector<unsigned char>& body) const {
    // Nonce and tag take 28 bytes, so a shorter body can't be valid and the subtraction below
    // would wrap. Exactly 28 bytes is an empty message.
    if (body.size() < 28) return std::nullopt;
    const std::size_t size = body.size() - 28;
    std::string plain(size, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int written = 0;
    unsigned char end[16];
    // Uses the shell-to-page key, while seal() uses the other one, so this reads the shell's
    // answers and not the page's own messages.
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, to_page_.data(), body.data());
    EVP_DecryptUpdate(ctx.get(), nullptr, &written,
                      reinterpret_cast<const unsigned char*>(context.data()),
                      static_cast<int>(context.size()));
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                      body.data() + 12, static_cast<int>(size));
    // Copied because the ctrl call takes a non-const pointer and the body is const.
    std::vector<unsigned char> tag(body.end() - 16, body.end());
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The text is already decrypted here but not yet authenticated. This step compares the tag, so
    // the text may be returned only after it succeeds.
    if (EVP_DecryptFinal_ex(ctx.get(), end, &written) <= 0) return std::nullopt;
    return plain;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  // The public half of key_, sent as the hello and reused as the first half of the salt.
  std::vector<unsigned char> point_;
  // Empty until agree() succeeds; sealing and opening both rely on that having happened.
  std::vector<unsigned char> to_shell_, to_page_;
};

// Both ends of one agreed channel, for tests that need to seal on one side and open on the other.
struct Agreement {
  PageSide page;
  std::shared_ptr<const PageChannel> shell;
};

// Runs the handshake in its required order: the page's hello goes to the shell, then the shell's
// key goes back to the page. Returns null when the shell refuses, so callers check the result
// before use.
inline std::unique_ptr<Agreement> agree() {
  auto agreement = std::make_unique<Agreement>();
  auto agreed = PageChannel::agree(agreement->page.hello());
  EXPECT_TRUE(agreed) << agreed.error();
  if (!agreed) return nullptr;
  agreement->page.agree(agreed->shell_key);
  agreement->shell = agreed->channel;
  return agreement;
}

}  // namespace quillmar::testing
