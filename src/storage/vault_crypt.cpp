/*
 * Opens, creates and reseals vault files. In version 2 a random vault key seals the document, and
 * that key is itself wrapped under a key derived from the password, with a server share added in
 * remote-assisted mode; in version 1 the password key seals the document directly. Opening runs
 * from validation through salt decoding and derivation to unwrapping and decryption. A password
 * change therefore only wraps the same vault key again, while a save seals the document under the
 * known key as the next generation. Failures come back as format errors, and a new record is
 * returned only when its steps have succeeded.
 */
#include "storage/vault_crypt.h"

#include <limits>
#include <optional>

#include "common/ids.h"
#include "common/side_task.h"
#include "common/text.h"
#include "storage/base64.h"
#include "storage/timestamp.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

// A view without a copy: the text must outlive the returned span.
std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Accepts exactly 32 decoded bytes; a shorter or longer salt is an encoding error, not padded or
// cut.
VaultResult<Salt> decode_salt(const VaultFile& file) {
  auto salt = base64_decode_exact<32>(file.salt);
  if (!salt) return vault_error(E::InvalidEncoding);
  return *salt;
}

// The decoded ciphertext of a version-1 file and its associated data.
struct V1Sealed {
  SealedField field;
  std::string aad;
};

// Gathers what can fail without a key, so a damaged version-1 record is turned away before the
// costly password derivation.
VaultResult<V1Sealed> prepare_v1(const VaultFile& file) {
  auto field = decode_sealed_field(file.nonce, file.ciphertext);
  if (!field) return Err{std::move(field).error()};
  auto aad = v1_header_aad_json(file);
  if (!aad) return vault_error(E::Json, std::move(aad).error());
  return V1Sealed{std::move(*field), std::move(*aad)};
}

VaultResult<SecretString> open_v1(const V1Sealed& v1, const SecretKey& key) {
  return xchacha20poly1305_decrypt_text(v1.field.sealed, key, v1.field.nonce, as_bytes(v1.aad));
}

VaultStatus advance_generation(VaultFile& file) {
  // At 18446744073709551615 another increment would wrap to 0 and make the newest file look like
  // the oldest, so the seal is refused instead.
  if (file.generation == std::numeric_limits<std::uint64_t>::max()) {
    return vault_error(E::InvalidFormat);
  }
  ++file.generation;
  return {};
}

// The record with a new salt, wrapped anew under `kek`: a password change.
VaultResult<SealedVault> rewrap(const VaultFile& file, OpenedVault opened, const Salt& salt,
                                const SecretKey& kek) {
  // Starts from the full old record and the vault key it already used. The sealed document stays
  // valid because its key does not change; the plaintext in the opened vault is simply dropped,
  // and the generation is not advanced here.
  SealedVault sealed{file, opened.key};
  sealed.file.salt = base64_encode(salt);
  sealed.file.updated_at = now_rfc3339_offset();
  // Wrapped last, since opening the wrapped key uses associated data taken from this header.
  if (auto s = wrap_vault_key(sealed.file, kek, sealed.key); !s) return Err{std::move(s).error()};
  return sealed;
}

// The header of a version-2 file's next seal, its data not yet sealed.
VaultResult<VaultFile> next_generation_header(const VaultFile& file) {
  if (auto s = file.validate_v2(); !s) return Err{std::move(s).error()};
  // The old ciphertext is left out because the coming seal replaces it. A file at generation 7
  // yields a header at generation 8.
  VaultFile next = copy_without_data_ciphertext(file);
  if (auto s = advance_generation(next); !s) return Err{std::move(s).error()};
  next.updated_at = now_rfc3339_offset();
  return next;
}

}  // namespace

