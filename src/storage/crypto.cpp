/*
 * Derives the vault's keys, and seals and opens its text. Argon2id turns a password into a key,
 * which HKDF can mix with a server's share; a key given by the caller wraps the vault key, and
 * HKDF over the vault key yields the one that seals the document. Sealing sets the header's nonce
 * and display-name tag first and only then takes the associated data from the header; opening
 * rebuilds that data, so the members it covers must not change in between. Opening a whole text
 * has a keyless staging step, then decryption in the same buffer.
 */
#include "storage/crypto.h"

#include <argon2.h>
#include <blake3.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/reader.h"
#include "common/side_task.h"
#include "common/text.h"
#include "storage/base64.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

// Only a view: the text must outlive the span, so a temporary string may be passed within one call
// but not kept.
std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// 2^38 - 64: the XChaCha20 block counter limit.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

EVP_KDF* hkdf() {
  // Fetched once; the provider object is shared and thread-safe.
  static EVP_KDF* const kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // Without HKDF no data key can be derived, so the process stops here and callers never see a
    // null object.
    if (fetched == nullptr) {
      std::fputs("quillmar: OpenSSL provides no HKDF\n", stderr);
      std::abort();
    }
    return fetched;
  }();
  return kdf;
}

// Runs one half of HKDF, chosen by `mode`: extract reads `key` as the input keying material,
// expand reads it as the pseudorandom key. The parameters hold pointers to `mode`, `digest` and
// the spans, so all of them have to stay alive until the derive call returns.
bool hkdf_run(int mode, std::span<const unsigned char> key, std::span<const unsigned char> salt,
              std::span<const unsigned char> info, std::span<unsigned char> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // Six entries are exactly enough: digest, mode, key, salt, info and the end marker. Another
  // parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size());
  // An empty salt or info is left out of the list, so that the possibly null pointer of an empty
  // span is not handed over. Extract passes no info and expand passes no salt.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HKDF-SHA256 extract then expand to one 32-byte key; buffers wiped.
VaultResult<SecretKey> hkdf_key(std::span<const unsigned char> salt,
                                std::span<const unsigned char> ikm,
                                std::span<const unsigned char> info) {
  SecretKey prk;
  SecretKey key;
  if (!hkdf_sha256_extract(salt, ikm, prk.span()) ||
      !hkdf_sha256_expand(prk.span(), info, key.span())) {
    return vault_error(E::KeyDerivationFailed);
  }
  return key;
}

void ensure_sodium() {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so only a
  // negative result is a failure. The static runs it once, even when threads arrive together.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("quillmar: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

// The lengths are compared openly and only the contents in constant time. The length test must
// come first, because sodium_memcmp reads a.size() bytes from both sides.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The document is sealed under this derived key and not under the vault key itself, which also
// keys display_name_tag. Changing the label changes the key, and existing vaults would no longer
// open.
VaultResult<SecretKey> data_key(const SecretKey& vault_key) {
  return hkdf_key({}, vault_key.span(), as_bytes(kDataKeyLabel));
}

}  // namespace

SecretKey::SecretKey(std::span<const unsigned char, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Temporaries throughout this code, such as the pseudorandom key in hkdf_key and the `local`
// copies, rely on this for their wiping on every return path.
SecretKey::~SecretKey() { secure_zero(bytes_.data(), bytes_.size()); }

// Constant time, so the duration does not tell how many leading bytes agree.
bool operator==(const SecretKey& a, const SecretKey& b) {
  return sodium_memcmp(a.data(), b.data(), SecretKey::kSize) == 0;
}

// Argon2 needs at least 8 KiB of memory for each lane: with parallelism 4, a memory cost of 31 is
// refused and 32 passes. The upper limits bound the time and memory that costs recorded in a vault
// file can demand. The product is taken in 64 bits so that it cannot wrap.
VaultStatus check_kdf_params(const KdfParams& p) {
  const bool ok = p.parallelism >= 1 && p.parallelism <= kMaxParallelism && p.time_cost != 0 &&
                  p.time_cost <= kMaxTimeCost && p.memory_cost_kib >= 8 &&
                  std::uint64_t{p.memory_cost_kib} >= 8 * std::uint64_t{p.parallelism} &&
                  p.memory_cost_kib <= kMaxMemoryCostKib;
  if (!ok) return vault_error(E::KeyDerivationFailed);
  return {};
}

// Checks only that the sizes fit; the cost limits are the caller's to check, as
// derive_password_key does. libargon2 itself refuses a salt under 8 bytes or an output under 4,
// which comes back as false.
bool argon2id_raw(const KdfParams& params, std::span<const unsigned char> password,
                  std::span<const unsigned char> salt, std::span<const unsigned char> secret,
                  std::span<const unsigned char> associated_data, std::span<unsigned char> out) {
  // The context's length fields are 32 bits wide, so a longer input would be cut short by the
  // casts below without notice.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax ||
      associated_data.size() > kMax || out.size() > kMax) {
    return false;
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads these without the clear flags.
  ctx.pwd = const_cast<unsigned char*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<unsigned char*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<unsigned char*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<unsigned char*>(associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_cost_kib;
  // The number of lanes is part of the computation and changes the key; the number of threads only
  // sets how many lanes are filled at once. The version also changes the key, so it has to stay as
  // it is for existing vaults.
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

bool hkdf_sha256_extract(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                         std::span<unsigned char, 32> prk) {
  return hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
}

// HKDF-SHA256 can expand to at most 255 blocks of 32 bytes, 8160 in all; asking for more makes the
// derivation fail.
bool hkdf_sha256_expand(std::span<const unsigned char, 32> prk, std::span<const unsigned char> info,
                        std::span<unsigned char> out) {
  return hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

// BLAKE3 output can be cut at any length, so this is the first half of the 32-byte hash of the
// same bytes.
std::array<unsigned char, 16> blake3_128(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<unsigned char, 16> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // The text's last block stays in the buffer; the rest is chaining values.
  secure_zero(hasher.chunk.buf, sizeof hasher.chunk.buf);
  return out;
}

std::array<unsigned char, 32> blake3_keyed(std::span<const unsigned char, 32> key,
                                           std::span<const unsigned char> input) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<unsigned char, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // In keyed mode the state holds the key itself as well as the input's last block, so the whole
  // of it is wiped.
  secure_zero(&hasher, sizeof hasher);
  return out;
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return hex_lower(out);
}

// A hash over four piece hashes, which differs from blake3_hex of the same bytes; the two must not
// be compared. The split is always into four, whatever the thread count, so the threaded and the
// plain path give the same result.
std::string blake3_pieces_hex(std::string_view bytes) {
  constexpr std::size_t kPieces = 4;
  // Below this, threads cost more than they save.
  constexpr std::size_t kMinBytes = std::size_t{4} << 20;
  unsigned char digests[kPieces][BLAKE3_OUT_LEN];
  const std::size_t piece = bytes.size() / kPieces;
  const auto hash = [&](std::size_t k) {
    // The last piece takes the remainder: 10 bytes split into 2, 2, 2 and 4. Under 4 bytes `piece`
    // is 0, so the first three are empty and the last holds everything. Each call writes only its
    // own row of `digests`, so the threads need no lock.
    const std::string_view part =
        k + 1 < kPieces ? bytes.substr(k * piece, piece) : bytes.substr(k * piece);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, part.data(), part.size());
    blake3_hasher_finalize(&hasher, digests[k], BLAKE3_OUT_LEN);
  };
  if (bytes.size() < kMinBytes) {
    for (std::size_t k = 0; k < kPieces; ++k) hash(k);
  } else {
    run_pieces(kPieces, hash);
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The size goes in as it lies in memory, so the result depends on the machine's byte order.
  const std::uint64_t size = bytes.size();
  blake3_hasher_update(&hasher, &size, sizeof size);
  blake3_hasher_update(&hasher, digests, sizeof digests);
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return hex_lower(out);
}

// XChaCha20's nonce is 24 bytes, long enough for random ones to be drawn for each sealing under
// one key without a stored counter.
Nonce random_nonce() {
  Nonce nonce;
  random_bytes(nonce);
  return nonce;
}

Salt random_salt() {
  Salt salt;
  random_bytes(salt);
  return salt;
}

// The costs are checked before Argon2 runs, since it allocates the memory and does the passes that
// they ask for.
VaultResult<SecretKey> derive_password_key(std::string_view password, const Salt& salt,
                                           const KdfParams& params) {
  if (auto s = check_kdf_params(params); !s) return Err{std::move(s).error()};
  SecretKey key;
  if (!argon2id_raw(params, as_bytes(password), salt, {}, {}, key.span())) {
    return vault_error(E::KeyDerivationFailed);
  }
  return key;
}

// The server's share is the keying material, the vault id the salt, and the label followed by the
// password key the info. These roles and their order fix the resulting key, so a vault wrapped
// with it depends on them. The cheap checks come first, so bad input does not cost an Argon2 run.
VaultResult<SecretKey> derive_remote_assisted_kek(std::string_view password, const Salt& salt,
                                                  const KdfParams& params,
                                                  std::span<const unsigned char> server_share,
                                                  std::string_view vault_id) {
  if (server_share.size() != 32 || is_blank(vault_id)) return vault_error(E::KeyDerivationFailed);
  auto password_key = derive_password_key(password, salt, params);
  if (!password_key) return password_key;
  const auto label = as_bytes(kRemoteKekLabel);
  SecretBytes info(label.begin(), label.end());
  info.insert(info.end(), password_key->data(), password_key->data() + SecretKey::kSize);
  return hkdf_key(as_bytes(vault_id), server_share, info);
}

// Unlike derive_remote_assisted_kek, this puts everything secret into the keying material and uses
// no salt: password key, server share, then identifier. The first two are 32 bytes each, so the
// identifier always starts at byte 64 and no two different inputs run together into the same
// bytes.
VaultResult<SecretKey> derive_remote_assisted_final_key(
    std::string_view password, const Salt& salt, const KdfParams& params,
    std::span<const unsigned char, 32> server_share, std::string_view identifier) {
  if (is_blank(identifier)) return vault_error(E::KeyDerivationFailed);
  auto password_key = derive_password_key(password, salt, params);
  if (!password_key) return password_key;
  SecretBytes ikm(password_key->data(), password_key->data() + SecretKey::kSize);
  ikm.insert(ikm.end(), server_share.begin(), server_share.end());
  const auto id = as_bytes(identifier);
  ikm.insert(ikm.end(), id.begin(), id.end());
  return hkdf_key({}, ikm, as_bytes(kFinalKeyLabel));
}

// Returns the ciphertext with its tag appended, so the result is kTagSize bytes longer than the
// plaintext; xchacha20poly1305_decrypt expects the same layout. A nonce must not be used twice
// with one key.
VaultResult<std::vector<unsigned char>> xchacha20poly1305_encrypt(
    std::span<const unsigned char> plaintext, const SecretKey& key, const Nonce& nonce,
    std::span<const unsigned char> associated_data) {
  if (plaintext.size() >= kMaxPlaintext) return vault_error(E::DecryptionFailed);
  ensure_sodium();
  const SecretKey local = key;
  std::vector<unsigned char> out(plaintext.size() + kTagSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), local.data());
  return out;
}

VaultResult<SecretBytes> xchacha20poly1305_decrypt(std::span<const unsigned char> input,
                                                   const SecretKey& key, const Nonce& nonce,
                                                   std::span<const unsigned char> associated_data) {
  // The tag's size is tested first because the subtraction is unsigned and would wrap for a
  // shorter input. An input of exactly the tag's size is accepted and opens to an empty plaintext.
  if (input.size() < kTagSize || input.size() - kTagSize >= kMaxPlaintext) {
    return vault_error(E::DecryptionFailed);
  }
  ensure_sodium();
  const SecretKey local = key;
  SecretBytes out(input.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, input.data(), input.size(), associated_data.data(),
          associated_data.size(), nonce.data(), local.data()) != 0) {
    return vault_error(E::DecryptionFailed);
  }
  return out;
}

// The nonce goes through the constant-time decoder and must have its exact length; the ciphertext
// is public and may be large, so it takes the table-driven one.
VaultResult<SealedField> decode_sealed_field(std::string_view nonce, std::string_view sealed) {
  auto decoded_nonce = base64_decode_exact<kNonceSize>(nonce);
  if (!decoded_nonce) return vault_error(E::InvalidEncoding);
  auto decoded = base64_decode_public(sealed);
  if (!decoded) return vault_error(E::InvalidEncoding);
  return SealedField{*decoded_nonce, std::move(*decoded)};
}

// Splits ciphertext and tag without needing a key, so this part can be done before the key is
// known. open_sealed_text then finishes the work on the result.
VaultResult<SealedText> stage_sealed_text(std::span<const unsigned char> input) {
  if (input.size() < kTagSize || input.size() - kTagSize >= kMaxPlaintext) {
    return vault_error(E::DecryptionFailed);
  }
  // The sealed bytes (public) are copied into the text's own buffer, to be
  // opened there: the plaintext never passes through a second buffer, and
  // the block is faulted in before the key is known.
  const std::size_t size = input.size() - kTagSize;
  SealedText staged;
  std::memcpy(staged.tag.data(), input.data() + size, kTagSize);
  staged.text.append(std::string_view(reinterpret_cast<const char*>(input.data()), size));
  return staged;
}

namespace {
// Declared ahead because open_staged chooses between these two, while their definitions stand
// further down beside AeadRun.
bool open_in_place(unsigned char* bytes, std::size_t size, const unsigned char* tag,
                   const unsigned char* aad, std::size_t aad_size, const unsigned char* nonce,
                   const unsigned char* key);
bool open_vault_text_in_place(unsigned char* bytes, std::size_t size, const unsigned char* tag,
                              const unsigned char* aad, std::size_t aad_size,
                              const unsigned char* nonce, const unsigned char* key);
}  // namespace

namespace {
// Takes the staged text by value, decrypts it in its own buffer and moves that buffer out as the
// result. `vault_text` selects the opening that also mends the closing bytes of certain large
// documents; other texts are opened as they are.
VaultResult<SecretString> open_staged(SealedText staged, const SecretKey& key, const Nonce& nonce,
                                      std::span<const unsigned char> associated_data,
                                      bool vault_text) {
  ensure_sodium();
  const SecretKey local = key;
  SecretString& text = staged.text;
  const std::size_t size = text.size();
  // The text's own storage (a non-const vector's); none when it is empty.
  auto* bytes =
      size == 0 ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  // Opened where it lies; a large text's keystream runs on threads once its
  // tag is found to be the text's.
  const auto open = vault_text ? open_vault_text_in_place : open_in_place;
  // For an empty text the tag's address serves as a non-null pointer. With size 0 nothing is read
  // or written through it, but the tag is still checked.
  if (!open(bytes != nullptr ? bytes : staged.tag.data(), size, staged.tag.data(),
            associated_data.data(), associated_data.size(), nonce.data(), local.data())) {
    return vault_error(E::DecryptionFailed);
  }
  // The tag shows that the bytes are the sealed ones, not that they are UTF-8, so that is checked
  // before anyone receives them as text.
  if (!is_valid_utf8_in_pieces(text.view())) return vault_error(E::DecryptionFailed);
  // `text` is a reference into `staged`, so without the explicit move it would not be moved out on
  // return.
  return std::move(text);
}
}  // namespace

VaultResult<SecretString> open_sealed_text(SealedText staged, const SecretKey& key,
                                           const Nonce& nonce,
                                           std::span<const unsigned char> associated_data) {
  return open_staged(std::move(staged), key, nonce, associated_data, false);
}

// Staging and opening in one call, for callers that already have the key.
VaultResult<SecretString> xchacha20poly1305_decrypt_text(
    std::span<const unsigned char> input, const SecretKey& key, const Nonce& nonce,
    std::span<const unsigned char> associated_data) {
  auto staged = stage_sealed_text(input);
  if (!staged) return Err{std::move(staged).error()};
  return open_sealed_text(std::move(*staged), key, nonce, associated_data);
}

// Binds the display name to the vault id under the vault key; the result is 64 lowercase hex
// digits. The NUL separators keep the parts apart: id "ab" with name "c" gives other input than id
// "a" with name "bc".
std::string display_name_tag(const VaultFile& file, const SecretKey& vault_key) {
  std::string input(kDisplayNameLabel);
  // Appended as a character: the string literal "\0" would be read as an empty C string and add
  // nothing.
  input += '\0';
  input += file.vault_id;
  input += '\0';
  input += file.display_name;
  return hex_lower(blake3_keyed(vault_key.span(), as_bytes(input)));
}

// Stores a fresh nonce and the wrapped key in `file`. An error can come after the nonce was
// replaced, while the wrapped key is still the old one, so the file must not be saved after a
// failure.
VaultStatus wrap_vault_key(VaultFile& file, const SecretKey& kek, const SecretKey& vault_key) {
  const Nonce nonce = random_nonce();
  file.wrapping_nonce = base64_encode(nonce);
  // Built after the nonce is stored, so that it reflects the header in its final state.
  auto aad = file.wrapping_aad_json();
  if (!aad) return Err{std::move(aad).error()};
  auto sealed = xchacha20poly1305_encrypt(vault_key.span(), kek, nonce, as_bytes(*aad));
  if (!sealed) return Err{std::move(sealed).error()};
  file.wrapped_vault_key = base64_encode(*sealed);
  return {};
}

namespace {

// The header members that go with a new data ciphertext; its key and
// associated data.
struct DataSeal {
  // The raw bytes of what the header holds as base64 in data_nonce.
  Nonce nonce;
  SecretKey key;
  std::string aad;
};

// Shared by both ways of sealing the document. The nonce and the display-name tag are put into the
// header before data_aad_json reads it, because the opening side builds the associated data from
// the finished header. Changing either one afterwards calls for a new sealing.
VaultResult<DataSeal> prepare_data_seal(VaultFile& file, const SecretKey& vault_key) {
  DataSeal seal{random_nonce(), {}, {}};
  file.data_nonce = base64_encode(seal.nonce);
  // No name means no tag, and the decrypting functions insist on the same pairing. Clearing it
  // also removes the tag of an earlier name.
  file.display_name_tag = file.display_name.empty() ? "" : display_name_tag(file, vault_key);
  auto aad = file.data_aad_json();
  if (!aad) return Err{std::move(aad).error()};
  seal.aad = std::move(*aad);
  auto key = data_key(vault_key);
  if (!key) return Err{std::move(key).error()};
  seal.key = *key;
  return seal;
}

}  // namespace

// Leaves the plaintext alone and builds the ciphertext and its base64 in buffers of their own.
// encrypt_vault_data_in_place gives the same format from a single buffer.
VaultStatus encrypt_vault_data(VaultFile& file, const SecretKey& vault_key,
                               std::string_view plaintext) {
  auto seal = prepare_data_seal(file, vault_key);
  if (!seal) return Err{std::move(seal).error()};
  auto sealed =
      xchacha20poly1305_encrypt(as_bytes(plaintext), seal->key, seal->nonce, as_bytes(seal->aad));
  if (!sealed) return Err{std::move(sealed).error()};
  file.data_ciphertext = base64_encode_public(*sealed);
  return {};
}

namespace {

// XChaCha20-Poly1305 (IETF) of a large buffer in place, its keystream run on
// threads: the same construction as libsodium's one call (the HChaCha20
// subkey, ChaCha20 from block 1, Poly1305 keyed by block 0 over the
// associated data, the ciphertext, their padding and lengths), so the bytes
// and the tag are the same. Below this size the one call is as quick.
constexpr std::size_t kAeadRunsFrom = std::size_t{8} << 20;

struct AeadRun {
  unsigned char subkey[crypto_core_hchacha20_OUTPUTBYTES];
  // ChaCha20's IETF nonce has 12 bytes: the first four stay zero and the last eight are bytes 16
  // to 23 of the 24-byte nonce. The 16 bytes before those go into the subkey.
  unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  AeadRun(const unsigned char* key, const unsigned char* xnonce) {
    crypto_core_hchacha20(subkey, xnonce, key, nullptr);
    std::memcpy(nonce + 4, xnonce + 16, 8);
  }
  ~AeadRun() { secure_zero(subkey, sizeof subkey); }
  // Not copyable, so the subkey lies in one object whose destructor wipes it.
  AeadRun(const AeadRun&) = delete;
  AeadRun& operator=(const AeadRun&) = delete;

  // The keystream from block 1 over `bytes`, in runs on threads: runs of
  // whole blocks that together reach past the last byte.
  void xor_stream(unsigned char* bytes, std::size_t size) const {
    const std::size_t runs = work_threads();
    // The share of each run is rounded up, first to cover every byte, then to whole 64-byte
    // blocks, so that each run starts on a block boundary. For 8,388,708 bytes on 4 threads a
    // share is 2,097,177, rounded to 2,097,216; four of those reach 8,388,864, past the end.
    const std::size_t run = ((size + runs - 1) / runs + 63) / 64 * 64;
    const auto one = [&](std::size_t k) {
      const std::size_t at = k * run;
      // Rounding up can leave the last runs with nothing to do. Without this test `size - at`
      // would wrap and the run would write past the buffer.
      if (at >= size) return;
      // XOR undoes itself, so this both encrypts and decrypts. Block 0 is kept for the Poly1305
      // key, hence the 1: in the example above run 1 starts at block 1 + 32,769. For sizes under
      // kMaxPlaintext the highest block number is 2^32 - 1, which still fits the 32-bit counter.
      crypto_stream_chacha20_ietf_xor_ic(bytes + at, bytes + at, std::min(run, size - at), nonce,
                                         static_cast<std::uint32_t>(1 + at / 64), subkey);
    };
    run_pieces(runs, one);
  }

  void tag(const unsigned char* ciphertext, std::size_t size, const unsigned char* aad,
           std::size_t aad_size, unsigned char* out) const {
    // The tag is taken over ciphertext, so sealing calls this after xor_stream and opening calls
    // it before.
    static const unsigned char kZeros[16] = {};
    unsigned char block0[64] = {};
    // Poly1305 takes its one-time key from the first 32 bytes of this block. It belongs to this
    // nonce alone, and is wiped once the state has been set up.
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce, subkey);
    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, block0);
    secure_zero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&state, aad, aad_size);
    // Pads to a multiple of 16: 20 bytes of associated data get 12 zeros, 32 get none. The
    // unsigned subtraction may wrap, but its low four bits stay right.
    crypto_onetimeauth_poly1305_update(&state, kZeros, (0x10 - aad_size) & 0xf);
    crypto_onetimeauth_poly1305_update(&state, ciphertext, size);
    crypto_onetimeauth_poly1305_update(&state, kZeros, (0x10 - size) & 0xf);
    unsigned char lengths[16];
    // Both lengths are written as 64-bit little-endian numbers on every machine: 300 becomes 2C 01
    // and six zero bytes. They settle where the associated data ends and where the padding starts.
    const std::uint64_t a = aad_size, c = size;
    for (int i = 0; i < 8; ++i) {
      lengths[i] = static_cast<unsigned char>(a >> (8 * i));
      lengths[8 + i] = static_cast<unsigned char>(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&state, out);
    secure_zero(&state, sizeof state);
  }
};

// Replaces the plaintext with ciphertext of the same size and writes the tag apart from it. Which
// branch runs depends on the size alone, and a text sealed by one can be opened by the other.
void seal_in_place(unsigned char* bytes, std::size_t size, unsigned char* tag,
                   const unsigned char* aad, std::size_t aad_size, const unsigned char* nonce,
                   const unsigned char* key) {
  if (size < kAeadRunsFrom) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(bytes, tag, nullptr, bytes, size, aad,
                                                        aad_size, nullptr, nonce, key);
    return;
  }
  const AeadRun run(key, nonce);
  run.xor_stream(bytes, size);
  run.tag(bytes, size, aad, aad_size, tag);
}

