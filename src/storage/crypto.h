// Key derivation and sealing primitives of the vault file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "storage/vault_file.h"

namespace quillmar {

// A 32-byte key, zeroed when dropped (copies too).
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey() = default;
  explicit SecretKey(std::span<const unsigned char, kSize> bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::span<unsigned char, kSize> span() { return bytes_; }
  std::span<const unsigned char, kSize> span() const { return bytes_; }

  // Constant time.
  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<unsigned char, kSize> bytes_{};
};

// Fixed derivation labels; the same in every writer and reader.
inline constexpr std::string_view kRemoteKekLabel = "quillmar/remote-kek/v2";
inline constexpr std::string_view kFinalKeyLabel = "quillmar/remote-assisted/version-1/final-key";
inline constexpr std::string_view kDataKeyLabel = "quillmar/vault-v2/data-key";
inline constexpr std::string_view kDisplayNameLabel = "quillmar/display-name/v2";
static_assert(kRemoteKekLabel.size() == 22 && kFinalKeyLabel.size() == 44 &&
              kDataKeyLabel.size() == 26 && kDisplayNameLabel.size() == 24);

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
using Nonce = std::array<unsigned char, kNonceSize>;
using Salt = std::array<unsigned char, 32>;

// Costs well above anything this system writes (256 MiB, 3 passes, 2 lanes).
// A header is authenticated only after the derivation it asks for, which runs
// on the command thread: a file asking for more is refused before any
// derivation, so one file can cost at most seconds, not an hour.
inline constexpr std::uint32_t kMaxMemoryCostKib = 1024 * 1024;  // 1 GiB
inline constexpr std::uint32_t kMaxTimeCost = 10;
inline constexpr std::uint32_t kMaxParallelism = 8;

// The Argon2id parameter rule (code 6), caps included.
VaultStatus check_kdf_params(const KdfParams& params);

// Raw building blocks, exposed for their published test vectors.
// Argon2id version 0x13; secret and associated data may be empty. False on failure.
bool argon2id_raw(const KdfParams& params, std::span<const unsigned char> password,
                  std::span<const unsigned char> salt, std::span<const unsigned char> secret,
                  std::span<const unsigned char> associated_data, std::span<unsigned char> out);
// HKDF-SHA256 (RFC 5869); an empty salt stands for 32 zero bytes.
bool hkdf_sha256_extract(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                         std::span<unsigned char, 32> prk);
bool hkdf_sha256_expand(std::span<const unsigned char, 32> prk, std::span<const unsigned char> info,
                        std::span<unsigned char> out);
// Plain BLAKE3 of `bytes`, 64 lowercase hex digits.
std::string blake3_hex(std::string_view bytes);
// Whether two large texts of this process are the same, told by digest: the
// text's size and BLAKE3 of each of four pieces, hashed on threads, hashed
// again with BLAKE3. Not BLAKE3 of the text: compare it only with another
// of its kind, and never keep it beyond the process.
std::string blake3_pieces_hex(std::string_view bytes);
// BLAKE3 of `bytes`, its first 128 bits.
std::array<unsigned char, 16> blake3_128(std::string_view bytes);
// BLAKE3 keyed hash, 32-byte output.
std::array<unsigned char, 32> blake3_keyed(std::span<const unsigned char, 32> key,
                                           std::span<const unsigned char> input);

// The in-place XChaCha20-Poly1305 the vault's data text is sealed and opened
// with (run on threads for a large text), for its tests against the one
// call: `seal` encrypts and sets `tag`; else false unless `tag` is the text's.
bool xchacha20poly1305_in_place_for_test(bool seal, std::span<unsigned char> bytes,
                                         std::span<unsigned char, kTagSize> tag,
                                         std::span<const unsigned char> aad, const Nonce& nonce,
                                         std::span<const unsigned char, 32> key);

// Opens as a vault's data text is opened: also reads a text sealed with its
// last one to three bytes left as they were (see crypto.cpp).
bool vault_text_open_in_place_for_test(std::span<unsigned char> bytes,
                                       std::span<const unsigned char, kTagSize> tag,
                                       std::span<const unsigned char> aad, const Nonce& nonce,
                                       std::span<const unsigned char, 32> key);

Nonce random_nonce();
Salt random_salt();

VaultResult<SecretKey> derive_password_key(std::string_view password, const Salt& salt,
                                           const KdfParams& params);
VaultResult<SecretKey> derive_remote_assisted_kek(std::string_view password, const Salt& salt,
                                                  const KdfParams& params,
                                                  std::span<const unsigned char> server_share,
                                                  std::string_view vault_id);
VaultResult<SecretKey> derive_remote_assisted_final_key(
    std::string_view password, const Salt& salt, const KdfParams& params,
    std::span<const unsigned char, 32> server_share, std::string_view identifier);

// Ciphertext followed by the 16-byte tag.
VaultResult<std::vector<unsigned char>> xchacha20poly1305_encrypt(
    std::span<const unsigned char> plaintext, const SecretKey& key, const Nonce& nonce,
    std::span<const unsigned char> associated_data);
VaultResult<SecretBytes> xchacha20poly1305_decrypt(std::span<const unsigned char> input,
                                                   const SecretKey& key, const Nonce& nonce,
                                                   std::span<const unsigned char> associated_data);

// A stored nonce (24 bytes) and sealed value, decoded; code 4 when either is not.
struct SealedField {
  Nonce nonce;
  std::vector<unsigned char> sealed;
};
VaultResult<SealedField> decode_sealed_field(std::string_view nonce, std::string_view sealed);

// A sealed text copied, tag apart, into the buffer it is opened in.
struct SealedText {
  std::array<unsigned char, kTagSize> tag{};
  SecretString text;
};
// Code 5 when `input` is shorter than a tag or too long.
VaultResult<SealedText> stage_sealed_text(std::span<const unsigned char> input);
// Opens in place and checks that the plaintext is UTF-8 text (code 5 otherwise).
VaultResult<SecretString> open_sealed_text(SealedText staged, const SecretKey& key,
                                           const Nonce& nonce,
                                           std::span<const unsigned char> associated_data);

// Opens and checks that the plaintext is UTF-8 text (code 5 otherwise).
VaultResult<SecretString> xchacha20poly1305_decrypt_text(
    std::span<const unsigned char> input, const SecretKey& key, const Nonce& nonce,
    std::span<const unsigned char> associated_data);

// 64 lowercase hex digits binding vault_id and display_name to the vault key.
std::string display_name_tag(const VaultFile& file, const SecretKey& vault_key);

// Replace wrapping_nonce and wrapped_vault_key.
VaultStatus wrap_vault_key(VaultFile& file, const SecretKey& kek, const SecretKey& vault_key);
// Replace data_nonce, display_name_tag and data_ciphertext.
VaultStatus encrypt_vault_data(VaultFile& file, const SecretKey& vault_key,
                               std::string_view plaintext);
// The same, sealing `text` in its own buffer, which becomes data_ciphertext:
// afterwards `text` is empty, unless the answer is an error from before the
// sealing (it then holds the plaintext still). Spares a whole-document buffer
// on a large vault: reserve room for the base64 text up front.
VaultStatus encrypt_vault_data_in_place(VaultFile& file, const SecretKey& vault_key,
                                        std::string& text);
// The reverse for a version-2 file's sealed text held apart in `sealed`
// (data_ciphertext taken out of `file`): decoded and opened in its own
// buffer, which then holds the document's text for the caller to wipe. On an
// error it is wiped; the codes are decrypt_vault_data's.
VaultStatus decrypt_vault_data_in_place(const VaultFile& file, const SecretKey& vault_key,
                                        std::string& sealed);
// The document's JSON text; the caller has run validate_v2.
VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, const SecretKey& vault_key);