// The entry for files that need just a password. Version 2 goes to the local opener, which refuses
// remote-assisted files; version 1 has no wrapped key, so the derived password key is returned as
// the vault's key.
VaultResult<OpenedVault> open_vault_file(const VaultFile& file, std::string_view password) {
  if (auto s = file.validate(); !s) return Err{std::move(s).error()};
  if (file.version == 2) return open_local_vault_file(file, password);
  auto salt = decode_salt(file);
  if (!salt) return Err{std::move(salt).error()};
  auto sealed = prepare_v1(file);
  if (!sealed) return Err{std::move(sealed).error()};
  auto key = derive_password_key(password, *salt, file.kdf_params);
  if (!key) return Err{std::move(key).error()};
  auto text = open_v1(*sealed, *key);
  if (!text) return Err{std::move(text).error()};
  return OpenedVault{std::move(*text), *key};
}

VaultResult<OpenedVault> open_local_vault_file(const VaultFile& file, std::string_view password) {
  // Validation comes first because the key mode is dereferenced on the next line without a test.
  if (auto s = file.validate_v2(); !s) return Err{std::move(s).error()};
  if (*file.key_mode != VaultKeyMode::Local) return vault_error(E::DecryptionFailed);
  auto salt = decode_salt(file);
  if (!salt) return Err{std::move(salt).error()};
  // The key is derived on its own thread while the sealed document is
  // decoded into the buffer it is opened in: on a large vault that work is
  // hidden behind the derivation instead of added to it.
  std::optional<VaultResult<SecretKey>> kek;
  // The task writes into kek and reads the salt by reference, so both are declared before it, and
  // kek is not touched until the wait has returned.
  SideTask deriving([&] { kek.emplace(derive_password_key(password, *salt, file.kdf_params)); });
  // A staging failure is not answered here but travels on with the staged value, so a derivation
  // error or a wrong password is reported ahead of damaged document data.
  auto staged = stage_vault_data(file);
  deriving.wait();
  if (!*kek) return Err{std::move(*kek).error()};
  return unwrap_vault_key_and_decrypt(file, **kek, std::move(staged));
}

// Both the server share and the vault id from the file enter the derivation, so a wrong share,
// like a wrong password, yields a key that does not unwrap the vault key.
VaultResult<OpenedVault> open_remote_assisted_vault_file(
    const VaultFile& file, std::string_view password, std::span<const unsigned char> server_share) {
  if (auto s = file.validate_v2(); !s) return Err{std::move(s).error()};
  if (*file.key_mode != VaultKeyMode::RemoteAssisted) return vault_error(E::DecryptionFailed);
  auto salt = decode_salt(file);
  if (!salt) return Err{std::move(salt).error()};
  auto kek =
      derive_remote_assisted_kek(password, *salt, file.kdf_params, server_share, file.vault_id);
  if (!kek) return Err{std::move(kek).error()};
  return unwrap_vault_key_and_decrypt(file, *kek);
}

// For callers that have done no decoding of their own: the document is staged first and then
// handled like a staged one.
VaultResult<OpenedVault> unwrap_vault_key_and_decrypt(const VaultFile& file, const SecretKey& kek) {
  return unwrap_vault_key_and_decrypt(file, kek, stage_vault_data(file));
}

// Takes over the staged document and decrypts it with the unwrapped vault key. The file passed
// here must be the one the data was staged from.
VaultResult<OpenedVault> unwrap_vault_key_and_decrypt(const VaultFile& file, const SecretKey& kek,
                                                      VaultResult<StagedVaultData> staged) {
  if (auto s = file.validate_v2(); !s) return Err{std::move(s).error()};
  const auto wrapped = decode_sealed_field(file.wrapping_nonce, file.wrapped_vault_key);
  if (!wrapped) return Err{wrapped.error()};
  auto aad = file.wrapping_aad_json();
  if (!aad) return Err{std::move(aad).error()};
  // Authenticated decryption makes a wrong key-wrapping key fail at this point, before any
  // document text is decrypted.
  auto opened = xchacha20poly1305_decrypt(wrapped->sealed, kek, wrapped->nonce, as_bytes(*aad));
  if (!opened) return Err{std::move(opened).error()};
  // The fixed-size span below reads a full key's worth of bytes, so a shorter result has to be
  // refused first.
  if (opened->size() != SecretKey::kSize) return vault_error(E::DecryptionFailed);
  const SecretKey vault_key(
      std::span<const unsigned char, SecretKey::kSize>(opened->data(), SecretKey::kSize));
  auto text = decrypt_vault_data(file, vault_key, std::move(staged));
  if (!text) return Err{std::move(text).error()};
  return OpenedVault{std::move(*text), vault_key};
}