// False, and nothing decrypted, when the tag is not the text's.
bool open_in_place(unsigned char* bytes, std::size_t size, const unsigned char* tag,
                   const unsigned char* aad, std::size_t aad_size, const unsigned char* nonce,
                   const unsigned char* key) {
  if (size < kAeadRunsFrom) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(bytes, nullptr, bytes, size, tag,
                                                               aad, aad_size, nonce, key) == 0;
  }
  const AeadRun run(key, nonce);
  unsigned char computed[crypto_onetimeauth_poly1305_BYTES];
  run.tag(bytes, size, aad, aad_size, computed);
  // Compared in constant time, so a wrong tag does not show how much of it was right.
  const bool same = crypto_verify_16(computed, tag) == 0;
  // This is the valid tag for the given ciphertext, so it is not left on the stack when the text
  // is refused.
  secure_zero(computed, sizeof computed);
  // As the one call does: a text that fails is zeroed, never decrypted.
  if (!same) {
    secure_zero(bytes, size);
    return false;
  }
  // Reached only with a matching tag, so no byte is decrypted before it has been authenticated.
  run.xor_stream(bytes, size);
  return true;
}

// Whether the bytes are one whole JSON value.
bool is_json_text(const unsigned char* bytes, std::size_t size) {
  json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return reader.skip_value() && reader.finish();
}