// Pieces of a version-2 file's document text, each decrypted alone from the
// held ciphertext without its tag, which covers only the whole text. For a
// file whose whole text this process sealed itself (the save's stamps read
// the few records an edit changed, not a hundred MB). The file must outlive
// the reader.
class VaultTextPieces {
 public:
  // Fails for any other version or a nonce that does not decode.
  static VaultResult<VaultTextPieces> open(const VaultFile& file, const SecretKey& vault_key);
  ~VaultTextPieces();
  VaultTextPieces(VaultTextPieces&& other) noexcept;
  VaultTextPieces(const VaultTextPieces&) = delete;
  VaultTextPieces& operator=(const VaultTextPieces&) = delete;
  VaultTextPieces& operator=(VaultTextPieces&&) = delete;

  // Text bytes [offset, offset + size) into `out`, replacing what it held;
  // false for a range past the text or a sealed text that does not decode.
  bool read(std::size_t offset, std::size_t size, SecretString& out) const;
  // The text's length.
  std::size_t size() const { return text_size_; }

 private:
  VaultTextPieces() = default;
  const std::string* sealed_ = nullptr;
  std::size_t text_size_ = 0;
  unsigned char subkey_[32] = {};
  unsigned char nonce_[12] = {};
};

// What opening the document needs besides the key, done without it (so
// while the key is derived): the sealed text decoded into its buffer, its
// nonce and associated data.
struct StagedVaultData {
  Nonce nonce;
  std::string aad;
  SealedText text;
};
VaultResult<StagedVaultData> stage_vault_data(const VaultFile& file);
// decrypt_vault_data with the staging done before; its failure is answered
// where decrypt_vault_data would meet it.
VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, const SecretKey& vault_key,
                                             VaultResult<StagedVaultData> staged);

}  // namespace quillmar