// Starts the slow derivation from a quick look at the raw bytes, before the file is fully parsed.
// Whatever does not fit (no readable header, another version or mode, a bad salt) simply starts
// nothing, and open then takes the ordinary path and reports the error there.
EarlyPasswordKey::EarlyPasswordKey(std::string_view file_bytes, std::string_view password)
    : password_(password) {
  auto header = peek_vault_key_header(file_bytes);
  if (!header || header->version != 2 || header->key_mode != VaultKeyMode::Local) return;
  auto salt = base64_decode_exact<32>(header->salt);
  if (!salt) return;
  // Moved out after the decoding above, which reads it. The text form is kept so that open can
  // compare it with the parsed file.
  salt_text_ = std::move(header->salt);
  salt_ = *salt;
  params_ = header->kdf_params;
  // Comes last because the task reads the password, salt and costs from the members while the
  // constructor's caller carries on.
  deriving_.emplace([this] { kek_.emplace(derive_password_key(password_, salt_, params_)); });
}

VaultResult<OpenedVault> EarlyPasswordKey::open(const VaultFile& file) {
  if (!deriving_) return open_vault_file(file, password_);
  // The early key is usable only if the parsed file agrees with the peeked header on each input of
  // the derivation. With another salt, for example, the key is discarded and the file is opened
  // from the start.
  const bool same = file.version == 2 && file.key_mode == VaultKeyMode::Local &&
                    file.salt == salt_text_ && file.kdf_params == params_;
  // The checks open_local_vault_file makes before its derivation, in its order.
  VaultStatus valid = same ? file.validate() : VaultStatus{};
  if (same && valid) valid = file.validate_v2();
  // Both ways out wait for the running task first. A file that does not match is then opened
  // normally, while a matching but invalid one is answered with its validation error.
  if (!same || !valid) {
    deriving_->wait();
    if (!same) return open_vault_file(file, password_);
    return Err{std::move(valid).error()};
  }
  // The sealed document is decoded while the derivation ends.
  auto staged = stage_vault_data(file);
  deriving_->wait();
  if (!*kek_) return Err{std::move(*kek_).error()};
  return unwrap_vault_key_and_decrypt(file, **kek_, std::move(staged));
}

// For callers that already hold the key, so no derivation takes place. The key is the vault key
// for version 2 and the password-derived key for version 1, as returned by the openers.
VaultResult<SecretString> decrypt_vault_file(const VaultFile& file, const SecretKey& key) {
  if (auto s = file.validate(); !s) return Err{std::move(s).error()};
  if (file.version == 2) return decrypt_vault_data(file, key);
  auto sealed = prepare_v1(file);
  if (!sealed) return Err{std::move(sealed).error()};
  return open_v1(*sealed, key);
}