// A vault's data text of 8 MiB and more whose length was 1 to 3 bytes past a
// multiple of 256 was sealed, until the keystream's runs were mended, with
// those last bytes left as they were: its tag covers them, so it opens, and
// they come out garbled. The document is a JSON object, so its last byte is
// "}": when the stored bytes end so and differ from the opened ones, they are
// the document's own closing unless the opened text is the whole document
// itself. Only that text can tell when both end with "}" (one garbled last
// byte in 256 comes out as "}"), so only then is it read through.
bool open_vault_text_in_place(unsigned char* bytes, std::size_t size, const unsigned char* tag,
                              const unsigned char* aad, std::size_t aad_size,
                              const unsigned char* nonce, const unsigned char* key) {
  // A text of 8,388,866 bytes leaves 2 and is a candidate; one that leaves 0, or 4 and more, is
  // opened with no further look. For smaller texts `left` stays 0, so `bytes` is not touched for
  // an empty one.
  const std::size_t left = size >= kAeadRunsFrom ? size % 256 : 0;
  const bool left_as_stored = left > 0 && left <= 3;
  unsigned char stored[3] = {};
  // Copied before opening, because decryption overwrites these bytes in place.
  if (left_as_stored) std::memcpy(stored, bytes + size - left, left);
  if (!open_in_place(bytes, size, tag, aad, aad_size, nonce, key)) return false;
  // The opened text stands if it is no object, if the stored tail does not end as a document
  // would, or if both tails agree. Reading bytes[0] is fine here, since a candidate is at least 8
  // MiB long.
  if (!left_as_stored || bytes[0] != '{' || stored[left - 1] != '}' ||
      std::memcmp(bytes + size - left, stored, left) == 0) {
    return true;
  }
  // The one-byte test comes first, so the whole text is parsed only when its last byte leaves the
  // question open.
  if (bytes[size - 1] == '}' && is_json_text(bytes, size)) return true;
  // Both tails have the same length, so the text keeps its size.
  std::memcpy(bytes + size - left, stored, left);
  return true;
}

}  // namespace

// Gives tests direct access to the opening with the mended tail. An empty span may hold a null
// pointer, so it is pointed at a local byte with size 0.
bool vault_text_open_in_place_for_test(std::span<unsigned char> bytes,
                                       std::span<const unsigned char, kTagSize> tag,
                                       std::span<const unsigned char> aad, const Nonce& nonce,
                                       std::span<const unsigned char, 32> key) {
  ensure_sodium();
  unsigned char none = 0;
  if (bytes.empty()) bytes = std::span<unsigned char>(&none, 0);
  return open_vault_text_in_place(bytes.data(), bytes.size(), tag.data(), aad.data(), aad.size(),
                                  nonce.data(), key.data());
}

// With `seal` set, `tag` is written and the result is true; otherwise `tag` is read and the result
// tells whether it matched. `bytes` is changed in place both ways.
bool xchacha20poly1305_in_place_for_test(bool seal, std::span<unsigned char> bytes,
                                         std::span<unsigned char, kTagSize> tag,
                                         std::span<const unsigned char> aad, const Nonce& nonce,
                                         std::span<const unsigned char, 32> key) {
  ensure_sodium();
  // libsodium takes no null text, even an empty one.
  unsigned char none = 0;
  if (bytes.empty()) bytes = std::span<unsigned char>(&none, 0);
  if (seal) {
    seal_in_place(bytes.data(), bytes.size(), tag.data(), aad.data(), aad.size(), nonce.data(),
                  key.data());
    return true;
  }
  return open_in_place(bytes.data(), bytes.size(), tag.data(), aad.data(), aad.size(), nonce.data(),
                       key.data());
}