// The key-wrapping key must have been derived from the same salt and costs that are passed in: the
// record stores these, and later opens derive from what is stored.
VaultResult<SealedVault> build_vault_file_v2(std::string_view plaintext, std::string_view vault_id,
                                             std::string_view display_name, VaultKeyMode key_mode,
                                             const Salt& salt, const KdfParams& params,
                                             std::optional<std::uint32_t> server_share_version,
                                             const SecretKey& kek) {
  if (is_blank(vault_id)) return vault_error(E::InvalidFormat);
  SealedVault sealed;
  // The vault key is random and independent of the password, which is what lets a password change
  // leave the document's seal alone.
  random_bytes(sealed.key.span());
  const std::string now = now_rfc3339_offset();

  VaultFile& f = sealed.file;
  f.format = kVaultFormat;
  f.version = 2;
  f.kdf = kVaultKdf;
  f.kdf_params = params;
  f.cipher = kVaultCipher;
  f.salt = base64_encode(salt);
  f.created_at = now;
  f.updated_at = now;
  f.format_version = 2;
  f.key_mode = key_mode;
  f.vault_id = vault_id;
  f.display_name = display_name;
  // The first seal counts as generation 1; the first reseal makes it 2.
  f.generation = 1;
  f.data_schema_version = 1;
  f.kdf_algorithm_version = 19;
  f.kdf_output_length = 32;
  f.wrapping_algorithm = kVaultCipher;
  f.wrapping_context_version = 1;
  f.server_share_version = server_share_version;
  f.data_cipher_algorithm = kVaultCipher;
  f.data_key_derivation_version = 1;

  // The header is complete by now, as the wrapping is bound to associated data made from it.
  // Wrapping and sealing fill in the remaining fields, so the record as a whole is validated after
  // them.
  if (auto s = wrap_vault_key(f, kek, sealed.key); !s) return Err{std::move(s).error()};
  if (auto s = encrypt_vault_data(f, sealed.key, plaintext); !s) return Err{std::move(s).error()};
  if (auto s = f.validate(); !s) return Err{std::move(s).error()};
  return sealed;
}

VaultResult<SealedVault> create_local_vault_file(std::string_view plaintext,
                                                 std::string_view password,
                                                 std::string_view vault_id,
                                                 std::string_view display_name,
                                                 const KdfParams& params) {
  // One salt serves both the derivation and the record; a second draw would make the file
  // impossible to open.
  const Salt salt = random_salt();
  auto kek = derive_password_key(password, salt, params);
  if (!kek) return Err{std::move(kek).error()};
  return build_vault_file_v2(plaintext, vault_id, display_name, VaultKeyMode::Local, salt, params,
                             std::nullopt, *kek);
}

VaultResult<SealedVault> create_remote_assisted_vault_file(
    std::string_view plaintext, std::string_view password,
    std::span<const unsigned char> server_share, std::string_view vault_id,
    std::uint32_t server_share_version, const KdfParams& params) {
  const Salt salt = random_salt();
  // The id used here is also the one written to the record, from which opening takes it again.
  // Changing it later without a new wrap would make the vault key unreachable.
  auto kek = derive_remote_assisted_kek(password, salt, params, server_share, vault_id);
  if (!kek) return Err{std::move(kek).error()};
  return build_vault_file_v2(plaintext, vault_id, "", VaultKeyMode::RemoteAssisted, salt, params,
                             server_share_version, *kek);
}

// Opening with the current password both proves it and recovers the vault key. The new password
// gets a fresh salt but keeps the file's derivation costs.
VaultResult<SealedVault> rewrap_local_vault_key(const VaultFile& file,
                                                std::string_view current_password,
                                                std::string_view new_password) {
  auto opened = open_local_vault_file(file, current_password);
  if (!opened) return Err{std::move(opened).error()};
  const Salt salt = random_salt();
  auto kek = derive_password_key(new_password, salt, file.kdf_params);
  if (!kek) return Err{std::move(kek).error()};
  return rewrap(file, std::move(*opened), salt, *kek);
}

// The same share and vault id are used for the old and the new key, so this changes the password
// and leaves the server's part as it was.
VaultResult<SealedVault> rewrap_remote_assisted_vault_key(
    const VaultFile& file, std::string_view current_password, std::string_view new_password,
    std::span<const unsigned char> server_share) {
  auto opened = open_remote_assisted_vault_file(file, current_password, server_share);
  if (!opened) return Err{std::move(opened).error()};
  const Salt salt = random_salt();
  auto kek =
      derive_remote_assisted_kek(new_password, salt, file.kdf_params, server_share, file.vault_id);
  if (!kek) return Err{std::move(kek).error()};
  return rewrap(file, std::move(*opened), salt, *kek);
}