// On success `text` has given its buffer to file.data_ciphertext and is empty. Every error return
// comes before the encryption, so after a failure `text` still holds the plaintext, and wiping it
// is up to the caller.
VaultStatus encrypt_vault_data_in_place(VaultFile& file, const SecretKey& vault_key,
                                        std::string& text) {
  // Tested before the header is touched, so a text that is too long leaves `file` as it was.
  if (text.size() >= kMaxPlaintext) return vault_error(E::DecryptionFailed);
  auto seal = prepare_data_seal(file, vault_key);
  if (!seal) return Err{std::move(seal).error()};
  ensure_sodium();
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  unsigned char tag[kTagSize];
  // From here on `text` holds no plaintext. The tag is written to a separate array, since it can
  // join the text only after the whole buffer has been encrypted.
  seal_in_place(bytes, text.size(), tag, reinterpret_cast<const unsigned char*>(seal->aad.data()),
                seal->aad.size(), seal->nonce.data(), seal->key.data());
  // The buffer holds sealed bytes now: growing it copies nothing secret.
  text.append(reinterpret_cast<const char*>(tag), kTagSize);
  // Encoded in the same buffer: a second one would hold the document again.
  base64_encode_public_in_place(text);
  file.data_ciphertext = std::move(text);
  // A moved-from string may hold anything; clearing it gives callers a definite empty one.
  text.clear();
  return {};
}

// Turns the base64 in `sealed` into the document within that same buffer. The ciphertext comes
// from `sealed` alone and file.data_ciphertext is not read, so the caller can move it out of the
// file first. Every failure wipes the buffer.
VaultStatus decrypt_vault_data_in_place(const VaultFile& file, const SecretKey& vault_key,
                                        std::string& sealed) {
  const auto fail_wiped = [&sealed](E::Code code) {
    wipe(sealed);
    return vault_error(code);
  };
  // Name and tag have to be both absent or both present and matching. A name without a tag fails,
  // and so does a tag without a name.
  const bool tag_ok = file.display_name.empty()
                          ? file.display_name_tag.empty()
                          : !file.display_name_tag.empty() &&
                                same_text(file.display_name_tag, display_name_tag(file, vault_key));
  if (!tag_ok) return fail_wiped(E::DecryptionFailed);
  auto nonce = base64_decode_exact<kNonceSize>(file.data_nonce);
  if (!nonce) return fail_wiped(E::InvalidEncoding);
  if (!base64_decode_public_in_place(sealed)) return fail_wiped(E::InvalidEncoding);
  if (sealed.size() < kTagSize || sealed.size() - kTagSize >= kMaxPlaintext) {
    return fail_wiped(E::DecryptionFailed);
  }
  auto aad = file.data_aad_json();
  // Wiped by hand here and for the key below, because these errors are passed on whole while
  // fail_wiped builds one from a code.
  if (!aad) {
    wipe(sealed);
    return Err{std::move(aad).error()};
  }
  auto key = data_key(vault_key);
  if (!key) {
    wipe(sealed);
    return Err{std::move(key).error()};
  }
  ensure_sodium();
  const std::size_t size = sealed.size() - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + size, kTagSize);
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  if (!open_vault_text_in_place(bytes, size, tag,
                                reinterpret_cast<const unsigned char*>(aad->data()), aad->size(),
                                nonce->data(), key->data())) {
    return fail_wiped(E::DecryptionFailed);
  }
  // Shrinking keeps the buffer: the tag's bytes are public.
  sealed.resize(size);
  if (!is_valid_utf8(sealed)) return fail_wiped(E::DecryptionFailed);
  return {};
}