// Seals new plaintext under the existing key and leaves the input record unchanged. The file keeps
// its version: version 1 stays version 1 and has no generation to advance.
VaultResult<VaultFile> reseal_vault_file(std::string_view plaintext, const VaultFile& file,
                                         const SecretKey& key) {
  if (auto s = file.validate(); !s) return Err{std::move(s).error()};
  if (file.version != 2) {
    VaultFile next;
    next.format = file.format;
    next.version = file.version;
    next.kdf = file.kdf;
    next.kdf_params = file.kdf_params;
    next.cipher = file.cipher;
    next.salt = file.salt;
    next.created_at = file.created_at;
    // The key stays the same from save to save, and XChaCha20-Poly1305 loses its protection when a
    // nonce repeats under one key, so each seal draws a new one.
    const Nonce nonce = random_nonce();
    next.nonce = base64_encode(nonce);
    next.updated_at = now_rfc3339_offset();
    // Built from the new header once its nonce and time are set, because a later open rebuilds
    // this text from the stored record.
    auto aad = v1_header_aad_json(next);
    if (!aad) return vault_error(E::Json, std::move(aad).error());
    auto sealed = xchacha20poly1305_encrypt(as_bytes(plaintext), key, nonce, as_bytes(*aad));
    if (!sealed) return Err{std::move(sealed).error()};
    next.ciphertext = base64_encode_public(*sealed);
    return next;
  }
  auto next = next_generation_header(file);
  if (!next) return next;
  if (auto s = encrypt_vault_data(*next, key, plaintext); !s) return Err{std::move(s).error()};
  return next;
}

// Spares a second buffer for a large version-2 document by sealing inside the caller's text, so
// the caller must not count on the plaintext afterwards. Version 1 falls back to the copying form.
VaultResult<VaultFile> reseal_vault_file_in_place(std::string& text, const VaultFile& file,
                                                  const SecretKey& key) {
  if (auto s = file.validate(); !s) return Err{std::move(s).error()};
  if (file.version != 2) return reseal_vault_file(text, file, key);
  auto next = next_generation_header(file);
  if (!next) return next;
  if (auto s = encrypt_vault_data_in_place(*next, key, text); !s) {
    return Err{std::move(s).error()};
  }
  return next;
}

// Turns a local vault into a remote-assisted one. The password must open the local file, the vault
// key is kept, and the document is replaced by the given plaintext rather than by the text just
// opened.
VaultResult<SealedVault> convert_to_remote_assisted_vault_file(
    const VaultFile& file, std::string_view password, std::span<const unsigned char> server_share,
    std::uint32_t server_share_version, std::string_view new_plaintext) {
  auto opened = open_local_vault_file(file, password);
  if (!opened) return Err{std::move(opened).error()};
  const Salt salt = random_salt();
  auto kek =
      derive_remote_assisted_kek(password, salt, file.kdf_params, server_share, file.vault_id);
  if (!kek) return Err{std::move(kek).error()};
  SealedVault sealed{file, opened->key};
  VaultFile& f = sealed.file;
  // Mode, share version and salt change together with the wrap below; any one of them left behind
  // would describe a key other than the one that wrapped the vault key.
  f.key_mode = VaultKeyMode::RemoteAssisted;
  f.server_share_version = server_share_version;
  f.salt = base64_encode(salt);
  // The document is sealed anew, so unlike a password change this counts as a new generation: 4
  // becomes 5.
  if (auto s = advance_generation(f); !s) return Err{std::move(s).error()};
  f.updated_at = now_rfc3339_offset();
  if (auto s = wrap_vault_key(f, *kek, sealed.key); !s) return Err{std::move(s).error()};
  if (auto s = encrypt_vault_data(f, sealed.key, new_plaintext); !s) {
    return Err{std::move(s).error()};
  }
  // Checks the finished mix of old and new fields before the caller can store it.
  if (auto s = f.validate(); !s) return Err{std::move(s).error()};
  return sealed;
}

}  // namespace quillmar