// Finishes what stage_vault_data began. `staged` comes in as a result that may hold an error, so a
// caller can stage the text before it has the key and leave the failure to be reported here.
VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, const SecretKey& vault_key,
                                             VaultResult<StagedVaultData> staged) {
  const bool tag_ok = file.display_name.empty()
                          ? file.display_name_tag.empty()
                          : !file.display_name_tag.empty() &&
                                same_text(file.display_name_tag, display_name_tag(file, vault_key));
  if (!tag_ok) return vault_error(E::DecryptionFailed);
  // Looked at after the display-name tag, so when both are wrong the caller gets DecryptionFailed
  // and not the staging error.
  if (!staged) return Err{std::move(staged).error()};
  auto key = data_key(vault_key);
  if (!key) return Err{std::move(key).error()};
  return open_staged(std::move(staged->text), *key, staged->nonce, as_bytes(staged->aad), true);
}

namespace {

// The sealed text's base64 decoded piece by piece straight into the buffer it
// is opened in: decoded whole first, a large vault's text would be held twice.
// None when the decoded length breaks stage_sealed_text's bounds, so that the
// caller meets that error where it always did.
std::optional<VaultResult<SealedText>> stage_sealed_base64(std::string_view text) {
  // Past this test the text has at least four characters, so reading its last two is in bounds.
  if (text.size() % 4 != 0 || text.empty()) return std::nullopt;
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  // Works out the size before decoding: 44 characters ending in one "=" give 33 - 1 = 32 bytes,
  // which is 16 of text and 16 of tag. The strict decoder below still has to accept the padding
  // that is only assumed here.
  const std::size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded < kTagSize || decoded - kTagSize >= kMaxPlaintext) return std::nullopt;
  const std::size_t size = decoded - kTagSize;
  SealedText staged;
  // Reserved in full so that appending does not regrow the buffer and hold two copies for a
  // moment.
  staged.text.reserve(size);
  std::size_t tag_at = 0;
  // Whole quads; only the last piece may end in padding.
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  // A piece of 2^18 characters is a multiple of four and decodes to 196,608 bytes, so each one can
  // be decoded alone.
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    const bool last = at + piece.size() == text.size();
    // Such a piece could pass the decoder by itself, though padding inside the text makes the
    // whole invalid.
    if (!last && piece.back() == '=') return vault_error(E::InvalidEncoding);
    auto bytes = base64_decode_public(piece);
    if (!bytes) return vault_error(E::InvalidEncoding);
    std::size_t used = 0;
    // The boundary between text and tag can fall inside a piece, and the tag can span two. With
    // 196,613 decoded bytes the text takes 196,597 of the first piece, its last 11 bytes start the
    // tag, and the second piece supplies the other 5 at `tag_at` 11.
    if (staged.text.size() < size) {
      used = std::min(bytes->size(), size - staged.text.size());
      staged.text.append(std::string_view(reinterpret_cast<const char*>(bytes->data()), used));
    }
    std::memcpy(staged.tag.data() + tag_at, bytes->data() + used, bytes->size() - used);
    tag_at += bytes->size() - used;
  }
  return staged;
}

}  // namespace

// Does all the opening work that needs no key: decodes nonce and ciphertext, sets the tag apart
// and takes the associated data from the header. `file` must keep the same header until
// decrypt_vault_data has checked it.
VaultResult<StagedVaultData> stage_vault_data(const VaultFile& file) {
  // Two layers: the condition asks whether the sizes allowed decoding in pieces, `*staged` whether
  // the base64 was good, and `**staged` is the text itself.
  if (auto staged = stage_sealed_base64(file.data_ciphertext)) {
    auto nonce = base64_decode_exact<kNonceSize>(file.data_nonce);
    if (!nonce) return vault_error(E::InvalidEncoding);
    if (!*staged) return Err{std::move(*staged).error()};
    auto aad = file.data_aad_json();
    if (!aad) return Err{std::move(aad).error()};
    return StagedVaultData{*nonce, std::move(*aad), std::move(**staged)};
  }
  // Reached only for lengths that cannot be right. The plain route then picks the error:
  // InvalidEncoding for text that is not base64, DecryptionFailed for a decoded size out of
  // bounds.
  auto field = decode_sealed_field(file.data_nonce, file.data_ciphertext);
  if (!field) return Err{std::move(field).error()};
  auto aad = file.data_aad_json();
  if (!aad) return Err{std::move(aad).error()};
  auto text = stage_sealed_text(field->sealed);
  if (!text) return Err{std::move(text).error()};
  return StagedVaultData{field->nonce, std::move(*aad), std::move(*text)};
}

VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, const SecretKey& vault_key) {
  return decrypt_vault_data(file, vault_key, stage_vault_data(file));
}

}  // namespace quillmar

namespace quillmar {

// Prepares reading parts of the document without decrypting all of it. The result points into
// file.data_ciphertext, so `file` must outlive it and that string must not change. Only the subkey
// is kept; the data key is wiped on return.
VaultResult<VaultTextPieces> VaultTextPieces::open(const VaultFile& file,
                                                   const SecretKey& vault_key) {
  if (file.version != 2) return vault_error(E::UnsupportedVersion);
  const std::string& sealed = file.data_ciphertext;
  if (sealed.size() % 4 != 0 || sealed.empty()) return vault_error(E::InvalidEncoding);
  const std::size_t padding = sealed.back() != '=' ? 0 : sealed[sealed.size() - 2] != '=' ? 1 : 2;
  const std::size_t decoded = sealed.size() / 4 * 3 - padding;
  if (decoded < kTagSize) return vault_error(E::DecryptionFailed);
  auto nonce = base64_decode_exact<kNonceSize>(file.data_nonce);
  if (!nonce) return vault_error(E::InvalidEncoding);
  auto key = data_key(vault_key);
  if (!key) return Err{std::move(key).error()};
  ensure_sodium();
  VaultTextPieces pieces;
  pieces.sealed_ = &sealed;
  pieces.text_size_ = decoded - kTagSize;
  // The construction of the one call (AeadRun): the HChaCha20 subkey, then
  // ChaCha20 from block 1 under the nonce's last eight bytes.
  crypto_core_hchacha20(pieces.subkey_, nonce->data(), key->data(), nullptr);
  std::memcpy(pieces.nonce_ + 4, nonce->data() + 16, 8);
  return pieces;
}

VaultTextPieces::~VaultTextPieces() { secure_zero(subkey_, sizeof subkey_); }

// The source's subkey is zeroed, so one object at a time can decrypt. The moved-from object keeps
// its pointer and size but would produce garbage, so it must not be read again.
VaultTextPieces::VaultTextPieces(VaultTextPieces&& other) noexcept
    : sealed_(other.sealed_), text_size_(other.text_size_) {
  std::memcpy(subkey_, other.subkey_, sizeof subkey_);
  std::memcpy(nonce_, other.nonce_, sizeof nonce_);
  secure_zero(other.subkey_, sizeof other.subkey_);
}

// Decodes and decrypts just the blocks around the wanted range. `out` is cleared first and filled
// at the very end, so it is empty whenever the result is false.
bool VaultTextPieces::read(std::size_t offset, std::size_t size, SecretString& out) const {
  out.clear();
  // Written as a subtraction so that a huge `size` cannot wrap the sum. An empty range at the very
  // end of the text is allowed.
  if (offset > text_size_ || size > text_size_ - offset) return false;
  if (size == 0) return true;
  // From the start of the keystream's block, in whole base64 groups.
  const std::size_t from = offset / 64 * 64;
  // For offset 100 and size 10, `from` is 64, and groups 21 up to but not including 37 are
  // decoded, which are bytes 63 to 110. One byte is skipped, 46 are decrypted with block number 2,
  // and the result starts 36 bytes into them.
  const std::size_t first_group = from / 3;
  // Rounded up to take in the group holding the last wanted byte. It may reach into the tag, which
  // follows the text, so the group always exists.
  const std::size_t end_group = (offset + size + 2) / 3;
  auto bytes = base64_decode_public(
      std::string_view(*sealed_).substr(first_group * 4, (end_group - first_group) * 4));
  if (!bytes) return false;
  const std::size_t skip = from - first_group * 3;
  const std::size_t length = offset + size - from;
  if (bytes->size() < skip + length) return false;
  SecretBytes plain(length);
  crypto_stream_chacha20_ietf_xor_ic(plain.data(), bytes->data() + skip, length, nonce_,
                                     static_cast<std::uint32_t>(1 + from / 64), subkey_);
  // The bytes between the block's start and `offset` were decrypted only to line up the keystream
  // and are left out.
  out.append(std::string_view(reinterpret_cast<const char*>(plain.data()) + (offset - from), size));
  return true;
}

}  // namespace quillmar
